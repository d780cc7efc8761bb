/* SPDX-License-Identifier: Apache-2.0 */
// Training a string map: which strings of a corpus get a code, and which code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvel::cli {

struct TrainOptions {
  bool json_form = true;       // the map's text form decides which bytes a code may hold
  size_t max_entries = 0;      // 0: no limit
  uint64_t min_count = 2;      // a string must repeat to earn an entry
  bool free_entries = false;   // don't charge an entry its own bytes in the map file
  int version = 1;
};

struct TrainedEntry {
  std::string code;
  std::string text;
  uint64_t count;   // occurrences in the corpus
  uint64_t saving;  // packed bytes saved on the corpus
};

// Counts the strings (keys and values, as written between the quotes) that
// a map may hold. Strings the encoder settles before it looks at the map
// ("", null, nil, true, false in any case) are never counted, nor strings
// holding control bytes (not valid JSON, and a code might equal them) nor,
// for the line form, strings holding the bar that separates code and text.
class StringCounter {
 public:
  explicit StringCounter(bool json_form) : json_form_(json_form) {}
  void add(std::string_view raw_text);
  const std::unordered_map<std::string, uint64_t>& counts() const { return counts_; }

 private:
  bool json_form_;
  std::unordered_map<std::string, uint64_t> counts_;
};

// True for the strings that the encoder writes without looking at the map.
bool settled_before_map(std::string_view text);

// The bytes a code may be made of: control bytes, which valid JSON never
// holds raw inside a string, so that no JSON string can equal a code. The
// line form also loses line feed and carriage return, which end or vanish
// from its lines; NUL ends every copy the loaders make.
std::string code_alphabet(bool json_form);
// The i-th code (0-based) of the alphabet, shortest codes first.
std::string nth_code(const std::string& alphabet, uint64_t index);

// Bytes of a str of `length` bytes in a packed message, header included.
uint64_t packed_str_size(uint64_t length);

std::vector<TrainedEntry> train_map(const std::unordered_map<std::string, uint64_t>& counts,
                                    const TrainOptions& options);

// The map text in the chosen form.
std::string map_text(const std::vector<TrainedEntry>& entries, const TrainOptions& options);

}  // namespace korvel::cli
