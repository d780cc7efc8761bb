/* SPDX-License-Identifier: Apache-2.0 */
// Training a string map: which strings of a corpus get a code, and which code.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvel::cli {

struct TrainOptions {
  bool json_form = true;       // the map's text form decides which bytes a code may hold
  bool control_codes = false;  // codes of control bytes only, for a map handed over as a Java string
  size_t max_entries = 0;      // 0: no limit
  uint64_t min_count = 1;      // occurrences a string needs to earn an entry
  bool free_entries = true;    // don't charge an entry its own bytes in the map file
  double charge = 0;           // with free_entries: packed bytes an entry must save per byte it takes
  int version = 1;
};

struct TrainedEntry {
  std::string code;
  std::string text;
  uint64_t count = 0;   // occurrences in the messages trained on
  uint64_t saving = 0;  // packed bytes saved on them
};

// Counts the strings (keys and values, as written between the quotes) that
// a map may hold. Strings the encoder settles before it looks at the map
// ("", null, nil, true, false in any case) are never counted, nor strings
// holding control bytes (not valid JSON, and a code might equal them) nor,
// for the line form, strings holding the bar that separates code and text.
// A string in the Modified UTF-8 form is counted as its standard form, which
// the map then carries with its twin (see with_modified_utf8_twins).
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

// ---- Characters beyond U+FFFF ------------------------------------------------------
// A Java VM hands text over in Modified UTF-8, where such a character is two
// three-byte surrogates instead of one four-byte sequence. A map that should
// match text from Java holds both forms of a text, the standard one first, so
// that the code decodes to the standard form.

// The Modified UTF-8 form of `text`, or "" when it holds no four-byte sequence.
std::string modified_utf8_form(std::string_view text);
// `text` with every surrogate pair in three-byte form joined into one
// four-byte sequence; the text itself when it holds none.
std::string standard_utf8_form(std::string_view text);
// Whether `twin` is the Modified UTF-8 form of `text` (and differs from it).
bool is_modified_utf8_twin(std::string_view text, std::string_view twin);

// ---- Codes ------------------------------------------------------------------------
// A code must be a string that no valid JSON text holds, or a message string
// could be taken for it. Two kinds of byte qualify: control bytes, which JSON
// never carries raw inside a string, and, as a code of one byte, any byte of
// 0x80 and above, which alone is never a whole UTF-8 (or Modified UTF-8)
// string. Codes of two bytes and more start with either kind and go on with
// control bytes only. The line form also loses line feed and carriage return,
// which end or vanish from its lines; NUL ends every copy the loaders make.
// Bytes of 0x80 and above don't survive a trip through a Java string (the map
// must then be installed from a file or from bytes), so `control_only` keeps
// to control bytes.
struct CodeSpace {
  std::string lead;    // first byte of a code; the one-byte codes in order
  std::string follow;  // every further byte
  // The i-th code (0-based), shortest codes first.
  std::string nth(uint64_t index) const;
};
CodeSpace code_space(bool json_form, bool control_only);

// ---- Maps handed over as a Java String ----------------------------------------------
// Read from its file into a String and given to setStringMap, a map reaches the library
// only when its codes survive the trip: a code of one byte of 0x80 and above (the lead bytes
// that `control_only` leaves out) can't, and setStringMap refuses such a map.
bool java_string_carries_code(std::string_view code);
template <typename Entries>
bool java_string_carries(const Entries& entries) {
  return std::all_of(entries.begin(), entries.end(), [](const auto& e) { return java_string_carries_code(e.code); });
}
// What the tool says of a map that java_string_carries refuses.
extern const char kJavaStringNote[];

// Bytes of a str of `length` bytes in a packed message, header included.
uint64_t packed_str_size(uint64_t length);

// The entries of a map for `counts`. With `base`, its entries come first,
// unchanged and in their order; new strings take codes the base neither uses
// as codes nor holds as texts. Texts beyond U+FFFF are followed by their
// Modified UTF-8 twin (not counted by max_entries).
std::vector<TrainedEntry> train_map(const std::unordered_map<std::string, uint64_t>& counts,
                                    const TrainOptions& options, const std::vector<TrainedEntry>& base = {});

// ---- Held-back messages -------------------------------------------------------------
// Savings measured on the messages a map was trained on flatter it: a string
// seen once earns an entry that other messages may never use. So the
// messages are dealt into five folds, the map is trained on the first four
// and measured on the last, the held-back one. A cut is weighed on every
// fold in turn, which a small corpus needs: one fold of it is a few
// messages.
constexpr size_t kFolds = 5;
inline size_t fold_of(uint64_t message_index) { return message_index % kFolds; }

using Counts = std::unordered_map<std::string, uint64_t>;
// The counts of every fold but `left_out`.
Counts counts_without(const std::vector<StringCounter>& folds, size_t left_out);

// Packed bytes `entries` save on the strings of `counts` (negative when codes
// are longer than the texts they replace).
int64_t map_saving(const std::vector<TrainedEntry>& entries, const Counts& counts);

// Bytes `entries` take in the map text.
uint64_t map_size(const std::vector<TrainedEntry>& entries, const TrainOptions& options);

// The default cut. Each charge (packed bytes an entry must save on the
// messages trained on, for each byte it takes in the map text) is weighed by
// what its maps save on the folds they were not trained on; the steepest
// whose saving comes within `tolerance` packed bytes of the best one's wins.
// `entries` is the map for that charge trained on all folds but the
// held-back one, `best` the same for the best charge.
struct PayingMap {
  std::vector<TrainedEntry> entries;
  double charge = 0;
  std::vector<TrainedEntry> best;
};
PayingMap paying_map(const std::vector<StringCounter>& folds, uint64_t tolerance, const TrainOptions& options,
                     const std::vector<TrainedEntry>& base = {});

// The map text in the chosen form.
std::string map_text(const std::vector<TrainedEntry>& entries, const TrainOptions& options);

}  // namespace korvel::cli
