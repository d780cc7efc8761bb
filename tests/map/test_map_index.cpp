// SPDX-License-Identifier: Apache-2.0
// Tests of the string map's index: every lookup equals a plain walk of the
// entries (the first match wins), on maps coded as trained maps are, on keys
// built to meet the index's shortcuts (a shared hash tag, size or prefix),
// and the corpus converted with maps gives the bytes it always gave.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "korvel/convert.h"
#include "convert/encoder_internal.h"
#include "korvel/string_map.h"
#include "map/string_map_internal.h"
#include "support/coded_map.h"
#include "support/conversion_digest.h"
#include "support/corpus_files.h"
#include "support/fail_alloc.h"
#include "support/frequent_map.h"
#include "support/map_walk.h"
#include "support/test_support.h"

namespace {

using korvel::MapRef;
using korvel::test::expect_lookups_match_walk;

constexpr int kJson = KORVEL_MAP_FORMAT_JSON;
constexpr int kLines = KORVEL_MAP_FORMAT_LINES;

int install(const std::string& text, int format = kJson) {
  return set_string_map(text.data(), static_cast<uint32_t>(text.size()), format);
}

// Every code and text of the installed map, and near misses of each: one byte
// short, one byte more, the last byte and the first byte changed.
std::vector<std::string> keys_and_near_misses(const korvel::MapSnapshot* map) {
  std::vector<std::string> keys;
  for (const string_map_entry* e = korvel::map_entries(map); e && e->code && e->text; ++e) {
    for (const std::string& key : {std::string(e->code), std::string(e->text)}) {
      keys.push_back(key);
      keys.push_back(key + "x");
      keys.push_back(key + '\0');
      if (key.empty()) continue;
      std::string changed = key;
      keys.push_back(changed.substr(0, changed.size() - 1));
      changed.back() = static_cast<char>(changed.back() ^ 1);
      keys.push_back(changed);
      changed = key;
      changed.front() = static_cast<char>(changed.front() ^ 0x40);
      keys.push_back(changed);
    }
  }
  keys.emplace_back("");
  return keys;
}

// ---- Maps coded as trained maps are ---------------------------------------------

class CodedMaps : public testing::TestWithParam<const char*> {
 protected:
  void TearDown() override { free_string_map(); }
};

TEST_P(CodedMaps, LookupsOfEveryEntryEqualAWalk) {
  KORVEL_REQUIRE_CORPUS(content, GetParam());
  for (const std::string& text :
       {korvel::test::coded_string_map(content), korvel::test::frequent_string_map(content)}) {
    // A file without strings gives a map of no pairs, which has its index
    // too.
    ASSERT_GE(install(text), 1);
    const MapRef map(true);
    ASSERT_TRUE(korvel::detail::map_has_index(map.get()));
    expect_lookups_match_walk(map.get(), keys_and_near_misses(map.get()));
  }
}

INSTANTIATE_TEST_SUITE_P(Files, CodedMaps, testing::ValuesIn(korvel::test::kCorpusFiles),
                         korvel::test::corpus_test_name);

// ---- Keys built for the index's shortcuts --------------------------------------

class MapIndex : public testing::Test {
 protected:
  void TearDown() override { free_string_map(); }
};

std::string json_map(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string text = "{\"version\": 1";
  for (const auto& [code, value] : pairs) text += ", \"" + code + "\": \"" + value + "\"";
  return text + "}";
}

// Two different texts of `size` bytes whose probes start at the same one of
// 2^slot_bits slots of the text index; past 32 bytes they share their first
// 32 too, which a slot holds, so that only the bytes in the block tell them
// apart.
std::pair<std::string, std::string> slot_twins(uint32_t size, int slot_bits) {
  std::unordered_map<uint64_t, std::string> seen;
  std::mt19937_64 rng(size);
  const uint32_t shared = size > 32 ? 32 : 0;
  for (;;) {
    // Printable bytes but the quote and the backslash, for the JSON form.
    std::string s(size, 'a');
    for (uint32_t i = shared; i < size; ++i) {
      char& c = s[i];
      do c = static_cast<char>(0x20 + rng() % 95);
      while (c == '"' || c == '\\');
    }
    const korvel::TextHead head = korvel::map_detail::copy_text_head(s.data(), size);
    const uint64_t h = korvel::map_detail::hash_text(head, s.data(), size);
    auto [it, fresh] = seen.emplace(h >> (64 - slot_bits), s);
    if (!fresh && it->second != s) return {it->second, s};
  }
}

TEST_F(MapIndex, TextsSharingASlotSizeOrPrefix) {
  // A map of one or two texts has 8 slots: a twin that meets the other's
  // slot is decided by its head, or past 32 bytes by the rest of its bytes,
  // whether the other is in the map or not.
  for (const uint32_t size : {3u, 9u, 16u, 17u, 24u, 31u, 32u, 33u, 47u, 64u, 65u, 100u}) {
    const auto [a, b] = slot_twins(size, 3);
    SCOPED_TRACE(a + " / " + b);
    ASSERT_EQ(install(json_map({{"A", a}})), 2);
    {
      const MapRef map(true);
      expect_lookups_match_walk(map.get(), {a, b});
    }
    ASSERT_EQ(install(json_map({{"A", a}, {"B", b}})), 3);
    const MapRef map(true);
    expect_lookups_match_walk(map.get(), {a, b});
  }
  // Many texts of one size and one prefix, differing in one byte anywhere.
  std::vector<std::pair<std::string, std::string>> pairs;
  std::vector<std::string> keys;
  const std::string base(40, 'p');
  for (int i = 0; i < 200; ++i) {
    std::string text = base;
    text[static_cast<size_t>(i) % base.size()] = static_cast<char>('0' + i / 40);
    pairs.emplace_back(std::to_string(i) + "c", text);
    keys.push_back(text);
  }
  keys.push_back(base);
  ASSERT_EQ(install(json_map(pairs)), 201);
  const MapRef map(true);
  expect_lookups_match_walk(map.get(), keys);
}

TEST_F(MapIndex, ShortestLongestAndEverySizeBetween) {
  // Texts of 0 to 80 bytes (past the sizes mask's last exact bit, 62) and one
  // of 5000, each with its prefixes as keys.
  std::vector<std::pair<std::string, std::string>> pairs;
  std::vector<std::string> keys;
  for (int n = 0; n <= 80; n += n < 70 ? 1 : 5) {
    std::string text;
    for (int i = 0; i < n; ++i) text += static_cast<char>('a' + (i * 7 + n) % 26);
    pairs.emplace_back(std::to_string(n) + "s", text);
  }
  pairs.emplace_back("long", std::string(5000, 'L'));
  for (const auto& [code, text] : pairs) {
    keys.push_back(code);
    for (size_t k = 0; k <= text.size(); k += text.size() > 100 ? 999 : 1) keys.push_back(text.substr(0, k));
  }
  keys.push_back(std::string(5001, 'L'));
  keys.push_back(std::string(4999, 'L') + "l");
  ASSERT_EQ(install(json_map(pairs)), static_cast<int>(pairs.size()) + 1);
  const MapRef map(true);
  expect_lookups_match_walk(map.get(), keys);
}

TEST_F(MapIndex, CodesOfOneTwoAndMoreBytes) {
  struct Case {
    const char* what;
    std::vector<std::string> codes;
  };
  std::vector<std::string> every_byte, dense_pairs, sparse_pairs, mixed;
  for (int b = 1; b < 256; ++b) {
    if (b != '"' && b != '\\') every_byte.emplace_back(1, static_cast<char>(b));
  }
  for (const char lead : std::string("\x01\x02\x80\xFE")) {
    for (int b = 1; b < 0x20; ++b) dense_pairs.push_back(std::string(1, lead) + static_cast<char>(b));
  }
  // Few two-byte codes spread over many first and second bytes: too sparse
  // for a table of their bytes.
  for (int i = 0; i < 40; ++i) {
    sparse_pairs.push_back(std::string(1, static_cast<char>(0x80 + i)) + static_cast<char>(0xC0 + (i * 7) % 60));
  }
  for (const char* c : {"a", "ab", "abc", "abcd", "b", "ba", "bab", "x\x01", "\x01x", "0123456789", ""}) mixed.emplace_back(c);
  const Case cases[] = {{"every byte alone", every_byte},
                        {"dense pairs", dense_pairs},
                        {"sparse pairs", sparse_pairs},
                        {"one, two and more bytes", mixed}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::pair<std::string, std::string>> pairs;
    std::vector<std::string> keys = {"", "zz", "zzz"};
    for (size_t i = 0; i < c.codes.size(); ++i) {
      pairs.emplace_back(c.codes[i], "text " + std::to_string(i));
      keys.push_back(c.codes[i]);
      keys.push_back(c.codes[i] + c.codes[i]);
      keys.push_back(c.codes[(i + 1) % c.codes.size()] + c.codes[i]);
    }
    ASSERT_EQ(install(json_map(pairs)), static_cast<int>(pairs.size()) + 1);
    const MapRef map(true);
    expect_lookups_match_walk(map.get(), keys_and_near_misses(map.get()));
    expect_lookups_match_walk(map.get(), keys);
  }
}

TEST_F(MapIndex, RepeatedCodesAndTextsFirstMatchWins) {
  // Twins: a text and its Modified UTF-8 form under one code; a code given
  // twice; a text given twice; an empty code and an empty text, twice each.
  const std::string emoji = "smile \xF0\x9F\x98\x80!";
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"\x01", emoji},       {"\x01", korvel::test::modified_utf8(emoji)},
      {"\x02\x03", "first"}, {"\x02\x03", "second"},
      {"k1", "same"},        {"k2", "same"},
      {"", "empty code"},    {"", "empty code again"},
      {"e1", ""},            {"e2", ""},
      {"abc", "x"},          {"abc", "y"}};
  ASSERT_EQ(install(json_map(pairs)), static_cast<int>(pairs.size()) + 1);
  const MapRef map(true);
  expect_lookups_match_walk(map.get(), keys_and_near_misses(map.get()));
  // The line form reads its pairs into the same index.
  ASSERT_EQ(install("1\na|one\na|two\nb|one\n", kLines), 4);
  const MapRef lines(true);
  expect_lookups_match_walk(lines.get(), {"a", "b", "one", "two", ""});
}

TEST_F(MapIndex, EncodedStringsEqualTheWalkAtAndAwayFromTheTextsEnd) {
  // The encoder reads a string's first 32 bytes at once where the text has
  // them, and copies the string's bytes where it ends sooner; a string of 32
  // bytes or more is hashed from its ends and middle too. Texts around those
  // sizes, some written with escapes (a map's text, like a message, holds
  // them as written), each key placed last in a text of exactly its own size
  // and then with room after it.
  std::vector<std::pair<std::string, std::string>> pairs;
  std::vector<std::string> keys;
  int n = 0;
  for (const uint32_t size : {1u, 7u, 8u, 15u, 16u, 17u, 31u, 32u, 33u, 47u, 48u, 49u, 63u, 64u, 65u, 100u}) {
    std::string text;
    for (uint32_t i = 0; i < size; ++i) text += static_cast<char>('a' + (i * 5 + size) % 26);
    const std::string with_escape =
        text.substr(0, size / 2) + (size % 2 ? "\\\"" : "\\u00e9") + text.substr(size / 2);
    for (const std::string& t : {text, with_escape}) {
      pairs.emplace_back(std::to_string(n++) + "k", t);
      keys.push_back(t);
      keys.push_back(t.substr(0, t.size() - 1));
      keys.push_back(t + "z");
      std::string changed = t;
      changed.back() = static_cast<char>(changed.back() ^ 1);
      keys.push_back(changed);
    }
  }
  ASSERT_EQ(install(json_map(pairs)), static_cast<int>(pairs.size()) + 1);
  const MapRef map(true);
  size_t hits = 0;
  for (const std::string& key : keys) {
    for (const char* after : {"]", "                                ]"}) {
      const std::string json = "[\"" + key + "\"" + after;
      SCOPED_TRACE(json);
      // A block of exactly the text's size: a read past it is a fault.
      std::vector<char> exact(json.begin(), json.end());
      const auto size = static_cast<uint32_t>(exact.size());
      uint32_t with_map = 0, without = 0;
      uint8_t* mapped = json_to_msgpack_n(exact.data(), size, &with_map, 1);
      uint8_t* plain = json_to_msgpack_n(exact.data(), size, &without, 0);
      ASSERT_NE(mapped, nullptr);
      ASSERT_NE(plain, nullptr);
      std::vector<uint8_t> expected(plain, plain + without);
      if (const string_map_entry* e = korvel::test::walk(map.get(), key, false)) {
        const size_t code = strlen(e->code);
        expected = {0xFA, 0x01, 0x91, static_cast<uint8_t>(0xA0 + code)};
        expected.insert(expected.end(), e->code, e->code + code);
        ++hits;
      }
      EXPECT_EQ(std::vector<uint8_t>(mapped, mapped + with_map), expected);
      free(mapped);
      free(plain);
    }
  }
  // Each text is found in both places, and none of its near misses.
  EXPECT_EQ(hits, 2 * pairs.size());
}

TEST_F(MapIndex, EmptyMapsFindNothing) {
  // Only the terminating entry, and no map at all.
  for (const char* text : {"{}", "{\"version\": 4}", ""}) {
    if (*text != 0) {
      ASSERT_EQ(install(text), 1);
    } else {
      free_string_map();
    }
    const MapRef map(true);
    EXPECT_EQ(bool(map), *text != 0);
    korvel::Bytes found;
    EXPECT_FALSE(korvel::map_find_code(map.get(), "a", 1, &found));
    EXPECT_FALSE(korvel::map_find_text(map.get(), "", 0, &found));
    EXPECT_FALSE(korvel::map_find_code(map.get(), "", 0, &found));
    EXPECT_FALSE(korvel::map_find_text(map.get(), "\x01", 1, &found));
  }
}

// ---- Strings written without their map code: empty texts, words ----------------

// The message `encode(&size)` makes, as bytes; none where it makes none (a
// message is never empty).
template <class Encode>
std::string taken(Encode encode) {
  uint32_t size = 0;
  uint8_t* data = encode(&size);
  const std::string out = data == nullptr ? "" : std::string(reinterpret_cast<const char*>(data), size);
  free(data);
  return out;
}

std::string hex_of(const std::string& bytes) {
  return korvel::test::to_hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Each way into the encoder gives the message `expected` for a text: json_to_msgpack,
// json_to_msgpack_n on a block of exactly the text's size (a read past it is
// a fault), and the token walk, which takes what the single pass declines.
void expect_encodings(const std::string& json, int use_map, const std::string& expected) {
  SCOPED_TRACE(testing::PrintToString(json));
  const std::vector<char> exact(json.begin(), json.end());
  const auto n = static_cast<uint32_t>(exact.size());
  const std::string want = hex_of(expected);
  const MapRef map(use_map != 0);
  EXPECT_EQ(hex_of(taken([&](uint32_t* size) { return json_to_msgpack(json.c_str(), size, use_map); })), want)
      << "terminated";
  EXPECT_EQ(hex_of(taken([&](uint32_t* size) { return json_to_msgpack_n(exact.data(), n, size, use_map); })), want)
      << "bounded";
  const auto tokens = [&](uint32_t* size) {
    return korvel::detail::encode_by_tokens(exact.data(), n, map.get(), size);
  };
  EXPECT_EQ(hex_of(taken(tokens)), want) << "tokens";
}

// A string where the text ends right after it and where room follows it, as
// a value and as a key.
std::vector<std::string> placings(const std::string& s) {
  return {"[\"" + s + "\"]", "[\"" + s + "\"]" + std::string(40, ' '), "{\"" + s + "\": \"" + s + "\"}",
          "{\"" + s + "\": 1}" + std::string(40, ' ')};
}

std::string without_map(const std::string& json) {
  return taken([&](uint32_t* size) { return json_to_msgpack(json.c_str(), size, 0); });
}

TEST_F(MapIndex, MapsOfEmptyTextsOnlyConvertAsNoMap) {
  // No string has a code in them (an empty string is 0xC1 whatever the map
  // holds), so every message is the one made without the map; and each code
  // prints as the empty string.
  const struct {
    const char* map;
    int format;
    int installed;
    std::vector<std::string> codes;  // each prints as ""
  } maps[] = {
      {R"({"x": ""})", kJson, 2, {"x"}},
      {R"({"version": 3, "a": "", "bc": "", "a code of more bytes": "", "a": ""})", kJson, 5,
       {"a", "bc", "a code of more bytes"}},
      // The line form keeps no pair of an empty text: maps of no pairs.
      {"1\nx|\n", kLines, 1, {}},
      {"1\na|\nbc|\na code of more bytes|\n", kLines, 1, {}},
  };
  std::vector<std::string> strings;
  for (uint32_t n = 0; n <= 70; ++n) {
    std::string s;
    for (uint32_t i = 0; i < n; ++i) s += static_cast<char>('a' + (i * 3 + n) % 26);
    strings.push_back(s);
  }
  for (const char* s : {"x", "a", "bc", "null", "True"}) strings.emplace_back(s);
  strings.emplace_back(300, 'e');
  std::string all = "[";
  for (const std::string& s : strings) all += (all.size() > 1 ? ", \"" : "\"") + s + "\"";
  all += "]";
  for (const auto& m : maps) {
    SCOPED_TRACE(m.map);
    ASSERT_EQ(install(m.map, m.format), m.installed);
    for (const std::string& s : strings) {
      for (const std::string& json : placings(s)) expect_encodings(json, 1, without_map(json));
    }
    expect_encodings(all, 1, without_map(all));
    const MapRef map(true);
    std::vector<std::string> keys = strings;
    keys.insert(keys.end(), m.codes.begin(), m.codes.end());
    expect_lookups_match_walk(map.get(), keys);
    for (const std::string& code : m.codes) {
      SCOPED_TRACE(code);
      const std::string str = static_cast<char>(0xA0 + code.size()) + code;
      // message, its text with the map
      const std::pair<std::string, const char*> rows[] = {
          {"\xFA\x01\x81" + str + str, "{\"\":\"\"}"},
          {"\xFA\x01\x92" + str + str, "[\"\", \"\"]"},
      };
      for (const auto& [message, expected] : rows) {
        char* text = msgpack_to_json(reinterpret_cast<const uint8_t*>(message.data()),
                                     static_cast<uint32_t>(message.size()), 1);
        EXPECT_STREQ(text, expected);
        free(text);
      }
    }
  }
}

// "null" and "nil" are nil, "true" and "false" booleans, in any ASCII case,
// also where the map has a code for them; their near misses take the map's
// code or stay as they are. Codes of one byte, of six (the longest a slot
// holds) and longer.
class WordMaps : public MapIndex {
 protected:
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"\x01", "null"},   {"\x02", "NULL"},    {"\x03", "Null"},   {"\x04", "nil"},
      {"\x05", "NIL"},    {"\x06", "true"},    {"\x07", "True"},   {"\x08", "FALSE"},
      {"six by", "false"}, {"a code past a slot", "nUlL"},         {"\x09", "null"},
      {"\x0B", "nul"},    {"\x0C", "nulls"},   {"\x0E", "tru"},    {"sevenby", "falsee"},
      {"sixsix", "ordinary"}, {"\x0F", "n"},   {"\x10", "trUE "},
  };
  const int installed = static_cast<int>(pairs.size()) + 1;

  // Each text and code, words the map lacks and near misses of words: found
  // as the walk finds them, and each as a string (a code of one control byte
  // is no JSON) written as its word's byte, else its code, else itself.
  void expect_written_as_words_codes_or_texts(const korvel::MapSnapshot* map) const {
    std::vector<std::string> keys = {"tRUE", "fAlSe", "Nil", "nIL",     "ni",      "nill",
                                     "truee", "fals", "NUL", "nuLLx", " true", "unmapped"};
    for (const auto& [code, text] : pairs) {
      keys.push_back(text);
      keys.push_back(code);
    }
    expect_lookups_match_walk(map, keys);
    for (const std::string& s : keys) {
      if (static_cast<unsigned char>(s[0]) < 0x20) continue;
      std::string lower = s;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const string_map_entry* e = korvel::test::walk(map, s, false);
      const std::string str = e != nullptr ? e->code : s;
      const std::string item = lower == "null" || lower == "nil" ? "\xC0"
                               : lower == "true"                 ? "\xC3"
                               : lower == "false"                ? "\xC2"
                                                                 : static_cast<char>(0xA0 + str.size()) + str;
      // placings(s): as a value, twice; as key and value; as a key.
      const std::vector<std::string> placed = placings(s);
      const std::string expected[] = {"\xFA\x01\x91" + item, "\xFA\x01\x91" + item, "\xFA\x01\x81" + item + item,
                                      "\xFA\x01\x81" + item + "\x01"};
      for (size_t i = 0; i < placed.size(); ++i) expect_encodings(placed[i], 1, expected[i]);
    }
  }
};

TEST_F(WordMaps, WordSpellingsAreWordsWhateverTheMapHolds) {
  ASSERT_EQ(install(json_map(pairs)), installed);
  const MapRef map(true);
  ASSERT_TRUE(korvel::detail::map_has_index(map.get()));
  expect_written_as_words_codes_or_texts(map.get());
}

TEST_F(WordMaps, WithoutItsIndexAsWithIt) {
  // The same map with no index (memory was short for it): its entries are
  // walked.
  if (!korvel::test::kCanFailAlloc) GTEST_SKIP() << "allocation failures can't be injected under a sanitizer";
  const std::string text = json_map(pairs);
  ASSERT_EQ(install(text), installed);
  korvel::test::FailAlloc plan;
  plan.fail_size = korvel::detail::map_index_bytes(MapRef(true).get());
  ASSERT_NE(plan.fail_size, 0u);
  {
    korvel::test::FailAllocScope scope(&plan);
    ASSERT_EQ(install(text), installed);
  }
  const MapRef map(true);
  ASSERT_FALSE(korvel::detail::map_has_index(map.get()));
  expect_written_as_words_codes_or_texts(map.get());
}

// ---- The corpus converted with maps ---------------------------------------------

// Digests of the corpus's conversions (conversion_digests) with no map
// (kind 0), frequent_string_map (1) and coded_string_map (2), recorded from
// the conversions as they were before the index was laid out for lookups.
struct Recorded {
  const char* file;
  int kind;
  int installed;
  uint64_t packed;
  uint64_t text;
};

#include "map_index_digests.inc"

TEST(MapConversions, CorpusWithMapsGivesTheRecordedBytes) {
  for (const Recorded& r : kRecorded) {
    SCOPED_TRACE(std::string(r.file) + " map " + std::to_string(r.kind));
    KORVEL_REQUIRE_CORPUS(content, r.file);
    const std::string map = r.kind == 0   ? ""
                            : r.kind == 1 ? korvel::test::frequent_string_map(content)
                                          : korvel::test::coded_string_map(content);
    if (r.kind != 0) {
      ASSERT_EQ(install(map), r.installed);
    }
    const korvel::test::ConversionDigests d =
        korvel::test::conversion_digests(korvel::test::corpus_texts(r.file, content), r.kind != 0);
    EXPECT_EQ(d.packed, r.packed);
    EXPECT_EQ(d.text, r.text);
    free_string_map();
  }
}

}  // namespace
