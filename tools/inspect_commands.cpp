// SPDX-License-Identifier: Apache-2.0
// check and dump: whether a message is accepted, what its text will be, and what it holds.

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "command.h"
#include "korvel/korvel.h"

namespace korvel::cli {

// ==== check =======================================================================

// The library decides; the tool's own walk says where and why.
Verdict diagnose(const uint8_t* msg, size_t size) {
  // Starts as refused: only the unpack_success branch below sets ok, and the other returns leave
  // it false and give a reason. The walk may fill top even for a message that ends up refused.
  Verdict v{false, {}, {}};
  bool have_top = false;
  // The walk runs before any test because several branches below borrow its detail as their
  // reason. Its own status never decides the verdict; the first item it meets at depth 0 is kept
  // as top, which accepted_text later describes.
  WalkResult walked = walk_packed(msg, size, [&](const Item& it, int depth, Role) {
    if (depth == 0 && !have_top) {
      v.top = it;
      have_top = true;
    }
  });
  // msgpack_is_valid is given no length, so the size test has to stay in front of it. Three bytes
  // is the least that can hold the two header bytes and a value of one byte.
  if (size < 3 || !msgpack_is_valid(msg)) {
    v.reason = walked.detail;
    if (looks_like_json(msg, size)) v.reason += kLooksLikeJson;
    return v;
  }
  // The reader takes a 32-bit length. Without this test the cast below would wrap: a size of 2^32
  // + 5 would be passed on as 3, and the verdict would be about a fragment.
  if (size > UINT32_MAX) {
    v.reason = "too large: a packed message is shorter than 4 GiB";
    return v;
  }
  msgpack_zone zone;
  if (!msgpack_zone_init(&zone, 2048)) fail(kExitUsage, "out of memory");
  uint32_t off = 0;
  msgpack_object object;
  int result = msgpack_unpack(msg + 2, static_cast<uint32_t>(size - 2), &off, &zone, &object);
  // The zone owns whatever the unpacked object points to, so object must not be read from here on.
  // The switch needs just the result code and off.
  msgpack_zone_destroy(&zone);
  using S = WalkResult::Status;
  switch (result) {
    case unpack_success:
      v.ok = true;
      return v;
    case unpack_extra_bytes: {
      // off counts from behind the two header bytes, so 2 is added to get an offset in the
      // message. With a size of 10 and off at 5, the value ends at offset 7 and 3 bytes are left
      // over.
      size_t at = off + 2;
      v.reason = "trailing bytes: the value ends at byte offset " + std::to_string(at) + ", " +
                 count_of(size - at, "more byte follows", "more bytes follow");
      // The header test gets no length here either, so at least two bytes must remain before it
      // may look at them.
      if (size - at >= 2 && msgpack_is_valid(msg + at))
        v.reason += "; another message starts there: for a stream of messages, use --lines";
      return v;
    }
    case unpack_incomplete:
      // The walk's wording is used only when it also found a truncation; if the two disagree, the
      // general sentence stands in, so that the reason still fits the reader's result.
      v.reason = walked.status == S::kTruncated ? walked.detail : "truncated: the message ends inside its value";
      return v;
    default:
      // Every other result code lands here. The reader doesn't say which limit was hit, so the
      // walk's detail is preferred when it stopped for depth or size.
      v.reason = walked.status == S::kTooDeep || walked.status == S::kTooLarge
                     ? walked.detail
                     : "refused by the reader (nested too deeply, or out of memory)";
      return v;
  }
}

// Containers, strings and exts are named by kind whatever their encoded width; anything else is
// named by the form the walk reports.
const char* kind_name(const Item& it) {
  switch (it.kind) {
    case ItemKind::kMap: return "map";
    case ItemKind::kArray: return "array";
    case ItemKind::kStr: return "str";
    case ItemKind::kBin: return "bin";
    case ItemKind::kExt: return "ext";
    default: return it.form;
  }
}

// Expects a verdict that diagnose accepted, since top is described without a check. A 12-byte
// message whose top is a map with two pairs gives its size, then "map" and the pair count; other
// kinds get no count.
std::string accepted_text(const Verdict& v, size_t size) {
  std::string what = with_article(kind_name(v.top));
  if (v.top.kind == ItemKind::kMap) what += " of " + count_of(v.top.count, "pair");
  if (v.top.kind == ItemKind::kArray) what += " of " + count_of(v.top.count, "item");
  return "ok, " + count_of(size, "byte") + " holding " + what;
}

// Why an accepted message's text, as the decoder prints it, is no JSON: a
// map key that is not a string (printed bare), an ext, an infinity or NaN.
// Empty when it is JSON.
std::string non_json_text(const uint8_t* msg, size_t size) {
  std::string why;
  // The walk can't be stopped from the callback, so once a reason is set the remaining items are
  // passed over. The reason is therefore about the first offender in message order.
  walk_packed(msg, size, [&](const Item& it, int, Role role) {
    if (!why.empty()) return;
    const std::string at = " at byte offset " + std::to_string(it.offset);
    // The key test comes before the others, so an ext or an infinity used as a key is reported as
    // a bad key. Keys the walk shows as null, true, false or an empty pair of quotes are let
    // through; a number such as 7 is not.
    if (role == Role::kKey && it.kind != ItemKind::kStr && it.kind != ItemKind::kBin && it.value != "null" &&
        it.value != "\"\"" && it.value != "true" && it.value != "false")
      why = "a map key that is " + with_article(kind_name(it)) + at + ", printed bare";
    else if (it.kind == ItemKind::kExt)
      why = "an ext" + at + ", printed as (ext: TYPE)\"BYTES\"";
    else if (it.kind == ItemKind::kScalar && (it.value == "inf" || it.value == "-inf" || it.value == "nan" ||
                                             it.value == "-nan"))
      why = "a float that is " + it.value + at + ", which JSON has no number for";
  });
  return why;
}

// Whether `s` has the shape of a map's code: a control byte or a byte of
// 0x80 and above, then control bytes only.
bool shaped_as_code(std::string_view s) {
  // Bytes C3 05 have the shape, while C3 A9 (é in UTF-8) do not, because A9 is no control byte. 7F
  // fails as a lead byte: it lies in the excluded range from 20 to 7F.
  if (s.empty()) return false;
  const auto lead = static_cast<unsigned char>(s[0]);
  if (lead >= 0x20 && lead < 0x80) return false;
  for (size_t i = 1; i < s.size(); ++i)
    if (static_cast<unsigned char>(s[i]) >= 0x20) return false;
  return true;
}

// check on JSON text: whether the encoder takes each message, and what a
// strict reader or a map would make of it. Exit status.
int check_json(Input in, const Args& args, const std::optional<LoadedMap>& map) {
  const bool quiet = is_quiet(), strict_json = args.has("strict-json");
  std::vector<std::string> bad_lines;
  MessageFile file = split_messages(std::move(in), &bad_lines);
  // Lines that could not be split into messages count as refused from the start. They are not in
  // file.messages, so the summary adds them to the total again.
  size_t refused = bad_lines.size(), lenient = 0;
  for (const std::string& line : bad_lines) report(line);
  std::unordered_map<std::string, std::string> text_of;  // code -> text of its first entry
  if (map)
    for (const auto& e : map->entries) text_of.emplace(e.code, e.text);
  for (const Message& m : file.messages) {
    const std::string_view text = std::string_view(file.text).substr(m.begin, m.end - m.begin);
    std::vector<uint8_t> packed;
    std::string reason;
    // A message the encoder refuses is counted here and skipped, so its strings and its strictness
    // are not looked at and it can't be counted twice.
    if (!pack_message(file, m, false, packed, &reason)) {
      report(reason);
      ++refused;
      continue;
    }
    // Collects the findings of one message: every suspicious string is reported, but the message
    // adds at most one to refused.
    bool bad = false;
    for (size_t k = m.first_token; k < m.first_token + m.token_count; ++k) {
      const jtok_token& t = file.tokens.list[k];
      if (t.type != JTOK_STRING) continue;
      // This is the text between the quotes as the file has it, with escapes left undecoded. A
      // newline written as \n therefore starts with a backslash and does not look like a control
      // byte to shaped_as_code.
      const std::string s = file.text.substr(static_cast<size_t>(t.start), static_cast<size_t>(t.end - t.start));
      // The token starts behind its opening quote; one less makes the place point at the quote.
      const std::string place = where(file.name, file.text, static_cast<size_t>(t.start) - 1);
      if (map) {
        // With a map the question has an exact answer, so only strings equal to one of its codes
        // are reported. Without one, the shape of the bytes is the only hint.
        if (auto found = text_of.find(s); found != text_of.end()) {
          report(place + ": the string " + show_bytes(s) + " is a code of " + map->path +
                 " as raw bytes: through the map it decodes as " + show_bytes(found->second));
          bad = true;
        }
      } else if (shaped_as_code(s)) {
        report(place + ": the string " + show_bytes(s) +
               " is raw bytes of the kind a map's codes are made of: through a map it may decode as another text");
        bad = true;
      }
    }
    size_t at = 0;
    // The fault's position is relative to this message's text, hence m.begin is added for the
    // report. lenient counts such messages in both modes; only --strict-json also refuses them.
    const std::string fault = strict_json_fault(text, &at);
    if (!fault.empty()) {
      ++lenient;
      if (strict_json) {
        report(where(file.name, file.text, m.begin + at) + ": " + fault);
        bad = true;
      } else {
        warn(where(file.name, file.text, m.begin + at) + ": " + fault + "; the encoder takes it, and may change it");
      }
    }
    if (bad) ++refused;
  }
  if (!quiet || refused)
    std::printf("%s: %s of JSON text, %zu refused, %zu not RFC 8259 JSON\n", file.name.c_str(),
                count_of(file.messages.size() + bad_lines.size(), "message").c_str(), refused, lenient);
  return refused ? kExitFailed : kExitOk;
}

int cmd_check(const std::vector<std::string>& argv) {
  const std::string command = "check";
  Args args = parse_args(command, argv,
                         {{'q', "quiet", false}, kLinesSpec, kStrictSpec, kStrictJsonSpec, kMapSpec, kMapJsonSpec,
                          kMapLinesSpec, kAllowEmptyMapSpec});
  std::vector<std::string> inputs = args.positional;
  if (inputs.empty()) inputs.push_back("-");
  const bool quiet = is_quiet(), strict_json = args.has("strict-json");
  std::optional<LoadedMap> map = map_option(command, args);
  check_output("-", false, true, inputs);
  // The lambda handles one input and returns its exit status; keep_going runs it over the inputs.
  return keep_going(inputs, args.has("strict"), [&](const std::string& path) {
    Input in = read_input(path, SIZE_MAX, "file", args.has("lines") ? AtNul::kStopInJson : AtNul::kStopUnlessPacked);
    // JSON text goes to check_json with or without --lines, and that is the only use of the map
    // here: packed input is checked without it. The input is moved away, so it must not be used
    // after this return.
    if (looks_like_json(bytes_of(in.bytes), in.bytes.size())) return check_json(std::move(in), args, map);
    size_t not_json = 0;
    // An accepted message whose text is no JSON: a warning, or with
    // --strict-json a refusal.
    auto accepted = [&](const std::string& where, const uint8_t* msg, const Verdict& v, size_t size) {
      const std::string why = non_json_text(msg, size);
      if (!why.empty()) {
        ++not_json;
        if (strict_json)
          report(where + ": its text will not be JSON: " + why);
        else
          warn(where + ": its text will not be JSON: " + why);
      }
      // Under --strict-json a message whose text is no JSON gets no "ok" line, since it was just
      // reported and the result below makes it count as refused.
      if (!quiet && (why.empty() || !strict_json)) std::printf("%s: %s\n", where.c_str(), accepted_text(v, size).c_str());
      return why.empty() || !strict_json;
    };
    auto refused = [&](const std::string& where, const std::string& reason) {
      // stdout is buffered and stderr usually is not; flushing first keeps the reason behind the
      // "ok" lines that precede it when both go to one place.
      std::fflush(stdout);
      std::fprintf(stderr, "korvel: %s: %s\n", where.c_str(), reason.c_str());
    };
    if (!args.has("lines")) {
      Verdict v = diagnose(bytes_of(in.bytes), in.bytes.size());
      if (!v.ok) {
        refused(in.name, v.reason);
        return kExitFailed;
      }
      return accepted(in.name, bytes_of(in.bytes), v, in.bytes.size()) ? kExitOk : kExitFailed;
    }
    // A stream: every message, and every stretch that is none.
    const uint8_t* data = bytes_of(in.bytes);
    std::vector<StreamFault> faults;
    std::vector<StreamMessage> messages = split_stream(data, in.bytes.size(), faults);
    // The stretches that are no message are counted here, so the fault callback below only prints
    // them. Counting there too would double them.
    size_t bad = faults.size();
    in_stream_order(
        messages, faults,
        [&](const StreamMessage& m) {
          // Being cut out of the stream as a message doesn't mean the reader accepts it, so each
          // one gets its own verdict.
          Verdict v = diagnose(data + m.offset, m.size);
          std::string where = in.name + ": " + message_place(m.index, m.offset);
          if (!v.ok) {
            refused(where, v.reason);
            ++bad;
          } else if (!accepted(where, data + m.offset, v, m.size)) {
            ++bad;
          }
        },
        [&](const StreamFault& f) { refused(in.name + ": " + message_place(f.index, f.offset), f.reason); });
    // Messages and faults together make the total: 3 messages, all accepted, and 1 fault give 4
    // with 1 refused. --quiet drops the line only when nothing was refused.
    if (!quiet || bad)
      std::printf("%s: %s, %zu refused%s\n", in.name.c_str(), count_of(messages.size() + faults.size(), "message").c_str(),
                  bad, not_json ? (", " + std::to_string(not_json) + " with text that is no JSON").c_str() : "");
    return bad ? kExitFailed : kExitOk;
  });
}

// ==== dump ========================================================================

std::string hex_bytes(const uint8_t* p, size_t n, size_t limit) {
  std::string out;
  char b[4];
  for (size_t i = 0; i < n && i < limit; ++i) {
    // The buffer just fits the longest piece: a space, two digits and the terminator.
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
    if (it.kind == ItemKind::kStr || it.kind == ItemKind::kBin) form += " (" + std::to_string(it.count) + ")";
    // base shifts only the printed offset, while the bytes are read relative to msg. In a message
    // at 100, the item at 2 is shown as 102. Eight bytes take 23 characters and " ..." takes 4,
    // which is why the column is 27 wide.
    std::snprintf(line, sizeof line, "%8zu  %-27s ", base + it.offset, hex_bytes(msg + it.offset, it.size, 8).c_str());
    out += line;
    // The top item is indented by two spaces and each level below it by two more.
    out.append(static_cast<size_t>(2 * (depth + 1)), ' ');
    std::snprintf(line, sizeof line, "%-16s ", form.c_str());
    out += line;
    std::string value;
    switch (it.kind) {
      case ItemKind::kMap: value = count_of(it.count, "pair"); break;
      case ItemKind::kArray: value = count_of(it.count, "item"); break;
      case ItemKind::kStr: {
        // Built from pointer and length, as the payload has no terminator of its own and may
        // contain zero bytes.
        std::string s(reinterpret_cast<const char*>(it.payload), it.count);
        value = show_bytes(s);
        auto found = text_of.find(s);
        if (found != text_of.end()) value += " = " + show_bytes(found->second);
        break;
      }
      case ItemKind::kBin: value = show_bytes(std::string(reinterpret_cast<const char*>(it.payload), it.count)); break;
      case ItemKind::kExt:
        value = "type " + std::to_string(it.ext_type) + ", " +
                show_bytes(std::string(reinterpret_cast<const char*>(it.payload), it.count));
        break;
      default: value = it.value; break;
    }
    if (role == Role::kKey) value += ":";
    out += value;
    out += '\n';
  });
}

int cmd_dump(const std::vector<std::string>& argv) {
  const std::string command = "dump";
  Args args = parse_args(command, argv,
                         {kMapSpec, kMapJsonSpec, kMapLinesSpec, kAllowEmptyMapSpec, {'i', "input", true},
                          {'o', "output", true}, kToStdoutSpec, {'f', "force", false}, kLinesSpec});
  std::string in_path = single_input(command, args);
  const std::string output = output_option(command, args);
  // Done before the map and the input are read, so an output that can't be used stops the command
  // before any work. The map's path is handed over with the input's.
  check_output(output, false, args.has("force"), inputs_with_map(in_path, args));
  std::optional<LoadedMap> map = map_option(command, args);
  std::unordered_map<std::string, std::string> text_of;  // code -> text of its first entry
  if (map)
    for (const auto& e : map->entries) text_of.emplace(e.code, e.text);
  Input in = read_input(in_path);
  const uint8_t* data = bytes_of(in.bytes);
  std::string out;
  if (!args.has("lines")) {
    WalkResult walked = list_items(data, in.bytes.size(), 0, text_of, out);
    // The listing is written before a failure is raised, so a broken message still shows the items
    // in front of the break. The walk's reason goes first; diagnose then covers what the walk lets
    // pass but the reader refuses.
    write_output(output, out, false, args.has("force"));
    if (walked.status != WalkResult::kOk) fail(kExitFailed, in.name + ": " + walked.detail);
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
        // The walk's result can be ignored here because diagnose below supplies the reason, and
        // one bad message must not end the listing.
        list_items(data + m.offset, m.size, m.offset, text_of, out);
        Verdict v = diagnose(data + m.offset, m.size);
        if (!v.ok) errors += "korvel: " + in.name + ": " + where + ": " + v.reason + "\n";
      },
      [&](const StreamFault& f) {
        std::string where = message_place(f.index, f.offset);
        out += "# " + where + ": " + f.reason + "\n";
        errors += "korvel: " + in.name + ": " + where + ": " + f.reason + "\n";
      });
  write_output(output, out, false, args.has("force"));
  // Errors are held back until the listing is out, so the two don't interleave. The same string
  // decides the exit status.
  std::fputs(errors.c_str(), stderr);
  return errors.empty() ? kExitOk : kExitFailed;
}

}  // namespace korvel::cli
