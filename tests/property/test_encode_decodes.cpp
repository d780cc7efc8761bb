// SPDX-License-Identifier: Apache-2.0
// Whatever json_to_msgpack returns, msgpack_to_json reads with the same map
// flag. Held over the parser suite's files and every copy of the small ones
// with one byte taken out, and over the corpus with damage of the kinds the
// tokenizer lets through (a separator dropped or swapped, a value dropped, a
// second value after the first), plus each corpus text nested 32 levels
// deeper, which must not encode at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "korvel/convert.h"
#include "korvel/string_map.h"
#include "korvel/unpack.h"
#include "support/corpus_files.h"
#include "support/frequent_map.h"
#include "support/test_support.h"

namespace {

struct Tally {
  long encoded = 0;  // texts that gave a message (each of which decoded)
  long refused = 0;  // texts that gave none
};

// Encodes `json` with `use_map`; a message must decode with the same flag.
// True when there was a message.
bool encodes_and_decodes(const std::string& json, int use_map, const std::string& where, Tally* tally) {
  uint32_t size = 0;
  uint8_t* message;
  {
    const korvel::test::QuietStdout quiet;
    message = json_to_msgpack(json.c_str(), &size, use_map);
  }
  if (message == nullptr) {
    EXPECT_EQ(size, 0u) << where;
    ++tally->refused;
    return false;
  }
  ++tally->encoded;
  char* text = msgpack_to_json(message, size, use_map);
  EXPECT_NE(text, nullptr) << where << (use_map ? " (with map)" : "")
                           << ": a returned message does not decode; text: " << json.substr(0, 200);
  free(text);
  free(message);
  return true;
}

// Installs a JSON-form map for the scope of a test.
class InstalledMap {
 public:
  explicit InstalledMap(const std::string& json) {
    installed_ = set_string_map(json.data(), static_cast<uint32_t>(json.size()), KORVEL_MAP_FORMAT_JSON);
  }
  ~InstalledMap() { free_string_map(); }
  int installed() const { return installed_; }

 private:
  int installed_;
};

// ---- The parser suite ------------------------------------------------------------

TEST(EncodeDecodes, ParserSuiteFilesAndEveryByteDropped) {
  const std::vector<std::string> files = korvel::test::suite_files();
  if (files.empty()) GTEST_SKIP() << "jsontestsuite/test_parsing is absent from the corpus (set KORVEL_CORPUS)";
  // Short strings the suite's texts hold, as codes and texts both.
  const InstalledMap map(R"({"version": 3, "a": "b", "b": "abc", "x": "", "asd": "a"})");
  ASSERT_EQ(map.installed(), 5);
  Tally tally;
  for (const auto& path : files) {
    const auto content = korvel::test::read_file(path);
    ASSERT_TRUE(content) << path;
    const std::string text = content->substr(0, std::strlen(content->c_str()));
    const std::string name = path.substr(path.rfind('/') + 1);
    for (int use_map = 0; use_map <= 1; ++use_map) {
      encodes_and_decodes(text, use_map, name, &tally);
      if (text.size() > 256) continue;
      for (size_t i = 0; i < text.size(); ++i) {
        std::string damaged = text;
        damaged.erase(i, 1);
        encodes_and_decodes(damaged, use_map, name + " without byte " + std::to_string(i), &tally);
      }
    }
    if (HasFailure()) return;
  }
  EXPECT_GT(tally.encoded, 1000);
  EXPECT_GT(tally.refused, 1000);
  RecordProperty("encoded", static_cast<int>(tally.encoded));
  RecordProperty("refused", static_cast<int>(tally.refused));
}

// ---- The corpus --------------------------------------------------------------------

// Offsets of up to `count` occurrences of `byte`, spread evenly over the text.
std::vector<size_t> spread(const std::string& text, char byte, size_t count) {
  std::vector<size_t> all;
  for (size_t i = text.find(byte); i != std::string::npos; i = text.find(byte, i + 1)) all.push_back(i);
  if (all.size() <= count) return all;
  std::vector<size_t> picked;
  for (size_t k = 0; k < count; ++k) picked.push_back(all[(2 * k + 1) * all.size() / (2 * count)]);
  return picked;
}

// Damaged copies of a text, each a kind the tokenizer may still accept.
std::vector<std::string> damaged(const std::string& text) {
  // Larger texts get fewer copies, so that each file costs about the same.
  const size_t count = std::clamp<size_t>(200000 / (text.size() + 1), 1, 12);
  std::vector<std::string> out;
  for (const size_t i : spread(text, ':', count)) {
    out.push_back(std::string(text).erase(i, 1));  // {"a" 1}
    // {"a":,"b":2} and {"a":} : the value up to the next separator dropped
    const size_t end = text.find_first_of(",}]", i + 1);
    if (end != std::string::npos) out.push_back(std::string(text).erase(i + 1, end - i - 1));
  }
  for (const size_t i : spread(text, ',', count)) {
    out.push_back(std::string(text).erase(i, 1));       // [1 2], {"a":1 "b":2}
    out.push_back(text);
    out.back()[i] = ':';  // ["a":1], {"a":1:"b":2}
  }
  for (const size_t i : spread(text, '"', count)) {
    // A key or string cut off at its opening quote, up to the next separator.
    const size_t end = text.find_first_of(",:}]", i + 1);
    if (end != std::string::npos) out.push_back(std::string(text).erase(i, end - i));
  }
  out.push_back(text + " {}");
  out.push_back(text + " \"x\"");
  return out;
}

// Each text of a file (the first 100 lines of an .ndjson file), without and
// with a map of the file's frequent strings.
class CorpusEncodeDecodes : public testing::TestWithParam<const char*> {};

TEST_P(CorpusEncodeDecodes, WholeAndDamagedTexts) {
  const std::string name = GetParam();
  KORVEL_REQUIRE_CORPUS(content, name);
  const std::vector<std::string> texts = korvel::test::corpus_texts(name, content, 100);
  ASSERT_FALSE(texts.empty());
  const InstalledMap map(korvel::test::frequent_string_map(content));
  ASSERT_GE(map.installed(), 1);
  Tally tally;
  for (size_t t = 0; t < texts.size(); ++t) {
    std::string where = name;
    if (texts.size() > 1) where += ':' + std::to_string(t + 1);
    for (int use_map = 0; use_map <= 1; ++use_map) {
      EXPECT_TRUE(encodes_and_decodes(texts[t], use_map, where, &tally)) << where << ": a corpus text fails";
      const std::vector<std::string> copies = damaged(texts[t]);
      for (size_t k = 0; k < copies.size(); ++k) {
        encodes_and_decodes(copies[k], use_map, where + ", damaged copy " + std::to_string(k), &tally);
      }
      // Every corpus text is a container: 32 levels around it are too many.
      const size_t levels = KORVEL_UNPACK_MAX_DEPTH;
      std::string deeper(levels, '[');
      deeper += texts[t];
      deeper.append(levels, ']');
      EXPECT_FALSE(encodes_and_decodes(deeper, use_map, where + " inside 32 arrays", &tally));
      if (HasFailure()) return;
    }
  }
  RecordProperty("encoded", static_cast<int>(tally.encoded));
  RecordProperty("refused", static_cast<int>(tally.refused));
}

INSTANTIATE_TEST_SUITE_P(Files, CorpusEncodeDecodes, testing::ValuesIn(korvel::test::kCorpusFiles),
                         korvel::test::corpus_test_name);

}  // namespace
