// SPDX-License-Identifier: Apache-2.0
#include "compare/map_training.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace bench {

namespace {

// Calls f with the bytes between the quotes of every string, escapes as
// written (as the encoder compares them).
template <typename F>
void each_string(std::string_view text, F&& f) {
  size_t i = 0;
  while ((i = text.find('"', i)) != std::string_view::npos) {
    // A backslash skips the byte after it, so an escaped quote does not end the string: "a\"b"
    // yields a\"b. An unterminated string ends the scan without a call to f.
    size_t j = i + 1;
    while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
    if (j >= text.size()) return;
    f(text.substr(i + 1, j - i - 1));
    i = j + 1;
  }
}

// Writes n in base 62 after the '~', lowest digit first: 0 gives ~0, 61 gives ~Z and 62 gives ~01.
// Different n give different codes.
std::string code_for(size_t n) {
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string code = "~";
  do {
    code += kDigits[n % 62];
    n /= 62;
  } while (n > 0);
  return code;
}

bool is_word(std::string_view s) {
  std::string lower(s);
  for (char& c : lower) c = static_cast<char>(c | 0x20);
  return lower == "null" || lower == "nil" || lower == "true" || lower == "false";
}

}  // namespace

std::string train_map(const std::vector<std::string>& texts, size_t limit) {
  // The keys are views into texts, as are the candidates below, so texts must stay unchanged until
  // the map is built.
  std::unordered_map<std::string_view, size_t> counts;
  for (const std::string& text : texts) each_string(text, [&](std::string_view s) { ++counts[s]; });

  struct Candidate {
    std::string_view text;
    size_t saving;
  };
  std::vector<Candidate> candidates;
  for (const auto& [s, n] : counts) {
    if (n < 2 || s.size() < 6 || is_word(s)) continue;
    if (s.find('\0') != std::string_view::npos) continue;
    // Ranks by count times length less 3: a 10-byte string seen 5 times scores 35, and the least
    // that passes the filter is 2 * 3 = 6.
    candidates.push_back({s, n * (s.size() - 3)});
  }
  // Ties are broken by the text, because the iteration order of counts is unspecified and the
  // result should not depend on it.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return a.saving != b.saving ? a.saving > b.saving : a.text < b.text;
  });
  if (candidates.size() > limit) candidates.resize(limit);
  if (candidates.empty()) return {};

  std::string map = "{\"version\": 1, \"type\": \"JsonStringMap\"";
  size_t next_code = 0;
  for (const Candidate& c : candidates) {
    std::string code;
    // Takes the next code that is not itself a string of the input. next_code moves on even past a
    // rejected code, so no two entries share one.
    do code = code_for(next_code++);
    while (counts.count(code) != 0);
    map += ", \"" + code + "\": \"";
    // Appended without escaping: the text still has its escapes as written in the source JSON.
    map.append(c.text);
    map += '"';
  }
  map += '}';
  return map;
}

}  // namespace bench
