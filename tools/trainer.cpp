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
#include <strings.h>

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
  ++counts_[std::string(text)];
}

std::string code_alphabet(bool json_form) {
  std::string alphabet;
  for (int b = 0x01; b <= 0x1F; ++b) {
    if (!json_form && (b == '\n' || b == '\r')) continue;
    alphabet += static_cast<char>(b);
  }
  return alphabet;
}

std::string nth_code(const std::string& alphabet, uint64_t index) {
  const uint64_t base = alphabet.size();
  uint64_t length = 1, span = base;
  while (index >= span) {
    index -= span;
    ++length;
    span *= base;
  }
  std::string code(length, alphabet[0]);
  for (uint64_t i = length; i-- > 0;) {
    code[i] = alphabet[index % base];
    index /= base;
  }
  return code;
}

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

std::vector<TrainedEntry> train_map(const std::unordered_map<std::string, uint64_t>& counts,
                                    const TrainOptions& options) {
  struct Candidate {
    const std::string* text;
    uint64_t count;
  };
  std::vector<Candidate> candidates;
  for (const auto& [text, count] : counts)
    if (count >= options.min_count && count > 0) candidates.push_back({&text, count});
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.count != b.count) return a.count > b.count;
    if (a.text->size() != b.text->size()) return a.text->size() > b.text->size();
    return *a.text < *b.text;
  });

  const std::string alphabet = code_alphabet(options.json_form);
  std::vector<TrainedEntry> entries;
  uint64_t next = 0;
  std::string code = nth_code(alphabet, next);
  for (const Candidate& c : candidates) {
    if (options.max_entries && entries.size() >= options.max_entries) break;
    const int64_t per_use = static_cast<int64_t>(packed_str_size(c.text->size())) -
                            static_cast<int64_t>(packed_str_size(code.size()));
    const int64_t saving = static_cast<int64_t>(c.count) * per_use;
    const int64_t cost =
        options.free_entries ? 0 : static_cast<int64_t>(entry_size(code.size(), c.text->size(), options.json_form));
    if (saving <= cost) continue;
    entries.push_back({code, *c.text, c.count, static_cast<uint64_t>(saving)});
    code = nth_code(alphabet, ++next);
  }
  return entries;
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
