// SPDX-License-Identifier: Apache-2.0
// The encoder's single pass held against its token walk: which texts the
// single pass takes, that on every text it takes it writes exactly the token
// walk's bytes (plain and with a string map), container headers widened at
// every size boundary and at any nesting, and out-of-memory results that
// leave nothing behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "convert/encoder_internal.h"
#include "map/string_map_internal.h"
#include "korvel/convert.h"
#include "korvel/string_map.h"
#include "korvel/unpack.h"
#include "support/fail_alloc.h"
#include "support/frequent_map.h"
#include "support/corpus_files.h"
#include "support/test_support.h"

namespace {

using korvel::MapRef;
using korvel::MapSnapshot;
using korvel::detail::DirectResult;
using korvel::test::hex;
using korvel::test::to_hex;

using Bytes = std::vector<uint8_t>;

const char* name_of(DirectResult result) {
  switch (result) {
    case DirectResult::kDone: return "kDone";
    case DirectResult::kDeclined: return "kDeclined";
    case DirectResult::kNoMemory: return "kNoMemory";
  }
  return "?";
}

// The token walk's message, or nullopt when it fails (its diagnostic line on
// standard output is swallowed).
std::optional<Bytes> by_tokens(const std::string& json, const MapSnapshot* map) {
  uint32_t size = 7;
  testing::internal::CaptureStdout();
  uint8_t* data = korvel::detail::encode_by_tokens(json.c_str(), static_cast<uint32_t>(json.size()), map, &size);
  fflush(stdout);
  testing::internal::GetCapturedStdout();
  if (data == nullptr) {
    EXPECT_EQ(size, 0u) << "size after a failed token walk";
    return std::nullopt;
  }
  Bytes bytes(data, data + size);
  free(data);
  return bytes;
}

// The single pass's result; `bytes` holds the message when it is kDone. On
// any other result the out-parameters must be left alone.
DirectResult direct(const std::string& json, const MapSnapshot* map, Bytes* bytes) {
  uint8_t* const untouched = reinterpret_cast<uint8_t*>(&bytes);
  uint8_t* data = untouched;
  uint32_t size = 7;
  const DirectResult result =
      korvel::detail::encode_direct(json.c_str(), static_cast<uint32_t>(json.size()), map, &data, &size);
  if (result == DirectResult::kDone) {
    EXPECT_NE(data, nullptr);
    if (data != nullptr) bytes->assign(data, data + size);
    free(data);
  } else {
    EXPECT_EQ(data, untouched) << name_of(result) << " wrote the data pointer";
    EXPECT_EQ(size, 7u) << name_of(result) << " wrote the size";
  }
  return result;
}

// json_to_msgpack's message, or nullopt on failure.
std::optional<Bytes> public_encode(const std::string& json, int use_map) {
  uint32_t size = 7;
  testing::internal::CaptureStdout();
  uint8_t* data = json_to_msgpack(json.c_str(), &size, use_map);
  fflush(stdout);
  testing::internal::GetCapturedStdout();
  if (data == nullptr) return std::nullopt;
  Bytes bytes(data, data + size);
  free(data);
  return bytes;
}

std::string shown(const std::optional<Bytes>& bytes) { return bytes ? to_hex(*bytes) : "null"; }

// Holds the single pass against the token walk on one text: a text it takes
// must give the token walk's bytes, and the walk must succeed on it. Returns
// what the single pass did.
DirectResult expect_same(const std::string& json, const MapSnapshot* map, const std::string& where) {
  Bytes got;
  const DirectResult result = direct(json, map, &got);
  EXPECT_NE(result, DirectResult::kNoMemory) << where;
  if (result == DirectResult::kDone) {
    const auto want = by_tokens(json, map);
    EXPECT_TRUE(want.has_value()) << where << ": the single pass took a text the token walk fails";
    if (want && got != *want) {
      ADD_FAILURE() << where << ": the two ways differ\n  single pass: " << to_hex(got).substr(0, 600)
                    << "\n  token walk:  " << to_hex(*want).substr(0, 600);
    }
  }
  return result;
}

// Installs a JSON-form map for the scope of a test and holds a snapshot of it.
class InstalledMap {
 public:
  explicit InstalledMap(const std::string& map_json) {
    installed_ = set_string_map(map_json.data(), static_cast<uint32_t>(map_json.size()), KORVEL_MAP_FORMAT_JSON);
    ref_ = MapRef(true);
  }
  ~InstalledMap() {
    ref_ = MapRef();
    free_string_map();
  }
  int installed() const { return installed_; }
  const MapSnapshot* get() const { return ref_.get(); }

 private:
  int installed_ = 0;
  MapRef ref_;
};

// ---- Which texts the single pass takes ------------------------------------------

struct TakeRow {
  std::string json;
  bool taken;  // kDone (true) or kDeclined (false)
};

std::vector<TakeRow> take_rows() {
  const std::string ws = " \t\r\n";
  using korvel::test::nested;
  std::vector<TakeRow> rows = {
      // JSON text, taken by the single pass
      {"{}", true},
      {"[]", true},
      {"{ }", true},
      {"[\n]", true},
      {R"({"a":[1,-33,300,1.5,true,null,"x"]})", true},
      {ws + "{" + ws + "\"a\"" + ws + ":" + ws + "[" + ws + "1" + ws + "," + ws + "\"b\"" + ws + "]" + ws + "," +
           ws + "\"c\"" + ws + ":" + ws + "{" + ws + "}" + ws + "}" + ws,
       true},
      {R"("top")", true},
      {R"("")", true},
      {"\"nil\"\n", true},
      {R"(["a\"b\\c\/d\b\f\n\r\t", "\u00e9\uABCD", "\\"])", true},
      {R"(["", "NULL", "Nil", "True", "false", "FALSE"])", true},
      {R"({"true":"nil","":"","null":[]})", true},
      {"[null, nil, trUE, fALSE, nulls]", true},
      // the three words as writers spell them, before every delimiter, and
      // spellings that only start like them
      {R"([true,false,null,{"a":true,"b":false,"c":null}])", true},
      {"[true ,false\t,null\r\n,true\n]", true},
      {"[truex, nullx, falsey, fals, tru, nul, true:1, null\"x\", nulL, tRUE]", true},
      {"[1e3, 1.0, -0, 007, 12abc, -, 1e999, -1e-999]", true},
      {"[18446744073709551615, 18446744073709551616, -9223372036854775808, -9223372036854775809]", true},
      {"[1:2, 3\"x\", t{]", true},  // the tokenizer's primitives run to a delimiter
      {R"({"a":1:2})", true},
      {"123 ", true},
      {"-1.5e3\n", true},
      {"true\t", true},
      {"null\r", true},
      {R"([[[[]]],{"a":{"b":[{}]}},[[],[{}]]])", true},
      {R"({"a":1,"a":2})", true},
      {R"({"abc":"top","x":["abc",{"1:2":"x"}],"nil":"true"})", true},  // keys are mapped too
      {"[\"tab\tand\x01 raw\x1f\"]", true},  // raw control bytes, as the tokenizer reads strings
      {"[\"\xC3\xA9\xF0\x9F\x98\x80\", \"\xFF\"]", true},
      {"[\"" + std::string(31, 'x') + "\", \"" + std::string(32, 'y') + "\", \"" + std::string(255, 'z') +
           "\", \"" + std::string(256, 'w') + "\", \"" + std::string(70000, 'v') + "\"]",
       true},
      // the deepest nesting a message may have
      {nested(32, "[", "", "]"), true},
      {nested(31, "{\"k\":", "[1,2]", "}"), true},
      {nested(16, "[{\"k\":", "1", "}]"), true},
      {nested(31, "[", "[],[1],{}", "]"), true},
      // declined by the single pass (some of these the token walk accepts)
      {nested(33, "[", "", "]"), false},
      {nested(32, "{\"k\":", "[]", "}"), false},
      {nested(31, "[", "[],[[1]]", "]"), false},
      {"", false},
      {ws, false},
      {"[] []", false},
      {"{}{}", false},
      {"\"a\" \"b\"", false},
      {"[1] x", false},
      {"[1,]", false},
      {R"({"a":1,})", false},
      {"[,1]", false},
      {"[1,,2]", false},
      {"{,}", false},
      {R"({"a" 1})", false},
      {R"({"a" "b"})", false},
      {R"({"a":})", false},
      {R"({"a"})", false},
      {R"({1:2})", false},
      {R"({true:1})", false},
      {R"({"a":1 "b":2})", false},
      {"[1 2]", false},
      {R"(["a":1])", false},
      {R"({"a":[1})", false},
      {"[1}", false},
      {"[1]]", false},
      {"]", false},
      {"}", false},
      {":", false},
      {",", false},
      {"[", false},
      {R"({"a":1)", false},
      {"123", false},  // a primitive at the very end: no delimiter seen
      {"true", false},
      {"[true", false},
      {"[false", false},
      {"[null", false},
      {"[true\x01]", false},
      {"[false\x7F]", false},
      {"-", false},
      {"[1,2]x", false},
      {"x", false},
      {"'a'", false},
      {"[FALSE]", false},
      {"[Null]", false},
      {"[1\x7F]", false},
      {"[1\x01]", false},
      {"[tr\xC3\xBC" "e]", false},
      {R"("a\x")", false},
      {R"(["\u12G4"])", false},
      {R"(["\u12"])", false},
      {R"("abc)", false},
      {R"(["abc])", false},
      {"\"abc\\", false},
      {"{\"a", false},
  };
  // A newline and n spaces before members and closers, around the 16- and
  // 32-byte steps that indentation is counted in, ending in other white
  // space or a refused byte, and near the end of the text.
  for (const size_t n : {0, 1, 15, 16, 17, 31, 32, 33, 47, 48, 49}) {
    const std::string in = "\n" + std::string(n, ' ');
    rows.push_back({"[" + in + "1," + in + "{" + in + "\"a\"" + in + ":" + in + "2" + in + "}" + in + "]", true});
    rows.push_back({"{\"a\":[" + in + "true," + in + "\tnull," + in + "\r\n false" + in + "]" + in + "}" + in, true});
    rows.push_back({"[1," + in + "\x01]", false});
    rows.push_back({"[1," + in + "\n", false});
  }
  // Members laid out with one indentation and then another: the pass takes
  // the count last met at the depth it expects (a closer's: the depth around
  // it) when the spaces bear it out, so the rows repeat one, go deeper and
  // back, lay out two containers at one depth differently, put a closer at
  // its members' count, and follow a repeated count with a tab, a CR, a
  // space more or a refused byte; around the 16 and 32 lanes the spaces are
  // counted in, and each also well away from the text's end.
  for (const size_t n : {0, 2, 8, 13, 14, 15, 16, 17, 29, 30, 31, 32, 33}) {
    const std::string in = "\n" + std::string(n, ' '), deeper = in + "  ";
    for (const std::string& tail : {std::string(), std::string(40, ' ')}) {
      rows.push_back({"{" + in + "\"a\": 1," + in + "\"b\": [" + deeper + "2," + deeper + "3" + in + "]," + in +
                          "\"c\": {" + deeper + "\"d\": null" + in + "}" + in + "}" + tail,
                      true});
      rows.push_back({"[" + in + "[" + deeper + "1," + deeper + "2" + in + "]," + in + "[" + in + "3," + in + "4" +
                          in + "]," + in + "[" + deeper + " 5," + deeper + "6" + deeper + "]" + in + "]" + tail,
                      true});
      for (const char* after : {"\t", "\r", " ", "\n"}) {
        rows.push_back({"[" + in + "1," + in + after + "2," + in + "3" + in + "]" + tail, true});
      }
      rows.push_back({"[" + in + "1," + in + "\x01" + "2," + in + "3" + in + "]" + tail, false});
      rows.push_back({"[" + in + "1," + in + "\x7F" + in + "]" + tail, false});
    }
  }
  // A string's closing quote, its first escape, a refused escape or a NUL
  // after each count of plain bytes across the first three 16-byte blocks
  // the scan reads; near the text's end and away from it.
  for (size_t n = 0; n < 50; ++n) {
    const std::string run(n, 'a');
    for (const std::string& tail : {std::string(), std::string(40, ' ')}) {
      rows.push_back({"[\"" + run + "\"]" + tail, true});
      rows.push_back({"{\"" + run + "\": \"" + run + "\"}" + tail, true});
      rows.push_back({"[\"" + run + "\\\"\", \"" + run + "\\u00e9" + run + "\"]" + tail, true});
      rows.push_back({"[\"" + run + "\\\\\\\\\", \"" + run + "\\\\\\\"\"]" + tail, true});
      rows.push_back({"[\"" + run + "\\x\"]" + tail, false});
      rows.push_back({"[\"" + run + std::string(1, '\0') + "\"]" + tail, false});
    }
  }
  // ": " after a key and its near misses, and a separator after a value
  // with white space before it.
  for (const std::string& tail : {std::string(), std::string(40, ' ')}) {
    for (const char* colon : {":", ": ", ":  ", ": \n", ":\t", " : ", ": \t "}) {
      rows.push_back({std::string("{\"k\"") + colon + "1, \"l\"" + colon + "\"m\"}" + tail, true});
    }
    rows.push_back({"{\"k\": \x01}" + tail, false});
    rows.push_back({"{\"k\":\x01}" + tail, false});
    rows.push_back({"{\"k\" \x01: 1}" + tail, false});
    rows.push_back({"[1 , 2\n,\n3\t]" + tail, true});
  }
  rows.push_back({"{\"k\": ", false});
  rows.push_back({"{\"k\":", false});
  rows.push_back({"{\"k\": 1", false});
  return rows;
}

// Each row with and without a map: the single pass takes exactly the texts it
// should, gives the token walk's bytes on them, and json_to_msgpack gives the
// token walk's result on every row.
TEST(EncoderDirect, TakesWellFormedTextsAndDeclinesTheRest) {
  for (int use_map = 0; use_map <= 1; ++use_map) {
    std::optional<InstalledMap> map;
    if (use_map) {
      map.emplace(R"({"version": 2, "c1": "top", "c2": "nil", "c3": "a\"b\\c\/d\b\f\n\r\t", "c4": "x",
                     "c5": "true", "long code": "abc", "c6": "1:2"})");
      ASSERT_EQ(map->installed(), 8);
      ASSERT_NE(map->get(), nullptr);
    }
    for (const TakeRow& row : take_rows()) {
      const std::string where = (use_map ? "with map: " : "") + row.json.substr(0, 80);
      SCOPED_TRACE(where);
      const DirectResult result = expect_same(row.json, use_map ? map->get() : nullptr, where);
      EXPECT_STREQ(name_of(result), row.taken ? "kDone" : "kDeclined");
      EXPECT_EQ(shown(public_encode(row.json, use_map)), shown(by_tokens(row.json, use_map ? map->get() : nullptr)));
    }
  }
}

// Bytes of the texts the single pass takes, written out, so that a fault the
// two ways share still shows.
TEST(EncoderDirect, WorkedMessages) {
  struct Row {
    const char* json;
    const char* expected;  // hex of the whole message
  };
  const Row rows[] = {
      // JSON text, the whole message
      {R"({"a":[1,-33,300,1.5,true,null,"x"]})", "FA 01 81 A1 61 97 01 D0 DF CD 01 2C CA 3F C0 00 00 C3 C0 A1 78"},
      {R"(["",{"":[]},"nil","False"])", "FA 01 94 C1 81 C1 90 C0 C2"},
      {"[nil, 12abc]", "FA 01 92 A3 6E 69 6C A5 31 32 61 62 63"},
      {"[true,false,null,nulL,falsey]", "FA 01 95 C3 C2 C0 C0 A6 66 61 6C 73 65 79"},
      {"\"top\"", "FA 01 A3 74 6F 70"},
      {"-2 ", "FA 01 FE"},
      {"[[[]],{}]", "FA 01 92 91 90 80"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    Bytes got;
    ASSERT_EQ(direct(row.json, nullptr, &got), DirectResult::kDone);
    EXPECT_EQ(to_hex(got), to_hex(hex(row.expected)));
  }
}

// Interior NUL bytes (json_to_msgpack never passes them, the contract allows
// them) end the text for the single pass: it declines rather than read on.
TEST(EncoderDirect, DeclinesInteriorNul) {
  for (const std::string& json : {std::string("[1,\0 2]", 7), std::string("[\"a\0b\"]", 7), std::string("[]\0", 3),
                                 std::string("{\"a\":\0}", 7), std::string("[1\0]", 4)}) {
    Bytes got;
    EXPECT_EQ(direct(json, nullptr, &got), DirectResult::kDeclined) << to_hex(Bytes(json.begin(), json.end()));
  }
}

// ---- Container sizes ----------------------------------------------------------

// An array of n copies of `element`, an object of n keys k0, k1, ... with `value`,
// and the header the message gives either.
std::string array_of(uint32_t n, const std::string& element = "0") {
  std::string json = "[";
  for (uint32_t i = 0; i < n; ++i) json += (i ? "," : "") + element;
  return json + "]";
}

std::string object_of(uint32_t n, const std::string& value = "0") {
  std::string json = "{";
  for (uint32_t i = 0; i < n; ++i) json += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + value;
  return json + "}";
}

std::string header_hex(uint32_t n, bool object) {
  char buf[32];
  if (n <= 15) {
    std::snprintf(buf, sizeof buf, "%02X", (object ? 0x80 : 0x90) + n);
  } else if (n <= 0xFFFF) {
    std::snprintf(buf, sizeof buf, "%s %02X %02X", object ? "DE" : "DC", n >> 8, n & 0xFF);
  } else {
    std::snprintf(buf, sizeof buf, "%s %02X %02X %02X %02X", object ? "DF" : "DD", n >> 24, (n >> 16) & 0xFF,
                  (n >> 8) & 0xFF, n & 0xFF);
  }
  return buf;
}

TEST(EncoderDirect, ContainerSizesAtEveryHeaderBoundary) {
  for (const uint32_t n : {0u, 1u, 15u, 16u, 255u, 256u, 65535u, 65536u}) {
    for (const bool object : {false, true}) {
      const std::string where = (object ? "object of " : "array of ") + std::to_string(n);
      SCOPED_TRACE(where);
      const std::string inner = object ? object_of(n) : array_of(n);
      const std::string header = header_hex(n, object);
      // Alone, inside a one-element array, and between siblings, so that the
      // widened bytes land behind earlier output and before later output.
      struct Case {
        std::string json, prefix, suffix;  // text, hex the message starts and ends with
      };
      const Case cases[] = {
          {inner, "FA 01 " + header, ""},
          {"[" + inner + "]", "FA 01 91 " + header, ""},
          {"[\"before\"," + inner + ",\"after\"]", "FA 01 93 A6 62 65 66 6F 72 65 " + header,
           " A5 61 66 74 65 72"},
      };
      for (const Case& c : cases) {
        Bytes got;
        ASSERT_EQ(direct(c.json, nullptr, &got), DirectResult::kDone);
        const std::string message = to_hex(got);
        EXPECT_EQ(message.substr(0, c.prefix.size()), c.prefix);
        EXPECT_EQ(message.substr(message.size() - c.suffix.size()), c.suffix);
        EXPECT_EQ(expect_same(c.json, nullptr, where), DirectResult::kDone);
      }
    }
  }
}

// Wide containers inside wide containers, 16- and 32-bit headers mixed, more
// wide headers than the inline stack holds, and the deepest nesting.
TEST(EncoderDirect, NestedWideContainers) {
  std::vector<std::pair<std::string, std::string>> texts;
  {
    std::string json = "[";  // a wide array of wide objects
    for (int i = 0; i < 300; ++i) {
      if (i) json += ',';
      json += object_of(20, "\"v" + std::to_string(i) + "\"");
    }
    texts.emplace_back("300 objects of 20 keys", json + "]");
  }
  texts.emplace_back("an object of 16 arrays of 65536",
                     object_of(16, array_of(65536, "1")));
  {
    // 32-bit, 16-bit and one-byte headers side by side and inside each other.
    std::string json = "[" + array_of(65536) + "," + object_of(16, array_of(17)) + "," + array_of(3, array_of(70000)) +
                       "," + object_of(2, object_of(300)) + "," + array_of(15, array_of(16));
    for (int i = 0; i < 11; ++i) json += ",[]";
    texts.emplace_back("mixed widths", json + "]");
  }
  {
    constexpr int kDepth = KORVEL_UNPACK_MAX_DEPTH;
    texts.emplace_back("32 deep arrays", std::string(kDepth, '[') + std::string(kDepth, ']'));
    std::string objects;
    for (int i = 1; i < kDepth; ++i) objects += "{\"a\":";
    objects += "{\"a\":1}";
    objects += std::string(kDepth - 1, '}');
    texts.emplace_back("32 deep objects", objects);
    // Every level wide: fifteen zeros, then the next level.
    std::string wide;
    for (int i = 1; i < kDepth; ++i) wide += "[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,";
    wide += "[]";
    wide += std::string(kDepth - 1, ']');
    texts.emplace_back("32 deep, every level but the last of 16", wide);
  }
  for (const auto& [where, json] : texts) {
    SCOPED_TRACE(where);
    EXPECT_EQ(expect_same(json, nullptr, where), DirectResult::kDone);
  }
}

// Literals of every layout and strings dense with escapes, far enough from
// the end of the text that the pass reads them in whole words and blocks
// rather than leaving them to the tokenizer's scanners: the same bytes as the
// token walk, in arrays and as object values, with and without white space.
TEST(EncoderDirect, LiteralsAndEscapesReadInBlocks) {
  std::mt19937 random(1818);
  const char* const pieces[] = {"ab", "\\\"", "\\\\", "\\n", "\\/", "\\u00e9", "\\uD83D\\uDE00", "0123456789abcdef"};
  const auto literal = [&]() {
    std::string text = random() % 2 != 0 ? "-" : "";
    const int integer = 1 + static_cast<int>(random() % 21);
    for (int i = 0; i < integer; ++i) text += static_cast<char>('0' + random() % 10);
    if (random() % 2 != 0) {
      text += '.';
      const int fraction = 1 + static_cast<int>(random() % 20);
      for (int i = 0; i < fraction; ++i) text += static_cast<char>('0' + random() % 10);
    }
    if (random() % 3 == 0) {
      const char* const marks[] = {"e", "E-", "e+", "E", "e-"};
      text += marks[random() % 5];
      if (random() % 2 != 0) {
        text += std::to_string(random() % 60);
      } else {
        // One to five digits, leading zeros too: four are the most the pass
        // reads itself.
        const int digits = 1 + static_cast<int>(random() % 5);
        for (int i = 0; i < digits; ++i) text += static_cast<char>('0' + random() % (i == 0 ? 2 : 10));
      }
    }
    return text;
  };
  const auto string = [&]() {
    std::string text = "\"";
    const int count = static_cast<int>(random() % 12);
    for (int i = 0; i < count; ++i) text += pieces[random() % 8];
    return text + "\"";
  };
  for (const char* separator : {",", ", ", ",\n    "}) {
    std::string array = "[", object = "{";
    for (int i = 0; i < 3000; ++i) {
      const std::string value = i % 3 == 0 ? string() : literal();
      array += (i != 0 ? separator : "") + value;
      object += (i != 0 ? separator : "") + ("\"k" + std::to_string(i) + "\": ") + value;
    }
    SCOPED_TRACE(std::string("separator \"") + separator + "\"");
    EXPECT_EQ(expect_same(array + "]", nullptr, "array"), DirectResult::kDone);
    EXPECT_EQ(expect_same(object + "}", nullptr, "object"), DirectResult::kDone);
  }
}

// ---- The corpus ---------------------------------------------------------------

class CorpusDirect : public testing::TestWithParam<const char*> {};

// Well-formed files: the single pass takes every text and gives the token
// walk's bytes, without a map and with one of the file's frequent strings.
TEST_P(CorpusDirect, SameBytesAsTheTokenWalk) {
  const std::string name = GetParam();
  KORVEL_REQUIRE_CORPUS(content, name);
  const std::vector<std::string> texts = korvel::test::corpus_texts(name, content);
  ASSERT_FALSE(texts.empty());
  for (int use_map = 0; use_map <= 1; ++use_map) {
    std::optional<InstalledMap> map;
    if (use_map) {
      map.emplace(korvel::test::frequent_string_map(content));
      ASSERT_GE(map->installed(), 1);  // numbers.json has no strings: a map of no pairs
    }
    size_t line = 0;
    for (const std::string& text : texts) {
      ++line;
      const std::string where = name + (texts.size() > 1 ? ":" + std::to_string(line) : "") +
                                (use_map ? " with map" : "");
      ASSERT_EQ(expect_same(text, use_map ? map->get() : nullptr, where), DirectResult::kDone) << where;
      if (HasFailure()) return;
    }
  }
  if (texts.size() > 1) {
    // The whole file is many values: declined, and json_to_msgpack still
    // gives the token walk's result.
    Bytes got;
    EXPECT_EQ(direct(content, nullptr, &got), DirectResult::kDeclined);
    EXPECT_EQ(shown(public_encode(content, 0)), shown(by_tokens(content, nullptr)));
  }
}

INSTANTIATE_TEST_SUITE_P(Files, CorpusDirect, testing::ValuesIn(korvel::test::kCorpusFiles),
                         korvel::test::corpus_test_name);

// The parser suite's texts of every kind, valid or not: whatever the single
// pass takes it must write as the token walk does. Accepted valid texts are
// counted, so a pass that declined everything would not go unnoticed.
TEST(EncoderDirect, ParserSuiteTexts) {
  const std::vector<std::string> files = korvel::test::suite_files();
  if (files.empty()) GTEST_SKIP() << "jsontestsuite/test_parsing is absent from the corpus (set KORVEL_CORPUS)";
  int valid = 0, valid_taken = 0;
  for (const std::string& path : files) {
    const auto content = korvel::test::read_file(path);
    ASSERT_TRUE(content) << path;
    const std::string name = path.substr(path.rfind('/') + 1);
    const DirectResult result = expect_same(*content, nullptr, name);
    if (name.rfind("y_", 0) == 0) {
      ++valid;
      valid_taken += result == DirectResult::kDone;
    } else if (name.rfind("n_", 0) == 0) {
      // Text the token walk fails is never taken (expect_same checks), and
      // json_to_msgpack's result is the walk's.
      const std::string text = content->substr(0, std::strlen(content->c_str()));
      EXPECT_EQ(shown(public_encode(text, 0)), shown(by_tokens(text, nullptr))) << name;
    }
  }
  EXPECT_GT(valid_taken, valid / 2);
  RecordProperty("valid", valid);
  RecordProperty("valid_taken", valid_taken);
}

// ---- Out of memory ------------------------------------------------------------

// Whichever allocation fails, the single pass gives kNoMemory with nothing
// left allocated, or the whole message; never a decline. The text spills the
// stack of wide headers to the heap, nests as deep as a message may, grows the
// message many times, and widens 16- and 32-bit headers.
TEST(EncoderDirect, EveryAllocationFailureIsAResult) {
  if (!korvel::test::kCanFailAlloc) GTEST_SKIP() << "sanitizer allocator: failures can't be injected";
  // Floats pack a byte longer than "0.5," takes in the text: the message
  // outgrows its first block, which is sized from the text. 300 wide arrays
  // and their wide parent: more wide headers than the 256 the stack holds
  // inline.
  std::string json = "[" + array_of(65536) + "," + array_of(300, array_of(20, "\"" + std::string(40, 'q') + "\""));
  json += "," + array_of(131072, "0.5") + ",";
  for (int i = 0; i < 15; ++i) json += "{\"k\":[";
  json += object_of(17);
  for (int i = 0; i < 15; ++i) json += "]}";
  json += "]";
  const auto expected = by_tokens(json, nullptr);
  ASSERT_TRUE(expected);
  ASSERT_EQ(expect_same(json, nullptr, "the text"), DirectResult::kDone);
  long failures = 0;
  for (long call = 0;; ++call) {
    korvel::test::FailAlloc plan;
    plan.fail_call = call;
    uint8_t* data = nullptr;
    uint32_t size = 7;
    DirectResult result;
    // Room for the message made beforehand: the copy allocates nothing while
    // the plan counts, and the message is freed while it does.
    Bytes got;
    got.reserve(expected->size());
    {
      korvel::test::FailAllocScope scope(&plan);
      result = korvel::detail::encode_direct(json.c_str(), static_cast<uint32_t>(json.size()), nullptr, &data, &size);
      if (result == DirectResult::kDone) {
        if (size <= got.capacity()) got.assign(data, data + size);
        free(data);
      }
    }
    EXPECT_EQ(plan.live, 0) << "allocation " << call << ": blocks left behind";
    if (plan.failed == 0) {
      ASSERT_EQ(result, DirectResult::kDone);
      EXPECT_EQ(got, *expected);
      break;
    }
    ++failures;
    EXPECT_NE(result, DirectResult::kDeclined) << "allocation " << call;
    if (result == DirectResult::kNoMemory) {
      EXPECT_EQ(data, nullptr) << "allocation " << call;
      EXPECT_EQ(size, 7u) << "allocation " << call;
    } else {
      EXPECT_EQ(got, *expected) << "allocation " << call;
    }
    if (HasFailure()) return;
  }
  // The first block, the wide-header stack's spill, the growth step and the
  // fit at least (the open containers, at most 32, need no heap).
  EXPECT_GE(failures, 4);
}

}  // namespace
