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
#include "packed.h"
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
    "  -m, --map MAP   the string map file; its form (JSON or lines) is taken\n"
    "                  from its content unless --json or --lines says it\n"
    "      --json      the map is in the JSON form\n"
    "      --lines     the map is in the line form\n";

struct CommandHelp {
  const char* name;
  const char* usage;
  const char* text;
};

const CommandHelp kHelps[] = {
    {"encode", "korvel encode [-m MAP] [--json | --lines] [-i IN] [-o OUT] [-f] [IN]",
     "Encodes one JSON value as a packed message. With a map, strings equal to a\n"
     "mapped text are written as their codes.\n"
     "\n"
     "  -i, --input IN    the JSON text (default: stdin)\n"
     "  -o, --output OUT  the packed message (default: stdout)\n"
     "  -f, --force       overwrite an existing OUT, and write binary output to a\n"
     "                    terminal all the same\n"},
    {"decode", "korvel decode [-m MAP] [--json | --lines] [-i IN] [-o OUT] [-f] [IN]",
     "Decodes a packed message to the library's JSON text, followed by a line\n"
     "feed. With a map, codes are written as the texts they stand for; the\n"
     "message must have been encoded with the same map.\n"
     "\n"
     "  -i, --input IN    the packed message (default: stdin)\n"
     "  -o, --output OUT  the JSON text (default: stdout)\n"
     "  -f, --force       overwrite an existing OUT\n"},
    {"check", "korvel check [-q] [FILE]...",
     "Says whether each packed message (default: stdin) is accepted, and if\n"
     "not, why: short, bad header, trailing bytes, truncated, nested too deeply,\n"
     "with the byte offset. Exit status 1 when any is refused.\n"
     "\n"
     "  -q, --quiet       print nothing for accepted messages\n"},
    {"dump", "korvel dump [-m MAP] [--json | --lines] [-i IN] [-o OUT] [-f] [IN]",
     "Lists a packed message one item a line: byte offset, the item's bytes in\n"
     "hex, its MessagePack form and its value, indented by nesting. With a map,\n"
     "codes are shown with the texts they stand for. A fault ends the listing\n"
     "with its reason on stderr and exit status 1.\n"
     "\n"
     "  -i, --input IN    the packed message (default: stdin)\n"
     "  -o, --output OUT  the listing (default: stdout)\n"
     "  -f, --force       overwrite an existing OUT\n"},
    {"map train", "korvel map train [-o MAP] [--json | --lines] [--max-entries N] [--min-count N] "
                  "[--map-version N] [--free-entries] [-f] FILE...",
     "Reads a corpus of JSON messages (files, directories of *.json, *.ndjson\n"
     "and *.jsonl, NDJSON with one message a line) and writes the string map that\n"
     "saves the most bytes on it. Every string, key or value, as written between\n"
     "its quotes, that repeats and whose repetitions pay for its entry gets a\n"
     "code; the most frequent strings get the shortest codes. Codes are made of\n"
     "control bytes, which valid JSON never holds raw in a string, so no string\n"
     "of a valid JSON message can equal a code. A progress bar goes to stderr\n"
     "when it is a terminal.\n"
     "\n"
     "  -o, --output MAP     the map file (default: stdout)\n"
     "      --json           write the JSON form (the default; 31 one-byte codes)\n"
     "      --lines          write the line form (29 one-byte codes)\n"
     "      --max-entries N  at most N entries (default: no limit)\n"
     "      --min-count N    a string must occur at least N times (default 2)\n"
     "      --map-version N  the version number written into the map (default 1)\n"
     "      --free-entries   don't charge an entry its own bytes in the map file\n"
     "  -f, --force          overwrite an existing MAP, and write the map to a\n"
     "                       terminal all the same\n"},
    {"map check", "korvel map check -m MAP [--json | --lines] FILE...",
     "Encodes each JSON message of the files with and without the map and\n"
     "reports the bytes the map saves, and every string that a round trip\n"
     "through the map would change (a string equal to a code, a text whose code\n"
     "belongs to an earlier entry), with its file:line:column. Each message is\n"
     "also decoded both ways and compared. Exit status 1 when any message would\n"
     "be corrupted.\n"},
    {"stats", "korvel stats [-m MAP] [--json | --lines] FILE...",
     "Per file and in total: messages, JSON bytes as given, compact JSON bytes\n"
     "(white space outside strings dropped), packed bytes, and with a map\n"
     "packed bytes using it; ratios are to the compact size.\n"},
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

int map_format_option(const std::string& command, const Args& args) {
  if (args.has("json") && args.has("lines")) usage_error(command, "--json and --lines exclude each other");
  if (args.has("json")) return KORVEL_MAP_FORMAT_JSON;
  if (args.has("lines")) return KORVEL_MAP_FORMAT_LINES;
  return -1;
}

std::optional<LoadedMap> map_option(const std::string& command, const Args& args) {
  int format = map_format_option(command, args);
  if (!args.has("map")) {
    if (format >= 0) usage_error(command, "--json and --lines describe a map given with -m");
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

// ==== encode ======================================================================

int cmd_encode(const std::vector<std::string>& argv) {
  const std::string command = "encode";
  Args args = parse_args(command, argv,
                         {kMapSpec, kJsonSpec, kLinesSpec, {'i', "input", true}, {'o', "output", true},
                          {'f', "force", false}});
  std::string in = single_input(command, args);
  check_output(args.get("output"), true, args.has("force"), inputs_with_map(in, args));
  std::optional<LoadedMap> map = map_option(command, args);
  MessageFile file = split_messages(read_json_input(in));
  if (file.messages.empty()) fail(kExitFailed, file.name + ": no JSON value to encode");
  if (file.messages.size() > 1)
    fail(kExitFailed, where(file.name, file.text, file.messages[1].begin) +
                          ": a second JSON value; a packed message holds exactly one");
  std::vector<uint8_t> packed;
  if (!encode(message_text(file, file.messages[0]), map.has_value(), packed))
    fail(kExitFailed, file.name + ": the encoder refused the message (out of memory?)");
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
Verdict diagnose(const std::vector<uint8_t>& msg) {
  Verdict v{false, {}, {}};
  bool have_top = false;
  WalkResult walked = walk_packed(msg.data(), msg.size(), [&](const Item& it, int depth, Role) {
    if (depth == 0 && !have_top) {
      v.top = it;
      have_top = true;
    }
  });
  if (msg.size() < 3 || !msgpack_is_valid(msg.data())) {
    v.reason = walked.detail;
    return v;
  }
  if (msg.size() > UINT32_MAX) {
    v.reason = "too large: a packed message is shorter than 4 GiB";
    return v;
  }
  msgpack_zone zone;
  if (!msgpack_zone_init(&zone, 2048)) fail(kExitUsage, "out of memory");
  uint32_t off = 0;
  msgpack_object object;
  int result = msgpack_unpack(msg.data() + 2, static_cast<uint32_t>(msg.size() - 2), &off, &zone, &object);
  msgpack_zone_destroy(&zone);
  using S = WalkResult::Status;
  switch (result) {
    case unpack_success:
      v.ok = true;
      return v;
    case unpack_extra_bytes: {
      size_t at = off + 2;
      v.reason = "trailing bytes: the value ends at byte offset " + std::to_string(at) + ", " +
                 count_of(msg.size() - at, "more byte follows", "more bytes follow");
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

std::vector<uint8_t> as_bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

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

int cmd_check(const std::vector<std::string>& argv) {
  const std::string command = "check";
  Args args = parse_args(command, argv, {{'q', "quiet", false}});
  std::vector<std::string> inputs = args.positional;
  if (inputs.empty()) inputs.push_back("-");
  int status = kExitOk;
  for (const auto& path : inputs) {
    Input in = read_input(path);
    Verdict v = diagnose(as_bytes(in.bytes));
    if (v.ok) {
      if (!args.has("quiet")) {
        std::string what = with_article(kind_name(v.top));
        if (v.top.kind == ItemKind::Map) what += " of " + count_of(v.top.count, "pair");
        if (v.top.kind == ItemKind::Array) what += " of " + count_of(v.top.count, "item");
        std::printf("%s: ok, %s holding %s\n", in.name.c_str(), count_of(in.bytes.size(), "byte").c_str(),
                    what.c_str());
      }
    } else {
      std::fflush(stdout);
      std::fprintf(stderr, "korvel: %s: %s\n", in.name.c_str(), v.reason.c_str());
      status = kExitFailed;
    }
  }
  return status;
}

// ==== decode ======================================================================

int cmd_decode(const std::vector<std::string>& argv) {
  const std::string command = "decode";
  Args args = parse_args(command, argv,
                         {kMapSpec, kJsonSpec, kLinesSpec, {'i', "input", true}, {'o', "output", true},
                          {'f', "force", false}});
  std::string in_path = single_input(command, args);
  check_output(args.get("output"), false, args.has("force"), inputs_with_map(in_path, args));
  std::optional<LoadedMap> map = map_option(command, args);
  Input in = read_input(in_path);
  std::vector<uint8_t> msg = as_bytes(in.bytes);
  std::string json;
  if (!decode(msg.data(), msg.size(), map.has_value(), json)) {
    Verdict v = diagnose(msg);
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

int cmd_dump(const std::vector<std::string>& argv) {
  const std::string command = "dump";
  Args args = parse_args(command, argv,
                         {kMapSpec, kJsonSpec, kLinesSpec, {'i', "input", true}, {'o', "output", true},
                          {'f', "force", false}});
  std::string in_path = single_input(command, args);
  check_output(args.get("output"), false, args.has("force"), inputs_with_map(in_path, args));
  std::optional<LoadedMap> map = map_option(command, args);
  std::unordered_map<std::string, std::string> text_of;  // code -> text of its first entry
  if (map)
    for (const auto& e : map->entries) text_of.emplace(e.code, e.text);
  Input in = read_input(in_path);
  std::vector<uint8_t> msg = as_bytes(in.bytes);
  std::string out;
  WalkResult walked = walk_packed(msg.data(), msg.size(), [&](const Item& it, int depth, Role role) {
    char line[96];
    std::string form = it.form;
    if (it.kind == ItemKind::Str || it.kind == ItemKind::Bin) form += " (" + std::to_string(it.count) + ")";
    std::snprintf(line, sizeof line, "%8zu  %-27s ", it.offset,
                  hex_bytes(msg.data() + it.offset, it.size, 8).c_str());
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
  write_output(args.get("output"), out, false, args.has("force"));
  if (walked.status != WalkResult::Ok) fail(kExitFailed, in.name + ": " + walked.detail);
  Verdict v = diagnose(msg);
  if (!v.ok) fail(kExitFailed, in.name + ": " + v.reason);
  return kExitOk;
}

// ==== Corpus commands ============================================================

// Reads the files (expanded) one by one, with a progress bar over their bytes.
template <typename Fn>
void for_each_file(const std::vector<std::string>& files, const char* label, Fn&& fn) {
  uint64_t total = 0;
  for (const auto& f : files) {
    std::error_code ec;
    if (f != "-") total += std::filesystem::file_size(f, ec);
  }
  Progress progress(label, total);
  for (const auto& f : files) {
    progress.advance(0, f);
    MessageFile file = split_messages(read_json_input(f));
    fn(file);
    progress.advance(file.text.size() - 1);
  }
  progress.finish();
}

int cmd_map_train(const std::vector<std::string>& argv) {
  const std::string command = "map train";
  Args args = parse_args(command, argv,
                         {kJsonSpec, kLinesSpec, {'o', "output", true}, {0, "max-entries", true},
                          {0, "min-count", true}, {0, "map-version", true}, {0, "free-entries", false},
                          {'f', "force", false}});
  if (args.positional.empty()) usage_error(command, "names no corpus files");
  TrainOptions options;
  options.json_form = map_format_option(command, args) != KORVEL_MAP_FORMAT_LINES;
  options.max_entries = number_option(command, args, "max-entries", 0);
  options.min_count = number_option(command, args, "min-count", 2);
  options.free_entries = args.has("free-entries");
  uint64_t version = number_option(command, args, "map-version", 1);
  if (version > INT32_MAX) usage_error(command, "--map-version is at most 2147483647");
  options.version = static_cast<int>(version);
  const std::vector<std::string> files = expand_paths(args.positional);
  check_output(args.get("output"), true, args.has("force"), files);

  StringCounter counter(options.json_form);
  size_t messages = 0;
  for_each_file(files, "reading", [&](const MessageFile& file) {
    messages += file.messages.size();
    for (const jtok_token& t : file.tokens.list)
      if (t.type == JTOK_STRING)
        counter.add(std::string_view(file.text).substr(static_cast<size_t>(t.start),
                                                       static_cast<size_t>(t.end - t.start)));
  });
  std::vector<TrainedEntry> entries = train_map(counter.counts(), options);
  uint64_t saved = 0;
  for (const auto& e : entries) saved += e.saving;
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
  std::fprintf(stderr, "korvel: %s, %s that may be mapped; %s in a map of %s, saving %s on this corpus\n",
               count_of(messages, "message").c_str(), count_of(counter.counts().size(), "string").c_str(),
               count_of(entries.size(), "entry", "entries").c_str(), count_of(text.size(), "byte").c_str(),
               count_of(saved, "packed byte").c_str());
  return kExitOk;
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
  Args args = parse_args(command, argv, {kMapSpec, kJsonSpec, kLinesSpec});
  if (args.positional.empty()) usage_error(command, "names no files");
  std::optional<LoadedMap> map = map_option(command, args);
  std::vector<std::pair<std::string, Sizes>> rows;
  Sizes total;
  for_each_file(expand_paths(args.positional), "measuring", [&](const MessageFile& file) {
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
  });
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
  return kExitOk;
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
  Args args = parse_args(command, argv, {kMapSpec, kJsonSpec, kLinesSpec});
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
    if (first != i && by_text.at(e.text) == i && e.text != map.entries[first].text) {
      std::printf("%s: entry %zu: code %s is also the code of entry %zu, so %s decodes as %s\n", map.path.c_str(),
                  i + 1, show_bytes(e.code).c_str(), first + 1, show_bytes(e.text).c_str(),
                  show_bytes(map.entries[first].text).c_str());
      ++shadowed;
    }
    if (settled_before_map(e.text))
      std::printf("%s: entry %zu: the text %s is never replaced (the encoder settles it first)\n", map.path.c_str(),
                  i + 1, show_bytes(e.text).c_str());
  }

  auto round_trip = [&](std::string_view s) -> std::string {
    std::string e(s);
    if (settled_before_map(s)) return e;
    if (auto t = by_text.find(e); t != by_text.end()) e = map.entries[t->second].code;
    if (auto c = by_code.find(e); c != by_code.end()) return map.entries[c->second].text;
    return e;
  };

  uint64_t plain = 0, mapped = 0, messages = 0, bad_strings = 0, bad_messages = 0;
  for_each_file(expand_paths(args.positional), "checking", [&](const MessageFile& file) {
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
  return kExitOk;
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
        std::printf("usage: korvel map train ... | korvel map check ...\n"
                    "Run 'korvel map train --help' or 'korvel map check --help'.\n");
        return args.empty() ? kExitUsage : kExitOk;
      }
      std::string sub = args[0];
      args.erase(args.begin());
      if (sub == "train") return cmd_map_train(args);
      if (sub == "check") return cmd_map_check(args);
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
