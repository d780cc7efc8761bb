// SPDX-License-Identifier: Apache-2.0
// msgpack_to_json and msgpack_object_print: the text of every kind, string-map
// codes, rejected messages, caller-built trees (deep ones, unknown kinds, nil
// keys), growth failures, and independence from the process locale.
#include <gtest/gtest.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "convert/decoder_internal.h"
#include "korvel/convert.h"
#include "korvel/string_map.h"
#include "korvel/unpack.h"
#include "support/fail_alloc.h"
#include "support/msgpack_gen.h"
#include "support/test_support.h"

namespace {

using korvel::test::hex;

constexpr const char* kNull = "<null>";

std::string decode(const std::vector<uint8_t>& bytes, int use_map = 0) {
  char* text = msgpack_to_json(bytes.empty() ? nullptr : bytes.data(),
                               static_cast<uint32_t>(bytes.size()), use_map);
  if (text == nullptr) return kNull;
  std::string result(text);
  free(text);
  return result;
}

struct Row {
  const char* message; // hex
  std::string text;    // or kNull
};

void check_rows(const std::vector<Row>& rows, int use_map = 0) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    EXPECT_EQ(decode(hex(row.message), use_map), row.text);
  }
}

const std::string kMaxDouble =
    "17976931348623157081452742373170435679807056752584499659891747680315726078002853876058955"
    "86327668781715404589535143824642343213268894641827684675467035375169860499105765512820762"
    "45490090389328944075868508455133942304583236903222948165808559332123348274797826204144723"
    "168738177180919299881250404026184124858368.000000";

// ---- Messages -------------------------------------------------------------------

TEST(Decoder, TextOfEveryKind) {
  // message, text
  check_rows({
      {"FA 01 C0", "null"},
      {"FA 01 C3", "\"true\""},
      {"FA 01 C2", "\"false\""},
      {"FA 01 C1", "\"\""},
      {"FA 01 A0", "\"\""},
      {"FA 01 05", "5"},
      {"FA 01 FF", "-1"},
      {"FA 01 D0 FB", "-5"},
      {"FA 01 CF FF FF FF FF FF FF FF FF", "18446744073709551615"},
      {"FA 01 D3 80 00 00 00 00 00 00 00", "-9223372036854775808"},
      {"FA 01 CA 3F C0 00 00", "1.500000"},
      {"FA 01 CA 3D CC CC CD", "0.100000"},
      {"FA 01 CB 7F EF FF FF FF FF FF FF", kMaxDouble},
      {"FA 01 CB FF EF FF FF FF FF FF FF", "-" + kMaxDouble},
      {"FA 01 CB 80 00 00 00 00 00 00 00", "-0.000000"},
      {"FA 01 CA 7F C0 00 00", "nan"},
      {"FA 01 CA FF C0 00 00", "-nan"},
      {"FA 01 CA 7F 80 00 00", "inf"},
      {"FA 01 CA FF 80 00 00", "-inf"},
      {"FA 01 A3 61 62 63", "\"abc\""},
      {"FA 01 A3 61 22 62", "\"a\"b\""},
      {"FA 01 A3 61 00 62", "\"a\""},
      {"FA 01 92 01 02", "[1, 2]"},
      {"FA 01 90", "[]"},
      {"FA 01 80", "{}"},
      {"FA 01 82 A1 61 01 A1 62 C3", "{\"a\":1, \"b\":\"true\"}"},
      {"FA 01 81 01 02", "{1:2}"},
      {"FA 01 82 C3 C0 C1 C1", "{\"true\":null, \"\":\"\"}"},
      {"FA 01 81 C0 01", "{\"null\":1}"}, // a nil key prints as the string "null"
      {"FA 01 81 91 C0 C0", "{[null]:null}"},
      {"FA 01 C4 02 41 42", "\"AB\""},
      {"FA 01 D4 05 41", "(ext: 5)\"A\""},
      {"FA 01 C7 00 FF", "(ext: -1)\"\""},
      {"FA 01 D5 80 41 00", "(ext: -128)\"A\""},
      {"FA 01 93 90 91 80 81 A1 6B 92 C0 C1", "[[], [{}], {\"k\":[null, \"\"]}]"},
  });
}

TEST(Decoder, RejectedMessages) {
  EXPECT_EQ(decode({}), kNull);
  EXPECT_EQ(msgpack_to_json(nullptr, 3, 0), nullptr);
  // message, text
  check_rows({
      {"FA 01", kNull},
      {"FA", kNull},
      {"FA 02 C0", kNull},
      {"FB 01 C0", kNull},
      {"FA 01 01 02", kNull},  // a value, then another byte
      {"FA 01 92 01", kNull},  // truncated array
      {"FA 01 A3 61", kNull},  // truncated str
      {"FA 01 DD FF FF FF FF", kNull},
  });
  std::vector<uint8_t> nested = hex("FA 01");
  for (int i = 0; i < 32; ++i) nested.push_back(0x91);
  nested.push_back(0x01);
  EXPECT_EQ(decode(nested), std::string(32, '[') + "1" + std::string(32, ']'));
  nested.insert(nested.begin() + 2, 0x91);
  EXPECT_EQ(decode(nested), kNull);
}

// Every short length and every place of a zero byte: the text ends before it.
TEST(Decoder, StrCutAtZeroByte) {
  for (uint32_t size = 1; size <= 20; ++size) {
    for (uint32_t zero = 0; zero <= size; ++zero) { // zero == size: no zero byte
      std::vector<uint8_t> bytes = hex("FA 01");
      bytes.push_back(static_cast<uint8_t>(0xA0 + size));
      std::string expected = "\"";
      for (uint32_t i = 0; i < size; ++i) {
        const char c = i == zero ? '\0' : static_cast<char>('a' + i);
        bytes.push_back(static_cast<uint8_t>(c));
        if (i < zero) expected += c;
      }
      expected += "\"";
      EXPECT_EQ(decode(bytes), expected) << "size " << size << ", zero at " << zero;
    }
  }
}

// The same with more of the message after the string (a bin of zero bytes):
// short strings are copied in blocks that read past their end, longer ones
// in blocks up to the last, which overlaps, the longest by the library;
// bytes after the string never cut it, and a zero in it always does. Sizes
// past every edge between these.
TEST(Decoder, StrCutAtZeroByteWithBytesAfter) {
  for (uint32_t size = 1; size <= 270; ++size) {
    for (uint32_t zero = 0; zero <= size; ++zero) {  // zero == size: no zero byte
      std::vector<uint8_t> bytes = hex("FA 01 92 DA");
      bytes.push_back(static_cast<uint8_t>(size >> 8));
      bytes.push_back(static_cast<uint8_t>(size));
      std::string expected = "[\"";
      for (uint32_t i = 0; i < size; ++i) {
        const char c = i == zero ? '\0' : static_cast<char>('!' + i % 90);
        bytes.push_back(static_cast<uint8_t>(c));
        if (i < zero) expected += c;
      }
      bytes.insert(bytes.end(), {0xC4, 0x10});
      bytes.insert(bytes.end(), 16, 0x00);
      expected += "\", \"\"]";
      ASSERT_EQ(decode(bytes), expected) << "size " << size << ", zero at " << zero;
    }
  }
}

// Every fix form integer, in one array, as printf writes it.
TEST(Decoder, EveryFixIntegerAsPrintf) {
  std::vector<uint8_t> bytes = hex("FA 01 DC 00 A0");
  std::string expected = "[";
  for (int b = 0; b < 256; ++b) {
    if (b >= 0x80 && b < 0xE0) continue;
    bytes.push_back(static_cast<uint8_t>(b));
    char number[8];
    std::snprintf(number, sizeof number, "%d", static_cast<int>(static_cast<int8_t>(b)));
    expected += (expected.size() > 1 ? ", " : "") + std::string(number);
  }
  expected += "]";
  EXPECT_EQ(decode(bytes), expected);
}

// Numbers one after another in an array print in runs that read ahead of
// the current element: runs of every integer form, ended by the end of the
// array, by a form they don't take, by the last bytes of the message; the
// same values in a map, which take no run. Every shorter prefix of a
// message is refused, however far a run reads ahead.
TEST(Decoder, NumberRunsInArrays) {
  // message, text
  const std::vector<Row> rows = {
      {"FA 01 98 00 FF CC 80 CD 01 00 CE 00 01 00 00 D0 80 D1 FF 7F D2 80 00 00 00",
       "[0, -1, 128, 256, 65536, -128, -129, -2147483648]"},
      {"FA 01 96 CE FF FF FF FF D2 7F FF FF FF D2 80 00 00 00 C0 C0 C0",
       "[4294967295, 2147483647, -2147483648, null, null, null]"},
      {"FA 01 98 09 0A 63 CC 64 CD 03 E7 CD 03 E8 CE 05 F5 E0 FF CE 05 F5 E1 00",
       "[9, 10, 99, 100, 999, 1000, 99999999, 100000000]"},
      {"FA 01 92 93 01 CD 12 34 D0 9C 05", "[[1, 4660, -100], 5]"},
      {"FA 01 95 93 01 CD 12 34 D0 9C CE 00 01 00 00 C0 C0 C0", "[[1, 4660, -100], 65536, null, null, null]"},
      {"FA 01 93 01 CF 00 00 00 01 00 00 00 00 D3 FF FF FF FF FF FF FF FF", "[1, 4294967296, -1]"},
      {"FA 01 93 01 A1 61 02", "[1, \"a\", 2]"},
      {"FA 01 82 A1 61 01 A1 62 CD 01 00", "{\"a\":1, \"b\":256}"},
      {"FA 01 93 CA 3F C0 00 00 CA BF C0 00 00 CA 3D CC CC CD", "[1.500000, -1.500000, 0.100000]"},
      {"FA 01 93 CA 3F C0 00 00 CB 3F F8 00 00 00 00 00 00 CA 3F C0 00 00", "[1.500000, 1.500000, 1.500000]"},
      {"FA 01 92 92 CA 3F C0 00 00 CA 3F C0 00 00 CA 3F C0 00 00", "[[1.500000, 1.500000], 1.500000]"},
      {"FA 01 93 92 CA 3F C0 00 00 CA 3F C0 00 00 CA 3F C0 00 00 C0",
       "[[1.500000, 1.500000], 1.500000, null]"},
      {"FA 01 93 01 CA 3F C0 00 00 02", "[1, 1.500000, 2]"},
      {"FA 01 82 A1 61 CA 3F C0 00 00 A1 62 CA 3F C0 00 00", "{\"a\":1.500000, \"b\":1.500000}"},
  };
  check_rows(rows);
  for (const Row& row : rows) {
    const std::vector<uint8_t> whole = hex(row.message);
    for (size_t n = 3; n < whole.size(); ++n) {
      const std::vector<uint8_t> prefix(whole.begin(), whole.begin() + n);
      EXPECT_EQ(decode(prefix), kNull) << korvel::test::to_hex(prefix);
    }
  }
}

// Runs of integers are printed in batches whose size comes from the bytes
// left and the room made: runs of every length around the batch edges, of
// values at every digit count's edges in every form, ended by the message's
// end, by a form the run doesn't take, or by the end of an inner array, each
// as printf writes the values.
TEST(Decoder, IntegerRunsAtEveryLengthAndEdge) {
  struct Integer {
    const char* bytes; // hex, header byte first
    long long value;
  };
  // form, value
  const std::vector<Integer> integers = {
      {"00", 0},          {"09", 9},           {"0A", 10},          {"63", 99},
      {"7F", 127},        {"FF", -1},          {"E0", -32},         {"D0 DF", -33},
      {"D0 9C", -100},    {"D0 80", -128},     {"CC 80", 128},      {"CC FF", 255},
      {"CD 01 00", 256},  {"CD 03 E7", 999},   {"CD 03 E8", 1000},  {"CD 27 0F", 9999},
      {"CD 27 10", 10000}, {"CD FF FF", 65535}, {"D1 FF 7F", -129},  {"D1 D8 F0", -10000},
      {"D1 80 00", -32768}, {"CE 00 01 00 00", 65536}, {"CE 00 01 86 9F", 99999},
      {"CE 00 0F 42 3F", 999999}, {"CE 00 98 96 7F", 9999999}, {"CE 05 F5 E0 FF", 99999999},
      {"CE 05 F5 E1 00", 100000000}, {"CE 3B 9A C9 FF", 999999999},
      {"CE 3B 9A CA 00", 1000000000}, {"CE FF FF FF FF", 4294967295},
      {"D2 FF FF 7F FF", -32769}, {"D2 C4 65 36 00", -1000000000},
      {"D2 7F FF FF FF", 2147483647}, {"D2 80 00 00 00", -2147483648},
  };
  // what ends the run: bytes after it, and their text
  struct Ending {
    const char* bytes;
    const char* text;
  };
  const std::vector<Ending> endings = {{"", ""}, {"C0", ", null"}, {"A1 61", ", \"a\""},
                                       {"CF 00 00 00 01 00 00 00 00", ", 4294967296"}};
  for (size_t length : {1, 2, 23, 24, 25, 47, 48, 49, 60}) {
    for (const Ending& ending : endings) {
      for (size_t start = 0; start < integers.size(); start += 7) {
        for (bool inner : {false, true}) {
          const size_t count = length + (ending.bytes[0] != '\0' ? 1 : 0);
          std::vector<uint8_t> message = hex("FA 01 DC");
          std::vector<uint8_t> items;
          std::string text = inner ? "[[" : "[";
          for (size_t i = 0; i < length; ++i) {
            const Integer& n = integers[(start + i) % integers.size()];
            const std::vector<uint8_t> bytes = hex(n.bytes);
            items.insert(items.end(), bytes.begin(), bytes.end());
            text += (i > 0 ? ", " : "") + std::to_string(n.value);
          }
          if (inner) {
            // The run is an inner array's, the ending the outer array's.
            const uint16_t outer = ending.bytes[0] != '\0' ? 2 : 1;
            message.insert(message.end(), {0x00, static_cast<uint8_t>(outer), 0xDC, 0x00,
                                           static_cast<uint8_t>(length)});
            text += "]";
          } else {
            message.insert(message.end(), {0x00, static_cast<uint8_t>(count)});
          }
          message.insert(message.end(), items.begin(), items.end());
          const std::vector<uint8_t> tail = hex(ending.bytes);
          message.insert(message.end(), tail.begin(), tail.end());
          text += std::string(ending.text) + "]";
          SCOPED_TRACE(korvel::test::to_hex(message));
          ASSERT_EQ(decode(message), text);
          // One byte short: the last item is cut, and the message refused.
          message.pop_back();
          ASSERT_EQ(decode(message), kNull);
        }
      }
    }
  }
}

// A uint 32 that no run of integers takes (a map's value, the message
// itself, an array's first item before a form no run takes) prints through a
// path of its own: values at every digit count's edge in each place, the
// message's last bytes among them. Every shorter prefix is refused.
TEST(Decoder, Uint32OutsideRuns) {
  struct Value {
    const char* field;  // hex, after the header byte CE
    const char* text;
  };
  const std::vector<Value> values = {
      {"00 00 00 00", "0"},          {"00 00 00 09", "9"},          {"00 00 00 0A", "10"},
      {"00 00 FF FF", "65535"},      {"00 01 00 00", "65536"},      {"00 98 96 7F", "9999999"},
      {"05 F5 E0 FF", "99999999"},   {"05 F5 E1 00", "100000000"},  {"3B 9A C9 FF", "999999999"},
      {"3B 9A CA 00", "1000000000"}, {"FF FF FF FF", "4294967295"},
  };
  struct Place {
    const char* before;  // hex, up to the header byte
    const char* after;   // hex, after the field
    const char* open;    // the text before the value's
    const char* close;   // and after it
  };
  const std::vector<Place> places = {
      {"FA 01", "", "", ""},
      {"FA 01 81 A1 61", "", "{\"a\":", "}"},
      {"FA 01 82 A1 61", "A1 62 C0", "{\"a\":", ", \"b\":null}"},
      {"FA 01 82 A1 61", "A1 62 CE 00 00 00 07", "{\"a\":", ", \"b\":7}"},
      {"FA 01 91", "", "[", "]"},
      {"FA 01 92", "A1 62", "[", ", \"b\"]"},
      {"FA 01 92 91", "91 C0", "[[", "], [null]]"},
  };
  for (const Place& place : places) {
    for (const Value& value : values) {
      std::vector<uint8_t> message = hex(place.before);
      message.push_back(0xCE);
      for (const std::vector<uint8_t>& part : {hex(value.field), hex(place.after)}) {
        message.insert(message.end(), part.begin(), part.end());
      }
      SCOPED_TRACE(korvel::test::to_hex(message));
      EXPECT_EQ(decode(message), std::string(place.open) + value.text + place.close);
      for (size_t n = 3; n < message.size(); ++n) {
        const std::vector<uint8_t> prefix(message.begin(), message.begin() + n);
        EXPECT_EQ(decode(prefix), kNull) << korvel::test::to_hex(prefix);
      }
    }
  }
}

// Keys that the fixstr path does not take (nil, str 8, integers, containers,
// empty ones too) print through the general path, and the colon comes from
// the close of the key: in every place, before values of every kind, in maps
// of 16 pairs and more (whose counts are held against what the containers
// around them still owe), nested in arrays. Every shorter prefix is refused.
TEST(Decoder, KeysOutsideTheFixstrPath) {
  const auto times = [](int n, const std::string& piece, const char* between) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i > 0 ? between : "") + piece;
    return out;
  };
  // 16 pairs of a nil key and an empty array, and their text.
  const std::string pairs = times(16, "C0 90", " ");
  const std::string pairs_text = "{" + times(16, R"("null":[])", ", ") + "}";
  struct Case {
    std::string message;  // hex
    std::string text;
  };
  // message, text
  const std::vector<Case> cases = {
      {"FA 01 81 C0 01", R"({"null":1})"},
      {"FA 01 81 D9 02 61 62 91 01", R"({"ab":[1]})"},
      {"FA 01 82 01 81 A1 61 02 A1 62 C0", R"({1:{"a":2}, "b":null})"},
      {"FA 01 82 92 01 02 03 80 90", R"({[1, 2]:3, {}:[]})"},
      {"FA 01 81 81 91 01 02 03", R"({{[1]:2}:3})"},
      {"FA 01 92 81 C0 01 81 C0 02", R"([{"null":1}, {"null":2}])"},
      {"FA 01 DE 00 10 " + pairs, pairs_text},
      {"FA 01 81 C0 DC 00 10 " + times(16, "01", " "), R"({"null":[)" + times(16, "1", ", ") + "]}"},
      {"FA 01 82 C0 DE 00 10 " + pairs + " A1 62 CE 00 00 00 07", R"({"null":)" + pairs_text + R"(, "b":7})"},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> whole = hex(c.message.c_str());
    EXPECT_EQ(decode(whole), c.text) << c.message;
    for (size_t n = 3; n < whole.size(); ++n) {
      const std::vector<uint8_t> prefix(whole.begin(), whole.begin() + n);
      EXPECT_EQ(decode(prefix), kNull) << korvel::test::to_hex(prefix);
    }
  }
}

// The length bounds the message: the bytes after it are never read.
TEST(Decoder, ReadsOnlyItsLength) {
  const std::vector<uint8_t> bytes = hex("FA 01 92 01 02 03");
  char* text = msgpack_to_json(bytes.data(), 5, 0);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "[1, 2]");
  free(text);
}

// A long message grows the text many times; every byte must survive.
TEST(Decoder, LongMessage) {
  std::vector<uint8_t> bytes = hex("FA 01 DD 00 01 86 A0"); // 100000 elements
  std::string expected = "[";
  for (int i = 0; i < 100000; ++i) {
    bytes.insert(bytes.end(), {0xCB, 0x40, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18}); // pi
    expected += i ? ", 3.141593" : "3.141593";
  }
  expected += "]";
  EXPECT_EQ(decode(bytes), expected);
}

TEST(Decoder, DecimalCommaLocaleChangesNothing) {
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) {
    GTEST_SKIP() << "locale de_DE.UTF-8 is not installed (scripts/test.sh generates it)";
  }
  const std::string text = decode(hex("FA 01 92 CA 3F C0 00 00 CB C0 09 21 FB 54 44 2D 18"));
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(text, "[1.500000, -3.141593]");
}

// Whichever allocation fails, the result is null, except that a failed
// shrink of the finished text (the last allocation) keeps the whole text in
// its larger block; once none fails it is whole.
TEST(Decoder, EveryAllocationFailureIsAResult) {
  if (!korvel::test::kCanFailAlloc) GTEST_SKIP() << "sanitizer allocator: failures can't be injected";
  std::vector<uint8_t> bytes = hex("FA 01 DC 03 E8"); // 1000 maps of one pair
  for (int i = 0; i < 1000; ++i) bytes.insert(bytes.end(), {0x81, 0xA1, 0x6B, 0x91, 0xCA, 0x3F, 0xC0, 0x00, 0x00});
  const std::string expected = decode(bytes);
  ASSERT_NE(expected, kNull);
  for (long call = 0;; ++call) {
    korvel::test::FailAlloc plan;
    plan.fail_call = call;
    char* text;
    {
      korvel::test::FailAllocScope scope(&plan);
      text = msgpack_to_json(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
    }
    if (plan.failed == 0) {
      ASSERT_NE(text, nullptr);
      EXPECT_EQ(expected, text);
      free(text);
      break;
    }
    if (text != nullptr) {
      EXPECT_EQ(plan.calls, call + 1) << "allocation " << call << " failed, yet a text came back";
      EXPECT_EQ(expected, text);
    }
    free(text);
  }
}

// ---- String map -----------------------------------------------------------------

class DecoderWithMap : public testing::Test {
 protected:
  void SetUp() override {
    const std::string map = R"({"k1": "hello", "k": "world", "k1": "later", "e": ""})";
    ASSERT_EQ(set_string_map(map.data(), static_cast<uint32_t>(map.size()), KORVEL_MAP_FORMAT_JSON), 5);
  }
  void TearDown() override { free_string_map(); }
};

TEST_F(DecoderWithMap, CodesPrintAsTexts) {
  // message, text with the use-map flag set
  check_rows(
      {
          {"FA 01 A2 6B 31", "\"hello\""},       // the first of duplicate codes
          {"FA 01 A1 6B", "\"world\""},
          {"FA 01 A2 6B 32", "\"k2\""},
          {"FA 01 A5 68 65 6C 6C 6F", "\"hello\""}, // a text, not a code: unchanged
          {"FA 01 81 A2 6B 31 01", "{\"hello\":1}"},
          {"FA 01 A1 65", "\"\""},
          {"FA 01 C4 02 6B 31", "\"k1\""},        // only str is looked up
      },
      1);
  EXPECT_EQ(decode(hex("FA 01 A2 6B 31"), 0), "\"k1\"");
}

// ---- Texts that outgrow their first block -----------------------------------------
//
// The text's first block is guessed from the message's size, and each growth
// from how densely the bytes read so far printed. Messages whose density
// changes halfway (a run of long strings, then a run of items that print
// many times their size, or the other way round) make that guess wrong in
// both directions: the text must come out whole either way, and the block
// returned must still hold little more than its text.

// A value's packed bytes and its text.
struct Piece {
  std::vector<uint8_t> packed;
  std::string text;
};

// An array of `count` copies of `first`, then `then_count` of `then`.
std::pair<std::vector<uint8_t>, std::string> array_of(const Piece& first, uint32_t count, const Piece& then,
                                                      uint32_t then_count) {
  const uint32_t n = count + then_count;
  std::vector<uint8_t> m{0xFA, 0x01, 0xDD, static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                         static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  std::string text = "[";
  for (uint32_t i = 0; i < n; ++i) {
    const Piece& p = i < count ? first : then;
    m.insert(m.end(), p.packed.begin(), p.packed.end());
    if (i != 0) text += ", ";
    text += p.text;
  }
  return {m, text + "]"};
}

Piece str8_of(const std::string& bytes) {
  Piece p{{0xD9, static_cast<uint8_t>(bytes.size())}, "\"" + bytes + "\""};
  p.packed.insert(p.packed.end(), bytes.begin(), bytes.end());
  return p;
}

class DecoderGrowth : public testing::Test {
 protected:
  // The code "a" prints as 500 bytes: two bytes packed.
  const std::string long_text = std::string(250, 'L') + std::string(250, 'M');
  void SetUp() override {
    const std::string map = "{\"a\": \"" + long_text + "\"}";
    ASSERT_EQ(set_string_map(map.data(), static_cast<uint32_t>(map.size()), KORVEL_MAP_FORMAT_JSON), 2);
  }
  void TearDown() override { free_string_map(); }
};

TEST_F(DecoderGrowth, TextsWholeWhereverTheGuessFails) {
  const Piece sparse = str8_of(std::string(200, 's'));  // prints at its size
  const Piece code{{0xA1, 0x61}, "\"" + long_text + "\""};
  const Piece nil{{0xC0}, "null"};
  const Piece fixint{{0x07}, "7"};
  const Piece empties{{0x92, 0x90, 0x80}, "[[], {}]"};
  const Piece nested{{0x91, 0x91, 0x91, 0x90}, "[[[[]]]]"};
  const Piece escapes{{0xA6, '\\', '"', 'a', '\\', '\\', 'b'}, "\"\\\"a\\\\b\""};
  const Piece float32{{0xCA, 0x71, 0x49, 0xF2, 0xCA}, "1000000015047466219876688855040.000000"};
  const struct {
    const char* what;
    Piece first;
    uint32_t count;
    Piece then;
    uint32_t then_count;
  } rows[] = {
      // what, first piece and its count, then piece and its count
      {"strings, then codes", sparse, 160, code, 400},
      {"strings, then nils", sparse, 160, nil, 20000},
      {"strings, then fixints", sparse, 160, fixint, 20000},
      {"strings, then empty containers", sparse, 160, empties, 8000},
      {"strings, then nested empty arrays", sparse, 160, nested, 8000},
      {"strings, then escapes", sparse, 160, escapes, 8000},
      {"strings, then floats", sparse, 160, float32, 8000},
      // A dense start foretells far more text than comes: the block grows
      // too far and is fitted at the end.
      {"codes, then strings", code, 600, sparse, 1500},
      {"nils, then strings", nil, 60000, sparse, 1500},
      {"fixints, then strings", fixint, 60000, sparse, 1500},
      // The guess is right all along.
      {"codes alone", code, 2000, code, 0},
      // With the map the first block is six times the packed bytes, short of
      // the size from which blocks are mapped: codes outgrow it however few
      // or many, and a text that falls short of it is fitted at the end.
      {"a few codes", code, 3, code, 0},
      {"codes past the capped guess", code, 12000, code, 0},
      {"fixints short of the guess", fixint, 3000, fixint, 0},
      {"fixints short of the capped guess", fixint, 30000, fixint, 0},
      {"fixints alone", fixint, 100000, fixint, 0},
      // Messages large enough that the text starts in a block for its first
      // eighth, the guess made from that eighth.
      {"many strings alone", sparse, 1500, sparse, 0},
      {"many strings, then fixints", sparse, 1400, fixint, 200000},
      {"many fixints, then strings", fixint, 300000, sparse, 1500},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto [message, expected] = array_of(row.first, row.count, row.then, row.then_count);
    char* text = msgpack_to_json(message.data(), static_cast<uint32_t>(message.size()), 1);
    ASSERT_NE(text, nullptr);
    ASSERT_EQ(std::string(text), expected);
#if defined(__GLIBC__)
    // The rule of every returned block: its bytes, a quarter more and 64.
    const size_t bytes = expected.size() + 1;
    EXPECT_LE(malloc_usable_size(text), bytes + bytes / 4 + 64);
#endif
    free(text);
    // The Java binding's path, whose block is not fitted.
    size_t length = 0;
    text = korvel::detail::decode_message(message.data(), static_cast<uint32_t>(message.size()), 1, &length,
                                          korvel::detail::ResultBlock::kAsIs);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(length, expected.size());
    EXPECT_EQ(std::string(text, length), expected);
    free(text);
  }
}

// Texts from 32 MiB on are written a step of pages ahead: every byte lands
// in its place across the steps, in a text that outgrows its first block
// and passes that size on growing, one whose first block is that large and
// too large, and one item longer than many steps.
TEST(Decoder, LargeTextsKeepEveryByte) {
  const std::string mib40(40u << 20, 'w');
  Piece one_string{{0xDB, 0x02, 0x80, 0x00, 0x00}, "\"" + mib40 + "\""};
  one_string.packed.insert(one_string.packed.end(), mib40.begin(), mib40.end());
  Piece long_string{{0xDA, 0x0B, 0xB8}, "\"" + std::string(3000, 'q') + "\""};
  long_string.packed.insert(long_string.packed.end(), 3000, 'q');
  const struct {
    const char* what;
    Piece item;
    uint32_t count;
  } rows[] = {
      // what, one item, how many the array holds
      {"fixints, three times their size", Piece{{0x07}, "7"}, 12000000},
      {"strings of 3000 bytes", long_string, 11300},
      {"one string of 40 MiB", one_string, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto [message, expected] = array_of(row.item, row.count, row.item, 0);
    ASSERT_GE(expected.size(), size_t{32} << 20);
    char* text = msgpack_to_json(message.data(), static_cast<uint32_t>(message.size()), 0);
    ASSERT_NE(text, nullptr);
    const bool same = std::strlen(text) == expected.size() && std::memcmp(text, expected.data(), expected.size()) == 0;
    free(text);
    EXPECT_TRUE(same);
  }
}

// ---- Printing caller-built trees ------------------------------------------------

msgpack_object make_str(const char* s) {
  msgpack_object o{};
  o.kind = kind_str;
  o.payload.str.size = static_cast<uint32_t>(std::strlen(s));
  o.payload.str.bytes = s;
  return o;
}

msgpack_object make_kind(uint32_t kind) {
  msgpack_object o{};
  o.kind = kind;
  return o;
}

std::string print(const msgpack_object& object, const string_map_entry* entries = nullptr,
                  int* result = nullptr, const char* start = "") {
  char* text = static_cast<char*>(malloc(std::strlen(start) + 1));
  std::strcpy(text, start);
  const int r = msgpack_object_print(&text, object, entries);
  if (result != nullptr) *result = r;
  if (text == nullptr) return kNull;
  std::string s(text);
  free(text);
  return s;
}

// msgpack_to_json prints straight from the bytes; unpacking into a zone and
// printing the tree must give the same text, and refuse the same messages.
std::string via_tree(const std::vector<uint8_t>& m, const string_map_entry* entries) {
  if (m.size() < 3 || m[0] != 0xFA || m[1] != 0x01) return kNull;
  msgpack_zone zone;
  if (msgpack_zone_init(&zone, 2048) == 0) return "<no zone>";
  msgpack_object object;
  std::string result = kNull;
  if (msgpack_unpack(m.data() + 2, static_cast<uint32_t>(m.size() - 2), nullptr, &zone, &object) ==
      unpack_success) {
    char* text = static_cast<char*>(calloc(1, 1));
    if (msgpack_object_print(&text, object, entries) == 1 && text != nullptr) result = text;
    free(text);
  }
  msgpack_zone_destroy(&zone);
  return result;
}

TEST_F(DecoderWithMap, SameAsUnpackingAndPrintingTheTree) {
  // Codes that the generated strings hit: every one-byte string and a few
  // two-byte ones, so that lookups succeed as well as fail.
  std::vector<std::string> codes, texts;
  for (int c = 'a'; c <= 'z'; ++c) {
    codes.push_back(std::string(1, static_cast<char>(c)));
    texts.push_back(std::string("long text ") + static_cast<char>(c));
  }
  codes.push_back("");
  texts.push_back("was empty");
  std::string map = R"({"version": 1, "type": "JsonStringMap")";
  for (size_t i = 0; i < codes.size(); ++i) map += ", \"" + codes[i] + "\": \"" + texts[i] + "\"";
  map += "}";
  ASSERT_EQ(set_string_map(map.data(), static_cast<uint32_t>(map.size()), KORVEL_MAP_FORMAT_JSON),
            static_cast<int>(codes.size()) + 1);
  std::vector<string_map_entry> entries;
  for (size_t i = 0; i < codes.size(); ++i)
    entries.push_back({const_cast<char*>(codes[i].c_str()), const_cast<char*>(texts[i].c_str())});
  entries.push_back({nullptr, nullptr});

  korvel::test::MsgpackGenOptions options;
  options.allow_nan = true;
  options.max_payload = 40;
  options.max_nodes = 60;
  korvel::test::MsgpackGen gen(2024, options);
  std::vector<std::vector<uint8_t>> messages;
  for (int i = 0; i < 1000; ++i) {
    std::vector<uint8_t> m{0xFA, 0x01};
    gen.append_value(m);
    messages.push_back(m);
  }
  // Nesting at and past the limit (arrays and maps in turn), empty
  // containers included.
  for (int depth : {31, 32, 33}) {
    for (uint8_t inner : {0x01, 0x90, 0x80, 0xC0}) {
      std::vector<uint8_t> value{inner};
      for (int k = 0; k < depth; ++k) {
        const std::vector<uint8_t> head = k % 2 ? std::vector<uint8_t>{0x81, 0x00} : std::vector<uint8_t>{0x91};
        value.insert(value.begin(), head.begin(), head.end());
      }
      std::vector<uint8_t> m{0xFA, 0x01};
      m.insert(m.end(), value.begin(), value.end());
      messages.push_back(m);
    }
  }
  for (const std::vector<uint8_t>& whole : messages) {
    // Every prefix (truncations) and one trailing byte too many.
    std::vector<std::vector<uint8_t>> variants;
    for (size_t n = 0; n <= whole.size(); ++n) variants.emplace_back(whole.begin(), whole.begin() + n);
    variants.push_back(whole);
    variants.back().push_back(0xC0);
    for (const std::vector<uint8_t>& m : variants) {
      for (int use_map : {0, 1}) {
        const std::string expected = via_tree(m, use_map ? entries.data() : nullptr);
        ASSERT_EQ(decode(m, use_map), expected) << korvel::test::to_hex(m) << " use_map " << use_map;
      }
    }
  }
}

TEST(ObjectPrint, EntriesArrayWalkedInOrder) {
  char k1[] = "k1", hello[] = "hello", k[] = "k", world[] = "world", first[] = "first", stop[] = "stop";
  const string_map_entry entries[] = {
      {k1, hello}, {k, world}, {k1, first}, {stop, nullptr}, {k1, stop}, {nullptr, nullptr},
  };
  EXPECT_EQ(print(make_str("k1"), entries), "\"hello\"");
  EXPECT_EQ(print(make_str("k"), entries), "\"world\"");
  // the walk ends at the first entry with a null code or text
  EXPECT_EQ(print(make_str("stop"), entries), "\"stop\"");
  EXPECT_EQ(print(make_str("k1"), nullptr), "\"k1\"");
  // A str of size 0 without a bytes pointer matches an empty code.
  char empty[] = "", was_empty[] = "was empty";
  const string_map_entry with_empty[] = {{k1, hello}, {empty, was_empty}, {nullptr, nullptr}};
  msgpack_object no_bytes = make_kind(kind_str);
  EXPECT_EQ(print(no_bytes, with_empty), "\"was empty\"");
  EXPECT_EQ(print(no_bytes, entries), "\"\"");
}

TEST(ObjectPrint, AppendsToTheCallersText) {
  int result = -1;
  EXPECT_EQ(print(make_str("x"), nullptr, &result, "prefix "), "prefix \"x\"");
  EXPECT_EQ(result, 1);
  char* text = nullptr;
  EXPECT_EQ(msgpack_object_print(&text, make_str("x"), nullptr), 1);
  EXPECT_EQ(text, nullptr);
}

// A kind code that is not a kind stops the printing with 0 at once; what was
// printed stays, the closing brackets don't come.
TEST(ObjectPrint, UnknownKindStops) {
  msgpack_object items[3] = {make_kind(kind_nil), make_kind(12), make_kind(kind_nil)};
  msgpack_object array = make_kind(kind_array);
  array.payload.array.size = 3;
  array.payload.array.items = items;
  int result = -1;
  EXPECT_EQ(print(array, nullptr, &result), "[null, ");
  EXPECT_EQ(result, 0);
  for (uint32_t kind : {10u, 15u, 17u, 0xFFFFFFFFu}) {
    EXPECT_EQ(print(make_kind(kind), nullptr, &result), "");
    EXPECT_EQ(result, 0);
  }
}

// Trees built by callers may nest far beyond the unpacker's limit: the printer
// keeps its own stack, so depth costs heap, not call stack.
TEST(ObjectPrint, DeepTreeIsIterative) {
  const size_t depth = 200000;
  // Arrays and maps alternate, built bottom-up (a pair holds its value by copy).
  std::vector<msgpack_object> nodes(depth + 1);
  std::vector<msgpack_object_pair> pairs(depth);
  nodes[depth] = make_kind(kind_positive_integer);
  nodes[depth].payload.unsigned_value = 7;
  for (size_t i = depth; i-- > 0;) {
    if (i % 2 == 0) {
      nodes[i] = make_kind(kind_array);
      nodes[i].payload.array.size = 1;
      nodes[i].payload.array.items = &nodes[i + 1];
    } else {
      pairs[i].key = make_kind(kind_nil);
      pairs[i].value = nodes[i + 1];
      nodes[i] = make_kind(kind_map);
      nodes[i].payload.map.size = 1;
      nodes[i].payload.map.pairs = &pairs[i];
    }
  }
  std::string expected;
  for (size_t i = 0; i < depth; ++i) expected += i % 2 == 0 ? "[" : "{\"null\":";
  expected += "7";
  for (size_t i = depth; i-- > 0;) expected += i % 2 == 0 ? "]" : "}";
  int result = -1;
  EXPECT_EQ(print(nodes[0], nullptr, &result), expected);
  EXPECT_EQ(result, 1);
}

// A failed growth releases the text and sets it to null; printing goes on to
// the end and still reports 1.
TEST(ObjectPrint, GrowthFailureLosesTheText) {
  if (!korvel::test::kCanFailAlloc) GTEST_SKIP() << "sanitizer allocator: failures can't be injected";
  char* text = static_cast<char*>(malloc(1));
  text[0] = '\0';
  korvel::test::FailAlloc plan;
  plan.fail_from = 0;
  int result;
  {
    korvel::test::FailAllocScope scope(&plan);
    result = msgpack_object_print(&text, make_str("some text"), nullptr);
  }
  EXPECT_EQ(result, 1);
  EXPECT_EQ(text, nullptr);
  EXPECT_GT(plan.failed, 0);
}

}  // namespace
