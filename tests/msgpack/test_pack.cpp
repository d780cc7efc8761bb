// SPDX-License-Identifier: Apache-2.0
// The object packer: the forms, the exact sequence of write calls, results
// passed up from any depth, deep caller-built trees, and unpack -> pack ->
// unpack over generated messages.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "korvel/pack.h"
#include "korvel/unpack.h"
#include "support/test_support.h"

namespace {

using korvel::test::hex;
using korvel::test::to_hex;

// ---- Object builders ------------------------------------------------------------------

msgpack_object make(uint32_t kind) {
  msgpack_object o;
  std::memset(&o, 0xAB, sizeof o);  // payload bytes that a kind doesn't use are noise
  o.kind = kind;
  return o;
}
msgpack_object u(uint64_t v) { auto o = make(kind_positive_integer); o.payload.unsigned_value = v; return o; }
// Sets the signed kind for any v, also 0 and above, so the tests can check that the packer picks
// the form by value rather than by kind.
msgpack_object i(int64_t v) { auto o = make(kind_negative_integer); o.payload.signed_value = v; return o; }
msgpack_object f(double v) { auto o = make(kind_float); o.payload.float_value = v; return o; }
msgpack_object boolean(uint8_t v) { auto o = make(kind_boolean); o.payload.boolean = v; return o; }

// Payload bytes for str/bin/ext objects; large enough for the 4-byte forms.
const std::string& filler() {
  // 70000 is above 65535, so sizes up to 65536 stay in bounds. Being static, the string keeps one
  // address for the whole run, which lets a test compare the payload pointer the writer receives
  // with this one.
  static const std::string s(70000, 'x');
  return s;
}
msgpack_object str(uint32_t n) { auto o = make(kind_str); o.payload.str = {n, filler().data()}; return o; }
msgpack_object bin(uint32_t n) { auto o = make(kind_bin); o.payload.bin = {n, filler().data()}; return o; }
msgpack_object ext(int8_t t, uint32_t n) {
  auto o = make(kind_ext);
  o.payload.ext.type = t;
  o.payload.ext.size = n;
  o.payload.ext.bytes = filler().data();
  return o;
}
// The object borrows the vector's storage: items has to outlive it and must not grow afterwards.
// The non-const reference keeps temporaries out.
msgpack_object array(std::vector<msgpack_object>& items) {
  auto o = make(kind_array);
  o.payload.array = {static_cast<uint32_t>(items.size()), items.data()};
  return o;
}
msgpack_object map(std::vector<msgpack_object_pair>& pairs) {
  auto o = make(kind_map);
  o.payload.map = {static_cast<uint32_t>(pairs.size()), pairs.data()};
  return o;
}

// ---- A recording write function --------------------------------------------------------

struct Recorder {
  std::vector<std::string> calls;   // each call's bytes in hex, payloads shortened to "<n>"
  std::vector<const char*> pointers;
  std::vector<uint8_t> bytes;       // everything written
  size_t fail_at = SIZE_MAX;        // 0-based call that fails
  int failure = -7;
  int success = 0;

  msgpack_packer packer() { return {this, &Recorder::write}; }

  static int write(void* data, const char* p, size_t n) {
    auto* r = static_cast<Recorder*>(data);
    // calls holds one entry per earlier call, so its size is the index of this one. The failing
    // call is logged too, so any call made after it would show up behind FAIL.
    if (r->calls.size() == r->fail_at) {
      r->calls.push_back("FAIL");
      return r->failure;
    }
    r->pointers.push_back(p);
    // Headers and scalars take at most 9 bytes and so appear in hex, as do payloads up to 16
    // bytes; a 17-byte payload shows as <17>. The bytes member gets the full data either way.
    if (n > 16) {
      char shortened[32];
      snprintf(shortened, sizeof shortened, "<%zu>", n);
      r->calls.push_back(shortened);
    } else {
      r->calls.push_back(to_hex(reinterpret_cast<const uint8_t*>(p), n));
    }
    r->bytes.insert(r->bytes.end(), p, p + n);
    return r->success;
  }
};

int pack(Recorder& r, const msgpack_object& o) {
  msgpack_packer p = r.packer();
  return msgpack_pack_object(&p, o);
}

// One call per scalar, with the exact bytes.
struct ScalarRow {
  msgpack_object object;
  const char* bytes;
};

// The integer rows sit on both sides of the size limits. -32 fits the one-byte form E0, while -33
// needs D0 and the byte 256 - 33 = 0xDF. i(200) has the signed kind but comes out unsigned as CC
// C8, since 200 is past 127.
TEST(Pack, ScalarForms) {
  const ScalarRow rows[] = {
      // object              bytes
      {make(kind_nil),        "C0"},
      {make(kind_empty_str),  "C1"},
      {boolean(1),            "C3"},
      {boolean(0),            "C2"},
      {boolean(0x80),         "C3"},  // any non-zero byte is true
      {u(0),                  "00"},
      {u(127),                "7F"},
      {u(128),                "CC 80"},
      {u(255),                "CC FF"},
      {u(256),                "CD 01 00"},
      {u(65535),              "CD FF FF"},
      {u(65536),              "CE 00 01 00 00"},
      {u(4294967295u),        "CE FF FF FF FF"},
      {u(4294967296u),        "CF 00 00 00 01 00 00 00 00"},
      {u(UINT64_MAX),         "CF FF FF FF FF FF FF FF FF"},
      {i(-1),                 "FF"},
      {i(-32),                "E0"},
      {i(-33),                "D0 DF"},
      {i(-128),               "D0 80"},
      {i(-129),               "D1 FF 7F"},
      {i(-32768),             "D1 80 00"},
      {i(-32769),             "D2 FF FF 7F FF"},
      {i(-2147483648ll),      "D2 80 00 00 00"},
      {i(-2147483649ll),      "D3 FF FF FF FF 7F FF FF FF"},
      {i(INT64_MIN),          "D3 80 00 00 00 00 00 00 00"},
      {i(0),                  "00"},  // a non-negative value in the signed kind
      {i(5),                  "05"},
      {i(127),                "7F"},
      {i(200),                "CC C8"},
      {i(70000),              "CE 00 01 11 70"},
      {i(INT64_MAX),          "CF 7F FF FF FF FF FF FF FF"},
      {f(1.0),                "CB 3F F0 00 00 00 00 00 00"},
      {f(1.5),                "CB 3F F8 00 00 00 00 00 00"},
      {f(-0.0),               "CB 80 00 00 00 00 00 00 00"},
  };
  for (const ScalarRow& row : rows) {
    SCOPED_TRACE(row.bytes);
    Recorder r;
    r.success = 42;
    EXPECT_EQ(pack(r, row.object), 42);  // a scalar returns its one call's result
    EXPECT_EQ(r.calls, std::vector<std::string>{to_hex(hex(row.bytes))});
  }
}

// Header then payload; the payload is the object's own pointer.
struct BytesRow {
  msgpack_object object;
  const char* header;
};

// Size 0 still makes two calls, the second with no bytes. For ext the type byte belongs to the
// header: sizes 1, 2, 4, 8 and 16 have markers of their own, D4 to D8, so ext(2, 16) starts D8 02
// while ext(2, 17) needs a length byte, C7 11 02.
TEST(Pack, StrBinExtHeaderThenPayload) {
  const BytesRow rows[] = {
      // object           header
      {str(0),            "A0"},
      {str(31),           "BF"},
      {str(32),           "D9 20"},
      {str(255),          "D9 FF"},
      {str(256),          "DA 01 00"},
      {str(65535),        "DA FF FF"},
      {str(65536),        "DB 00 01 00 00"},
      {bin(0),            "C4 00"},
      {bin(255),          "C4 FF"},
      {bin(256),          "C5 01 00"},
      {bin(65536),        "C6 00 01 00 00"},
      {ext(5, 0),         "C7 00 05"},
      {ext(-1, 1),        "D4 FF"},
      {ext(2, 2),         "D5 02"},
      {ext(2, 3),         "C7 03 02"},
      {ext(2, 4),         "D6 02"},
      {ext(2, 8),         "D7 02"},
      {ext(2, 16),        "D8 02"},
      {ext(2, 17),        "C7 11 02"},
      {ext(2, 255),       "C7 FF 02"},
      {ext(2, 256),       "C8 01 00 02"},
      {ext(2, 65536),     "C9 00 01 00 00 02"},
  };
  for (const BytesRow& row : rows) {
    SCOPED_TRACE(row.header);
    Recorder r;
    r.success = 3;
    EXPECT_EQ(pack(r, row.object), 3);
    ASSERT_EQ(r.calls.size(), 2u);
    EXPECT_EQ(r.calls[0], to_hex(hex(row.header)));
    EXPECT_EQ(r.pointers[1], filler().data());
    // The comparisons act as factors of 0 or 1 that pick the size field; bin sizes are read
    // through str. For ext(2, 256) this is a 4-byte header plus 256, 260 bytes.
    EXPECT_EQ(r.bytes.size(), hex(row.header).size() + row.object.payload.str.size * (row.object.kind != kind_ext) +
                                  row.object.payload.ext.size * (row.object.kind == kind_ext));
  }
}

TEST(Pack, ContainersHeaderThenElementsResultZero) {
  std::vector<msgpack_object> none;
  std::vector<msgpack_object_pair> no_pairs;
  std::vector<msgpack_object> sixteen(16, u(1));
  std::vector<msgpack_object_pair> sixteen_pairs(16, {make(kind_nil), make(kind_empty_str)});
  std::vector<msgpack_object> mixed = {str(1), make(kind_empty_str), u(300)};
  // The array object points at mixed's elements, so mixed must stay unchanged until the packing is
  // done. Packing goes depth first: the nested array, with its header 93, is written out in full
  // before the second pair's C0.
  std::vector<msgpack_object_pair> pairs = {{str(1), array(mixed)}, {make(kind_nil), boolean(1)}};

  struct {
    msgpack_object object;
    std::vector<std::string> calls;
  } rows[] = {
      {array(none), {"90"}},
      {map(no_pairs), {"80"}},
      {map(pairs), {"82", "A1", "78", "93", "A1", "78", "C1", "CD 01 2C", "C0", "C3"}},
  };
  for (auto& row : rows) {
    Recorder r;
    r.success = 9;  // non-negative results don't leak out of a container
    EXPECT_EQ(pack(r, row.object), 0);
    EXPECT_EQ(r.calls, row.calls);
  }
  // 15 is the largest count a one-byte header holds, so 16 moves to the two-byte count. Expect 1 +
  // 16 calls for the array and 1 + 2 * 16 = 33 for the map.
  Recorder r16;
  EXPECT_EQ(pack(r16, array(sixteen)), 0);
  EXPECT_EQ(r16.calls.front(), "DC 00 10");
  EXPECT_EQ(r16.calls.size(), 17u);
  Recorder m16;
  EXPECT_EQ(pack(m16, map(sixteen_pairs)), 0);
  EXPECT_EQ(m16.calls.front(), "DE 00 10");
  EXPECT_EQ(m16.calls.size(), 33u);
}

TEST(Pack, NegativeWriteResultStopsAtOnce) {
  std::vector<msgpack_object> items = {u(1), u(2), u(3), u(4)};
  Recorder r;
  r.fail_at = 3;  // header, 1, 2, then the third element fails
  EXPECT_EQ(pack(r, array(items)), -7);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"94", "01", "02", "FAIL"}));

  // A str header that fails: no payload call.
  Recorder h;
  h.fail_at = 0;
  h.failure = -3;
  EXPECT_EQ(pack(h, str(4)), -3);
  EXPECT_EQ(h.calls.size(), 1u);

  // A failing payload inside a map stops the map.
  std::vector<msgpack_object_pair> pairs = {{str(2), u(1)}, {u(2), u(3)}};
  Recorder p;
  p.fail_at = 2;
  p.failure = INT32_MIN;
  EXPECT_EQ(pack(p, map(pairs)), INT32_MIN);
  EXPECT_EQ(p.calls, (std::vector<std::string>{"82", "A2", "FAIL"}));
}

TEST(Pack, UnknownKindIsMinusOneWithNothingWrittenForIt) {
  for (uint32_t kind : {10u, 12u, 15u, 17u, 0xFFFFFFFFu}) {
    Recorder r;
    EXPECT_EQ(pack(r, make(kind)), -1);
    EXPECT_TRUE(r.calls.empty());
  }
  // An unknown kind is found only when the walk gets to it, so the header, which already says
  // three elements, and the first one have been written: output after an error is incomplete.
  std::vector<msgpack_object> items = {u(1), make(12), u(3)};
  Recorder r;
  EXPECT_EQ(pack(r, array(items)), -1);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"93", "01"}));
}

// A chain of one-element arrays, `depth` deep, around `leaf`.
struct Chain {
  // All nodes sit in one vector sized up front, so the pointers between them stay good.
  // Destruction is flat, but a copied Chain would still point into the original's nodes.
  std::vector<msgpack_object> nodes;
  Chain(size_t depth, msgpack_object leaf) : nodes(depth + 1) {
    nodes[depth] = leaf;
    for (size_t d = depth; d-- > 0;) {
      nodes[d] = make(kind_array);
      nodes[d].payload.array = {1, &nodes[d + 1]};
    }
  }
  msgpack_object root() const { return nodes[0]; }
};

TEST(Pack, DeepCallerBuiltTreesUseNoDeepStack) {
  // A million levels, far past the 32 the unpacker accepts. A packer or comparison that recursed
  // would need a stack frame per level and run out.
  const size_t depth = 1000000;
  Chain chain(depth, u(7));
  Recorder r;
  r.success = 1;
  EXPECT_EQ(pack(r, chain.root()), 0);
  EXPECT_EQ(r.calls.size(), depth + 1);
  EXPECT_EQ(r.calls.back(), "07");

  // A failure at the bottom comes up unchanged.
  Recorder fail;
  // Calls 0 to depth - 1 are the array headers, so index depth is the leaf.
  fail.fail_at = depth;
  fail.failure = -99;
  EXPECT_EQ(pack(fail, chain.root()), -99);

  EXPECT_EQ(msgpack_object_equal(chain.root(), chain.root()), 1);
  Chain other(depth, u(8));
  EXPECT_EQ(msgpack_object_equal(chain.root(), other.root()), 0);
}

// ---- Round trip over generated messages -------------------------------------------------

// Random MessagePack bytes using every form the unpacker reads (non-minimal
// ones included), floats that are never NaN.
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  std::vector<uint8_t> message() {
    out_.clear();
    value(0);
    return out_;
  }

 private:
  // The distribution's upper bound is inclusive, hence n - 1. n must be at least 1: 0 would wrap
  // to the full range.
  uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }
  void byte(uint32_t b) { out_.push_back(static_cast<uint8_t>(b)); }
  // Writes the low n bytes of v, highest first: be(300, 2) gives 01 2C.
  void be(uint64_t v, int n) {
    for (int k = n - 1; k >= 0; --k) byte(static_cast<uint8_t>(v >> (8 * k)));
  }
  void data(uint32_t n) {
    for (uint32_t k = 0; k < n; ++k) byte(pick(256));
  }
  // Mostly 0 to 19, and in a quarter of the draws 0 to 299, which crosses the 255 limit of
  // one-byte lengths.
  uint32_t small_size() { return pick(4) == 0 ? pick(300) : pick(20); }

  void value(int depth) {
    // Containers are choices 14 and up, so from depth 6 on only leaves are drawn. That ends the
    // recursion and holds nesting to six levels, under the unpacker's limit of 32.
    const uint32_t choice = depth >= 6 ? pick(14) : pick(18);
    switch (choice) {
      case 0: byte(pick(0x80)); break;
      case 1: byte(0xE0 + pick(32)); break;
      case 2: byte(0xC0 + pick(4)); break;  // nil, empty string, false, true
      // w is 1, 2, 4 or 8 bytes and picks the marker CC to CF. One draw has 32 bits, so 8-byte
      // values have an upper half of zero and must shrink when packed.
      case 3: { const int w = 1 << pick(4); byte(0xCC + (w == 1 ? 0 : w == 2 ? 1 : w == 4 ? 2 : 3)); be(rng_(), w); break; }
      case 4: { const int w = 1 << pick(4); byte(0xD0 + (w == 1 ? 0 : w == 2 ? 1 : w == 4 ? 2 : 3)); be((uint64_t(rng_()) << 32) | rng_(), w); break; }
      // The finite range keeps NaN out; a NaN is unequal to itself and would fail the round trip.
      // memcpy takes the bit pattern, which be then writes big-endian.
      case 5: { float x = std::uniform_real_distribution<float>(-1e6f, 1e6f)(rng_); uint32_t b; std::memcpy(&b, &x, 4); byte(0xCA); be(b, 4); break; }
      case 6: { double x = std::uniform_real_distribution<double>(-1e300, 1e300)(rng_); uint64_t b; std::memcpy(&b, &x, 8); byte(0xCB); be(b, 8); break; }
      case 7: { const uint32_t n = pick(32); byte(0xA0 + n); data(n); break; }
      // A one-byte length can't hold up to 299, so it is reduced first (299 becomes 43), and the
      // header and data use the same n.
      case 8: { const int w = 1 << pick(3); const uint32_t n = w == 1 ? small_size() % 256 : small_size(); byte(w == 1 ? 0xD9 : w == 2 ? 0xDA : 0xDB); be(n, w); data(n); break; }
      case 9: { const int w = 1 << pick(3); const uint32_t n = w == 1 ? small_size() % 256 : small_size(); byte(w == 1 ? 0xC4 : w == 2 ? 0xC5 : 0xC6); be(n, w); data(n); break; }
      case 10: { const uint32_t k = pick(5); byte(0xD4 + k); byte(pick(256)); data(1u << k); break; }
      case 11: { const int w = 1 << pick(3); const uint32_t n = w == 1 ? small_size() % 256 : small_size(); byte(w == 1 ? 0xC7 : w == 2 ? 0xC8 : 0xC9); be(n, w); byte(pick(256)); data(n); break; }
      case 12: case 13: byte(0xC0 + pick(2)); break;
      case 14: case 15: { const uint32_t n = pick(6); const int form = pick(3); container(false, n, form); for (uint32_t k = 0; k < n; ++k) value(depth + 1); break; }
      // Choices 16 and 17: a map of n pairs is 2 * n values in a row, and a key can be any value,
      // containers included.
      default: { const uint32_t n = pick(5); const int form = pick(3); container(true, n, form); for (uint32_t k = 0; k < 2 * n; ++k) value(depth + 1); break; }
    }
  }
  void container(bool is_map, uint32_t n, int form) {
    if (form == 0 && n <= 15) byte((is_map ? 0x80 : 0x90) + n);
    else if (form == 1) { byte(is_map ? 0xDE : 0xDC); be(n, 2); }
    else { byte(is_map ? 0xDF : 0xDD); be(n, 4); }
  }

  std::mt19937 rng_;
  std::vector<uint8_t> out_;
};

TEST(Pack, UnpackPackUnpackGivesAnEqualTree) {
  Generator gen(20261220);
  for (int n = 0; n < 3000; ++n) {
    // Strings in first point into this buffer and those in second into r.bytes, so both must stay
    // unchanged until the comparison. Packing into r again would append to r.bytes and could move
    // them.
    const std::vector<uint8_t> in = gen.message();
    msgpack_zone zone;
    ASSERT_EQ(msgpack_zone_init(&zone, 2048), 1);
    msgpack_object first, second;
    ASSERT_EQ(msgpack_unpack(in.data(), static_cast<uint32_t>(in.size()), nullptr, &zone, &first), unpack_success)
        << to_hex(in);

    Recorder r;
    ASSERT_EQ(pack(r, first), first.kind == kind_array || first.kind == kind_map ? 0 : r.success);
    ASSERT_EQ(msgpack_unpack(r.bytes.data(), static_cast<uint32_t>(r.bytes.size()), nullptr, &zone, &second),
              unpack_success);
    EXPECT_EQ(msgpack_object_equal(first, second), 1) << to_hex(in);

    // Packing is a fixed point from the second round on.
    Recorder again;
    pack(again, second);
    EXPECT_EQ(again.bytes, r.bytes);
    msgpack_zone_destroy(&zone);
  }
}

TEST(Pack, DecodedEmptyStringsAndFloat32) {
  // Only the first entry names std::pair; that fixes the list's element type for the rest. Longer
  // integer forms come back shorter, CD 00 01 as 01, while a 4-byte float grows to the 8-byte CB
  // form.
  for (auto [in, out] : {std::pair{"92 C1 C1", "92 C1 C1"}, {"CA 3F C0 00 00", "CB 3F F8 00 00 00 00 00 00"},
                         {"D0 05", "05"}, {"D1 FF FF", "FF"}, {"CD 00 01", "01"}}) {
    const std::vector<uint8_t> bytes = hex(in);
    msgpack_zone zone;
    ASSERT_EQ(msgpack_zone_init(&zone, 256), 1);
    msgpack_object o;
    ASSERT_EQ(msgpack_unpack(bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr, &zone, &o), unpack_success);
    Recorder r;
    pack(r, o);
    EXPECT_EQ(to_hex(r.bytes), to_hex(hex(out))) << in;
    msgpack_zone_destroy(&zone);
  }
}

}  // namespace
