/* SPDX-License-Identifier: Apache-2.0 */
// The public corpus files that the file-by-file tests run over, and their
// test names.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvel::test {

inline constexpr const char* kCorpusFiles[] = {
    "amazon_cellphones.ndjson", "apache_builds.json", "canada.json", "citm_catalog.json",
    "github_events.json", "google_maps_api_response.json", "gsoc-2018.json", "instruments.json",
    "marine_ik.json", "mesh.json", "messages.ndjson", "numbers.json", "random.json", "twitter.json",
    "twitter_api_response.json", "twitterescaped.json", "update-center.json"};

// The texts of a corpus file: the whole file, or the first `max_lines` lines
// of an .ndjson file, each with its line feed (the file as a whole holds many
// values, and a bare number needs its delimiter).
inline std::vector<std::string> corpus_texts(const std::string& name, const std::string& content,
                                             size_t max_lines = SIZE_MAX) {
  if (name.size() < 7 || name.compare(name.size() - 7, 7, ".ndjson") != 0) return {content};
  std::vector<std::string> lines;
  for (size_t start = 0; start < content.size() && lines.size() < max_lines;) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    if (end > start) lines.push_back(content.substr(start, end - start) + "\n");
    start = end + 1;
  }
  return lines;
}

// "twitter.json" -> "twitter_json": test names take letters and digits only.
inline std::string corpus_test_name(const testing::TestParamInfo<const char*>& info) {
  std::string name = info.param;
  std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
  return name;
}

}  // namespace korvel::test
