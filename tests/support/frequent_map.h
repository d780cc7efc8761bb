/* SPDX-License-Identifier: Apache-2.0 */
// A JSON-form string map of a text's 200 most frequent strings of at least 4
// bytes (escapes skipped over, texts kept as written), with codes "@0", "@1",
// ... Shared by the round-trip tests and the conversion benchmark.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace korvel::test {

inline std::string frequent_string_map(const std::string& content) {
  std::map<std::string, int> counts;
  for (size_t i = 0; i < content.size(); ++i) {
    if (content[i] != '"') continue;
    size_t j = i + 1;
    while (j < content.size() && content[j] != '"') j += content[j] == '\\' ? 2 : 1;
    if (j - i - 1 >= 4) counts[content.substr(i + 1, j - i - 1)]++;
    i = j;
  }
  std::vector<std::pair<int, std::string>> frequent;
  for (const auto& [text, count] : counts) frequent.emplace_back(-count, text);
  std::sort(frequent.begin(), frequent.end());
  std::string map = "{\"version\": 1";
  for (size_t k = 0; k < frequent.size() && k < 200; ++k) {
    map += ", \"@" + std::to_string(k) + "\": \"" + frequent[k].second + "\"";
  }
  return map + "}";
}

}  // namespace korvel::test
