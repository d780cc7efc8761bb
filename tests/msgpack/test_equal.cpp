// SPDX-License-Identifier: Apache-2.0
// Object comparison: exact kinds, floats as doubles, containers position by
// position, maps in stored order.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "korvel/object.h"
#include "korvel/unpack.h"
#include "support/test_support.h"

namespace {

using korvel::test::hex;

// Decodes hex messages into one zone that lives as long as the fixture.
struct Equal : ::testing::Test {
  msgpack_zone zone{};
  // Keeps each message's bytes alive, since decoded strings point into their input. When this
  // vector grows it moves the inner vectors, whose heap buffers stay where they are, so objects
  // from earlier calls stay valid.
  std::vector<std::vector<uint8_t>> inputs;
  void SetUp() override { ASSERT_EQ(msgpack_zone_init(&zone, 1024), 1); }
  void TearDown() override { msgpack_zone_destroy(&zone); }

  // ASSERT macros can't be used in a function that returns a value, so a failed decode is recorded
  // and the test carries on.
  msgpack_object decode(const std::string& text) {
    inputs.push_back(hex(text));
    const std::vector<uint8_t>& in = inputs.back();
    msgpack_object o{};
    EXPECT_EQ(msgpack_unpack(in.data(), static_cast<uint32_t>(in.size()), nullptr, &zone, &o), unpack_success)
        << text;
    return o;
  }
};

struct Row {
  std::string a, b;  // hex messages
  // Expected result, 1 or 0, in both argument orders.
  int equal;
};

// Each side is decoded first, so rows compare the kinds the unpacker chooses, not the marker
// bytes. CC 05 and D3 with eight bytes of 5 both become the unsigned 5 and match, while A3 61 62
// 63 and C4 03 61 62 63 hold the same three bytes under two kinds and don't.
TEST_F(Equal, DecodedValues) {
  const Row rows[] = {
      // a                                b                                  equal
      {"92 C1 C1",                        "92 C1 C1",                        1},
      {"C1",                              "A0",                              0},  // no conversion
      {"C0",                              "C0",                              1},
      {"C2",                              "C3",                              0},
      {"CA 3F C0 00 00",                  "CB 3F F8 00 00 00 00 00 00",      1},  // both the double 1.5
      {"CB 00 00 00 00 00 00 00 00",      "CB 80 00 00 00 00 00 00 00",      1},  // 0.0 and -0.0
      {"CB 7F F8 00 00 00 00 00 00",      "CB 7F F8 00 00 00 00 00 00",      0},  // NaN
      {"D0 05",                           "05",                              1},  // same kind, same value
      {"CC 05",                           "D3 00 00 00 00 00 00 00 05",      1},
      {"FF",                              "D1 FF FF",                        1},
      {"A3 61 62 63",                     "D9 03 61 62 63",                  1},
      {"A3 61 62 63",                     "A3 61 62 64",                     0},
      {"A3 61 62 63",                     "A2 61 62",                        0},
      {"A3 61 62 63",                     "C4 03 61 62 63",                  0},  // str vs bin
      {"A0",                              "D9 00",                           1},
      {"C4 00",                           "C5 00 00",                        1},
      {"D4 01 41",                        "C7 01 01 41",                     1},
      {"D4 01 41",                        "D4 02 41",                        0},  // type differs
      {"D4 FF 41",                        "D4 FF 42",                        0},
      {"C7 00 05",                        "C7 00 05",                        1},
      {"C7 00 05",                        "C7 00 06",                        0},
      {"82 A1 61 01 A1 62 02",            "82 A1 61 01 A1 62 02",            1},
      {"82 A1 61 01 A1 62 02",            "82 A1 62 02 A1 61 01",            0},  // stored order
      {"81 A1 61 01",                     "81 A1 61 02",                     0},
      {"81 A1 61 01",                     "81 A1 62 01",                     0},
      {"90",                              "DC 00 00",                        1},
      {"80",                              "90",                              0},
      {"92 01 02",                        "93 01 02 03",                     0},
      {"93 91 92 01 A1 78 80 C1",         "93 91 92 01 A1 78 80 C1",         1},
      {"93 91 92 01 A1 78 80 C1",         "93 91 92 01 A1 79 80 C1",         0},  // deep difference
      {"92 91 01 02",                     "92 91 01 03",                     0},  // after a closed container
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.a + " vs " + row.b);
    const msgpack_object a = decode(row.a);
    const msgpack_object b = decode(row.b);
    EXPECT_EQ(msgpack_object_equal(a, b), row.equal);
    EXPECT_EQ(msgpack_object_equal(b, a), row.equal);
  }
}

// Fills the whole object with a fixed byte and then sets the kind, so a comparison that looks at
// bytes the kind doesn't use works on garbage. Callers must set the payload themselves for kinds
// that have one.
msgpack_object with_noise(uint32_t kind) {
  msgpack_object o;
  std::memset(&o, 0x5A, sizeof o);
  o.kind = kind;
  return o;
}

TEST(EqualBuilt, PayloadThatAKindDoesNotUseIsIgnored) {
  msgpack_object a = with_noise(kind_nil);
  msgpack_object b;
  // A different fill from the 0x5A in a: comparing the two payloads byte for byte would give 0.
  std::memset(&b, 0xC3, sizeof b);
  b.kind = kind_nil;
  EXPECT_EQ(msgpack_object_equal(a, b), 1);
  a.kind = b.kind = kind_empty_str;
  EXPECT_EQ(msgpack_object_equal(a, b), 1);
}

TEST(EqualBuilt, StringsAtDifferentPlacesAndTheBytesOfEmptyOnes) {
  const char first[] = "abc";
  const std::string second = "xxabc";
  msgpack_object a = with_noise(kind_str), b = with_noise(kind_str);
  a.payload.str = {3, first};
  // Skips the two x's, so both objects hold the three bytes abc at different addresses.
  b.payload.str = {3, second.data() + 2};
  EXPECT_EQ(msgpack_object_equal(a, b), 1);
  // Size 0: the pointers are never read.
  a.payload.str = {0, nullptr};
  // Non-null but not a readable address, and unlike a's null, so neither reading the pointers nor
  // comparing them with each other would pass.
  b.payload.str = {0, reinterpret_cast<const char*>(1)};
  EXPECT_EQ(msgpack_object_equal(a, b), 1);
}

// 1 and 2 are both true to the packer, which writes C3 for any non-zero byte, yet here they
// differ: equality looks at the stored byte, not at its truth value.
TEST(EqualBuilt, BooleansCompareTheirBytes) {
  msgpack_object a = with_noise(kind_boolean), b = with_noise(kind_boolean);
  a.payload.boolean = 1;
  b.payload.boolean = 2;
  EXPECT_EQ(msgpack_object_equal(a, b), 0);
}

TEST(EqualBuilt, KindsThatAreNotKindsAreNeverEqual) {
  for (uint32_t kind : {10u, 12u, 15u, 17u, 0xFFFFFFFFu}) {
    const msgpack_object a = with_noise(kind);
    // The same object on both sides still gives 0, so a shortcut for identical arguments would
    // break this.
    EXPECT_EQ(msgpack_object_equal(a, a), 0) << kind;
  }
  // An unknown kind one level down makes the whole array unequal, even though both sides share one
  // items pointer.
  std::vector<msgpack_object> items = {with_noise(11)};
  msgpack_object arr = with_noise(kind_array);
  arr.payload.array = {1, items.data()};
  EXPECT_EQ(msgpack_object_equal(arr, arr), 0);
}

TEST(EqualBuilt, DifferentSizesCompareNoElement) {
  // Elements that would crash if read: the sizes alone decide.
  msgpack_object a = with_noise(kind_array), b = with_noise(kind_array);
  a.payload.array = {2, nullptr};
  b.payload.array = {3, nullptr};
  EXPECT_EQ(msgpack_object_equal(a, b), 0);
  a.kind = b.kind = kind_map;
  // The smaller count here is 0, so a walk that stopped at the shorter map would find no
  // difference and return 1.
  a.payload.map = {1, nullptr};
  b.payload.map = {0, nullptr};
  EXPECT_EQ(msgpack_object_equal(a, b), 0);
}

TEST(EqualBuilt, FirstDifferenceStopsTheWalk) {
  // The second pair's values are arrays whose elements can't be read: only
  // a walk that stops at the first difference (in pair 0) comes back.
  msgpack_object unreadable = with_noise(kind_array);
  // Both sides get the same size, 1, so the size check passes and a walk that got here would go on
  // to the null items.
  unreadable.payload.array = {1, nullptr};
  std::vector<msgpack_object_pair> pa(2), pb(2);
  pa[0] = {with_noise(kind_nil), with_noise(kind_nil)};
  pb[0] = {with_noise(kind_nil), with_noise(kind_empty_str)};
  pa[1] = pb[1] = {with_noise(kind_nil), unreadable};
  msgpack_object a = with_noise(kind_map), b = with_noise(kind_map);
  a.payload.map = {2, pa.data()};
  b.payload.map = {2, pb.data()};
  EXPECT_EQ(msgpack_object_equal(a, b), 0);
}

// 100000 pairs are 200000 objects to visit, more than a 16-bit counter could hold. The maps are
// the same until the last value is changed, so the second check fails if the walk ends early.
TEST(EqualBuilt, WideMapsCompareToTheLastPair) {
  std::vector<msgpack_object_pair> pa(100000), pb(100000);
  for (size_t k = 0; k < pa.size(); ++k) pa[k] = pb[k] = {with_noise(kind_nil), with_noise(kind_empty_str)};
  msgpack_object a = with_noise(kind_map), b = with_noise(kind_map);
  a.payload.map = {static_cast<uint32_t>(pa.size()), pa.data()};
  b.payload.map = {static_cast<uint32_t>(pb.size()), pb.data()};
  EXPECT_EQ(msgpack_object_equal(a, b), 1);
  pb.back().value = with_noise(kind_nil);
  EXPECT_EQ(msgpack_object_equal(a, b), 0);
}

}  // namespace
