// SPDX-License-Identifier: Apache-2.0
// encode and decode: JSON text to packed messages and back, one input or many.

#include <algorithm>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "command.h"

namespace korvel::cli {

// ==== Inputs and outputs ==========================================================

// Where each input's output goes: the one input's to -o (stdout by
// default); several inputs' each to a file of its own, beside it or in the
// directory -o names, its extension replaced by `extension`; with -c, every
// output to stdout, one after the other.
struct Conversion {
  std::string in, out;
};

std::vector<Conversion> conversions(const std::string& command, const Args& args, const char* extension,
                                    bool binary) {
  std::vector<std::string> inputs = args.positional;
  if (args.has("input")) inputs.insert(inputs.begin(), args.get("input"));
  if (inputs.empty()) inputs.push_back("-");
  std::vector<Conversion> list;
  const std::string out = output_option(command, args);
  if (inputs.size() == 1 || args.has("stdout")) {
    for (const auto& in : inputs) list.push_back({in, out});
  } else {
    std::error_code ec;
    if (!out.empty() && !std::filesystem::is_directory(out, ec))
      usage_error(command, "-o with several inputs names a directory for their outputs");
    for (const auto& in : inputs) {
      if (in == "-") usage_error(command, "stdin among several inputs: its output goes with -c");
      std::filesystem::path p(in);
      const std::string ext = p.extension().string();
      if (ext == ".json" || ext == ".ndjson" || ext == ".jsonl" || ext == ".packed") p.replace_extension();
      std::string name = p.filename().string() + extension;
      list.push_back({in, out.empty() ? (p.parent_path() / name).string() : (std::filesystem::path(out) / name).string()});
    }
  }
  for (const Conversion& c : list) {
    std::vector<std::string> read = inputs_with_map(c.in, args);
    // One output for several inputs: none of them may be it.
    if (c.out == "-" && list.size() > 1) read.insert(read.end(), inputs.begin(), inputs.end());
    check_output(c.out, binary, args.has("force"), read);
  }
  return list;
}

// Runs `convert` for each; one that fails is reported and the rest still
// converted. The worst status.
template <typename Fn>
int convert_each(const std::vector<Conversion>& list, Fn&& convert) {
  int status = kExitOk;
  for (const Conversion& c : list) {
    try {
      status = std::max(status, convert(c));
    } catch (const Exit& e) {
      if (list.size() == 1) throw;
      status = std::max(status, e.status);
    }
  }
  return status;
}

const std::vector<OptionSpec> kConvertSpecs{kMapSpec,   kMapJsonSpec, kMapLinesSpec, kAllowEmptyMapSpec,
                                            {'i', "input", true}, {'o', "output", true}, kToStdoutSpec,
                                            {'f', "force", false}, kLinesSpec, kThreadsSpec};

// ==== encode ======================================================================

// The one JSON value of a file as a packed message.
std::vector<uint8_t> encode_file(const std::string& path, bool use_map, bool strict_json) {
  MessageFile file = split_messages(read_json_input(path));
  if (file.messages.empty()) fail(kExitFailed, file.name + ": no JSON value to encode");
  const Message& first = file.messages[0];
  // A key outside any object is the first fault, whatever follows it.
  if (file.messages.size() > 1 &&
      !key_outside_object(file.text, file.tokens.list.data() + first.first_token, first.token_count)) {
    // Values on lines of their own are NDJSON, which --lines reads.
    const bool lines = std::string_view(file.text).substr(file.messages[0].end, file.messages[1].begin -
                                                          file.messages[0].end).find('\n') != std::string::npos;
    fail(kExitFailed, where(file.name, file.text, file.messages[1].begin) +
                          ": a second JSON value; a packed message holds exactly one" +
                          (lines ? " (for NDJSON, one message a line, use --lines)" : ""));
  }
  if (strict_json) refuse_lenient_json(file.name, std::string_view(file.text).substr(0, file.text.size() - 1));
  return encode_or_fail(file, first, use_map);
}

// What encode and decode share: the map installed, then each input
// converted, as a stream with --lines or as one message.
int convert_all(const std::string& command, const Args& args, const char* extension, bool binary,
                int (*stream)(const std::string&, const StreamOptions&),
                const std::function<std::string(const std::string& in, bool use_map)>& one) {
  const std::vector<Conversion> list = conversions(command, args, extension, binary);
  std::optional<LoadedMap> map = map_option(command, args);
  if (!args.has("lines") && args.has("threads")) usage_error(command, "-T goes with --lines");
  return convert_each(list, [&](const Conversion& c) {
    if (args.has("lines")) {
      StreamOptions options = stream_options(command, args, map.has_value());
      options.output = c.out;
      return stream(c.in, options);
    }
    write_output(c.out, one(c.in, map.has_value()), binary, args.has("force"));
    return kExitOk;
  });
}

int cmd_encode(const std::vector<std::string>& argv) {
  std::vector<OptionSpec> specs = kConvertSpecs;
  specs.push_back(kStrictJsonSpec);
  Args args = parse_args("encode", argv, specs);
  return convert_all("encode", args, ".packed", true, encode_lines, [&](const std::string& in, bool use_map) {
    std::vector<uint8_t> packed = encode_file(in, use_map, args.has("strict-json"));
    return std::string(packed.begin(), packed.end());
  });
}

// ==== decode ======================================================================

int cmd_decode(const std::vector<std::string>& argv) {
  Args args = parse_args("decode", argv, kConvertSpecs);
  return convert_all("decode", args, args.has("lines") ? ".ndjson" : ".json", false, decode_stream,
                     [](const std::string& path, bool use_map) {
                       Input in = read_input(path);
                       std::string json;
                       if (!decode(bytes_of(in.bytes), in.bytes.size(), use_map, json)) {
                         Verdict v = diagnose(bytes_of(in.bytes), in.bytes.size());
                         fail(kExitFailed, in.name + ": " +
                                               (v.ok ? "the decoder refused the message (out of memory?)" : v.reason));
                       }
                       return json + '\n';
                     });
}

}  // namespace korvel::cli
