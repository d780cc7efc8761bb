// SPDX-License-Identifier: Apache-2.0
// korvel: look at, convert and check packed messages, and train string maps.
//
// Exit status: 0 success, 1 a failed check or conversion, 2 wrong usage, a
// file that can't be read or written, or an output refused.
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
#include "options.h"
#include "convert/string_map_internal.h"
#include "korvel/convert.h"
#include "korvel/korvel.h"
#include "korvel/unpack.h"
#include "compat.h"
#include "packed.h"
#include "stream.h"
#include "trainer.h"

using namespace korvel::cli;

namespace {

// ==== Help texts ==================================================================

const char* const kToolHelp =
    "usage: korvel COMMAND [OPTION]... [FILE]...\n"
    "\n"
    "Converts JSON messages to packed messages and back, looks inside packed\n"
    "messages, and trains and checks string maps.\n"
    "\n"
    "commands:\n"
    "  encode      JSON text to a packed message\n"
    "  decode      a packed message back to JSON text\n"
    "  check       whether a packed message is accepted, and if not, why\n"
    "  dump        an annotated listing of a packed message, one item a line\n"
    "  map train   build the string map that saves the most on a corpus\n"
    "  map check   the bytes a map saves on messages, and the strings it would corrupt\n"
    "  map compat  whether a new map decodes every message packed with an old one the same\n"
    "  stats       JSON, packed and mapped sizes per file and in total\n"
    "\n"
    "Input comes from stdin and output goes to stdout unless files are named.\n"
    "An output file (-o) that exists is overwritten only with -f, and never when\n"
    "it is one of the inputs. Short options combine (-fi IN is -f -i IN), '--'\n"
    "ends the options, and every command takes --help and --version.\n"
    "Run 'korvel COMMAND --help' for the options of a command.\n"
    "\n"
    "exit status: 0 success; 1 a failed check or conversion; 2 wrong usage, a\n"
    "file that can't be read or written, or an output refused.\n";

const char* const kMapOptionsHelp =
    "  -m, --map MAP     the string map file; its form (JSON or lines) is taken\n"
    "                    from its content unless --map-json or --map-lines says it\n"
    "      --map-json    the map is in the JSON form\n"
    "      --map-lines   the map is in the line form\n";

struct CommandHelp {
  const char* name;
  const char* usage;
  const char* text;
};

const CommandHelp kHelps[] = {
    {"encode", "korvel encode [-m MAP] [--map-json | --map-lines] [--lines [-T N]] [-i IN] [-o OUT] [-f] [IN]",
     "Encodes one JSON value as a packed message. With a map, strings equal to a\n"
     "mapped text are written as their codes. With --lines, the input is NDJSON\n"
     "and every non-blank line becomes one packed message, written back to back\n"
     "(each message is self-delimiting); a line that fails is reported with its\n"
     "number, the others are still written, and the exit status is 1.\n"
     "\n"
     "  -i, --input IN    the JSON text (default: stdin)\n"
     "  -o, --output OUT  the packed message (default: stdout)\n"
     "  -f, --force       overwrite an existing OUT, and write binary output to a\n"
     "                    terminal all the same\n"
     "      --lines       NDJSON in, a stream of packed messages out\n"
     "  -T, --threads N   with --lines, convert on N threads (0: one per core;\n"
     "                    default 1); the output keeps the input's order\n"},
    {"decode", "korvel decode [-m MAP] [--map-json | --map-lines] [--lines [-T N]] [-i IN] [-o OUT] [-f] [IN]",
     "Decodes a packed message to the library's JSON text, followed by a line\n"
     "feed. With a map, codes are written as the texts they stand for; the\n"
     "message must have been encoded with the same map. With --lines, the input\n"
     "is a stream of packed messages back to back, and each becomes one line;\n"
     "a message that fails is reported with its index and byte offset, the\n"
     "others are still written, and the exit status is 1.\n"
     "\n"
     "  -i, --input IN    the packed message (default: stdin)\n"
     "  -o, --output OUT  the JSON text (default: stdout)\n"
     "  -f, --force       overwrite an existing OUT\n"
     "      --lines       a stream of packed messages in, NDJSON out\n"
     "  -T, --threads N   with --lines, convert on N threads (0: one per core;\n"
     "                    default 1); the output keeps the input's order\n"},
    {"check", "korvel check [-q] [--lines] [--strict] [FILE]...",
     "Says whether each packed message (default: stdin) is accepted, and if\n"
     "not, why: short, bad header, trailing bytes, truncated, nested too deeply,\n"
     "with the byte offset. A file that can't be read is reported and the rest\n"
     "are checked. Exit status 1 when any is refused or unread.\n"
     "\n"
     "  -q, --quiet       print nothing for accepted messages\n"
     "      --lines       each file is a stream of messages back to back\n"
     "      --strict      stop at the first file that can't be read\n"},
    {"dump", "korvel dump [-m MAP] [--map-json | --map-lines] [--lines] [-i IN] [-o OUT] [-f] [IN]",
     "Lists a packed message one item a line: byte offset, the item's bytes in\n"
     "hex, its MessagePack form and its value, indented by nesting. With a map,\n"
     "codes are shown with the texts they stand for. A fault ends the listing\n"
     "with its reason on stderr and exit status 1.\n"
     "\n"
     "  -i, --input IN    the packed message (default: stdin)\n"
     "  -o, --output OUT  the listing (default: stdout)\n"
     "  -f, --force       overwrite an existing OUT\n"
     "      --lines       the input is a stream of messages back to back: each\n"
     "                    is listed under a '# message N at byte offset X' line\n"},
    {"map train", "korvel map train [-o MAP] [--json | --lines] [--base OLD] [--max-entries N] [--min-count N] "
                  "[--map-version N] [--charge-entries | --free-entries] [--control-codes] [--strict] [-f] FILE...",
     "Reads a corpus of JSON messages (files, directories of *.json, *.ndjson\n"
     "and *.jsonl, NDJSON with one message a line) and writes the string map that\n"
     "saves the most bytes on messages like them. Strings, keys or values as\n"
     "written between their quotes, get codes, the most frequent the shortest.\n"
     "One message in five is held back: the entries are chosen on the others, and\n"
     "the summary says what the map saves on both. By default the map keeps the\n"
     "strings that pay for their bytes in it on messages they were not chosen on:\n"
     "the smallest map within half a point of the best saving there. With\n"
     "--min-count, --max-entries, --charge-entries or --free-entries, every\n"
     "string that meets them gets a code. A code is a string that no valid JSON\n"
     "text holds: control bytes, or one byte of 0x80 and above, which alone is\n"
     "never UTF-8. A text holding characters beyond U+FFFF is followed by its\n"
     "Modified UTF-8 form, with the same code, so that text from Java matches it\n"
     "too. A file that can't be read or isn't JSON is reported and left out (exit\n"
     "status 1). A progress bar goes to stderr when it is a terminal.\n"
     "\n"
     "A map trained with codes of 0x80 and above must be installed from its file\n"
     "or its bytes (load_string_map, loadStringMap): a Java string can't carry\n"
     "such bytes. Use --control-codes for a map handed over as a Java string.\n"
     "\n"
     "  -o, --output MAP     the map file (default: stdout)\n"
     "      --json           write the JSON form (the default)\n"
     "      --lines          write the line form\n"
     "      --base OLD       keep every entry of the map OLD, in order, with its\n"
     "                       code; new strings get codes OLD doesn't use. The new\n"
     "                       map is in OLD's form and its version is OLD's plus 1\n"
     "                       unless told otherwise\n"
     "      --max-entries N  at most N strings (default: no limit)\n"
     "      --min-count N    a string must occur at least N times\n"
     "      --map-version N  the version number written into the map (default 1)\n"
     "      --charge-entries a string must also pay for its entry's bytes in the\n"
     "                       map file on the messages trained on\n"
     "      --free-entries   entries are not charged: every string that saves a\n"
     "                       byte gets one\n"
     "      --control-codes  codes of control bytes only (31 one-byte codes in the\n"
     "                       JSON form, 29 in the line form)\n"
     "      --strict         stop at the first file that can't be read or isn't JSON\n"
     "  -f, --force          overwrite an existing MAP, and write the map to a\n"
     "                       terminal all the same\n"},
    {"map check", "korvel map check -m MAP [--map-json | --map-lines] [--strict] FILE...",
     "Encodes each JSON message of the files with and without the map and\n"
     "reports the bytes the map saves, and every string that a round trip\n"
     "through the map would change (a string equal to a code, a text whose code\n"
     "belongs to an earlier entry), with its file:line:column. Each message is\n"
     "also decoded both ways and compared, and so is its Modified UTF-8 form, as\n"
     "Java hands it over, when it holds characters beyond U+FFFF. A text's\n"
     "Modified UTF-8 twin under the same code is not a fault. A file that can't\n"
     "be read or isn't JSON is reported and the rest are checked. Exit status 1\n"
     "when any message would be corrupted or any file was left out.\n"
     "\n"
     "      --strict      stop at the first file that can't be read or isn't JSON\n"},
    {"map compat", "korvel map compat [--strict] OLD NEW [FILE]...",
     "Says whether every message packed with the map OLD decodes to the same\n"
     "text with the map NEW, and lists each entry at fault: a code of OLD that\n"
     "NEW's first match decodes to another text (or that NEW lacks), a text of\n"
     "OLD that is a code of NEW, and a code new in NEW that a message packed\n"
     "with OLD may hold as a plain string. With files of JSON messages, each\n"
     "message (and its Modified UTF-8 form, as from Java) is also packed with\n"
     "OLD and decoded with both. Exit status 0 when NEW is safe to ship, 1\n"
     "otherwise.\n"
     "\n"
     "      --strict      stop at the first file that can't be read or isn't JSON\n"},
    {"stats", "korvel stats [-m MAP] [--map-json | --map-lines] [--strict] FILE...",
     "Per file and in total: messages, JSON bytes as given, compact JSON bytes\n"
     "(white space outside strings dropped), packed bytes, and with a map\n"
     "packed bytes using it; ratios are to the compact size. A file of packed\n"
     "messages (one, or a stream of them back to back) is measured as the JSON\n"
     "it decodes to, through the map when one is given. A file that can't be\n"
     "read is reported and the rest are measured (exit status 1).\n"
     "\n"
     "      --strict      stop at the first file that can't be read or isn't JSON\n"},
};

const CommandHelp* help_for(const std::string& name) {
  for (const auto& h : kHelps)
    if (name == h.name) return &h;
  return nullptr;
}

void print_help(const CommandHelp& h) {
  bool with_map = std::string(h.usage).find("-m MAP") != std::string::npos;
  std::printf("usage: %s\n\n%s", h.usage, h.text);
  if (with_map) std::printf("\n%s", kMapOptionsHelp);
  std::printf("  -h, --help        show this help\n"
              "      --version     show the tool's version\n");
}

// ==== Options =====================================================================

void print_version() {
  std::printf("korvel %d.%d.%d\n", KORVEL_VERSION_MAJOR, KORVEL_VERSION_MINOR, KORVEL_VERSION_PATCH);
}

// A command's options; -h and --version answer at once.
Args parse_args(const std::string& command, const std::vector<std::string>& argv,
                const std::vector<OptionSpec>& specs) {
  Args args = read_options(command, argv, specs);
  if (args.help) print_help(*help_for(command));
  if (args.version) print_version();
  if (args.help || args.version) throw Exit{kExitOk};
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

int map_format_option(const std::string& command, const Args& args, const char* json = "json",
                      const char* lines = "lines") {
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
  return load_map(args.get("map"), format);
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

StreamOptions stream_options(const std::string& command, const Args& args, bool use_map) {
  StreamOptions options;
  options.use_map = use_map;
  options.threads = thread_count(number_option(command, args, "threads", 1));
  options.output = args.get("output");
  return options;
}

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
  if (file.messages.size() > 1)
    fail(kExitFailed, where(file.name, file.text, file.messages[1].begin) +
                          ": a second JSON value; a packed message holds exactly one");
  std::vector<uint8_t> packed;
  if (!encode(message_text(file, file.messages[0]), map.has_value(), packed))
    fail(kExitFailed, file.name + ": the encoder refused the message (nested more than 32 deep, or out of memory)");
  write_output(args.get("output"), std::string_view(reinterpret_cast<const char*>(packed.data()), packed.size()),
               true, args.has("force"));
  return kExitOk;
}

// ==== check =======================================================================

struct Verdict {
  bool ok;
  std::string reason;  // with the byte offset, when refused
  Item top{};          // the value, when accepted
};

// The library decides; the tool's own walk says where and why.
Verdict diagnose(const uint8_t* msg, size_t size) {
  Verdict v{false, {}, {}};
  bool have_top = false;
  WalkResult walked = walk_packed(msg, size, [&](const Item& it, int depth, Role) {
    if (depth == 0 && !have_top) {
      v.top = it;
      have_top = true;
    }
  });
  if (size < 3 || !msgpack_is_valid(msg)) {
    v.reason = walked.detail;
    return v;
  }
  if (size > UINT32_MAX) {
    v.reason = "too large: a packed message is shorter than 4 GiB";
    return v;
  }
  msgpack_zone zone;
  if (!msgpack_zone_init(&zone, 2048)) fail(kExitUsage, "out of memory");
  uint32_t off = 0;
  msgpack_object object;
  int result = msgpack_unpack(msg + 2, static_cast<uint32_t>(size - 2), &off, &zone, &object);
  msgpack_zone_destroy(&zone);
  using S = WalkResult::Status;
  switch (result) {
    case unpack_success:
      v.ok = true;
      return v;
    case unpack_extra_bytes: {
      size_t at = off + 2;
      v.reason = "trailing bytes: the value ends at byte offset " + std::to_string(at) + ", " +
                 count_of(size - at, "more byte follows", "more bytes follow");
      return v;
    }
    case unpack_incomplete:
      v.reason = walked.status == S::Truncated ? walked.detail : "truncated: the message ends inside its value";
      return v;
    default:
      v.reason = walked.status == S::TooDeep || walked.status == S::TooLarge
                     ? walked.detail
                     : "refused by the reader (nested too deeply, or out of memory)";
      return v;
  }
}

const uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

const char* kind_name(const Item& it) {
  switch (it.kind) {
    case ItemKind::Map: return "map";
    case ItemKind::Array: return "array";
    case ItemKind::Str: return "str";
    case ItemKind::Bin: return "bin";
    case ItemKind::Ext: return "ext";
    default: return it.form;
  }
}

std::string accepted_text(const Verdict& v, size_t size) {
  std::string what = with_article(kind_name(v.top));
  if (v.top.kind == ItemKind::Map) what += " of " + count_of(v.top.count, "pair");
  if (v.top.kind == ItemKind::Array) what += " of " + count_of(v.top.count, "item");
  return "ok, " + count_of(size, "byte") + " holding " + what;
}

// Runs fn(path) for each input, going on past one that can't be read (its
// message is out already) unless --strict asks to stop there. Exit status 1
// when any was skipped.
template <typename Fn>
int keep_going(const std::vector<std::string>& paths, bool strict, Fn&& fn) {
  int status = kExitOk;
  for (const auto& path : paths) {
    try {
      if (fn(path) != kExitOk) status = kExitFailed;
    } catch (const Exit&) {
      if (strict) throw;
      status = kExitFailed;
    }
  }
  return status;
}

int cmd_check(const std::vector<std::string>& argv) {
  const std::string command = "check";
  Args args = parse_args(command, argv, {{'q', "quiet", false}, kLinesSpec, kStrictSpec});
  std::vector<std::string> inputs = args.positional;
  if (inputs.empty()) inputs.push_back("-");
  const bool quiet = args.has("quiet");
  return keep_going(inputs, args.has("strict"), [&](const std::string& path) {
    Input in = read_input(path);
    auto refused = [&](const std::string& where, const std::string& reason) {
      std::fflush(stdout);
      std::fprintf(stderr, "korvel: %s: %s\n", where.c_str(), reason.c_str());
    };
    if (!args.has("lines")) {
      Verdict v = diagnose(bytes_of(in.bytes), in.bytes.size());
      if (!v.ok) {
        refused(in.name, v.reason);
        return kExitFailed;
      }
      if (!quiet) std::printf("%s: %s\n", in.name.c_str(), accepted_text(v, in.bytes.size()).c_str());
      return kExitOk;
    }
    // A stream: every message, and every stretch that is none.
    const uint8_t* data = bytes_of(in.bytes);
    std::vector<StreamFault> faults;
    std::vector<StreamMessage> messages = split_stream(data, in.bytes.size(), faults);
    size_t bad = faults.size();
    in_stream_order(
        messages, faults,
        [&](const StreamMessage& m) {
          Verdict v = diagnose(data + m.offset, m.size);
          std::string where = in.name + ": " + message_place(m.index, m.offset);
          if (!v.ok) {
            refused(where, v.reason);
            ++bad;
          } else if (!quiet) {
            std::printf("%s: %s\n", where.c_str(), accepted_text(v, m.size).c_str());
          }
        },
        [&](const StreamFault& f) { refused(in.name + ": " + message_place(f.index, f.offset), f.reason); });
    if (!quiet || bad)
      std::printf("%s: %s, %zu refused\n", in.name.c_str(), count_of(messages.size() + faults.size(), "message").c_str(),
                  bad);
    return bad ? kExitFailed : kExitOk;
  });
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

// ==== dump ========================================================================

std::string hex_bytes(const uint8_t* p, size_t n, size_t limit) {
  std::string out;
  char b[4];
  for (size_t i = 0; i < n && i < limit; ++i) {
    std::snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
    out += b;
  }
  if (n > limit) out += " ...";
  return out;
}

// Lists the message msg[0..size), whose first byte is at `base` in its
// input, one item a line.
WalkResult list_items(const uint8_t* msg, size_t size, size_t base,
                      const std::unordered_map<std::string, std::string>& text_of, std::string& out) {
  return walk_packed(msg, size, [&](const Item& it, int depth, Role role) {
    char line[96];
    std::string form = it.form;
    if (it.kind == ItemKind::Str || it.kind == ItemKind::Bin) form += " (" + std::to_string(it.count) + ")";
    std::snprintf(line, sizeof line, "%8zu  %-27s ", base + it.offset, hex_bytes(msg + it.offset, it.size, 8).c_str());
    out += line;
    out.append(static_cast<size_t>(2 * (depth + 1)), ' ');
    std::snprintf(line, sizeof line, "%-16s ", form.c_str());
    out += line;
    std::string value;
    switch (it.kind) {
      case ItemKind::Map: value = count_of(it.count, "pair"); break;
      case ItemKind::Array: value = count_of(it.count, "item"); break;
      case ItemKind::Str: {
        std::string s(reinterpret_cast<const char*>(it.payload), it.count);
        value = show_bytes(s);
        auto found = text_of.find(s);
        if (found != text_of.end()) value += " = " + show_bytes(found->second);
        break;
      }
      case ItemKind::Bin: value = show_bytes(std::string(reinterpret_cast<const char*>(it.payload), it.count)); break;
      case ItemKind::Ext:
        value = "type " + std::to_string(it.ext_type) + ", " +
                show_bytes(std::string(reinterpret_cast<const char*>(it.payload), it.count));
        break;
      default: value = it.value; break;
    }
    if (role == Role::Key) value += ":";
    out += value;
    out += '\n';
  });
}

int cmd_dump(const std::vector<std::string>& argv) {
  const std::string command = "dump";
  Args args = parse_args(command, argv,
                         {kMapSpec, kMapJsonSpec, kMapLinesSpec, {'i', "input", true}, {'o', "output", true},
                          {'f', "force", false}, kLinesSpec});
  std::string in_path = single_input(command, args);
  check_output(args.get("output"), false, args.has("force"), inputs_with_map(in_path, args));
  std::optional<LoadedMap> map = map_option(command, args);
  std::unordered_map<std::string, std::string> text_of;  // code -> text of its first entry
  if (map)
    for (const auto& e : map->entries) text_of.emplace(e.code, e.text);
  Input in = read_input(in_path);
  const uint8_t* data = bytes_of(in.bytes);
  std::string out;
  if (!args.has("lines")) {
    WalkResult walked = list_items(data, in.bytes.size(), 0, text_of, out);
    write_output(args.get("output"), out, false, args.has("force"));
    if (walked.status != WalkResult::Ok) fail(kExitFailed, in.name + ": " + walked.detail);
    Verdict v = diagnose(data, in.bytes.size());
    if (!v.ok) fail(kExitFailed, in.name + ": " + v.reason);
    return kExitOk;
  }
  // A stream: each message under a line that says where it starts; faults
  // are listed in their place and on stderr.
  std::vector<StreamFault> faults;
  std::vector<StreamMessage> messages = split_stream(data, in.bytes.size(), faults);
  std::string errors;
  in_stream_order(
      messages, faults,
      [&](const StreamMessage& m) {
        std::string where = message_place(m.index, m.offset);
        out += "# " + where + "\n";
        list_items(data + m.offset, m.size, m.offset, text_of, out);
        Verdict v = diagnose(data + m.offset, m.size);
        if (!v.ok) errors += "korvel: " + in.name + ": " + where + ": " + v.reason + "\n";
      },
      [&](const StreamFault& f) {
        std::string where = message_place(f.index, f.offset);
        out += "# " + where + ": " + f.reason + "\n";
        errors += "korvel: " + in.name + ": " + where + ": " + f.reason + "\n";
      });
  write_output(args.get("output"), out, false, args.has("force"));
  std::fputs(errors.c_str(), stderr);
  return errors.empty() ? kExitOk : kExitFailed;
}

// ==== Corpus commands ============================================================

// A packed message starts with FA, which no JSON text does: such a file is
// read as a stream of packed messages and measured as the JSON they decode to
// (through the installed map, when `use_map`).
MessageFile read_messages(const std::string& path, bool packed_too, bool use_map) {
  // A file is looked at before it is read, so that JSON keeps its refusal by
  // size; stdin is JSON-sized either way.
  bool packed = false;
  if (packed_too && path != "-" && !path.empty()) {
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
      packed = std::fgetc(f) == 0xFA;
      std::fclose(f);
    }
  }
  Input in = packed ? read_input(path) : read_json_input(path);
  if (!packed_too || in.bytes.empty() || static_cast<unsigned char>(in.bytes[0]) != 0xFA)
    return split_messages(std::move(in));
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

// Reads the files (expanded) one by one, with a progress bar over their
// bytes. A file that can't be read or isn't JSON is reported and skipped,
// unless `strict` stops the run there. Returns the number skipped.
template <typename Fn>
size_t for_each_file(const std::vector<std::string>& files, const char* label, bool strict, Fn&& fn,
                     bool packed_too = false, bool use_map = false) {
  uint64_t total = 0;
  for (const auto& f : files) {
    std::error_code ec;
    uint64_t size = f == "-" ? 0 : std::filesystem::file_size(f, ec);
    if (!ec) total += size;
  }
  Progress progress(label, total);
  size_t skipped = 0;
  for (const auto& f : files) {
    progress.advance(0, f);
    size_t size = 0;
    try {
      MessageFile file = read_messages(f, packed_too, use_map);
      size = file.text.size() - 1;
      fn(file);
    } catch (const Exit&) {
      if (strict) throw;
      ++skipped;
    }
    progress.advance(size);
  }
  progress.finish();
  if (skipped)
    std::fprintf(stderr, "korvel: %zu of %s skipped\n", skipped, count_of(files.size(), "file").c_str());
  return skipped;
}

std::string percent(uint64_t part, uint64_t whole);

int cmd_map_train(const std::vector<std::string>& argv) {
  const std::string command = "map train";
  Args args = parse_args(command, argv,
                         {kJsonSpec, kLinesSpec, {'o', "output", true}, {0, "max-entries", true},
                          {0, "min-count", true}, {0, "map-version", true}, {0, "free-entries", false},
                          {0, "charge-entries", false}, {0, "control-codes", false}, {0, "base", true},
                          {'f', "force", false}, kStrictSpec});
  if (args.positional.empty()) usage_error(command, "names no corpus files");
  if (args.has("free-entries") && args.has("charge-entries"))
    usage_error(command, "--free-entries and --charge-entries exclude each other");
  TrainOptions options;
  int form = map_format_option(command, args);
  options.max_entries = number_option(command, args, "max-entries", 0);
  options.min_count = number_option(command, args, "min-count", 1);
  options.free_entries = !args.has("charge-entries");
  options.control_codes = args.has("control-codes");
  uint64_t version = number_option(command, args, "map-version", 1);
  if (version > INT32_MAX) usage_error(command, "--map-version is at most 2147483647");
  const std::vector<std::string> files = expand_paths(args.positional);
  std::vector<std::string> inputs = files;
  if (args.has("base")) inputs.push_back(args.get("base"));
  check_output(args.get("output"), true, args.has("force"), inputs);
  // With a base map, its entries stay as they are, the new map is in its
  // form unless told otherwise, and its version is the next one.
  std::vector<TrainedEntry> base;
  if (args.has("base")) {
    LoadedMap old_map = load_map(args.get("base"), -1);
    for (const MapEntry& e : old_map.entries) base.push_back({e.code, e.text, 0, 0});
    if (form < 0) form = old_map.format;
    if (!args.has("map-version")) {
      if (old_map.version == INT32_MAX) fail(kExitFailed, old_map.path + ": its version has no next one");
      version = static_cast<uint64_t>(old_map.version) + 1;
    }
    free_string_map();
  }
  options.json_form = form != KORVEL_MAP_FORMAT_LINES;
  options.version = static_cast<int>(version);

  // The entries are chosen on the messages trained on; the held-back ones
  // tell what the map saves on messages it has not seen.
  std::vector<StringCounter> folds(kFolds, StringCounter(options.json_form));
  std::vector<uint64_t> fold_packed(kFolds, 0);  // packed bytes without a map
  size_t messages = 0;
  size_t skipped = for_each_file(files, "reading", args.has("strict"), [&](const MessageFile& file) {
    for (const Message& m : file.messages) {
      const size_t fold = fold_of(messages++);
      std::vector<uint8_t> bytes;
      encode(message_text(file, m), false, bytes);
      fold_packed[fold] += bytes.size();
      for (size_t i = m.first_token; i < m.first_token + m.token_count; ++i) {
        const jtok_token& t = file.tokens.list[i];
        if (t.type == JTOK_STRING)
          folds[fold].add(
              std::string_view(file.text).substr(static_cast<size_t>(t.start), static_cast<size_t>(t.end - t.start)));
      }
    }
  });
  if (skipped == files.size()) fail(kExitFailed, "no corpus file could be read: no map written");
  const size_t held_messages = messages / kFolds;
  const Counts& held = folds.back().counts();
  const Counts counts = counts_without(folds, kFolds - 1);
  uint64_t packed = 0, held_packed = fold_packed.back();
  for (size_t f = 0; f + 1 < kFolds; ++f) packed += fold_packed[f];
  // Unless told where to cut, the map keeps the entries that pay on messages
  // it was not trained on: within half a point of the best cut's saving
  // there, in as few bytes as that takes. An app ships the map in every
  // install.
  const bool default_cut =
      held_messages && !args.has("min-count") && !args.has("max-entries") && !args.has("charge-entries") &&
      !args.has("free-entries");
  std::vector<TrainedEntry> entries, best;
  double charge = 0;
  if (default_cut) {
    PayingMap paying = paying_map(folds, (packed + held_packed) / 200, options, base);
    entries = std::move(paying.entries);
    best = std::move(paying.best);
    charge = paying.charge;
  } else {
    entries = train_map(counts, options, base);
  }
  std::string text = map_text(entries, options);
  // The codes and texts must come back from the library's own loader
  // exactly as they were chosen, or the map would not mean what it says.
  int format = options.json_form ? KORVEL_MAP_FORMAT_JSON : KORVEL_MAP_FORMAT_LINES;
  if (set_string_map(text.data(), static_cast<uint32_t>(text.size()), format) != static_cast<int>(entries.size()) + 1)
    fail(kExitFailed, "the library does not read the trained map back (" +
                          count_of(entries.size(), "entry", "entries") + " written)");
  {
    korvel::MapRef ref(true);
    const string_map_entry* e = ref ? korvel::map_entries(ref.get()) : nullptr;
    for (size_t i = 0; i < entries.size(); ++i, ++e)
      if (!e || !e->code || !e->text || entries[i].code != e->code || entries[i].text != e->text)
        fail(kExitFailed, "the library reads trained entry " + std::to_string(i + 1) + " (" +
                              show_bytes(entries[i].text) + ") differently");
  }
  free_string_map();
  write_output(args.get("output"), text, true, args.has("force"));
  std::fprintf(stderr, "korvel: %s, %s that may be mapped; %s in a map of %s\n",
               count_of(messages, "message").c_str(), count_of(counts.size(), "string").c_str(),
               count_of(entries.size(), "entry", "entries").c_str(), count_of(text.size(), "byte").c_str());
  auto saving = [](int64_t saved, uint64_t whole) {
    return std::to_string(saved) + " packed bytes (" + (saved < 0 ? "-" : "") +
           percent(static_cast<uint64_t>(saved < 0 ? -saved : saved), whole) + ")";
  };
  const std::string trained_on = saving(map_saving(entries, counts), packed) + " on the " +
                                 count_of(messages - held_messages, "message") + " trained on";
  if (held_messages)
    std::fprintf(stderr, "korvel: saving %s, %s on the %s held back\n", trained_on.c_str(),
                 saving(map_saving(entries, held), held_packed).c_str(), count_of(held_messages, "message").c_str());
  else
    std::fprintf(stderr,
                 "korvel: saving %s; none held back (that takes 5 messages): what it saves on others is not "
                 "measured\n",
                 trained_on.c_str());
  if (default_cut && entries.size() < best.size())
    std::fprintf(stderr,
                 "korvel: kept the entries that save more than %g packed bytes on the messages trained on for each "
                 "byte they take; the map that saves most on messages it was not trained on has %s in %s, saving "
                 "%s on those held back\n",
                 charge, count_of(best.size(), "entry", "entries").c_str(),
                 count_of(map_size(best, options), "byte").c_str(),
                 saving(map_saving(best, held), held_packed).c_str());
  if (!base.empty())
    std::fprintf(stderr, "korvel: %s from %s kept, %zu added\n", count_of(base.size(), "entry", "entries").c_str(),
                 args.get("base").c_str(), entries.size() - base.size());
  return skipped ? kExitFailed : kExitOk;
}

struct Sizes {
  uint64_t messages = 0, json = 0, compact = 0, packed = 0, mapped = 0;
  void add(const Sizes& o) {
    messages += o.messages;
    json += o.json;
    compact += o.compact;
    packed += o.packed;
    mapped += o.mapped;
  }
};

std::string percent(uint64_t part, uint64_t whole) {
  if (!whole) return "-";
  char b[32];
  std::snprintf(b, sizeof b, "%.1f%%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
  return b;
}

std::vector<uint8_t> encode_or_fail(const MessageFile& file, const Message& m, bool use_map) {
  std::vector<uint8_t> packed;
  if (!encode(message_text(file, m), use_map, packed))
    fail(kExitFailed, where(file.name, file.text, m.begin) + ": the encoder refused the message");
  return packed;
}

int cmd_stats(const std::vector<std::string>& argv) {
  const std::string command = "stats";
  Args args = parse_args(command, argv, {kMapSpec, kMapJsonSpec, kMapLinesSpec, kStrictSpec});
  if (args.positional.empty()) usage_error(command, "names no files");
  std::optional<LoadedMap> map = map_option(command, args);
  std::vector<std::pair<std::string, Sizes>> rows;
  Sizes total;
  size_t skipped = for_each_file(expand_paths(args.positional), "measuring", args.has("strict"), [&](const MessageFile& file) {
    Sizes s;
    for (const Message& m : file.messages) {
      ++s.messages;
      std::string_view text = std::string_view(file.text).substr(m.begin, m.end - m.begin);
      s.json += text.size();
      s.compact += compact_size(text);
      s.packed += encode_or_fail(file, m, false).size();
      if (map) s.mapped += encode_or_fail(file, m, true).size();
    }
    total.add(s);
    rows.emplace_back(file.name, s);
  }, true, map.has_value());
  std::printf("%-32s %8s %10s %10s %10s %7s", "file", "messages", "json", "compact", "packed", "ratio");
  if (map) std::printf(" %10s %7s", "mapped", "ratio");
  std::printf("\n");
  auto print_row = [&](const std::string& name, const Sizes& s) {
    std::printf("%-32s %8" PRIu64 " %10" PRIu64 " %10" PRIu64 " %10" PRIu64 " %7s", name.c_str(), s.messages, s.json,
                s.compact, s.packed, percent(s.packed, s.compact).c_str());
    if (map) std::printf(" %10" PRIu64 " %7s", s.mapped, percent(s.mapped, s.compact).c_str());
    std::printf("\n");
  };
  for (const auto& [name, s] : rows) print_row(name, s);
  if (rows.size() > 1) print_row("total", total);
  return skipped ? kExitFailed : kExitOk;
}

// Whether the encoder writes a literal (a primitive token) as a str.
bool written_as_str(std::string_view literal) {
  std::vector<uint8_t> packed;
  if (!encode(std::string(literal) + "\n", false, packed) || packed.size() < 3) return false;
  uint8_t b = packed[2];
  return (b >= 0xA0 && b <= 0xBF) || (b >= 0xD9 && b <= 0xDB);
}

int cmd_map_check(const std::vector<std::string>& argv) {
  const std::string command = "map check";
  Args args = parse_args(command, argv, {kMapSpec, kMapJsonSpec, kMapLinesSpec, kStrictSpec});
  if (!args.has("map")) usage_error(command, "needs the map: -m MAP");
  if (args.positional.empty()) usage_error(command, "names no files");
  LoadedMap map = *map_option(command, args);

  // What a string becomes through the encoder and back through the decoder.
  std::unordered_map<std::string, size_t> by_text, by_code;  // first entry of each
  for (size_t i = 0; i < map.entries.size(); ++i) {
    by_text.emplace(map.entries[i].text, i);
    by_code.emplace(map.entries[i].code, i);
  }
  size_t shadowed = 0;
  for (size_t i = 0; i < map.entries.size(); ++i) {
    const MapEntry& e = map.entries[i];
    size_t first = by_code.at(e.code);
    // A text's Modified UTF-8 twin shares its code on purpose: text from
    // Java matches it, and the code decodes to the standard form.
    if (first != i && by_text.at(e.text) == i && e.text != map.entries[first].text &&
        !is_modified_utf8_twin(map.entries[first].text, e.text)) {
      std::printf("%s: entry %zu: code %s is also the code of entry %zu, so %s decodes as %s\n", map.path.c_str(),
                  i + 1, show_bytes(e.code).c_str(), first + 1, show_bytes(e.text).c_str(),
                  show_bytes(map.entries[first].text).c_str());
      ++shadowed;
    }
    if (settled_before_map(e.text))
      std::printf("%s: entry %zu: the text %s is never replaced (the encoder settles it first)\n", map.path.c_str(),
                  i + 1, show_bytes(e.text).c_str());
    std::string twin = modified_utf8_form(e.text);
    if (by_text.at(e.text) == i && !twin.empty() && !by_text.count(twin))
      std::printf("%s: entry %zu: the text %s has no Modified UTF-8 twin, so text from Java keeps it as it is\n",
                  map.path.c_str(), i + 1, show_bytes(e.text).c_str());
  }

  auto round_trip = [&](std::string_view s) -> std::string {
    std::string e(s);
    if (settled_before_map(s)) return e;
    if (auto t = by_text.find(e); t != by_text.end()) e = map.entries[t->second].code;
    if (auto c = by_code.find(e); c != by_code.end()) return map.entries[c->second].text;
    return e;
  };

  uint64_t plain = 0, mapped = 0, messages = 0, bad_strings = 0, bad_messages = 0;
  size_t skipped = for_each_file(expand_paths(args.positional), "checking", args.has("strict"), [&](const MessageFile& file) {
    for (const Message& m : file.messages) {
      ++messages;
      bool bad = false;
      for (size_t k = m.first_token; k < m.first_token + m.token_count; ++k) {
        const jtok_token& t = file.tokens.list[k];
        std::string_view s =
            std::string_view(file.text).substr(static_cast<size_t>(t.start), static_cast<size_t>(t.end - t.start));
        std::string back;
        if (t.type == JTOK_STRING) {
          back = round_trip(s);
        } else if (t.type == JTOK_PRIMITIVE && by_code.count(std::string(s)) && written_as_str(s)) {
          // A literal that is not a number (nil, 12abc) goes out as a str
          // without the map, and comes back through it.
          back = map.entries[by_code.at(std::string(s))].text;
        } else {
          continue;
        }
        if (back != s) {
          size_t at = static_cast<size_t>(t.start) - (t.type == JTOK_STRING ? 1 : 0);
          std::printf("%s: the %s %s comes back as %s\n", where(file.name, file.text, at).c_str(),
                      t.type == JTOK_STRING ? "string" : "literal", show_bytes(s).c_str(), show_bytes(back).c_str());
          ++bad_strings;
          bad = true;
        }
      }
      std::vector<uint8_t> p0 = encode_or_fail(file, m, false), p1 = encode_or_fail(file, m, true);
      plain += p0.size();
      mapped += p1.size();
      std::string j0, j1;
      bool ok0 = decode(p0.data(), p0.size(), false, j0), ok1 = decode(p1.data(), p1.size(), true, j1);
      if (ok0 != ok1 || j0 != j1) {
        if (!bad)
          std::printf("%s: the message decodes differently through the map\n",
                      where(file.name, file.text, m.begin).c_str());
        bad = true;
      }
      // The same message as a Java string hands it over: characters beyond
      // U+FFFF as surrogate pairs. Through the map it must give the same
      // characters back, whichever form each string comes back in.
      std::string from_java = modified_utf8_form(message_text(file, m));
      if (!from_java.empty() && ok0) {
        std::vector<uint8_t> pj;
        std::string jj;
        if (!encode(from_java, true, pj) || !decode(pj.data(), pj.size(), true, jj) ||
            standard_utf8_form(jj) != standard_utf8_form(j0)) {
          std::printf("%s: the message, as Java passes it, decodes differently through the map\n",
                      where(file.name, file.text, m.begin).c_str());
          bad = true;
        }
      }
      if (bad) ++bad_messages;
    }
  });
  std::printf("%s: %s; %s: %s without the map, %" PRIu64 " with it, %" PRId64 " saved (%s)\n", map.path.c_str(),
              count_of(map.entries.size(), "entry", "entries").c_str(), count_of(messages, "message").c_str(),
              count_of(plain, "packed byte").c_str(), mapped,
              static_cast<int64_t>(plain) - static_cast<int64_t>(mapped), percent(plain > mapped ? plain - mapped : 0, plain).c_str());
  if (bad_messages || shadowed) {
    std::fflush(stdout);
    std::fprintf(stderr, "korvel: %s would corrupt %" PRIu64 " of %s (%s)\n", map.path.c_str(), bad_messages,
                 count_of(messages, "message").c_str(), count_of(bad_strings, "string").c_str());
    return kExitFailed;
  }
  std::printf("no string of these messages equals a code: the map corrupts none of them\n");
  return skipped ? kExitFailed : kExitOk;
}

// ==== map compat ==================================================================

// The map text at `path`, installed in the library again and again: the
// messages are packed with one map and decoded with the other.
struct MapText {
  LoadedMap map;
  std::string bytes;
  void install() const {
    if (set_string_map(bytes.data(), static_cast<uint32_t>(bytes.size()), map.format) < 1)
      fail(kExitFailed, map.path + ": the string map could not be installed again (out of memory?)");
  }
};

MapText read_map_text(const std::string& path) {
  MapText m;
  m.map = load_map(path, -1);
  m.bytes = read_input(path).bytes;
  return m;
}

// Where two decoded texts part, with a little of each.
std::string first_difference(const std::string& a, const std::string& b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  size_t from = i > 16 ? i - 16 : 0;
  return "from byte " + std::to_string(i) + ": " + show_bytes(a.substr(from, 48)) + " becomes " +
         show_bytes(b.substr(from, 48));
}

int cmd_map_compat(const std::vector<std::string>& argv) {
  const std::string command = "map compat";
  Args args = parse_args(command, argv, {kStrictSpec});
  if (args.positional.size() < 2) usage_error(command, "needs the old map and the new one");
  const MapText old_map = read_map_text(args.positional[0]), new_map = read_map_text(args.positional[1]);
  size_t faults = 0;
  for (const CompatFault& f : compare_maps(old_map.map, new_map.map)) {
    std::printf("%s\n", f.message.c_str());
    ++faults;
  }
  std::vector<std::string> files(args.positional.begin() + 2, args.positional.end());
  uint64_t messages = 0, changed = 0;
  size_t skipped = 0;
  if (!files.empty()) {
    skipped = for_each_file(expand_paths(files), "checking", args.has("strict"), [&](const MessageFile& file) {
      // Each message as a file gives it, and as a Java string would.
      struct Packed {
        size_t begin;
        bool from_java;
        std::vector<uint8_t> bytes;
        std::string json;  // decoded with the old map
      };
      std::vector<Packed> packed;
      old_map.install();
      for (const Message& m : file.messages) {
        std::string text = message_text(file, m);
        std::string java = modified_utf8_form(text);
        for (int form = 0; form < (java.empty() ? 1 : 2); ++form) {
          Packed p{m.begin, form == 1, {}, {}};
          if (!encode(form ? java : text, true, p.bytes) || !decode(p.bytes.data(), p.bytes.size(), true, p.json))
            fail(kExitFailed, where(file.name, file.text, m.begin) + ": the library refuses the message with " +
                                  old_map.map.path);
          packed.push_back(std::move(p));
        }
      }
      new_map.install();
      for (const Packed& p : packed) {
        messages += p.from_java ? 0 : 1;
        std::string json;
        bool ok = decode(p.bytes.data(), p.bytes.size(), true, json);
        if (ok && json == p.json) continue;
        std::printf("%s: packed with %s%s, the message %s\n", where(file.name, file.text, p.begin).c_str(),
                    old_map.map.path.c_str(), p.from_java ? " from Java" : "",
                    ok ? ("decodes differently with " + new_map.map.path + " " + first_difference(p.json, json)).c_str()
                       : ("is refused with " + new_map.map.path).c_str());
        ++changed;
      }
    });
  }
  free_string_map();
  std::fflush(stdout);
  if (faults || changed) {
    std::fprintf(stderr, "korvel: %s does not decode every message of %s the same: %s at fault",
                 new_map.map.path.c_str(), old_map.map.path.c_str(), count_of(faults, "entry", "entries").c_str());
    if (!files.empty())
      std::fprintf(stderr, ", %" PRIu64 " of %s changed", changed, count_of(messages, "message").c_str());
    std::fprintf(stderr, "\n");
    return kExitFailed;
  }
  std::printf("%s decodes every message packed with %s as it does", new_map.map.path.c_str(),
              old_map.map.path.c_str());
  if (!files.empty()) std::printf(" (%s checked)", count_of(messages, "message").c_str());
  std::printf("\n");
  return skipped ? kExitFailed : kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.empty()) {
      std::fputs(kToolHelp, stderr);
      return kExitUsage;
    }
    std::string command = args[0];
    args.erase(args.begin());
    if (command == "-h" || command == "--help" || command == "help") {
      std::string name;
      if (!args.empty()) name = args[0] == "map" && args.size() > 1 ? "map " + args[1] : args[0];
      if (const CommandHelp* h = help_for(name)) {
        print_help(*h);
      } else {
        std::fputs(kToolHelp, stdout);
      }
      return kExitOk;
    }
    if (command == "--version") {
      print_version();
      return kExitOk;
    }
    if (command == "encode") return cmd_encode(args);
    if (command == "decode") return cmd_decode(args);
    if (command == "check") return cmd_check(args);
    if (command == "dump") return cmd_dump(args);
    if (command == "stats") return cmd_stats(args);
    if (command == "map") {
      if (!args.empty() && args[0] == "--version") {
        print_version();
        return kExitOk;
      }
      if (args.empty() || args[0] == "-h" || args[0] == "--help") {
        std::printf("usage: korvel map train ... | korvel map check ... | korvel map compat ...\n"
                    "Run 'korvel map train --help', 'korvel map check --help' or 'korvel map compat --help'.\n");
        return args.empty() ? kExitUsage : kExitOk;
      }
      std::string sub = args[0];
      args.erase(args.begin());
      if (sub == "train") return cmd_map_train(args);
      if (sub == "check") return cmd_map_check(args);
      if (sub == "compat") return cmd_map_compat(args);
      std::fprintf(stderr, "korvel: unknown command 'map %s'\nTry 'korvel --help'.\n", sub.c_str());
      return kExitUsage;
    }
    std::fprintf(stderr, "korvel: unknown command '%s'\nTry 'korvel --help'.\n", command.c_str());
    return kExitUsage;
  } catch (const Exit& e) {
    return e.status;
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "korvel: out of memory\n");
    return kExitUsage;
  }
}
