/* SPDX-License-Identifier: Apache-2.0 */
// The public corpus files that the file-by-file tests run over, and their
// test names.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>

#include <gtest/gtest.h>

namespace korvel::test {

inline constexpr const char* kCorpusFiles[] = {
    "amazon_cellphones.ndjson", "apache_builds.json", "canada.json", "citm_catalog.json",
    "github_events.json", "google_maps_api_response.json", "gsoc-2018.json", "instruments.json",
    "marine_ik.json", "mesh.json", "messages.ndjson", "numbers.json", "random.json", "twitter.json",
    "twitter_api_response.json", "twitterescaped.json", "update-center.json"};

// "twitter.json" -> "twitter_json": test names take letters and digits only.
inline std::string corpus_test_name(const testing::TestParamInfo<const char*>& info) {
  std::string name = info.param;
  std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
  return name;
}

}  // namespace korvel::test
