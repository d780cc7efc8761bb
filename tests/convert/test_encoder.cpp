// SPDX-License-Identifier: Apache-2.0
// json_to_msgpack and msgpack_is_valid: the bytes written for every kind of
// JSON input, string-map substitution, integer and float boundaries, buffer
// growth, failures, and independence from the process locale.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "korvel/convert.h"
#include "korvel/string_map.h"
#include "support/fail_alloc.h"
#include "support/test_support.h"

namespace {

using korvel::test::hex;
using korvel::test::to_hex;

// The message bytes, or nullopt on failure; checks the size contract on the way.
std::optional<std::vector<uint8_t>> encode(const std::string& json, int use_map = 0) {
  uint32_t size = 12345;
  uint8_t* data = json_to_msgpack(json.c_str(), &size, use_map);
  if (data == nullptr) {
    EXPECT_EQ(size, 0u) << "size after a failure";
    return std::nullopt;
  }
  EXPECT_GE(size, 2u);
  std::vector<uint8_t> bytes(data, data + size);
  free(data);
  return bytes;
}

std::string encode_hex(const std::string& json, int use_map = 0) {
  const auto bytes = encode(json, use_map);
  return bytes ? to_hex(*bytes) : "null";
}

struct Row {
  const char* json;
  const char* expected; // hex of the whole message, or "null" for failure
};

void check_rows(const std::vector<Row>& rows, int use_map = 0) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    const std::string expected = std::strcmp(row.expected, "null") == 0 ? "null" : to_hex(hex(row.expected));
    testing::internal::CaptureStdout(); // a failure's diagnostic line
    EXPECT_EQ(encode_hex(row.json, use_map), expected);
    fflush(stdout);
    testing::internal::GetCapturedStdout();
  }
}

// ---- Formats --------------------------------------------------------------------

TEST(Encoder, WorkedMessages) {
  // JSON text, the whole message
  check_rows({
      {"", "null"},  // no value, so no message (see TokensThatMakeNoMessageFail)
      {"{}", "FA 01 80"},
      {"[]", "FA 01 90"},
      {R"({"a":[1,-33,300,1.5,true,null,"x"]})",
       "FA 01 81 A1 61 97 01 D0 DF CD 01 2C CA 3F C0 00 00 C3 C0 A1 78"},
      {R"(["","NULL","Nil","True","false"])", "FA 01 95 C1 C0 C0 C3 C2"},
      {R"({"true":"nil","":""})", "FA 01 82 C3 C0 C1 C1"},
      {"[null, nil, trUE]", "FA 01 93 C0 A3 6E 69 6C C3"},
      {"[1e3, 1.0, -0, 007, 12abc, -]",
       "FA 01 96 CA 44 7A 00 00 CA 3F 80 00 00 00 07 A5 31 32 61 62 63 A1 2D"},
      {R"(["a\"b"])", "FA 01 91 A4 61 5C 22 62"},
      {R"(["\u00e9"])", "FA 01 91 A6 5C 75 30 30 65 39"},
      {"[FALSE, nULL, tru, nulls]", "null"}, // upper-case first letters are no primitives
      {"[fALSE, nULL, tru, nulls]", "FA 01 94 C2 C0 A3 74 72 75 A5 6E 75 6C 6C 73"},
      {R"(["nil ", "NIL", "nul", "falsE", "truth"])",
       "FA 01 95 A4 6E 69 6C 20 C0 A3 6E 75 6C C2 A5 74 72 75 74 68"},
      {"5 ", "FA 01 05"},
      {"[1, 2", "null"},
  });
}

TEST(Encoder, IntegerBoundaries) {
  // integer literal, its item
  const Row rows[] = {
      {"0", "00"},
      {"127", "7F"},
      {"128", "CC 80"},
      {"255", "CC FF"},
      {"256", "CD 01 00"},
      {"65535", "CD FF FF"},
      {"65536", "CE 00 01 00 00"},
      {"2147483647", "CE 7F FF FF FF"},
      {"2147483648", "CE 80 00 00 00"},
      {"4294967295", "CE FF FF FF FF"},
      {"4294967296", "CF 00 00 00 01 00 00 00 00"},
      {"18446744073709551615", "CF FF FF FF FF FF FF FF FF"},
      {"-1", "FF"},
      {"-32", "E0"},
      {"-33", "D0 DF"},
      {"-128", "D0 80"},
      {"-129", "D1 FF 7F"},
      {"-32768", "D1 80 00"},
      {"-32769", "D2 FF FF 7F FF"},
      {"-2147483648", "D2 80 00 00 00"},
      {"-2147483649", "D3 FF FF FF FF 7F FF FF FF"},
      {"-9223372036854775808", "D3 80 00 00 00 00 00 00 00"},
      // beyond 64 bits: the float rule
      {"18446744073709551616", "CA 5F 80 00 00"},
      {"-9223372036854775809", "CA DF 00 00 00"},
      {"100000000000000000000000000000000000000000", "CA 7F 80 00 00"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    EXPECT_EQ(encode_hex(std::string("[") + row.json + "]"), to_hex(hex(std::string("FA 01 91 ") + row.expected)));
  }
}

TEST(Encoder, FloatsReadAsStrtodRoundedToSingle) {
  // number literal, its item
  const Row rows[] = {
      {"0.1", "CA 3D CC CC CD"},
      {"1.5", "CA 3F C0 00 00"},
      {"-0.0", "CA 80 00 00 00"},
      {"1e39", "CA 7F 80 00 00"},      // beyond single precision: infinity
      {"-1e39", "CA FF 80 00 00"},
      {"1e400", "CA 7F 80 00 00"},     // beyond double precision too
      {"1e-50", "CA 00 00 00 00"},
      {"-1e-50", "CA 80 00 00 00"},
      {"1e-400", "CA 00 00 00 00"},
      {"1.4e-45", "CA 00 00 00 01"},   // the smallest subnormal single
      {"3.4028235e38", "CA 7F 7F FF FF"},
      {"3.4028236e38", "CA 7F 80 00 00"},
      {"0x10", "CA 41 80 00 00"},      // hexadecimal floats, as strtod reads them
      {"0x1.8p1", "CA 40 40 00 00"},
      {"-0x1p-2", "CA BE 80 00 00"},
      {"nan", "CA 7F C0 00 00"},
      {"-nan", "CA FF C0 00 00"},
      {"nAn(0)", "CA 7F C0 00 00"},
      {"-inf", "CA FF 80 00 00"},
      {"-Infinity", "CA FF 80 00 00"},
      {"1.", "CA 3F 80 00 00"},
      {"-.5", "CA BF 00 00 00"},
      // not wholly numbers: the raw text
      {"1.2.3", "A5 31 2E 32 2E 33"},
      {"1e", "A2 31 65"},
      {"0x", "A2 30 78"},
      {"nan(", "A4 6E 61 6E 28"},
      {"-infinit", "A8 2D 69 6E 66 69 6E 69 74"},
      {"1:2", "A3 31 3A 32"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    EXPECT_EQ(encode_hex(std::string("[") + row.json + "]"), to_hex(hex(std::string("FA 01 91 ") + row.expected)));
  }
}

// Smallest headers by length and count, at every threshold.
TEST(Encoder, HeaderForms) {
  const struct {
    size_t n;
    const char* str_header;
    const char* array_header;
    const char* map_header;
  } rows[] = {
      // n, str of n bytes, array of n elements, object of n keys
      {1, "A1", "91", "81"},
      {15, "AF", "9F", "8F"},
      {16, "B0", "DC 00 10", "DE 00 10"},
      {31, "BF", "DC 00 1F", "DE 00 1F"},
      {32, "D9 20", "DC 00 20", "DE 00 20"},
      {255, "D9 FF", "DC 00 FF", "DE 00 FF"},
      {256, "DA 01 00", "DC 01 00", "DE 01 00"},
      {65535, "DA FF FF", "DC FF FF", "DE FF FF"},
      {65536, "DB 00 01 00 00", "DD 00 01 00 00", "DF 00 01 00 00"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.n);
    const std::string text(row.n, 'x');
    auto bytes = encode("\"" + text + "\"");
    ASSERT_TRUE(bytes);
    EXPECT_EQ(to_hex(bytes->data(), bytes->size() - row.n), to_hex(hex(std::string("FA 01 ") + row.str_header)));
    EXPECT_EQ(std::string(bytes->end() - static_cast<long>(row.n), bytes->end()), text);

    std::string array = "[";
    std::string object = "{";
    for (size_t i = 0; i < row.n; ++i) {
      array += i ? ",1" : "1";
      object += (i ? ",\"" : "\"") + std::to_string(i) + "\":1";
    }
    bytes = encode(array + "]");
    ASSERT_TRUE(bytes);
    const std::vector<uint8_t> array_header = hex(std::string("FA 01 ") + row.array_header);
    EXPECT_EQ(to_hex(bytes->data(), array_header.size()), to_hex(array_header));
    EXPECT_EQ(bytes->size(), array_header.size() + row.n);
    bytes = encode(object + "}");
    ASSERT_TRUE(bytes);
    const std::vector<uint8_t> map_header = hex(std::string("FA 01 ") + row.map_header);
    EXPECT_EQ(to_hex(bytes->data(), map_header.size()), to_hex(map_header));
  }
}

// Long strings are copied in pieces of at most 2 KiB: every byte lands in its
// place at the lengths around the pieces' edges, with bytes that tell a
// misplaced piece, and with the string last in the text (whose close the
// byte-wise scan finds) or followed by more.
TEST(Encoder, LongStringsKeepEveryByte) {
  // string length; header of the str
  const struct {
    size_t n;
    const char* header;
  } rows[] = {
      {2047, "DA 07 FF"}, {2048, "DA 08 00"}, {2049, "DA 08 01"}, {4095, "DA 0F FF"},
      {4096, "DA 10 00"}, {4097, "DA 10 01"}, {6145, "DA 18 01"}, {65543, "DB 00 01 00 07"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.n);
    std::string text(row.n, ' ');
    static const char kBytes[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ .,;:-+!?";
    for (size_t i = 0; i < row.n; ++i) text[i] = kBytes[(i * 7 + i / 2048) % (sizeof kBytes - 1)];
    for (const bool last : {true, false}) {
      const std::string json = last ? "[\"" + text + "\"]" : "[\"" + text + "\",1]";
      const auto bytes = encode(json);
      ASSERT_TRUE(bytes);
      const std::vector<uint8_t> head = hex(std::string("FA 01 ") + (last ? "91 " : "92 ") + row.header);
      ASSERT_EQ(bytes->size(), head.size() + row.n + (last ? 0 : 1));
      EXPECT_EQ(to_hex(bytes->data(), head.size()), to_hex(head));
      EXPECT_EQ(std::string(bytes->begin() + static_cast<long>(head.size()),
                            bytes->begin() + static_cast<long>(head.size() + row.n)),
                text);
    }
  }
}

// Growth past the first 8192 bytes keeps every byte.
TEST(Encoder, GrowsPastTheFirstBuffer) {
  std::string json = "[";
  std::vector<uint8_t> expected = hex("FA 01 DC 4E 20");
  for (int i = 0; i < 20000; ++i) {
    json += i ? ",\"" : "\"";
    std::string s(1, 's');
    s += std::to_string(i);
    json += s + "\"";
    expected.push_back(static_cast<uint8_t>(0xA0 + s.size()));
    expected.insert(expected.end(), s.begin(), s.end());
  }
  json += "]";
  const auto bytes = encode(json);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, expected);
}

// Messages from 32 MiB on are written a step of pages ahead: every byte
// lands in its place across the steps, in a message that stays inside the
// block sized from its text, one that outgrows it (floats of three letters
// pack to five bytes), and one item longer than many steps.
// `n` bytes `c` after `head`, or between quotes.
std::string run(std::string head, size_t n, char c) { return head.append(n, c); }
std::string quoted(size_t n, char c) { return run("\"", n, c) + '"'; }

TEST(Encoder, LargeMessagesKeepEveryByte) {
  // what the text is; one item; its packed bytes; how many the array holds
  const struct {
    const char* what;
    std::string item;
    std::string packed;
    uint32_t count;
  } rows[] = {
      {"strings of 3000 bytes", quoted(3000, 'q'), run("\xDA\x0B\xB8", 3000, 'q'), 11300},
      {"floats longer packed than in the text", "0.5", std::string("\xCA\x3F\x00\x00\x00", 5), 8500000},
      {"one string of 40 MiB", quoted(40u << 20, 'w'), run(std::string("\xDB\x02\x80\x00\x00", 5), 40u << 20, 'w'), 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::string json = "[";
    std::string expected = "\xFA\x01";
    const int count_bytes = row.count <= 15 ? 0 : row.count <= 0xFFFF ? 2 : 4;
    expected += static_cast<char>(count_bytes == 0 ? 0x90 + row.count : count_bytes == 2 ? 0xDC : 0xDD);
    for (int shift = 8 * count_bytes - 8; shift >= 0; shift -= 8) {
      expected += static_cast<char>((row.count >> shift) & 0xFF);
    }
    json.reserve(row.count * (row.item.size() + 1) + 1);
    expected.reserve(expected.size() + row.count * row.packed.size());
    for (uint32_t i = 0; i < row.count; ++i) {
      if (i > 0) json += ',';
      json += row.item;
      expected += row.packed;
    }
    json += ']';
    ASSERT_GE(json.size(), size_t{32} << 20);
    uint32_t size = 0;
    uint8_t* data = json_to_msgpack(json.c_str(), &size, 0);
    ASSERT_NE(data, nullptr);
    const bool same = size == expected.size() && std::memcmp(data, expected.data(), size) == 0;
    free(data);
    EXPECT_TRUE(same) << size << " bytes, " << expected.size() << " expected";
  }
}

// ---- Failures -------------------------------------------------------------------

// A host's sink gets each line (without its line feed) and nothing reaches
// standard output; no sink means silence; print_diagnostic is the start's.
TEST(Encoder, DiagnosticLineGoesToTheChosenSink) {
  struct Lines {
    std::vector<std::string> got;
  } lines;
  const diagnostic_sink collect = [](const char* line, void* context) {
    static_cast<Lines*>(context)->got.push_back(line);
  };
  const struct {
    diagnostic_sink sink;
    const char* on_stdout;
    size_t collected;
  } rows[] = {
      // sink, standard output, lines the collecting sink got
      {collect, "", 2},
      {nullptr, "", 0},
      {print_diagnostic, "Failed to parse JSON: -3\nFailed to parse JSON: -2\n", 0},
  };
  for (const auto& row : rows) {
    lines.got.clear();
    set_diagnostic_sink(row.sink, &lines);
    testing::internal::CaptureStdout();
    uint32_t size = 7;
    EXPECT_EQ(json_to_msgpack("[1, 2", &size, 0), nullptr);
    EXPECT_EQ(json_to_msgpack("{\"a\":1 \"b\":2}", &size, 0), nullptr);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), row.on_stdout);
    ASSERT_EQ(lines.got.size(), row.collected);
    if (row.collected) {
      EXPECT_EQ(lines.got[0], "Failed to parse JSON: -3");
      EXPECT_EQ(lines.got[1], "Failed to parse JSON: -2");
    }
  }
  set_diagnostic_sink(print_diagnostic, nullptr);
}

TEST(Encoder, TokenizerErrorPrintsTheCode) {
  const struct {
    const char* json;
    const char* line;
  } rows[] = {
      // JSON text, the line on standard output
      {"[1, 2", "Failed to parse JSON: -3\n"},
      {"{1:2}", "Failed to parse JSON: -2\n"},
      {"[1}", "Failed to parse JSON: -2\n"},
      {"\"abc", "Failed to parse JSON: -3\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.json);
    testing::internal::CaptureStdout();
    uint32_t size = 7;
    uint8_t* data = json_to_msgpack(row.json, &size, 0);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), row.line);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0u);
    free(data);
  }
}

// The tokenizer lets these texts through, but their tokens make no message
// that msgpack_to_json reads: a container short of the items its count
// declares, more than one value, none at all, or a container header while 32
// are open. Each fails as a tokenizer rejection does (-2).
TEST(Encoder, TokensThatMakeNoMessageFail) {
  using korvel::test::nested;
  const std::string rows[] = {
      // JSON text the tokenizer accepts
      R"({"a":})",          // a map of 1 pair, only the key written
      R"({"a" "b"})",       // 2 pairs declared, 2 items
      R"({:"b"})",
      R"({"a":1,"b"})",
      R"({"a":[1],"b"})",   // the missing value after a nested one
      R"({"a":1 "b":2})",   // "b" and 2 hang off the value: 1 pair declared
      R"(["": 1])",         // an array of 1, then an item more
      R"(["a":1,"b":2])",
      "",
      " \t\r\n",
      "[] []",
      "{}{}",
      "1 2 ",
      R"("a" "b")",
      R"({"a": true} "x")",
      nested(33, "[", "", "]"),                 // the innermost header is the 33rd
      nested(33, "[", "1", "]"),
      nested(33, "{\"k\":", "1", "}"),
      nested(17, "[{\"k\":", "[]", "}]"),      // 35 levels, arrays and maps
      nested(33, "[", "1 2", "]"),              // lenient and too deep
      nested(1, "[", nested(33, "[", "", "]") + ",1", "]"),  // too deep beside a sibling
  };
  for (const std::string& json : rows) {
    SCOPED_TRACE(json.substr(0, 80));
    for (int use_map : {0, 1}) {
      testing::internal::CaptureStdout();
      uint32_t size = 7;
      uint8_t* data = json_to_msgpack(json.c_str(), &size, use_map);
      fflush(stdout);
      EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to parse JSON: -2\n");
      EXPECT_EQ(data, nullptr);
      EXPECT_EQ(size, 0u);
      free(data);
    }
  }
}

// Lenient texts whose tokens still make one complete value keep their bytes,
// and the deepest nesting a message may have encodes; each of these decodes.
TEST(Encoder, LenientTextsThatMakeAMessageKeepTheirBytes) {
  std::string deepest_arrays, deepest_arrays_hex = "FA 01", deepest_maps, deepest_maps_hex = "FA 01";
  for (int i = 0; i < 31; ++i) {
    deepest_arrays += "[";
    deepest_arrays_hex += " 91";
    deepest_maps += "{\"k\":";
    deepest_maps_hex += " 81 A1 6B";
  }
  deepest_arrays += "[]" + std::string(31, ']');
  deepest_arrays_hex += " 90";
  deepest_maps += "{}" + std::string(31, '}');
  deepest_maps_hex += " 80";
  // The 31 inner levels of the deepest arrays inside one more, beside a 1.
  std::string beside_sibling = "[";
  beside_sibling += deepest_arrays.substr(1, deepest_arrays.size() - 2);
  beside_sibling += ",1]";
  const struct {
    std::string json;
    std::string expected;  // hex of the whole message
  } rows[] = {
      // JSON text, the whole message
      {"[1 true]", "FA 01 92 01 C3"},
      {"[1,,2]", "FA 01 92 01 02"},
      {"[1,]", "FA 01 91 01"},
      {"[,1]", "FA 01 91 01"},
      {R"({"a":1,})", "FA 01 81 A1 61 01"},
      {R"({"a":1:2})", "FA 01 81 A1 61 A3 31 3A 32"},  // a primitive runs to a delimiter
      {"[1] ", "FA 01 91 01"},
      {deepest_arrays, deepest_arrays_hex},     // 32 levels: the deepest message
      {deepest_maps, deepest_maps_hex},
      {beside_sibling, "FA 01 92" + deepest_arrays_hex.substr(8) + " 01"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.json.substr(0, 80));
    for (int use_map : {0, 1}) {
      uint32_t size = 0;
      uint8_t* data = json_to_msgpack(row.json.c_str(), &size, use_map);
      ASSERT_NE(data, nullptr);
      EXPECT_EQ(to_hex(data, size), to_hex(hex(row.expected)));
      char* text = msgpack_to_json(data, size, use_map);
      EXPECT_NE(text, nullptr) << "the message does not decode";
      free(text);
      free(data);
    }
  }
}

TEST(Encoder, NullArgumentsFail) {
  uint32_t size = 7;
  EXPECT_EQ(json_to_msgpack(nullptr, &size, 0), nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(json_to_msgpack("[]", nullptr, 0), nullptr);
}

// A text of 2 GiB can't be addressed by the tokens' 32-bit offsets and is
// refused before tokenizing. The 2 GiB of spaces are one 64 MiB block mapped
// 32 times over, then a page that holds the terminating zero.
TEST(Encoder, TextOf2GiBFails) {
  constexpr size_t kPiece = size_t{64} << 20;
  constexpr size_t kPieces = 32; // 2 GiB
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const int fd = memfd_create("korvel-2gib", 0);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(kPiece + page)) != 0) GTEST_SKIP() << "no memfd";
  void* fill = mmap(nullptr, kPiece, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(fill, MAP_FAILED);
  std::memset(fill, ' ', kPiece);
  munmap(fill, kPiece);
  char* base = static_cast<char*>(mmap(nullptr, kPiece * kPieces + page, PROT_NONE,
                                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
  if (base == MAP_FAILED) GTEST_SKIP() << "no 2 GiB of address space";
  for (size_t i = 0; i < kPieces; ++i) {
    ASSERT_NE(mmap(base + i * kPiece, kPiece, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0), MAP_FAILED);
  }
  // The page after the last piece: the zero bytes past the block's end.
  ASSERT_NE(mmap(base + kPieces * kPiece, page, PROT_READ, MAP_SHARED | MAP_FIXED, fd,
                 static_cast<off_t>(kPiece)),
            MAP_FAILED);
  // Under qemu-user on the 32-bit target the pieces may not read back.
  if (strlen(base) != kPiece * kPieces) {
    munmap(base, kPiece * kPieces + page);
    close(fd);
    GTEST_SKIP() << "the mapped pieces do not read back as one 2 GiB text here";
  }
  uint32_t size = 7;
  uint8_t* data = json_to_msgpack(base, &size, 0);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0u);
  free(data);
  munmap(base, kPiece * kPieces + page);
  close(fd);
}

// Whichever allocation fails, the result is null with size 0 and nothing is
// kept; once none fails the message is complete.
TEST(Encoder, EveryAllocationFailureIsAResult) {
  if (!korvel::test::kCanFailAlloc) GTEST_SKIP() << "sanitizer allocator: failures can't be injected";
  std::string json = "[";
  for (int i = 0; i < 3000; ++i) json += (i ? ",\"" : "\"") + std::string(20, 'a' + i % 26) + "\"";
  json += "]";
  const auto expected = encode(json);
  ASSERT_TRUE(expected);
  for (long call = 0;; ++call) {
    korvel::test::FailAlloc plan;
    plan.fail_call = call;
    uint32_t size = 9;
    uint8_t* data;
    testing::internal::CaptureStdout(); // the tokenizer's -1 is reported there
    {
      korvel::test::FailAllocScope scope(&plan);
      data = json_to_msgpack(json.c_str(), &size, 0);
    }
    fflush(stdout);
    const std::string line = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(line.empty() || line == "Failed to parse JSON: -1\n") << line;
    if (plan.failed == 0) {
      ASSERT_NE(data, nullptr);
      EXPECT_EQ(std::vector<uint8_t>(data, data + size), *expected);
      free(data);
      break;
    }
    EXPECT_EQ(data, nullptr) << "allocation " << call;
    EXPECT_EQ(size, 0u);
    free(data);
  }
}

// ---- Locale ---------------------------------------------------------------------

TEST(Encoder, DecimalCommaLocaleChangesNothing) {
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) {
    GTEST_SKIP() << "locale de_DE.UTF-8 is not installed (scripts/test.sh generates it)";
  }
  const std::string bytes = encode_hex("[1.5, -0.1, 1e3, 0x1p1, 1,5]");
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(bytes, to_hex(hex("FA 01 96 CA 3F C0 00 00 CA BD CC CC CD CA 44 7A 00 00 CA 40 00 00 00 01 05")));
}

// ---- String map -----------------------------------------------------------------

class EncoderWithMap : public testing::Test {
 protected:
  void install(const std::string& map_json) {
    ASSERT_GT(set_string_map(map_json.data(), static_cast<uint32_t>(map_json.size()), KORVEL_MAP_FORMAT_JSON), 0);
  }
  void TearDown() override { free_string_map(); }
};

TEST_F(EncoderWithMap, SubstitutesWholeCaseSensitiveStrings) {
  install(R"({"k1": "temperature", "t": "true", "d1": "dup", "d2": "dup", "e": "", "n": "Nil2",
              "x": "temp\u0065rature", "long": "a"})");
  // JSON text, the message with the use-map flag set
  check_rows(
      {
          {R"({"temperature":21})", "FA 01 81 A2 6B 31 15"},
          {R"(["Temperature", "temperature2"])",
           "FA 01 92 AB 54 65 6D 70 65 72 61 74 75 72 65 AC 74 65 6D 70 65 72 61 74 75 72 65 32"},
          // escapes compare as written: this text is the map's "x" entry, not "k1"
          {R"(["temp\u0065rature"])", "FA 01 91 A1 78"},
          {R"(["true"])", "FA 01 91 C3"},   // the four words come first
          {R"(["dup"])", "FA 01 91 A2 64 31"}, // first of duplicate texts
          {R"(["Nil2", "a"])", "FA 01 92 A1 6E A4 6C 6F 6E 67"},
          // primitives are never looked up
          {"[temperature]", "FA 01 91 AB 74 65 6D 70 65 72 61 74 75 72 65"},
      },
      1);
  EXPECT_EQ(encode_hex(R"({"temperature":21})", 0), to_hex(hex("FA 01 81 AB 74 65 6D 70 65 72 61 74 75 72 65 15")));
}

// An empty code is the one place where a zero-length str is written.
TEST_F(EncoderWithMap, EmptyCodeIsAZeroLengthStr) {
  install(R"({"": "text"})");
  EXPECT_EQ(encode_hex(R"(["text", ""])", 1), to_hex(hex("FA 01 92 A0 C1")));
}

TEST(EncoderNoMap, UseMapWithoutMapWritesText) {
  free_string_map();
  EXPECT_EQ(encode_hex(R"(["temperature"])", 1), to_hex(hex("FA 01 91 AB 74 65 6D 70 65 72 61 74 75 72 65")));
}

// ---- Header check ---------------------------------------------------------------

TEST(IsValid, HeaderOnly) {
  const struct {
    const char* bytes;
    int valid;
  } rows[] = {
      // message bytes, msgpack_is_valid
      {"FA 01 C0", 1}, {"FA 01 C1", 1}, {"FA 01", 1}, {"FA 01 90 90", 1},
      {"FA 02 C0", 0}, {"FB 01 C0", 0}, {"01 FA", 0},  {"00 00", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.bytes);
    EXPECT_EQ(msgpack_is_valid(hex(row.bytes).data()), row.valid);
  }
  // Byte 1 is not read when byte 0 is not 0xFA: one readable byte is enough.
  const uint8_t one = 0x00;
  EXPECT_EQ(msgpack_is_valid(&one), 0);
}

}  // namespace
