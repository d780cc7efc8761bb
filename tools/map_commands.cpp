// SPDX-License-Identifier: Apache-2.0
// map train, map check and map compat: making a string map, and knowing that it is safe.

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "command.h"
// The trained map is read back entry by entry as the library holds it, which no public call lists.
#include "map/string_map_internal.h"
#include "compat.h"
#include "trainer.h"

namespace korvel::cli {

// Trains a map in stages: settle the options and the base map, count the strings of the corpus
// into folds, choose entries, prove that the library reads them back unchanged, and only then
// write. The last fold is kept out of the counts handed to train_map and serves to report what the
// map saves on other messages. The statistics at the end go to stderr and don't affect the exit
// status, which comes from reading the corpus.
int cmd_map_train(const std::vector<std::string>& argv) {
  const std::string command = "map train";
  Args args = parse_args(command, argv,
                         {kJsonSpec, kLinesSpec, {'o', "output", true}, kToStdoutSpec, {0, "max-entries", true},
                          {0, "min-count", true}, {0, "map-version", true}, {0, "free-entries", false},
                          {0, "charge-entries", false}, {0, "control-codes", false}, {0, "base", true},
                          {'f', "force", false}, kStrictSpec, kStrictJsonSpec, kAllowEmptyMapSpec});
  if (args.has("free-entries") && args.has("charge-entries"))
    usage_error(command, "--free-entries and --charge-entries exclude each other");
  TrainOptions options;
  int form = map_format_option(command, args);
  options.max_entries = number_option(command, args, "max-entries", 0);
  options.min_count = number_option(command, args, "min-count", 1);
  options.free_entries = !args.has("charge-entries");
  options.control_codes = args.has("control-codes");
  uint64_t version = number_option(command, args, "map-version", 1);
  // The version is stored as an int further down; the limit keeps that cast from changing it.
  if (version > INT32_MAX) usage_error(command, "--map-version is at most 2147483647");
  const std::vector<std::string> files = expand_paths(corpus_paths(args));
  std::vector<std::string> inputs = files;
  // The base map counts as an input as well, so the output check below knows about it.
  if (args.has("base")) inputs.push_back(args.get("base"));
  const std::string output = output_option(command, args);
  check_output(output, true, args.has("force"), inputs);
  // With a base map, its entries stay as they are, the new map is in its
  // form unless told otherwise, and its version is the next one.
  std::vector<TrainedEntry> base;
  if (args.has("base")) {
    LoadedMap old_map = load_map(args.get("base"), -1, args.has("allow-empty-map"));
    // Base entries enter with zero for both numbers, as nothing has been counted for them yet.
    for (const MapEntry& e : old_map.entries) base.push_back({e.code, e.text, 0, 0});
    if (form < 0) form = old_map.format;
    if (!args.has("map-version")) {
      // A base of version 7 gives 8. The largest int has no successor, so that base needs an
      // explicit --map-version.
      if (old_map.version == INT32_MAX) fail(kExitFailed, old_map.path + ": its version has no next one");
      version = static_cast<uint64_t>(old_map.version) + 1;
    }
    // Code and text of the entries are already in base, so the library's map can go before
    // training installs another.
    free_string_map();
  }
  // A form still negative here was set neither by an option nor by a base map, and so becomes
  // JSON. The counters below are built with this choice, so it has to be settled before them.
  options.json_form = form != KORVEL_MAP_FORMAT_LINES;
  options.version = static_cast<int>(version);

  // The entries are chosen on the messages trained on; the held-back ones
  // tell what the map saves on messages it has not seen.
  std::vector<StringCounter> folds(kFolds, StringCounter(options.json_form));
  std::vector<uint64_t> fold_packed(kFolds, 0);  // packed bytes without a map
  size_t messages = 0;
  const CorpusRun run = for_each_file(files, "reading", corpus_options(args), [&](const MessageFile& file) {
    for (const Message& m : file.messages) {
      // Messages are numbered across all files, not per file, so the folds don't depend on where
      // one file ends. Packed size and strings must go to the same fold, or the savings would be
      // set against the wrong total.
      const size_t fold = fold_of(messages++);
      fold_packed[fold] += m.packed_size;
      for (size_t k = m.first_token; k < m.first_token + m.token_count; ++k) {
        const jtok_token& t = file.tokens.list[k];
        if (t.type == JTOK_STRING)
          folds[fold].add(
              std::string_view(file.text).substr(static_cast<size_t>(t.start), static_cast<size_t>(t.end - t.start)));
      }
    }
  });
  // A run that read nothing must not look like success: a status of 0 is raised to 1, while a 2
  // from the reading is kept.
  if (messages == 0) fail(std::max(run.status, kExitFailed), "no message could be read: no map written");
  // Rounds down, so a corpus smaller than the number of folds counts as having nothing held back:
  // with five folds, 4 messages give 0 and 12 give 2. Zero also switches the default cut off.
  const size_t held_messages = messages / kFolds;
  // A reference into folds, not a copy: folds has to stay alive and unchanged until the last
  // report.
  const Counts& held = folds.back().counts();
  const Counts counts = counts_without(folds, kFolds - 1);
  uint64_t packed = 0, held_packed = fold_packed.back();
  // Stops one short of the end, because the last fold's bytes are already in held_packed. The two
  // sums must cover the same messages as counts and held.
  for (size_t f = 0; f + 1 < kFolds; ++f) packed += fold_packed[f];
  // Unless told where to cut, the map keeps the entries that pay on messages
  // it was not trained on: within half a point of the best cut's saving
  // there, in as few bytes as that takes. An app ships the map in every
  // install.
  const bool default_cut = held_messages && !args.has("min-count") && !args.has("max-entries") &&
                           !args.has("charge-entries") && !args.has("free-entries");
  std::vector<TrainedEntry> entries, best;
  double charge = 0;
  if (default_cut) {
    // One 200th is the half point of slack: a corpus of 1,000,000 packed bytes may give up 5,000
    // bytes of saving for a smaller map. All folds are passed in, since this choice is measured on
    // messages left out of training.
    PayingMap paying = paying_map(folds, (packed + held_packed) / 200, options, base);
    entries = std::move(paying.entries);
    best = std::move(paying.best);
    charge = paying.charge;
  } else {
    // Reached when an option sets the cut or when nothing is held back; best and charge then stay
    // empty and are not reported.
    entries = train_map(counts, options, base);
  }
  std::string text = map_text(entries, options);
  // The codes and texts must come back from the library's own loader
  // exactly as they were chosen, or the map would not mean what it says.
  int format = options.json_form ? KORVEL_MAP_FORMAT_JSON : KORVEL_MAP_FORMAT_LINES;
  // The loader's result is one more than the number of entries, so 250 entries must give 251. Any
  // other value means that the text was refused or read with a different number of entries.
  if (set_string_map(text.data(), static_cast<uint32_t>(text.size()), format) != static_cast<int>(entries.size()) + 1)
    fail(kExitFailed, "the library does not read the trained map back (" +
                          count_of(entries.size(), "entry", "entries") + " written)");
  {
    // The block ends the reference before free_string_map below. Without a reference e is null,
    // which fails at the first entry.
    korvel::MapRef ref(true);
    const string_map_entry* e = ref ? korvel::map_entries(ref.get()) : nullptr;
    // Compared position by position, so a changed order fails just like a changed code or text.
    for (size_t i = 0; i < entries.size(); ++i, ++e)
      if (!e || !e->code || !e->text || entries[i].code != e->code || entries[i].text != e->text)
        fail(kExitFailed, "the library reads trained entry " + std::to_string(i + 1) + " (" +
                              show_bytes(entries[i].text) + ") differently");
  }
  free_string_map();
  // Comes after the read-back, so a map that fails it is not written.
  write_output(output, text, true, args.has("force"));
  if (is_quiet()) return run.status;
  std::fprintf(stderr, "korvel: %s, %s that may be mapped; %s in a map of %s\n",
               count_of(messages, "message").c_str(), count_of(counts.size(), "string").c_str(),
               count_of(entries.size(), "entry", "entries").c_str(), count_of(text.size(), "byte").c_str());
  // The saving is signed because a map can cost more than it saves, but percent takes an unsigned
  // amount. For -50 it gets 50, and the minus sign is put in front by hand.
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
  // Printed only when the default cut left entries out, to show what the larger map would have
  // gained and how big it would be.
  if (default_cut && entries.size() < best.size())
    std::fprintf(stderr,
                 "korvel: kept the entries that save more than %g packed bytes on the messages trained on for each "
                 "byte they take; the map that saves most on messages it was not trained on has %s in %s, saving "
                 "%s on those held back\n",
                 charge, count_of(best.size(), "entry", "entries").c_str(),
                 count_of(map_size(best, options), "byte").c_str(),
                 saving(map_saving(best, held), held_packed).c_str());
  if (!java_string_carries(entries)) std::fprintf(stderr, "korvel: %s\n", kJavaStringNote);
  // The subtraction relies on training having kept all base entries; the rest are the ones added.
  if (!base.empty())
    std::fprintf(stderr, "korvel: %s from %s kept, %zu added\n", count_of(base.size(), "entry", "entries").c_str(),
                 args.get("base").c_str(), entries.size() - base.size());
  return run.status;
}

// Whether the encoder writes a literal (a primitive token) as a str.
bool written_as_str(std::string_view literal) {
  std::vector<uint8_t> packed;
  // Encoded without the map, since the question is which type the encoder itself picks. A literal
  // it refuses counts as not written as a str.
  if (!encode(std::string(literal), false, packed) || packed.size() < 3) return false;
  // The value's first byte follows the two header bytes. In MessagePack A0 to BF is a short str
  // with its length in the byte, and D9 to DB are the longer ones; nil written as a three-letter
  // str gives A3.
  uint8_t b = packed[2];
  return (b >= 0xA0 && b <= 0xBF) || (b >= 0xD9 && b <= 0xDB);
}

int cmd_map_check(const std::vector<std::string>& argv) {
  const std::string command = "map check";
  Args args = parse_args(command, argv,
                         {kMapSpec, kMapJsonSpec, kMapLinesSpec, kAllowEmptyMapSpec, kStrictSpec, kStrictJsonSpec});
  // The dereference below depends on this: without a map the optional would be empty.
  if (!args.has("map")) usage_error(command, "needs the map: -m MAP");
  LoadedMap map = *map_option(command, args);

  // What a string becomes through the encoder and back through the decoder.
  std::unordered_map<std::string, size_t> by_text, by_code;  // first entry of each
  // emplace doesn't replace an existing key, so both tables point at the first entry with that
  // text or code. The checks below take a later duplicate as out of use on that ground.
  for (size_t i = 0; i < map.entries.size(); ++i) {
    by_text.emplace(map.entries[i].text, i);
    by_code.emplace(map.entries[i].code, i);
  }
  size_t shadowed = 0;
  for (size_t i = 0; i < map.entries.size(); ++i) {
    const MapEntry& e = map.entries[i];
    // If entries 1 and 2 share a code with texts a and b, then for entry 2 first is 0, and b would
    // decode as a. Entry 2 is counted only if it is also the first with its text, as otherwise the
    // encoder would not pick it.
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
    // Only a note: such an entry is useless but corrupts nothing, so it isn't counted in shadowed.
    if (settled_before_map(e.text))
      std::printf("%s: entry %zu: the text %s is never replaced (the encoder settles it first)\n", map.path.c_str(),
                  i + 1, show_bytes(e.text).c_str());
    std::string twin = modified_utf8_form(e.text);
    if (by_text.at(e.text) == i && !twin.empty() && !by_text.count(twin))
      std::printf("%s: entry %zu: the text %s has no Modified UTF-8 twin, so text from Java keeps it as it is\n",
                  map.path.c_str(), i + 1, show_bytes(e.text).c_str());
  }

  if (!java_string_carries(map.entries)) std::printf("%s: %s\n", map.path.c_str(), kJavaStringNote);

  // Takes the steps in the order encoder and decoder do. With code 01 for "id", the string "id"
  // becomes 01 and then "id" again. A string that already is the raw byte 01 matches no text, yet
  // the decoder turns it into "id": that is the corruption looked for.
  auto round_trip = [&](std::string_view s) -> std::string {
    std::string e(s);
    if (settled_before_map(s)) return e;
    if (auto t = by_text.find(e); t != by_text.end()) e = map.entries[t->second].code;
    if (auto c = by_code.find(e); c != by_code.end()) return map.entries[c->second].text;
    return e;
  };

  uint64_t plain = 0, mapped = 0, messages = 0, bad_strings = 0, bad_messages = 0;
  const CorpusRun run = for_each_file(expand_paths(corpus_paths(args)), "checking", corpus_options(args), [&](const MessageFile& file) {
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
          // Containers, and primitives that are no code or don't go out as a str, can't be changed
          // by the map.
          continue;
        }
        if (back != s) {
          // A string token starts behind its quote and a literal has none, so only strings step
          // back by one.
          size_t at = static_cast<size_t>(t.start) - (t.type == JTOK_STRING ? 1 : 0);
          std::printf("%s: the %s %s comes back as %s\n", where(file.name, file.text, at).c_str(),
                      t.type == JTOK_STRING ? "string" : "literal", show_bytes(s).c_str(), show_bytes(back).c_str());
          ++bad_strings;
          bad = true;
        }
      }
      // Packed both without and with the map: the first is the yardstick for size and for the
      // decoded text, and this comparison through the real library backs up the prediction made by
      // round_trip.
      std::vector<uint8_t> p0 = encode_or_fail(file, m, false), p1 = encode_or_fail(file, m, true);
      plain += p0.size();
      mapped += p1.size();
      std::string j0, j1;
      bool ok0 = decode(p0.data(), p0.size(), false, j0), ok1 = decode(p1.data(), p1.size(), true, j1);
      if (ok0 != ok1 || j0 != j1) {
        // A string reported above already explains the difference; this line is for messages where
        // round_trip saw nothing wrong.
        if (!bad)
          std::printf("%s: the message decodes differently through the map\n",
                      where(file.name, file.text, m.begin).c_str());
        bad = true;
      }
      // The same message as a Java string hands it over: characters beyond
      // U+FFFF as surrogate pairs. Through the map it must give the same
      // characters back, whichever form each string comes back in.
      std::string from_java = modified_utf8_form(message_text(file, m));
      // An empty form means that Java would pass the same text, so there is nothing more to test.
      // Without a good plain decode there is no j0 to compare with.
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
  // The saving is computed signed, as a map may make messages larger. The share is held at 0 in
  // that case, because the unsigned difference would wrap.
  std::printf("%s: %s; %s: %s without the map, %" PRIu64 " with it, %" PRId64 " saved (%s)\n", map.path.c_str(),
              count_of(map.entries.size(), "entry", "entries").c_str(), count_of(messages, "message").c_str(),
              count_of(plain, "packed byte").c_str(), mapped,
              static_cast<int64_t>(plain) - static_cast<int64_t>(mapped), percent(plain > mapped ? plain - mapped : 0, plain).c_str());
  // Tested before the case of no messages: a shadowed entry is a failure of the map itself and
  // needs no corpus to prove it.
  if (bad_messages || shadowed) {
    std::fflush(stdout);
    std::fprintf(stderr, "korvel: %s would corrupt %" PRIu64 " of %s (%s)\n", map.path.c_str(), bad_messages,
                 count_of(messages, "message").c_str(), count_of(bad_strings, "string").c_str());
    return kExitFailed;
  }
  if (messages == 0) fail(std::max(run.status, kExitFailed), "no message was checked: nothing is known of the map");
  std::printf("no string of these messages equals a code: the map corrupts none of them\n");
  return run.status;
}

// ==== map compat ==================================================================

// The map text at `path`, installed in the library again and again: the
// messages are packed with one map and decoded with the other.
struct MapText {
  LoadedMap map;
  std::string bytes;
  // Hands the library the raw bytes in the format load_map found, so the maps can be swapped
  // without parsing the entries again. A result below 1 counts as failure.
  void install() const {
    if (set_string_map(bytes.data(), static_cast<uint32_t>(bytes.size()), map.format) < 1)
      fail(kExitFailed, map.path + ": the string map could not be installed again (out of memory?)");
  }
};

MapText read_map_text(const std::string& path, bool allow_empty) {
  MapText m;
  // The file is read twice on purpose: load_map gives the entries that compare_maps works on, and
  // the raw bytes are what install needs.
  m.map = load_map(path, -1, allow_empty);
  m.bytes = read_input(path).bytes;
  return m;
}

// Where two decoded texts part, with a little of each.
std::string first_difference(const std::string& a, const std::string& b) {
  // Ends at the first unequal byte, or at the end of the shorter text if it is the start of the
  // other.
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  // Steps back up to 16 bytes for context: a difference at byte 20 shows 48 bytes from byte 4 of
  // both texts. from is never beyond either end, so substr can't throw.
  size_t from = i > 16 ? i - 16 : 0;
  return "from byte " + std::to_string(i) + ": " + show_bytes(a.substr(from, 48)) + " becomes " +
         show_bytes(b.substr(from, 48));
}

int cmd_map_compat(const std::vector<std::string>& argv) {
  const std::string command = "map compat";
  Args args = parse_args(command, argv, {kStrictSpec, kAllowEmptyMapSpec});
  // The first two paths are the maps, old before new; whatever follows is the corpus.
  if (args.positional.size() < 2) usage_error(command, "needs the old map and the new one");
  const bool allow_empty = args.has("allow-empty-map");
  const MapText old_map = read_map_text(args.positional[0], allow_empty),
                new_map = read_map_text(args.positional[1], allow_empty);
  size_t faults = 0;
  // Compares the entries alone, so faults are found even when no messages are given.
  for (const CompatFault& f : compare_maps(old_map.map, new_map.map)) {
    std::printf("%s\n", f.message.c_str());
    ++faults;
  }
  std::vector<std::string> files(args.positional.begin() + 2, args.positional.end());
  uint64_t messages = 0, changed = 0;
  int status = kExitOk;
  if (!files.empty()) {
    status = for_each_file(expand_paths(files), "checking", corpus_options(args), [&](const MessageFile& file) {
      // Each message as a file gives it, and as a Java string would.
      struct Packed {
        size_t begin;
        bool from_java;
        std::vector<uint8_t> bytes;
        std::string json;  // decoded with the old map
      };
      std::vector<Packed> packed;
      // Each file starts with the old map again, since the previous one left the new map
      // installed. Packing the whole file before the switch means two installs per file instead of
      // two per message.
      old_map.install();
      for (const Message& m : file.messages) {
        std::string text = message_text(file, m);
        std::string java = modified_utf8_form(text);
        // The second round runs only when the Java form differs from the text as it stands.
        for (int form = 0; form < (java.empty() ? 1 : 2); ++form) {
          Packed p{m.begin, form == 1, {}, {}};
          // A refusal with the old map ends the command, because there is no result to compare
          // with. A refusal with the new one, below, is a finding and is counted.
          if (!encode(form ? java : text, true, p.bytes) || !decode(p.bytes.data(), p.bytes.size(), true, p.json))
            fail(kExitFailed, where(file.name, file.text, m.begin) + ": the library refuses the message with " +
                                  old_map.map.path);
          packed.push_back(std::move(p));
        }
      }
      // The packed bytes stay those of the old map; from here on only the decoding side is new.
      new_map.install();
      for (const Packed& p : packed) {
        // The Java form is a second pass over the same message and doesn't add to the total.
        messages += p.from_java ? 0 : 1;
        std::string json;
        bool ok = decode(p.bytes.data(), p.bytes.size(), true, json);
        // Compared byte for byte, so a text that returns in the other UTF-8 form also counts as
        // changed.
        if (ok && json == p.json) continue;
        std::printf("%s: packed with %s%s, the message %s\n", where(file.name, file.text, p.begin).c_str(),
                    old_map.map.path.c_str(), p.from_java ? " from Java" : "",
                    ok ? ("decodes differently with " + new_map.map.path + " " + first_difference(p.json, json)).c_str()
                       : ("is refused with " + new_map.map.path).c_str());
        ++changed;
      }
    }).status;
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
  // Still carries the status of reading the corpus, so an input that failed shows even when the
  // maps agree.
  return status;
}

}  // namespace korvel::cli
