// SPDX-License-Identifier: Apache-2.0
// The unpacker: every first byte, the resumable states, nesting, offsets and
// the bounds on what a few bytes may make it reserve.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "korvel/unpack.h"
#include "msgpack/unpack_internal.h"
#include "msgpack/zone_internal.h"
#include "support/test_support.h"

namespace {

using korvel::test::hex;

// A compact rendering of a tree: n e b:1 u:5 i:-5 f:1.5 s"ab" b"ab" x7"ab"
// [..] {k:v,..}. Byte strings are shown in hex when not printable.
std::string describe(const msgpack_object& o) {
  auto bytes = [](const char* p, uint32_t n) {
    std::string s = "\"";
    for (uint32_t i = 0; i < n; ++i) {
      const unsigned char c = static_cast<unsigned char>(p[i]);
      if (c >= 0x20 && c < 0x7F) {
        s += static_cast<char>(c);
      } else {
        char buf[8];
        snprintf(buf, sizeof buf, "\\%02X", c);
        s += buf;
      }
    }
    return s + "\"";
  };
  char buf[64];
  switch (o.kind) {
    case kind_nil: return "n";
    case kind_empty_str: return "e";
    case kind_boolean: return o.payload.boolean ? "b:1" : "b:0";
    case kind_positive_integer: snprintf(buf, sizeof buf, "u:%" PRIu64, o.payload.unsigned_value); return buf;
    case kind_negative_integer: snprintf(buf, sizeof buf, "i:%" PRId64, o.payload.signed_value); return buf;
    case kind_float: snprintf(buf, sizeof buf, "f:%.17g", o.payload.float_value); return buf;
    case kind_str: return "s" + bytes(o.payload.str.bytes, o.payload.str.size);
    case kind_bin: return "b" + bytes(o.payload.bin.bytes, o.payload.bin.size);
    case kind_ext: return "x" + std::to_string(o.payload.ext.type) + bytes(o.payload.ext.bytes, o.payload.ext.size);
    case kind_array: {
      std::string s = "[";
      for (uint32_t i = 0; i < o.payload.array.size; ++i) s += (i ? "," : "") + describe(o.payload.array.items[i]);
      return s + "]";
    }
    case kind_map: {
      std::string s = "{";
      for (uint32_t i = 0; i < o.payload.map.size; ++i)
        s += (i ? "," : "") + describe(o.payload.map.pairs[i].key) + ":" + describe(o.payload.map.pairs[i].value);
      return s + "}";
    }
    default: return "?" + std::to_string(o.kind);
  }
}

struct Zone {
  msgpack_zone zone{};
  Zone(uint32_t chunk = 2048) { EXPECT_EQ(msgpack_zone_init(&zone, chunk), 1); }
  ~Zone() { msgpack_zone_destroy(&zone); }
  Zone(const Zone&) = delete;
  Zone& operator=(const Zone&) = delete;
  // Heap bytes held by the zone's chunks.
  size_t footprint() const {
    size_t n = 0;
    for (msgpack_zone_chunk* c = zone.newest_chunk; c != nullptr; c = c->link) n += malloc_usable_size(c);
    return n;
  }
};

struct Unpacked {
  int result;
  std::string value;  // empty when no object was written
  uint32_t offset;
};

Unpacked unpack(const std::vector<uint8_t>& in, uint32_t start = 0) {
  Zone z;
  msgpack_object obj;
  obj.kind = 99;  // shows whether the result object was written
  uint32_t off = start;
  const int r = msgpack_unpack(in.data(), static_cast<uint32_t>(in.size()), &off, &z.zone, &obj);
  return {r, obj.kind == 99 ? "" : describe(obj), off};
}

std::string repeat(const std::string& hex_unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += hex_unit;
  return s;
}

// ---- One-shot results ----------------------------------------------------------------

struct Row {
  std::string input;  // hex
  int result;
  std::string value;  // describe() of the result, "" when not written
  uint32_t offset;    // *off afterwards
};

TEST(Unpack, ValuesResultsAndOffsets) {
  const Row rows[] = {
      // input                                 result  value                         offset
      {"C0",                                   2, "n",                               1},
      {"C1",                                   2, "e",                               1},
      {"C2",                                   2, "b:0",                             1},
      {"C3",                                   2, "b:1",                             1},
      {"A0",                                   2, "s\"\"",                           1},
      {"D9 00",                                2, "s\"\"",                           2},
      {"DA 00 00",                             2, "s\"\"",                           3},
      {"DB 00 00 00 00",                       2, "s\"\"",                           5},
      {"C4 00",                                2, "b\"\"",                           2},
      {"C6 00 00 00 02 61 62",                 2, "b\"ab\"",                         7},
      {"A3 61 62 63",                          2, "s\"abc\"",                        4},
      {"D9 03 61 62 63",                       2, "s\"abc\"",                        5},
      {"DA 00 01 7A",                          2, "s\"z\"",                          4},
      {"CA 3F C0 00 00",                       2, "f:1.5",                           5},
      {"CB 3F F8 00 00 00 00 00 00",           2, "f:1.5",                           9},
      {"CA 7F 80 00 00",                       2, "f:inf",                           5},
      {"CC FF",                                2, "u:255",                           2},
      {"CD 01 00",                             2, "u:256",                           3},
      {"CE FF FF FF FF",                       2, "u:4294967295",                    5},
      {"CF FF FF FF FF FF FF FF FF",           2, "u:18446744073709551615",          9},
      {"D0 05",                                2, "u:5",                             2},
      {"D0 FB",                                2, "i:-5",                            2},
      {"D1 FF 7F",                             2, "i:-129",                          3},
      {"D2 80 00 00 00",                       2, "i:-2147483648",                   5},
      {"D3 80 00 00 00 00 00 00 00",           2, "i:-9223372036854775808",          9},
      {"D3 7F FF FF FF FF FF FF FF",           2, "u:9223372036854775807",           9},
      {"7F",                                   2, "u:127",                           1},
      {"FF",                                   2, "i:-1",                            1},
      {"E0",                                   2, "i:-32",                           1},
      {"D4 07 41",                             2, "x7\"A\"",                         3},
      {"D5 FF 41 42",                          2, "x-1\"AB\"",                       4},
      {"D8 01 " + repeat("30", 16),            2, "x1\"0000000000000000\"",          18},
      {"C7 00 05",                             2, "x5\"\"",                          3},
      {"C8 00 02 09 61 62",                    2, "x9\"ab\"",                        6},
      {"C9 00 00 00 01 80 00",                 2, "x-128\"\\00\"",                   7},
      {"92 C1 C1",                             2, "[e,e]",                           3},
      {"82 A1 61 01 A1 61 02",                 2, "{s\"a\":u:1,s\"a\":u:2}",         7},
      {"90",                                   2, "[]",                              1},
      {"DC 00 00",                             2, "[]",                              3},
      {"DD 00 00 00 00",                       2, "[]",                              5},
      {"80",                                   2, "{}",                              1},
      {"DE 00 01 C0 90",                       2, "{n:[]}",                          5},
      {"DF 00 00 00 01 C3 81 C2 C1",           2, "{b:1:{b:0:e}}",                   9},
      {"93 90 91 90 80",                       2, "[[],[[]],{}]",                    5},
      {"01 02",                                1, "u:1",                             1},
      {"92 01 02 C0",                          1, "[u:1,u:2]",                       3},
      {"92 01",                                0, "",                                2},
      {"A3 61 62",                             0, "",                                1},
      //                                          ^ offset: the awaited data
      {"D9",                                   0, "",                                1},
      {"82 A1 61 01 A1",                       0, "",                                5},
      {"",                                     0, "",                                0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    const Unpacked u = unpack(hex(row.input));
    EXPECT_EQ(u.result, row.result);
    EXPECT_EQ(u.value, row.value);
    EXPECT_EQ(u.offset, row.offset);
  }
}

TEST(Unpack, OffsetCarriesOnToTheNextValue) {
  const std::vector<uint8_t> in = hex("01 02");
  Unpacked first = unpack(in);
  ASSERT_EQ(first.result, unpack_extra_bytes);
  Unpacked second = unpack(in, first.offset);
  EXPECT_EQ(second.result, unpack_success);
  EXPECT_EQ(second.value, "u:2");
  EXPECT_EQ(second.offset, 2u);
  // At or past the end: incomplete at once, offset untouched.
  EXPECT_EQ(unpack(in, 2).result, unpack_incomplete);
  EXPECT_EQ(unpack(in, 2).offset, 2u);
  EXPECT_EQ(unpack(in, 7).offset, 7u);

  Zone z;
  msgpack_object obj;
  EXPECT_EQ(msgpack_unpack(in.data(), 2, nullptr, &z.zone, &obj), unpack_extra_bytes);  // null off: from 0
}

TEST(Unpack, EveryFirstByteIsAValue) {
  // Followed by enough zero bytes, every header completes: lengths and
  // counts read as 0 and elements as fixint 0.
  for (int b = 0; b < 256; ++b) {
    std::vector<uint8_t> in(40, 0);
    in[0] = static_cast<uint8_t>(b);
    const Unpacked u = unpack(in);
    EXPECT_EQ(u.result, unpack_extra_bytes) << std::hex << b;
    EXPECT_FALSE(u.value.empty()) << std::hex << b;
  }
}

TEST(Unpack, EveryProperPrefixIsIncomplete) {
  const char* inputs[] = {
      "DF 00 00 00 02 A1 61 92 CB 3F F8 00 00 00 00 00 00 D3 80 00 00 00 00 00 00 00 C7 02 01 61 62 C4 01 00",
      "93 DB 00 00 00 02 61 62 C9 00 00 00 00 05 CF 00 00 00 00 00 00 00 01",
      "DC 00 02 DE 00 01 C1 D8 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 C5 00 01 41",
  };
  for (const char* text : inputs) {
    const std::vector<uint8_t> in = hex(text);
    ASSERT_EQ(unpack(in).result, unpack_success) << text;
    for (size_t n = 1; n < in.size(); ++n) {
      const Unpacked u = unpack(std::vector<uint8_t>(in.begin(), in.begin() + n));
      EXPECT_EQ(u.result, unpack_incomplete) << text << " cut at " << n;
      EXPECT_EQ(u.value, "") << n;
    }
  }
}

TEST(Unpack, StringsPointIntoTheInput) {
  const std::vector<uint8_t> in = hex("92 A3 61 62 63 C4 00");
  Zone z;
  msgpack_unpack_context ctx;
  korvel::unpack_context_init(&ctx, &z.zone, true);
  uint32_t off = 0;
  ASSERT_EQ(korvel::unpack_execute(&ctx, in.data(), static_cast<uint32_t>(in.size()), &off), 1);
  const msgpack_object& root = ctx.stack[0].container;
  EXPECT_EQ(root.payload.array.items[0].payload.str.bytes, reinterpret_cast<const char*>(in.data() + 2));
  EXPECT_TRUE(ctx.references_input);

  // A value that is not whole yet points at nothing: a stream may move its bytes.
  for (const char* cut : {"A5 61 62", "D9 03 61", "C4 02 00", "D4 01", "92 01 A2 61"}) {
    const std::vector<uint8_t> part = hex(cut);
    korvel::unpack_context_init(&ctx, &z.zone, false);
    off = 0;
    ASSERT_EQ(korvel::unpack_execute(&ctx, part.data(), static_cast<uint32_t>(part.size()), &off), 0) << cut;
    EXPECT_FALSE(ctx.references_input) << cut;
  }

  korvel::unpack_context_init(&ctx, &z.zone, true);
  const std::vector<uint8_t> plain = hex("92 01 C1");
  off = 0;
  ASSERT_EQ(korvel::unpack_execute(&ctx, plain.data(), 3, &off), 1);
  EXPECT_FALSE(ctx.references_input);
}

// ---- Nesting -------------------------------------------------------------------------

TEST(Unpack, NestingLimitIsCheckedWhenTheHeaderIsComplete) {
  const Row rows[] = {
      // input                              result value offset
      {repeat("91", 32) + "01",             2, repeat("[", 32) + "u:1" + repeat("]", 32), 33},
      {repeat("91", 33) + "01",             -1, "", 0},
      {repeat("91", 32) + "90",             -1, "", 0},   // empty containers count too
      {repeat("91", 32) + "80",             -1, "", 0},
      {repeat("91", 32) + "DC",             0, "", 33},   // count bytes not there yet
      {repeat("91", 32) + "DE 00",          0, "", 33},
      {repeat("91", 32) + "DC 00 00",       -1, "", 0},
      {repeat("91", 31) + "81 01 01",       2, repeat("[", 31) + "{u:1:u:1}" + repeat("]", 31), 34},
      {repeat("91", 31) + "81 91 01 01",    -1, "", 0},   // a key container at depth 33
      // A count that the bytes left can't complete is incomplete at its
      // header: that wins over the nesting error inside it.
      {"DC 00 40" + repeat("91", 33) + "01", 0, "", 37},
      {"92" + repeat("91", 31) + "01" + repeat("91", 31) + "01", 2,   // depth falls back between siblings
       "[" + repeat("[", 31) + "u:1" + repeat("]", 31) + "," + repeat("[", 31) + "u:1" + repeat("]", 31) + "]", 65},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    const Unpacked u = unpack(hex(row.input));
    EXPECT_EQ(u.result, row.result);
    EXPECT_EQ(u.value, row.value);
    if (row.result >= 0 && row.offset != 0) {
      EXPECT_EQ(u.offset, row.offset);
    }
  }
  // [[], [[], ... 01]]: the empty array in the innermost level is the 33rd.
  EXPECT_EQ(unpack(hex(repeat("92 90", 31) + "01")).result, unpack_success);
  EXPECT_EQ(unpack(hex(repeat("92 90", 32) + "01")).result, unpack_parse_error);
}

// ---- The resumable machine -------------------------------------------------------

// Where the machine stops when the input ends: the state, the awaited count
// and the offset of the first awaited byte.
struct StopRow {
  std::string input;
  uint32_t state, need, offset, depth;
};

TEST(UnpackMachine, StopsAtTheAwaitedBytes) {
  const StopRow rows[] = {
      // input             state need offset depth
      {"D9",               25, 1, 1, 0},
      {"D9 05 61",         32, 5, 2, 0},
      {"A5 61",            32, 5, 1, 0},
      {"C5 00",            5, 2, 1, 0},
      {"C4 02 00",         33, 2, 2, 0},
      {"C7 03",            34, 4, 2, 0},
      {"C9 00 00 00 03",   34, 4, 5, 0},
      {"D4",               34, 2, 1, 0},
      {"D8 00",            34, 17, 1, 0},
      {"CA 3F",            10, 4, 1, 0},
      {"CF",               15, 8, 1, 0},
      {"D1 00",            17, 2, 1, 0},
      {"DD 00 00",         29, 4, 1, 0},
      {"92 DE",            30, 2, 2, 1},
      {"92 01",            0, 0, 2, 1},
      {"81 A1 61 DF 00",   31, 4, 4, 1},
  };
  for (const StopRow& row : rows) {
    SCOPED_TRACE(row.input);
    const std::vector<uint8_t> in = hex(row.input);
    Zone z;
    msgpack_unpack_context ctx;
    korvel::unpack_context_init(&ctx, &z.zone, false);
    uint32_t off = 0;
    EXPECT_EQ(korvel::unpack_execute(&ctx, in.data(), static_cast<uint32_t>(in.size()), &off), 0);
    if (row.state != 0) {
      EXPECT_EQ(ctx.state, row.state);
      EXPECT_EQ(ctx.need, row.need);
    } else {
      EXPECT_EQ(ctx.state, 0u);
    }
    EXPECT_EQ(off, row.offset);
    EXPECT_EQ(ctx.depth, row.depth);
  }
}

// Runs the streaming machine over `in`, the input growing by `step` bytes a
// call; returns the described roots, one per finished value.
std::vector<std::string> feed(const std::vector<uint8_t>& in, size_t step, msgpack_zone* zone) {
  std::vector<std::string> roots;
  msgpack_unpack_context ctx;
  korvel::unpack_context_init(&ctx, zone, false);
  uint32_t off = 0;
  for (size_t len = std::min(step, in.size());; len = std::min(len + step, in.size())) {
    for (;;) {
      const int r = korvel::unpack_execute(&ctx, in.data(), static_cast<uint32_t>(len), &off);
      if (r < 0) return {"error"};
      if (r == 0) break;
      roots.push_back(describe(ctx.stack[0].container));
      korvel::unpack_context_reset(&ctx);
    }
    if (len == in.size()) break;
  }
  return roots;
}

TEST(UnpackMachine, PiecesOfEverySizeGiveTheSameValues) {
  const std::vector<uint8_t> in = hex(
      "DF 00 00 00 02 A1 61 92 CB 3F F8 00 00 00 00 00 00 D3 80 00 00 00 00 00 00 00 C7 02 01 61 62 C4 01 00"
      " C1 93 DB 00 00 00 02 61 62 C9 00 00 00 00 05 CF 00 00 00 00 00 00 00 01 7F"
      " DC 00 02 DE 00 01 C1 D8 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 C5 00 01 41");
  Zone whole_zone;
  const std::vector<std::string> whole = feed(in, in.size(), &whole_zone.zone);
  ASSERT_EQ(whole.size(), 5u);
  for (size_t step = 1; step < in.size(); ++step) {
    Zone z;
    EXPECT_EQ(feed(in, step, &z.zone), whole) << "step " << step;
  }
}

// ---- Huge declared sizes ------------------------------------------------------------

// A 4-byte header declaring `count`, nested under `depth` one-element arrays,
// with nothing after it. The whole-input answer and the zone's footprint.
struct HugeRow {
  const char* header;  // marker byte, in hex
  uint32_t count;
  int whole_result;    // msgpack_unpack
  int stream_result;   // the machine with whole_input = false
};

TEST(UnpackBounds, FewBytesNeverReserveMuch) {
  constexpr uint32_t kMax = UINT32_MAX;
  const uint32_t array_overflow = UINT32_MAX / sizeof(msgpack_object) + 1;
  const uint32_t map_overflow = UINT32_MAX / sizeof(msgpack_object_pair) + 1;
  const HugeRow rows[] = {
      // header count              whole stream
      {"DD", kMax,                  -1, -1},   // storage beyond 32 bits
      {"DD", array_overflow,        -1, -1},
      {"DD", array_overflow - 1,     0,  0},   // fits 32 bits: the stream waits, a first block reserved
      {"DD", 0x10000,                0,  0},
      {"DD", 1,                      0,  0},
      {"DF", kMax,                  -1, -1},
      {"DF", map_overflow,          -1, -1},
      {"DF", map_overflow - 1,       0,  0},
      {"DF", 0x10000,                0,  0},
      {"DB", kMax,                   0,  0},   // str, bin, ext reserve nothing
      {"C6", kMax,                   0,  0},
      {"C9", kMax - 1,               0,  0},
      {"C9", kMax,                  -1, -1},   // type byte + 2^32 - 1 can't be counted
  };
  for (int depth : {0, 1, 5, 31}) {
    for (const HugeRow& row : rows) {
      char header[32];
      snprintf(header, sizeof header, "%s %08X", row.header, row.count);
      SCOPED_TRACE(std::string(header) + " at depth " + std::to_string(depth));
      const std::vector<uint8_t> in = hex(repeat("91", depth) + header);

      Zone z;
      const size_t before = z.footprint();
      msgpack_object obj;
      uint32_t off = 0;
      EXPECT_EQ(msgpack_unpack(in.data(), static_cast<uint32_t>(in.size()), &off, &z.zone, &obj),
                row.whole_result);
      const size_t peak = z.footprint() - before;
      EXPECT_LT(peak, 64u * 1024) << "zone grew by " << peak;
      if (depth == 0 || depth == 31) RecordProperty(std::string(header) + "@" + std::to_string(depth), std::to_string(peak));

      Zone sz;
      const size_t stream_before = sz.footprint();
      msgpack_unpack_context ctx;
      korvel::unpack_context_init(&ctx, &sz.zone, false);
      off = 0;
      EXPECT_EQ(korvel::unpack_execute(&ctx, in.data(), static_cast<uint32_t>(in.size()), &off),
                row.stream_result);
      // At most the stream's first block, in a chunk of its own.
      EXPECT_LE(sz.footprint() - stream_before, 65536u + 256) << "stream zone grew";
    }
  }
}

TEST(UnpackBounds, CountsAreCheckedAgainstWhatTheOuterContainersStillNeed) {
  // [ [20 x 0], <missing> ]: the inner array could be whole, but the outer
  // one lacks an element, so nothing is reserved for the inner one.
  const std::vector<uint8_t> in = hex("92 DC 00 14" + repeat("00", 20));
  Zone z;
  msgpack_object obj;
  EXPECT_EQ(msgpack_unpack(in.data(), static_cast<uint32_t>(in.size()), nullptr, &z.zone, &obj), 0);
  EXPECT_EQ(z.zone.bytes_left, 2048u - 2 * sizeof(msgpack_object));  // the outer array's only

  // With one more byte it decodes.
  std::vector<uint8_t> more = in;
  more.push_back(0xC0);
  EXPECT_EQ(unpack(more).result, unpack_success);

  // A map's pending value counts: {k: [16 x 0]} with the key's value
  // present but one pair missing.
  const std::vector<uint8_t> map = hex("82 01 DC 00 10" + repeat("00", 17));
  EXPECT_EQ(unpack(map).result, unpack_incomplete);
  std::vector<uint8_t> map_more = map;
  map_more.push_back(0x00);
  EXPECT_EQ(unpack(map_more).result, unpack_success);
}

TEST(UnpackBounds, DeclaredCountOfAPartialStreamIsReservedInSteps) {
  // The streaming machine can't know the rest of the input: it reserves a
  // first block of the declared count, and more as elements come; the
  // one-shot call reserves nothing for what can't come.
  const std::vector<uint8_t> in = hex("DC FF FF");
  Zone z;
  msgpack_unpack_context ctx;
  korvel::unpack_context_init(&ctx, &z.zone, false);
  uint32_t off = 0;
  EXPECT_EQ(korvel::unpack_execute(&ctx, in.data(), 3, &off), 0);
  const uint32_t first = korvel::kStreamFirstBlockBytes / sizeof(msgpack_object);
  EXPECT_EQ(ctx.stack[0].remaining, first);
  EXPECT_EQ(ctx.stack[0].unreserved, 65535u - first);
  EXPECT_LT(z.footprint(), 65535 * sizeof(msgpack_object) / 4);

  Zone w;
  msgpack_object obj;
  EXPECT_EQ(msgpack_unpack(in.data(), 3, nullptr, &w.zone, &obj), unpack_incomplete);
  EXPECT_EQ(msgpack_zone_is_empty(&w.zone), 1);
}

}  // namespace
