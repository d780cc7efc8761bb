// SPDX-License-Identifier: Apache-2.0
// The string-map trainer (see trainer.h).
//
// Given the set of strings that get an entry, the bytes they cost in packed
// messages are sum(count * (1 + code length)): each step up in code length
// costs every occurrence one byte. So codes go out shortest first in order
// of occurrence count, and a string takes the next code only when what it
// saves with that code pays for its entry in the map file; a string that
// does not pay leaves the code to the next one.
#include "trainer.h"

#include <algorithm>
#include <cstring>
#include <strings.h>
#include <unordered_set>

#include "jni/map_codes.h"

namespace korvel::cli {

bool settled_before_map(std::string_view text) {
  if (text.empty()) return true;
  if (text.size() > 5) return false;
  std::string s(text);
  return strcasecmp(s.c_str(), "null") == 0 || strcasecmp(s.c_str(), "nil") == 0 ||
         strcasecmp(s.c_str(), "true") == 0 || strcasecmp(s.c_str(), "false") == 0;
}

void StringCounter::add(std::string_view text) {
  if (settled_before_map(text)) return;
  for (char c : text) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x20) return;
    if (!json_form_ && c == '|') return;
  }
  if (std::memchr(text.data(), 0xED, text.size()) != nullptr) {
    ++counts_[standard_utf8_form(text)];
    return;
  }
  ++counts_[std::string(text)];
}

// ==== Characters beyond U+FFFF ===================================================

static bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The code point of a well-formed four-byte sequence at s[0..4), or 0.
static uint32_t four_byte_code_point(const unsigned char* s, size_t left) {
  if (left < 4 || s[0] < 0xF0 || s[0] > 0xF4 || !is_continuation(s[1]) || !is_continuation(s[2]) ||
      !is_continuation(s[3]))
    return 0;
  uint32_t cp = (s[0] & 0x07u) << 18 | (s[1] & 0x3Fu) << 12 | (s[2] & 0x3Fu) << 6 | (s[3] & 0x3Fu);
  return cp >= 0x10000 && cp <= 0x10FFFF ? cp : 0;
}

static void put_surrogate(std::string& out, uint32_t unit) {
  out += static_cast<char>(0xE0 | (unit >> 12));
  out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
  out += static_cast<char>(0x80 | (unit & 0x3F));
}

std::string modified_utf8_form(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  // Most texts have no four-byte sequence, and the trainer asks of each one.
  if (std::none_of(s, s + text.size(), [](unsigned char b) { return b >= 0xF0; })) return {};
  std::string out;
  bool changed = false;
  for (size_t i = 0; i < text.size();) {
    if (uint32_t cp = four_byte_code_point(s + i, text.size() - i)) {
      cp -= 0x10000;
      put_surrogate(out, 0xD800 | (cp >> 10));
      put_surrogate(out, 0xDC00 | (cp & 0x3FF));
      i += 4;
      changed = true;
    } else {
      out += static_cast<char>(s[i++]);
    }
  }
  return changed ? out : std::string();
}

// The surrogate (0xD800-0xDFFF) in three-byte form at s[0..3), or 0.
static uint32_t surrogate_at(const unsigned char* s, size_t left) {
  if (left < 3 || s[0] != 0xED || s[1] < 0xA0 || s[1] > 0xBF || !is_continuation(s[2])) return 0;
  return 0xD000u | (s[1] & 0x3Fu) << 6 | (s[2] & 0x3Fu);
}

std::string standard_utf8_form(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::string out;
  for (size_t i = 0; i < text.size();) {
    uint32_t high = surrogate_at(s + i, text.size() - i);
    uint32_t low = high >= 0xD800 && high < 0xDC00 ? surrogate_at(s + i + 3, text.size() - i - 3) : 0;
    if (low >= 0xDC00) {
      uint32_t cp = 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
      i += 6;
    } else {
      out += static_cast<char>(s[i++]);
    }
  }
  return out;
}

bool is_modified_utf8_twin(std::string_view text, std::string_view twin) {
  return twin.size() > text.size() && modified_utf8_form(text) == twin;
}

// ==== Codes =======================================================================

CodeSpace code_space(bool json_form, bool control_only) {
  CodeSpace space;
  for (int b = 0x01; b <= 0x1F; ++b) {
    if (!json_form && (b == '\n' || b == '\r')) continue;
    space.follow += static_cast<char>(b);
  }
  space.lead = space.follow;
  if (!control_only)
    for (int b = 0x80; b <= 0xFF; ++b) space.lead += static_cast<char>(b);
  return space;
}

std::string CodeSpace::nth(uint64_t index) const {
  // Codes of each length: lead * follow^(length - 1).
  uint64_t length = 1, span = lead.size();
  while (index >= span) {
    index -= span;
    ++length;
    span *= follow.size();
  }
  std::string code(length, follow[0]);
  for (uint64_t i = length; i-- > 1;) {
    code[i] = follow[index % follow.size()];
    index /= follow.size();
  }
  code[0] = lead[index];
  return code;
}

bool java_string_carries_code(std::string_view code) {
  return korvel::java_map::string_carries_code(reinterpret_cast<const uint8_t*>(code.data()), code.size());
}

const char kJavaStringNote[] =
    "a Java String can't carry this map's codes of 0x80 and above (setStringMap refuses the map): install it "
    "from its bytes with setStringMapBytes, or train with --control-codes";

uint64_t packed_str_size(uint64_t length) {
  if (length <= 31) return 1 + length;
  if (length <= 255) return 2 + length;
  if (length <= 65535) return 3 + length;
  return 5 + length;
}

// Bytes one entry takes in the map file.
static uint64_t entry_size(uint64_t code_length, uint64_t text_length, bool json_form) {
  return json_form ? code_length + text_length + 8   // ,\n"c": "t"
                   : code_length + text_length + 2;  // c|t\n
}

// Packed bytes that writing `code` in place of `text` saves on `count` uses.
static int64_t use_saving(std::string_view code, std::string_view text, uint64_t count) {
  return static_cast<int64_t>(count) *
         (static_cast<int64_t>(packed_str_size(text.size())) - static_cast<int64_t>(packed_str_size(code.size())));
}

// Appends `entry`, and its Modified UTF-8 twin when it has one that no entry
// holds yet.
static void append_with_twin(std::vector<TrainedEntry>& entries, std::unordered_set<std::string>& texts,
                             TrainedEntry entry) {
  std::string twin = modified_utf8_form(entry.text);
  std::string code = entry.code;
  texts.insert(entry.text);
  entries.push_back(std::move(entry));
  if (!twin.empty() && texts.insert(twin).second) entries.push_back({code, twin, 0, 0});
}

// The maps for each of `charges` (packed bytes an entry must save per byte
// it takes, as TrainOptions::charge), from one ranking of the strings.
static std::vector<std::vector<TrainedEntry>> train_maps(const Counts& counts, const TrainOptions& options,
                                                         const std::vector<TrainedEntry>& base,
                                                         const std::vector<double>& charges) {
  // The base map's texts; its codes and texts, which no new code may be.
  std::unordered_set<std::string> base_texts, base_taken;
  for (const auto& e : base) {
    base_texts.insert(e.text);
    base_taken.insert(e.code);
    base_taken.insert(e.text);
  }
  struct Candidate {
    const std::string* text;
    uint64_t count;
  };
  std::vector<Candidate> candidates;
  for (const auto& [text, count] : counts)
    if (count >= options.min_count && count > 0 && !base_texts.count(text)) candidates.push_back({&text, count});
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.count != b.count) return a.count > b.count;
    if (a.text->size() != b.text->size()) return a.text->size() > b.text->size();
    return *a.text < *b.text;
  });
  const CodeSpace space = code_space(options.json_form, options.control_codes);

  std::vector<std::vector<TrainedEntry>> maps;
  for (const double charge : charges) {
    std::unordered_set<std::string> texts = base_texts;
    std::vector<TrainedEntry>& entries = maps.emplace_back();
    for (const auto& e : base) {
      // A base entry keeps its place whatever it saves, but what it saves is
      // still part of the map's worth.
      auto found = counts.find(e.text);
      const uint64_t count = found == counts.end() ? 0 : found->second;
      const int64_t saving = use_saving(e.code, e.text, count);
      append_with_twin(entries, texts, {e.code, e.text, count, static_cast<uint64_t>(std::max<int64_t>(0, saving))});
    }
    size_t strings = base.size();
    uint64_t next = 0;
    auto next_free_code = [&] {
      std::string code;
      do code = space.nth(next++);
      while (base_taken.count(code));
      return code;
    };
    std::string code = next_free_code();
    for (const Candidate& c : candidates) {
      if (options.max_entries && strings >= options.max_entries) break;
      const int64_t saving = use_saving(code, *c.text, c.count);
      double cost = 0;
      if (charge > 0) {
        uint64_t bytes = entry_size(code.size(), c.text->size(), options.json_form);
        std::string twin = modified_utf8_form(*c.text);
        if (!twin.empty()) bytes += entry_size(code.size(), twin.size(), options.json_form);
        cost = charge * static_cast<double>(bytes);
      }
      if (static_cast<double>(saving) <= cost) continue;
      append_with_twin(entries, texts, {code, *c.text, c.count, static_cast<uint64_t>(saving)});
      ++strings;
      code = next_free_code();
    }
  }
  return maps;
}

std::vector<TrainedEntry> train_map(const std::unordered_map<std::string, uint64_t>& counts,
                                    const TrainOptions& options, const std::vector<TrainedEntry>& base) {
  return std::move(train_maps(counts, options, base, {options.free_entries ? options.charge : 1}).front());
}

Counts counts_without(const std::vector<StringCounter>& folds, size_t left_out) {
  Counts counts;
  for (size_t f = 0; f < folds.size(); ++f)
    if (f != left_out)
      for (const auto& [text, count] : folds[f].counts()) counts[text] += count;
  return counts;
}

int64_t map_saving(const std::vector<TrainedEntry>& entries, const Counts& counts) {
  int64_t saving = 0;
  for (const auto& e : entries)
    if (auto found = counts.find(e.text); found != counts.end()) saving += use_saving(e.code, e.text, found->second);
  return saving;
}

uint64_t map_size(const std::vector<TrainedEntry>& entries, const TrainOptions& options) {
  uint64_t size = map_text({}, options).size();
  for (const auto& e : entries) size += entry_size(e.code.size(), e.text.size(), options.json_form);
  return size;
}

PayingMap paying_map(const std::vector<StringCounter>& folds, uint64_t tolerance, const TrainOptions& options,
                     const std::vector<TrainedEntry>& base) {
  // A steeper charge gives a smaller map, though not always one that saves
  // less on other messages: each is weighed.
  const std::vector<double> charges{0, 0.0625, 0.125, 0.25, 0.375, 0.5, 0.75, 1, 1.5, 2, 3, 4, 6, 8, 12, 16};
  std::vector<int64_t> saving(charges.size(), 0);
  for (size_t f = 0; f + 1 < folds.size(); ++f) {
    const std::vector<std::vector<TrainedEntry>> maps = train_maps(counts_without(folds, f), options, base, charges);
    for (size_t i = 0; i < charges.size(); ++i) saving[i] += map_saving(maps[i], folds[f].counts());
  }
  // The held-back fold last: its maps are the ones to choose from.
  std::vector<std::vector<TrainedEntry>> maps =
      train_maps(counts_without(folds, folds.size() - 1), options, base, charges);
  for (size_t i = 0; i < charges.size(); ++i) saving[i] += map_saving(maps[i], folds.back().counts());
  const size_t best = static_cast<size_t>(std::max_element(saving.begin(), saving.end()) - saving.begin());
  size_t chosen = best;
  for (size_t i = charges.size(); i-- > best;)
    if (saving[i] + static_cast<int64_t>(tolerance) >= saving[best]) {
      chosen = i;
      break;
    }
  PayingMap paying;
  paying.best = maps[best];
  paying.entries = std::move(maps[chosen]);
  paying.charge = charges[chosen];
  return paying;
}

std::string map_text(const std::vector<TrainedEntry>& entries, const TrainOptions& options) {
  std::string out;
  if (options.json_form) {
    out += "{\"version\": " + std::to_string(options.version) + ", \"type\": \"JsonStringMap\"";
    for (const auto& e : entries) {
      // Texts are raw JSON string contents, so they go back between quotes
      // exactly as they were read.
      out += ",\n\"" + e.code + "\": \"" + e.text + "\"";
    }
    out += "\n}\n";
  } else {
    out += std::to_string(options.version) + "\n";
    for (const auto& e : entries) out += e.code + "|" + e.text + "\n";
  }
  return out;
}

}  // namespace korvel::cli
