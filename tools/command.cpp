// SPDX-License-Identifier: Apache-2.0
// What the commands share: their options, and the corpus files they read.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "command.h"
#include "help.h"
#include "korvel/korvel.h"

namespace korvel::cli {

// ==== Options =====================================================================

// A command's options; -h and -V answer at once. Every command takes -q.
Args parse_args(const std::string& command, const std::vector<std::string>& argv,
                std::vector<OptionSpec> specs) {
  bool has_quiet = false;
  for (const OptionSpec& s : specs) has_quiet |= s.short_name == 'q';
  if (!has_quiet) specs.push_back({'q', "quiet", false});
  Args args = read_options(command, argv, specs);
  if (args.help) print_help(*help_for(command));
  if (args.version) print_version();
  if (args.help || args.version) throw Exit{kExitOk};
  set_quiet(args.has("quiet"));
  return args;
}

uint64_t number_option(const std::string& command, const Args& args, const char* name, uint64_t fallback) {
  if (!args.has(name)) return fallback;
  std::string v = args.get(name);
  char* end = nullptr;
  errno = 0;
  unsigned long long n = std::strtoull(v.c_str(), &end, 10);
  if (v.empty() || *end || errno || v[0] == '-')
    usage_error(command, std::string("--") + name + " wants a whole number, not '" + v + "'");
  return n;
}

const OptionSpec kMapSpec{'m', "map", true};
const OptionSpec kJsonSpec{0, "json", false};
const OptionSpec kLinesSpec{0, "lines", false};
// Commands that read a map name its form with these; --lines is their
// stream mode.
const OptionSpec kMapJsonSpec{0, "map-json", false};
const OptionSpec kMapLinesSpec{0, "map-lines", false};
const OptionSpec kThreadsSpec{'T', "threads", true};
const OptionSpec kStrictSpec{0, "strict", false};
const OptionSpec kStrictJsonSpec{0, "strict-json", false};
const OptionSpec kToStdoutSpec{'c', "stdout", false};
const OptionSpec kAllowEmptyMapSpec{0, "allow-empty-map", false};

int map_format_option(const std::string& command, const Args& args, const char* json, const char* lines) {
  if (args.has(json) && args.has(lines))
    usage_error(command, std::string("--") + json + " and --" + lines + " exclude each other");
  if (args.has(json)) return KORVEL_MAP_FORMAT_JSON;
  if (args.has(lines)) return KORVEL_MAP_FORMAT_LINES;
  return -1;
}

std::optional<LoadedMap> map_option(const std::string& command, const Args& args) {
  int format = map_format_option(command, args, "map-json", "map-lines");
  if (!args.has("map")) {
    if (format >= 0) usage_error(command, "--map-json and --map-lines describe a map given with -m");
    return std::nullopt;
  }
  return load_map(args.get("map"), format, args.has("allow-empty-map"));
}

// One input: -i IN or a single positional file; stdin by default.
std::string single_input(const std::string& command, const Args& args) {
  if (args.positional.size() > 1) usage_error(command, "takes one input");
  if (args.has("input") && !args.positional.empty()) usage_error(command, "takes one input: -i or a file, not both");
  if (args.has("input")) return args.get("input");
  return args.positional.empty() ? "-" : args.positional[0];
}

// The files a command reads: its input and the map.
std::vector<std::string> inputs_with_map(const std::string& in, const Args& args) {
  std::vector<std::string> inputs{in};
  if (args.has("map")) inputs.push_back(args.get("map"));
  return inputs;
}

std::string output_option(const std::string& command, const Args& args) {
  if (args.has("stdout") && args.has("output")) usage_error(command, "-c and -o exclude each other");
  return args.has("stdout") ? "-" : args.get("output");
}

StreamOptions stream_options(const std::string& command, const Args& args, bool use_map) {
  StreamOptions options;
  options.use_map = use_map;
  options.threads = thread_count(number_option(command, args, "threads", 1));
  options.output = args.get("output");
  options.strict_json = args.has("strict-json");
  options.auto_threads = args.has("threads") && number_option(command, args, "threads", 1) == 0;
  return options;
}

const uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// ==== Corpus commands ============================================================

// A packed message starts with FA, which no JSON text does: such a file is
// read as a stream of packed messages and measured as the JSON they decode to
// (through the installed map, when `use_map`).
MessageFile read_messages(const std::string& path, bool packed_too, bool use_map, std::vector<std::string>* bad_lines) {
  // A file is looked at before it is read, so that JSON keeps its refusal by
  // size; stdin is JSON-sized either way.
  bool packed = false;
  std::error_code ec;
  // Only a regular file: a byte taken from a pipe is gone.
  if (packed_too && path != "-" && !path.empty() && std::filesystem::is_regular_file(path, ec)) {
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
      packed = std::fgetc(f) == 0xFA;
      std::fclose(f);
    }
  }
  // Unlooked at, a stream of packed messages is read whole, zero bytes and
  // all; any other input only up to its first zero byte.
  Input in = packed       ? read_input(path)
             : packed_too ? read_input(path, kMaxJsonText, "JSON text", AtNul::kStopUnlessPacked)
                          : read_json_input(path);
  if (!packed_too || in.bytes.empty() || static_cast<unsigned char>(in.bytes[0]) != 0xFA)
    return split_messages(std::move(in), bad_lines);
  const uint8_t* data = bytes_of(in.bytes);
  std::vector<StreamFault> faults;
  std::vector<StreamMessage> messages = split_stream(data, in.bytes.size(), faults);
  std::string text;
  bool bad = !faults.empty();
  for (const StreamFault& f : faults) warn(in.name + ": " + message_place(f.index, f.offset) + ": " + f.reason);
  for (const StreamMessage& m : messages) {
    std::string json;
    if (decode(data + m.offset, m.size, use_map, json)) {
      text += json;
      text += '\n';
    } else {
      warn(in.name + ": " + message_place(m.index, m.offset) + ": the decoder refuses it");
      bad = true;
    }
  }
  MessageFile file = split_messages(Input{in.name, std::move(text)});
  if (bad) fail(kExitFailed, in.name + ": not every message of the stream could be read");
  return file;
}

std::string percent(uint64_t part, uint64_t whole) {
  if (!whole) return "-";
  char b[32];
  std::snprintf(b, sizeof b, "%.1f%%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
  return b;
}

CorpusOptions corpus_options(const Args& args) {
  CorpusOptions options;
  options.strict = args.has("strict");
  options.strict_json = args.has("strict-json");
  return options;
}

std::vector<std::string> corpus_paths(const Args& args) {
  return args.positional.empty() ? std::vector<std::string>{"-"} : args.positional;
}

bool pack_message(const MessageFile& file, const Message& m, bool use_map, std::vector<uint8_t>& out,
                  std::string* reason) {
  const jtok_token* tokens = file.tokens.list.data() + m.first_token;
  if (!key_outside_object(file.text, tokens, m.token_count) && encode(message_text(file, m), use_map, out))
    return true;
  *reason = refusal_text(file.name, file.text, encoder_refusal(file.text, tokens, m.token_count));
  return false;
}

size_t drop_bad_messages(MessageFile& file, const CorpusOptions& options) {
  std::vector<Message> kept;
  for (const Message& m : file.messages) {
    std::string reason;
    size_t at = 0;
    std::string fault = options.strict_json
                            ? strict_json_fault(std::string_view(file.text).substr(m.begin, m.end - m.begin), &at)
                            : std::string();
    std::vector<uint8_t> packed;
    if (!fault.empty())
      reason = where(file.name, file.text, m.begin + at) + ": " + fault;
    else
      pack_message(file, m, false, packed, &reason);
    if (reason.empty()) {
      kept.push_back(m);
      kept.back().packed_size = packed.size();
      continue;
    }
    if (options.strict) fail(kExitFailed, reason);
    report(reason);
  }
  const size_t dropped = file.messages.size() - kept.size();
  file.messages = std::move(kept);
  return dropped;
}

std::vector<uint8_t> encode_or_fail(const MessageFile& file, const Message& m, bool use_map) {
  std::vector<uint8_t> packed;
  std::string reason;
  if (!pack_message(file, m, use_map, packed, &reason)) fail(kExitFailed, reason);
  return packed;
}

}  // namespace korvel::cli
