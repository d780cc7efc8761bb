// SPDX-License-Identifier: Apache-2.0
// encode and decode.

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "cli.h"
#include "command.h"
#include "korvel/convert.h"
#include "korvel/korvel.h"
#include "korvel/unpack.h"
#include "compat.h"
#include "packed.h"
#include "stream.h"
#include "trainer.h"

namespace korvel::cli {

// ==== encode ======================================================================

int cmd_encode(const std::vector<std::string>& argv) {
  const std::string command = "encode";
  Args args = parse_args(command, argv,
                         {kMapSpec, kMapJsonSpec, kMapLinesSpec, {'i', "input", true}, {'o', "output", true},
                          {'f', "force", false}, kLinesSpec, kThreadsSpec});
  std::string in = single_input(command, args);
  check_output(args.get("output"), true, args.has("force"), inputs_with_map(in, args));
  std::optional<LoadedMap> map = map_option(command, args);
  if (args.has("lines")) return encode_lines(in, stream_options(command, args, map.has_value()));
  if (args.has("threads")) usage_error(command, "-T goes with --lines");
  MessageFile file = split_messages(read_json_input(in));
  if (file.messages.empty()) fail(kExitFailed, file.name + ": no JSON value to encode");
  if (file.messages.size() > 1) {
    // Values on lines of their own are NDJSON, which --lines reads.
    const bool lines = std::string_view(file.text).substr(file.messages[0].end, file.messages[1].begin -
                                                          file.messages[0].end).find('\n') != std::string::npos;
    fail(kExitFailed, where(file.name, file.text, file.messages[1].begin) +
                          ": a second JSON value; a packed message holds exactly one" +
                          (lines ? " (for NDJSON, one message a line, use --lines)" : ""));
  }
  std::vector<uint8_t> packed = encode_or_fail(file, file.messages[0], map.has_value());
  write_output(args.get("output"), std::string_view(reinterpret_cast<const char*>(packed.data()), packed.size()),
               true, args.has("force"));
  return kExitOk;
}

// ==== decode ======================================================================

int cmd_decode(const std::vector<std::string>& argv) {
  const std::string command = "decode";
  Args args = parse_args(command, argv,
                         {kMapSpec, kMapJsonSpec, kMapLinesSpec, {'i', "input", true}, {'o', "output", true},
                          {'f', "force", false}, kLinesSpec, kThreadsSpec});
  std::string in_path = single_input(command, args);
  check_output(args.get("output"), false, args.has("force"), inputs_with_map(in_path, args));
  std::optional<LoadedMap> map = map_option(command, args);
  if (args.has("lines")) return decode_stream(in_path, stream_options(command, args, map.has_value()));
  if (args.has("threads")) usage_error(command, "-T goes with --lines");
  Input in = read_input(in_path);
  std::string json;
  if (!decode(bytes_of(in.bytes), in.bytes.size(), map.has_value(), json)) {
    Verdict v = diagnose(bytes_of(in.bytes), in.bytes.size());
    fail(kExitFailed, in.name + ": " + (v.ok ? "the decoder refused the message (out of memory?)" : v.reason));
  }
  json += '\n';
  write_output(args.get("output"), json, false, args.has("force"));
  return kExitOk;
}

}  // namespace korvel::cli
