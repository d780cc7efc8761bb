// SPDX-License-Identifier: Apache-2.0
// The round trip: for every valid JSON text that encodes, decoding the message
// and encoding the text again gives the same bytes. The one allowed change is
// a float whose single-precision value six decimals can't reproduce: there the
// second message must hold exactly what "%f" of the first float reads back as.
// Checked over the public corpus and the suite's valid ("y_") texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "korvel/convert.h"
#include "korvel/string_map.h"
#include "support/frequent_map.h"
#include "support/corpus_files.h"
#include "support/test_support.h"

namespace {

std::optional<std::vector<uint8_t>> encode(const std::string& json, int use_map) {
  uint32_t size = 0;
  uint8_t* data = json_to_msgpack(json.c_str(), &size, use_map);
  if (data == nullptr) return std::nullopt;
  std::vector<uint8_t> bytes(data, data + size);
  free(data);
  return bytes;
}

std::optional<std::string> decode(const std::vector<uint8_t>& bytes, int use_map) {
  char* text = msgpack_to_json(bytes.data(), static_cast<uint32_t>(bytes.size()), use_map);
  if (text == nullptr) return std::nullopt;
  std::string s(text);
  free(text);
  return s;
}

// Length of the item at p, for the forms the encoder writes (container
// headers count as items of their own); 0 when it is not one of them.
size_t item_length(const uint8_t* p, size_t left) {
  const uint8_t b = p[0];
  size_t n = 0;
  if (b <= 0x9F || b >= 0xE0 || (b >= 0xC0 && b <= 0xC3)) {
    n = 1;
  } else if (b <= 0xBF) {
    n = 1 + (b - 0xA0u);
  } else {
    switch (b) {
      case 0xCC: case 0xD0: n = 2; break;
      case 0xCD: case 0xD1: case 0xDC: case 0xDE: n = 3; break;
      case 0xCA: case 0xCE: case 0xD2: case 0xDD: case 0xDF: n = 5; break;
      case 0xCF: case 0xD3: n = 9; break;
      case 0xD9: n = left >= 2 ? 2 + size_t{p[1]} : 0; break;
      case 0xDA: n = left >= 3 ? 3 + (size_t{p[1]} << 8 | p[2]) : 0; break;
      case 0xDB:
        n = left >= 5 ? 5 + (size_t{p[1]} << 24 | size_t{p[2]} << 16 | size_t{p[3]} << 8 | p[4]) : 0;
        break;
      default: return 0;
    }
  }
  return n <= left ? n : 0;
}

float float_at(const uint8_t* p) {
  const uint32_t bits = uint32_t{p[1]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 8 | p[4];
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// What the second message must hold for float f of the first: "%f" of f, read
// again by strtod and rounded to single precision.
uint32_t six_decimal_bits(float f) {
  char text[400];
  std::snprintf(text, sizeof text, "%f", static_cast<double>(f));
  const float back = static_cast<float>(std::strtod(text, nullptr));
  uint32_t bits;
  std::memcpy(&bits, &back, sizeof bits);
  return bits;
}

// Empty when the two messages agree item by item under the float rule;
// otherwise where they part.
std::string compare(const std::vector<uint8_t>& first, const std::vector<uint8_t>& second,
                    int* floats_changed) {
  size_t i = 2;
  if (first.size() < 2 || second.size() < 2) return "short message";
  while (i < first.size() || i < second.size()) {
    if (i >= first.size() || i >= second.size()) return "lengths differ at " + std::to_string(i);
    const size_t a = item_length(&first[i], first.size() - i);
    const size_t b = item_length(&second[i], second.size() - i);
    if (a == 0 || a != b) return "items differ at " + std::to_string(i);
    if (std::memcmp(&first[i], &second[i], a) != 0) {
      if (first[i] != 0xCA || second[i] != 0xCA) return "bytes differ at " + std::to_string(i);
      const float f = float_at(&first[i]);
      const float g = float_at(&second[i]);
      uint32_t g_bits;
      std::memcpy(&g_bits, &g, sizeof g_bits);
      if (g_bits != six_decimal_bits(f)) {
        char what[128];
        std::snprintf(what, sizeof what, "float %.9g came back as %.9g at %zu", static_cast<double>(f),
                      static_cast<double>(g), i);
        return what;
      }
      ++*floats_changed;
    }
    i += a;
  }
  return {};
}

struct Tally {
  int texts = 0;           // texts tried
  int encoded = 0;         // the first encoding succeeded
  int floats_changed = 0;  // floats that six decimals could not reproduce
  int infinities = 0;      // texts whose "inf" can't be read back (see below)
};

// One text through the round trip.
void round_trip(const std::string& json, int use_map, const std::string& where, Tally* tally) {
  ++tally->texts;
  testing::internal::CaptureStdout(); // texts that don't encode print a diagnostic
  const auto first = encode(json, use_map);
  fflush(stdout);
  testing::internal::GetCapturedStdout();
  if (!first) return;
  ++tally->encoded;
  const auto text = decode(*first, use_map);
  ASSERT_TRUE(text) << where << ": the message of a valid JSON text does not decode";
  testing::internal::CaptureStdout();
  const auto second = encode(*text, use_map);
  fflush(stdout);
  testing::internal::GetCapturedStdout();
  if (!second) {
    // A float beyond single precision prints as "%f" does: "inf", which no
    // JSON reader takes. That is the printed format; such texts are the one
    // kind that can't come back.
    ASSERT_NE(text->find("inf"), std::string::npos) << where << ": the decoded text does not encode: " << *text;
    ++tally->infinities;
    return;
  }
  const std::string difference = compare(*first, *second, &tally->floats_changed);
  ASSERT_EQ(difference, "") << where << "\ndecoded text: " << text->substr(0, 2000);
}

// Every message of a corpus file: the whole file, or one per line for .ndjson.
void round_trip_file(const std::string& name, const std::string& content, int use_map, Tally* tally) {
  if (name.size() > 7 && name.compare(name.size() - 7, 7, ".ndjson") == 0) {
    size_t start = 0;
    int line = 1;
    while (start < content.size()) {
      size_t end = content.find('\n', start);
      if (end == std::string::npos) end = content.size();
      // The line's own line feed stays: a bare number needs its delimiter.
      const std::string message = content.substr(start, end - start) + "\n";
      if (end > start) round_trip(message, use_map, name + ":" + std::to_string(line), tally);
      if (testing::Test::HasFatalFailure()) return;
      start = end + 1;
      ++line;
    }
  } else {
    round_trip(content, use_map, name, tally);
  }
}

class CorpusRoundTrip : public testing::TestWithParam<const char*> {};

TEST_P(CorpusRoundTrip, SameBytes) {
  KORVEL_REQUIRE_CORPUS(content, GetParam());
  Tally tally;
  round_trip_file(GetParam(), content, 0, &tally);
  EXPECT_GT(tally.encoded, 0) << "nothing in the file encodes";
  EXPECT_EQ(tally.encoded, tally.texts) << "valid JSON that does not encode";
  RecordProperty("floats_changed", tally.floats_changed);
}

INSTANTIATE_TEST_SUITE_P(Files, CorpusRoundTrip, testing::ValuesIn(korvel::test::kCorpusFiles),
                         korvel::test::corpus_test_name);

// The suite's valid texts. Some hold a bare top-level number without a
// delimiter after it, which the tokenizer reports incomplete: they don't
// encode, and only texts that encode are held to the round trip.
TEST(SuiteRoundTrip, ValidTexts) {
  const std::vector<std::string> files = korvel::test::suite_files("y_");
  if (files.empty()) GTEST_SKIP() << "jsontestsuite/test_parsing is absent from the corpus (set KORVEL_CORPUS)";
  Tally tally;
  for (const std::string& path : files) {
    const auto content = korvel::test::read_file(path);
    ASSERT_TRUE(content);
    round_trip(*content, 0, path.substr(path.rfind('/') + 1), &tally);
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(tally.encoded, tally.texts / 2);
  RecordProperty("texts", tally.texts);
  RecordProperty("encoded", tally.encoded);
  RecordProperty("infinities", tally.infinities);
}

// With a map of the file's most frequent strings (unique texts, so that each
// text has one code), codes go out and come back.
TEST(MapRoundTrip, FrequentStringsAsCodes) {
  for (const char* name : {"twitter.json", "messages.ndjson", "citm_catalog.json"}) {
    SCOPED_TRACE(name);
    const auto content = korvel::test::read_corpus(name);
    if (!content) GTEST_SKIP() << "corpus file " << name << " is absent (set KORVEL_CORPUS)";
    const std::string map = korvel::test::frequent_string_map(*content);
    ASSERT_GT(set_string_map(map.data(), static_cast<uint32_t>(map.size()), KORVEL_MAP_FORMAT_JSON), 1);
    Tally tally;
    round_trip_file(name, *content, 1, &tally);
    free_string_map();
    if (HasFatalFailure()) return;
    EXPECT_EQ(tally.encoded, tally.texts);
  }
}

}  // namespace
