/* SPDX-License-Identifier: Apache-2.0 */
// A JSON-form string map coded as a trained map is: the strings of a text
// (escapes kept as written), most frequent first, at most `limit` of them,
// coded by one byte (a control byte, or one of 0x80 and above), then by two
// (one of those and a control byte). A text holding characters beyond U+FFFF
// is followed by its Modified UTF-8 twin under the same code.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace korvel::test {

// The Modified UTF-8 form of a text: each 4-byte sequence as two 3-byte
// surrogates. The text itself when it has none.
inline std::string modified_utf8(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0xF0 && b <= 0xF4 && i + 3 < text.size()) {
      const uint32_t cp = (b & 0x07u) << 18 | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 12 |
                          (static_cast<unsigned char>(text[i + 2]) & 0x3Fu) << 6 |
                          (static_cast<unsigned char>(text[i + 3]) & 0x3Fu);
      const uint32_t v = cp - 0x10000;
      for (const uint32_t s : {0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF)}) {
        out += static_cast<char>(0xE0 | s >> 12);
        out += static_cast<char>(0x80 | (s >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (s & 0x3F));
      }
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The codes in order: every lead byte alone, then each lead byte with each
// control byte.
inline std::vector<std::string> trained_codes(size_t count) {
  std::vector<std::string> leads;
  for (int b = 1; b < 0x20; ++b) leads.emplace_back(1, static_cast<char>(b));
  for (int b = 0x80; b < 0x100; ++b) leads.emplace_back(1, static_cast<char>(b));
  std::vector<std::string> codes = leads;
  for (const std::string& lead : leads) {
    for (int b = 1; b < 0x20; ++b) codes.push_back(lead + static_cast<char>(b));
  }
  if (codes.size() > count) codes.resize(count);
  return codes;
}

inline std::string coded_string_map(const std::string& content, size_t limit = 4000) {
  std::map<std::string, int> counts;
  for (size_t i = 0; i < content.size(); ++i) {
    if (content[i] != '"') continue;
    size_t j = i + 1;
    while (j < content.size() && content[j] != '"') j += content[j] == '\\' ? 2 : 1;
    if (j > i + 1 && j <= content.size()) counts[content.substr(i + 1, j - i - 1)]++;
    i = j;
  }
  std::vector<std::pair<int, std::string>> frequent;
  for (const auto& [text, count] : counts) frequent.emplace_back(-count, text);
  std::sort(frequent.begin(), frequent.end());
  const std::vector<std::string> codes = trained_codes(std::min(limit, frequent.size()));
  std::string map = "{\"version\": 2";
  for (size_t k = 0; k < codes.size(); ++k) {
    const std::string& text = frequent[k].second;
    map += ", \"" + codes[k] + "\": \"" + text + "\"";
    const std::string twin = modified_utf8(text);
    if (twin != text) map += ", \"" + codes[k] + "\": \"" + twin + "\"";
  }
  return map + "}";
}

}  // namespace korvel::test
