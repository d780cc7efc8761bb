// SPDX-License-Identifier: Apache-2.0
// The Java binding's text transcoding, natively: UTF-16 to the bytes GetStringUTFChars gives,
// and the mends of the decoder's text to UTF-16 and to standard UTF-8. Every check runs on the
// vector path and on its scalar twin, and every edge case at each offset around the 16-element
// blocks, where a vector loop hands over to its tail. (In a real VM, against GetStringUTFChars
// itself: java/test, KorvelTextTest.)
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jni/java_text.h"
#include "support/test_support.h"

namespace jt = korvel::java_text;
using korvel::test::hex;
using korvel::test::to_hex;

namespace {

using Units = std::vector<uint16_t>;
using Bytes = std::vector<uint8_t>;

template <bool kVector>
Bytes modified(const Units& units) {
  Bytes out(units.size() * jt::kMaxBytesPerUnit + 1, 0xEE);
  out.resize(jt::to_modified_utf8<kVector>(units.data(), units.size(), out.data()));
  return out;
}

template <bool kVector>
Units mended16(const Bytes& bytes) {
  Units out(bytes.size() + 1, 0xEEEE);
  out.resize(jt::mend_to_utf16<kVector>(bytes.data(), bytes.size(), out.data()));
  return out;
}

template <bool kVector>
Bytes mended8(const Bytes& bytes) {
  Bytes out(bytes.size() * jt::kMaxMendedPerByte + 1, 0xEE);
  out.resize(jt::mend_to_utf8<kVector>(bytes.data(), bytes.size(), out.data()));
  return out;
}

// ASCII filler around a case, long enough to put the case on either side of a block edge.
Units ascii_units(size_t n, char first = 'a') {
  Units u(n);
  for (size_t i = 0; i < n; ++i) u[i] = static_cast<uint16_t>(first + i % 26);
  return u;
}
Bytes ascii_bytes(size_t n, char first = 'a') {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i % 26);
  return b;
}

template <typename T>
std::vector<T> concat(std::vector<T> a, const std::vector<T>& b, const std::vector<T>& c) {
  a.insert(a.end(), b.begin(), b.end());
  a.insert(a.end(), c.begin(), c.end());
  return a;
}

std::string units_hex(const Units& units) {
  std::string s;
  char buf[8];
  for (uint16_t u : units) {
    snprintf(buf, sizeof buf, "%s%04X", s.empty() ? "" : " ", u);
    s += buf;
  }
  return s;
}


}  // namespace

// ---- UTF-16 to Modified UTF-8 -------------------------------------------------------------------

struct UnitCase {
  Units units;
  const char* bytes;  // what GetStringUTFChars gives
};

// UTF-16 units, their Modified UTF-8
const UnitCase kUnitCases[] = {
    {{0x0041}, "41"},
    {{0x0000}, "C0 80"},                          // NUL in its two-byte form
    {{0x0001}, "01"},
    {{0x007F}, "7F"},
    {{0x0080}, "C2 80"},
    {{0x00E9}, "C3 A9"},
    {{0x07FF}, "DF BF"},
    {{0x0800}, "E0 A0 80"},
    {{0x20AC}, "E2 82 AC"},
    {{0xFFFD}, "EF BF BD"},
    {{0xFFFF}, "EF BF BF"},
    {{0xD83D, 0xDE00}, "ED A0 BD ED B8 80"},      // a pair: each surrogate on its own
    {{0xDBFF, 0xDFFF}, "ED AF BF ED BF BF"},
    {{0xD800}, "ED A0 80"},                       // lone high surrogate, kept
    {{0xDC00}, "ED B0 80"},                       // lone low surrogate, kept
    {{0xDC00, 0xD800}, "ED B0 80 ED A0 80"},      // a pair the wrong way round
    {{0x0000, 0x0000, 0x0080}, "C0 80 C0 80 C2 80"},
    {{0x0100}, "C4 80"},                          // the first unit a saturating narrow clamps
    {{0x8000}, "E8 80 80"},                       // the first unit negative as int16
    {{0xFF01}, "EF BC 81"},
};

template <bool kVector>
void check_unit_cases() {
  for (const UnitCase& c : kUnitCases) {
    const Bytes expected = hex(c.bytes);
    for (size_t before = 0; before <= 40; ++before) {
      for (size_t after : {size_t{0}, size_t{1}, size_t{15}, size_t{17}}) {
        const Units in = concat(ascii_units(before), c.units, ascii_units(after, 'A'));
        const Bytes want = concat(Bytes(ascii_bytes(before)), expected, ascii_bytes(after, 'A'));
        const Bytes got = modified<kVector>(in);
        ASSERT_EQ(to_hex(want), to_hex(got)) << c.bytes << " after " << before << " ASCII units, "
                                             << after << " after it";
        ASSERT_EQ(got.size(), jt::modified_utf8_length(in.data(), in.size()));
      }
    }
  }
}

TEST(JavaText, ModifiedUtf8OfEdgeUnitsAtEveryOffset) {
  check_unit_cases<true>();
  check_unit_cases<false>();
}

// Random UTF-16, weighted towards the edges: both paths agree, the length count agrees, and
// the mend reads every unit back (Modified UTF-8 keeps lone surrogates and U+0000).
TEST(JavaText, RandomUtf16RoundTripsThroughModifiedUtf8) {
  std::mt19937 random(20261221);
  const uint16_t edges[] = {0x0000, 0x0001, 0x007F, 0x0080, 0x07FF, 0x0800, 0xD7FF, 0xD800,
                            0xDBFF, 0xDC00, 0xDFFF, 0xE000, 0xFFFD, 0xFFFF, 0x0100, 0x8000};
  for (int round = 0; round < 3000; ++round) {
    Units in(random() % 80);
    for (uint16_t& u : in) {
      switch (random() % 4) {
        case 0: u = static_cast<uint16_t>(random()); break;
        case 1: u = edges[random() % (sizeof edges / sizeof edges[0])]; break;
        default: u = static_cast<uint16_t>(0x20 + random() % 0x5F); break;  // ASCII runs
      }
    }
    const Bytes vector = modified<true>(in);
    ASSERT_EQ(to_hex(vector), to_hex(modified<false>(in))) << units_hex(in);
    ASSERT_EQ(vector.size(), jt::modified_utf8_length(in.data(), in.size()));
    ASSERT_TRUE(jt::is_modified_utf8<true>(vector.data(), vector.size())) << units_hex(in);
    ASSERT_EQ(vector.end(), std::find(vector.begin(), vector.end(), 0)) << units_hex(in);
    ASSERT_EQ(units_hex(in), units_hex(mended16<true>(vector))) << to_hex(vector);
    ASSERT_EQ(units_hex(in), units_hex(mended16<false>(vector))) << to_hex(vector);
  }
}

// ---- The decoder's text back --------------------------------------------------------------------

struct MendCase {
  const char* bytes;   // the decoder's text
  Units utf16;         // what msgpackToJson's String holds
  const char* utf8;    // what msgpackToJsonBytes gives
};

// text bytes, UTF-16 of the String, standard UTF-8
const MendCase kMendCases[] = {
    {"41", {0x41}, "41"},
    {"C3 A9", {0xE9}, "C3 A9"},
    {"E2 82 AC", {0x20AC}, "E2 82 AC"},
    {"C0 80", {0x0000}, "00"},                                     // Java's U+0000
    {"ED A0 BD ED B8 80", {0xD83D, 0xDE00}, "F0 9F 98 80"},        // Java's pair
    {"F0 9F 98 80", {0xD83D, 0xDE00}, "F0 9F 98 80"},              // standard four-byte form
    {"F4 8F BF BF", {0xDBFF, 0xDFFF}, "F4 8F BF BF"},              // U+10FFFF
    {"F0 90 80 80", {0xD800, 0xDC00}, "F0 90 80 80"},              // U+10000
    {"ED A0 80", {0xD800}, "EF BF BD"},                            // lone high surrogate
    {"ED B0 80", {0xDC00}, "EF BF BD"},                            // lone low surrogate
    {"ED B0 80 ED A0 80", {0xDC00, 0xD800}, "EF BF BD EF BF BD"},  // wrong way round
    {"ED A0 BD 41 ED B8 80", {0xD83D, 0x41, 0xDE00}, "EF BF BD 41 EF BF BD"},
    {"ED A0 BD F0 9F 98 80", {0xD83D, 0xD83D, 0xDE00}, "EF BF BD F0 9F 98 80"},
    {"ED A0 BD ED A0 BD ED B8 80", {0xD83D, 0xD83D, 0xDE00}, "EF BF BD F0 9F 98 80"},
    {"FF", {0xFFFD}, "EF BF BD"},
    {"80 41", {0xFFFD, 0x41}, "EF BF BD 41"},                      // stray continuation byte
    {"C0 41", {0xFFFD, 0x41}, "EF BF BD 41"},                      // C0 only leads C0 80
    {"C1 BF", {0xFFFD, 0xFFFD}, "EF BF BD EF BF BD"},              // overlong two-byte
    {"E0 80 80", {0xFFFD, 0xFFFD, 0xFFFD}, "EF BF BD EF BF BD EF BF BD"},
    {"F0 80 80 80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}, "EF BF BD EF BF BD EF BF BD EF BF BD"},
    {"F4 90 80 80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}, "EF BF BD EF BF BD EF BF BD EF BF BD"},
    {"F5 80", {0xFFFD, 0xFFFD}, "EF BF BD EF BF BD"},
    {"E2 82", {0xFFFD}, "EF BF BD"},                               // truncated: one replacement
    {"E2 82 41", {0xFFFD, 0x41}, "EF BF BD 41"},                   // the cutting byte read again
    {"F0 9F 98 41", {0xFFFD, 0x41}, "EF BF BD 41"},
    {"F0 9F E2 82 AC", {0xFFFD, 0x20AC}, "EF BF BD E2 82 AC"},
    {"ED A0", {0xFFFD}, "EF BF BD"},
    {"C3 A9 FF C3 A9", {0xE9, 0xFFFD, 0xE9}, "C3 A9 EF BF BD C3 A9"},
};

template <bool kVector>
void check_mend_cases() {
  for (const MendCase& c : kMendCases) {
    for (size_t before = 0; before <= 40; ++before) {
      for (size_t after : {size_t{0}, size_t{1}, size_t{16}}) {
        const Bytes in = concat(ascii_bytes(before), hex(c.bytes), ascii_bytes(after, 'A'));
        const Units want16 = concat(ascii_units(before), c.utf16, ascii_units(after, 'A'));
        const Bytes want8 = concat(ascii_bytes(before), hex(c.utf8), ascii_bytes(after, 'A'));
        ASSERT_EQ(units_hex(want16), units_hex(mended16<kVector>(in))) << c.bytes << " at " << before;
        ASSERT_EQ(to_hex(want8), to_hex(mended8<kVector>(in))) << c.bytes << " at " << before;
        // Passed through untouched exactly when it is standard UTF-8 already.
        ASSERT_EQ(jt::is_utf8<kVector>(in.data(), in.size()), want8 == in) << c.bytes << " at " << before;
        ASSERT_TRUE(jt::is_utf8<kVector>(want8.data(), want8.size())) << c.utf8;
      }
    }
  }
}

TEST(JavaText, MendsAtEveryOffset) {
  check_mend_cases<true>();
  check_mend_cases<false>();
}

TEST(JavaText, Checks) {
  // text bytes, ASCII, Modified UTF-8 (what a VM takes), standard UTF-8
  struct Row {
    const char* bytes;
    bool ascii, modified, standard;
  };
  const Row rows[] = {
      {"", true, true, true},
      {"41 7F", true, true, true},
      {"C3 A9", false, true, true},
      {"C0 80", false, true, false},
      {"ED A0 BD ED B8 80", false, true, false},
      {"ED A0 80", false, true, false},
      {"F0 9F 98 80", false, false, true},
      {"E0 9F BF", false, false, false},  // overlong
      {"E2 82", false, false, false},
      {"C0", false, false, false},
      {"80", false, false, false},
      {"FE", false, false, false},
  };
  for (const Row& r : rows) {
    for (size_t before : {size_t{0}, size_t{7}, size_t{15}, size_t{16}, size_t{17}, size_t{33}}) {
      const Bytes in = concat(ascii_bytes(before), hex(r.bytes), Bytes{});
      EXPECT_EQ(r.ascii, jt::is_ascii<true>(in.data(), in.size())) << r.bytes << " at " << before;
      EXPECT_EQ(r.ascii, jt::is_ascii<false>(in.data(), in.size())) << r.bytes << " at " << before;
      EXPECT_EQ(r.modified, jt::is_modified_utf8<true>(in.data(), in.size())) << r.bytes << " at " << before;
      EXPECT_EQ(r.modified, jt::is_modified_utf8<false>(in.data(), in.size())) << r.bytes << " at " << before;
      EXPECT_EQ(r.standard, jt::is_utf8<true>(in.data(), in.size())) << r.bytes << " at " << before;
      EXPECT_EQ(r.standard, jt::is_utf8<false>(in.data(), in.size())) << r.bytes << " at " << before;
    }
  }
}

// Random bytes: both paths agree, the UTF-8 mend always gives standard UTF-8, and it reads
// the same characters as the UTF-16 mend wherever no surrogate is left alone.
TEST(JavaText, RandomBytesMendAlike) {
  std::mt19937 random(7);
  const uint8_t picks[] = {0x00, 0x41, 0x7F, 0x80, 0xBF, 0xC0, 0xC2, 0xDF, 0xE0, 0xED,
                           0xEF, 0xF0, 0xF4, 0xF5, 0xFF, 0xA0, 0xB0, 0x9F, 0x8F, 0x90};
  for (int round = 0; round < 5000; ++round) {
    Bytes in(random() % 60);
    for (uint8_t& b : in) b = random() % 3 == 0 ? static_cast<uint8_t>(random()) : picks[random() % 20];
    const Units u16 = mended16<true>(in);
    ASSERT_EQ(units_hex(u16), units_hex(mended16<false>(in))) << to_hex(in);
    const Bytes u8 = mended8<true>(in);
    ASSERT_EQ(to_hex(u8), to_hex(mended8<false>(in))) << to_hex(in);
    ASSERT_TRUE(jt::is_utf8<false>(u8.data(), u8.size())) << to_hex(in);
    ASSERT_EQ(jt::is_utf8<true>(in.data(), in.size()), jt::is_utf8<false>(in.data(), in.size())) << to_hex(in);
    ASSERT_EQ(jt::is_modified_utf8<true>(in.data(), in.size()), jt::is_modified_utf8<false>(in.data(), in.size()))
        << to_hex(in);
    // The UTF-8 mend's text, read back, gives the UTF-16 mend's units with each surrogate
    // that found no partner as U+FFFD.
    Units expected = u16;
    for (size_t i = 0; i < expected.size(); ++i) {
      const bool high = expected[i] >= 0xD800 && expected[i] <= 0xDBFF;
      const bool low = expected[i] >= 0xDC00 && expected[i] <= 0xDFFF;
      if (high && i + 1 < expected.size() && expected[i + 1] >= 0xDC00 && expected[i + 1] <= 0xDFFF) {
        ++i;
      } else if (high || low) {
        expected[i] = 0xFFFD;
      }
    }
    ASSERT_EQ(units_hex(expected), units_hex(mended16<false>(u8))) << to_hex(in);
  }
}

// ---- Standard UTF-8 by blocks ---------------------------------------------------------------
// is_utf8's vector path classifies 16-byte blocks, carries the last bytes of a block into the
// next and pads the last block with zero bytes; a fault there shows as a sequence judged
// wrongly only at some offsets from a block edge or from the end. Each verdict is held against
// the table's and against the scalar check's.

namespace {

// What fills the room around a case: ASCII, or characters of more bytes, so that the blocks
// around a case take the vector paths' classification rather than their ASCII skip.
enum class Fill {
  kAscii,
  kUpToThree,  // two and three bytes (a surrogate pair in Java's form among them)
  kUpToFour,   // two to four bytes
};

// Filler of exactly n bytes, topped up with ASCII to the exact length.
Bytes filler(size_t n, Fill fill) {
  static const char* const kUpToFour[] = {"C3 A9", "E2 82 AC", "F0 9F 98 80", "DF BF", "EF BF BD",
                                          "F4 8F BF BF"};
  static const char* const kUpToThree[] = {"D0 96", "E3 81 82", "C2 80", "E0 A0 80", "DF BF",
                                           "ED A0 BD ED B8 80", "ED 9F BF", "EF BF BD", "C3 A9"};
  Bytes out;
  for (size_t k = 0; fill != Fill::kAscii;) {
    const Bytes c = hex(fill == Fill::kUpToFour ? kUpToFour[k++ % (sizeof kUpToFour / sizeof kUpToFour[0])]
                                                : kUpToThree[k++ % (sizeof kUpToThree / sizeof kUpToThree[0])]);
    if (out.size() + c.size() > n) break;
    out.insert(out.end(), c.begin(), c.end());
  }
  while (out.size() < n) out.push_back(static_cast<uint8_t>('a' + out.size() % 26));
  return out;
}

void append_utf8(Bytes* out, uint32_t code) {
  if (code < 0x80) {
    out->push_back(static_cast<uint8_t>(code));
  } else if (code < 0x800) {
    out->insert(out->end(),
                {static_cast<uint8_t>(0xC0 | code >> 6), static_cast<uint8_t>(0x80 | (code & 0x3F))});
  } else if (code < 0x10000) {
    out->insert(out->end(), {static_cast<uint8_t>(0xE0 | code >> 12),
                             static_cast<uint8_t>(0x80 | (code >> 6 & 0x3F)),
                             static_cast<uint8_t>(0x80 | (code & 0x3F))});
  } else {
    out->insert(out->end(), {static_cast<uint8_t>(0xF0 | code >> 18),
                             static_cast<uint8_t>(0x80 | (code >> 12 & 0x3F)),
                             static_cast<uint8_t>(0x80 | (code >> 6 & 0x3F)),
                             static_cast<uint8_t>(0x80 | (code & 0x3F))});
  }
}

// copy_if_utf8 gives is_utf8's verdict and, when it is true, the bytes themselves, in room of
// exactly their size.
template <bool kVector>
void expect_copy_verdict(bool want, const Bytes& in, const std::string& what) {
  Bytes out(in.size(), 0x55);
  ASSERT_EQ(want, jt::copy_if_utf8<kVector>(in.data(), in.size(), out.data()))
      << (kVector ? "vector " : "scalar ") << what << ": " << to_hex(in);
  if (want) {
    ASSERT_TRUE(out == in) << (kVector ? "vector " : "scalar ") << what << ": " << to_hex(out);
  }
}

void expect_utf8_verdict(bool want, const Bytes& in, const std::string& what) {
  ASSERT_EQ(want, jt::is_utf8<true>(in.data(), in.size())) << what << ": " << to_hex(in);
  ASSERT_EQ(want, jt::is_utf8<false>(in.data(), in.size())) << what << ": " << to_hex(in);
  expect_copy_verdict<true>(want, in, what);
  expect_copy_verdict<false>(want, in, what);
}

// Both paths of both checks agree, whatever the verdict.
void expect_same_utf8_verdicts(const Bytes& in, const std::string& what) {
  expect_utf8_verdict(jt::is_utf8<false>(in.data(), in.size()), in, what);
}

// One to three bytes of *in changed (to any byte or to one of picks), dropped or added.
void mutate(Bytes* in, std::mt19937* random, const uint8_t* picks, size_t n_picks) {
  for (int change = 1 + static_cast<int>((*random)() % 3); change > 0 && !in->empty(); --change) {
    const size_t at = (*random)() % in->size();
    switch ((*random)() % 4) {
      case 0: (*in)[at] = static_cast<uint8_t>((*random)()); break;
      case 1: (*in)[at] = picks[(*random)() % n_picks]; break;
      case 2: in->erase(in->begin() + static_cast<std::ptrdiff_t>(at)); break;
      default: in->insert(in->begin() + static_cast<std::ptrdiff_t>(at), picks[(*random)() % n_picks]); break;
    }
  }
}

std::string hex_byte(uint8_t b) {
  char buf[4];
  snprintf(buf, sizeof buf, "%02X", b);
  return buf;
}

}  // namespace

struct EdgeSequence {
  const char* bytes;
  bool valid;
};

// bytes, standard UTF-8
const EdgeSequence kEdgeSequences[] = {
    {"7F", true},
    {"C2 80", true},            // the first two-byte sequence
    {"DF BF", true},
    {"E0 A0 80", true},         // the first three-byte sequence
    {"E1 80 80", true},
    {"EC BF BF", true},
    {"ED 9F BF", true},         // the last before the surrogates
    {"EE 80 80", true},         // the first after them
    {"EF BF BF", true},
    {"F0 90 80 80", true},      // the first four-byte sequence
    {"F3 BF BF BF", true},
    {"F4 8F BF BF", true},      // U+10FFFF
    {"C0 80", false},           // Java's U+0000
    {"C1 BF", false},           // overlong two-byte
    {"E0 80 80", false},        // overlong three-byte
    {"E0 9F BF", false},
    {"ED A0 80", false},        // surrogates
    {"ED BF BF", false},
    {"ED A0 BD ED B8 80", false},  // Java's pair
    {"F0 80 80 80", false},     // overlong four-byte
    {"F0 8F BF BF", false},
    {"F4 90 80 80", false},     // above U+10FFFF
    {"F4 BF BF BF", false},
    {"F5 80 80 80", false},
    {"F7 BF BF BF", false},
    {"F8 88 80 80 80", false},  // five-byte form
    {"FC 84 80 80 80 80", false},
    {"FE", false},
    {"FF", false},
    {"80", false},              // stray continuations
    {"BF", false},
    {"C2 80 80", false},        // one continuation too many
    {"E1 80 80 80", false},
    {"F1 80 80 80 80", false},
    {"C2", false},              // truncated: at the very end when nothing follows
    {"E1 80", false},
    {"E1", false},
    {"F1 80 80", false},
    {"F1 80", false},
    {"F1", false},
    {"C2 41", false},           // cut short by ASCII
    {"E1 80 41", false},
    {"F1 80 80 41", false},
    {"E1 C2 80", false},        // cut short by a lead
    {"F1 80 C2 80", false},
};

TEST(JavaText, Utf8VerdictAtEveryOffsetAroundBlocks) {
  for (const EdgeSequence& r : kEdgeSequences) {
    for (const Fill fill : {Fill::kAscii, Fill::kUpToFour}) {
      for (size_t before = 0; before <= 50; ++before) {
        for (size_t after : {0, 1, 2, 3, 13, 14, 15, 16, 17, 31, 32, 33}) {
          const Bytes in = concat(filler(before, fill), hex(r.bytes), filler(after, fill));
          expect_utf8_verdict(r.valid, in,
                              std::string(r.bytes) + " after " + std::to_string(before) + " bytes");
        }
      }
    }
  }
}

// Random bytes, weighted towards leads, continuations and the bytes that bound the ranges, and
// valid UTF-8 of every length with a few bytes changed, dropped or added: both paths agree.
TEST(JavaText, Utf8VerdictOfRandomAndMutatedText) {
  std::mt19937 random(1321);
  const uint8_t picks[] = {0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                           0xDF, 0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xF8, 0xFF};
  for (int round = 0; round < 20000; ++round) {
    Bytes in(random() % 100);
    for (uint8_t& b : in) {
      b = random() % 3 == 0 ? static_cast<uint8_t>(random()) : picks[random() % sizeof picks];
    }
    expect_same_utf8_verdicts(in, "random");
  }
  // Code points from each length's range, its ends included.
  const uint32_t ranges[][2] = {{0x01, 0x7F}, {0x80, 0x7FF}, {0x800, 0xD7FF}, {0xE000, 0xFFFF},
                                {0x10000, 0x10FFFF}};
  for (int round = 0; round < 20000; ++round) {
    Bytes in;
    const size_t chars = random() % 60;
    for (size_t k = 0; k < chars; ++k) {
      const auto& range = ranges[random() % 5];
      uint32_t code = range[0] + static_cast<uint32_t>(random() % (range[1] - range[0] + 1));
      if (random() % 4 == 0) code = random() % 2 != 0 ? range[0] : range[1];
      append_utf8(&in, code);
    }
    expect_utf8_verdict(true, in, "valid");
    mutate(&in, &random, picks, sizeof picks);
    expect_same_utf8_verdicts(in, "mutated");
  }
}

// A large text in many scripts, as is and with one byte changed at places spread over it.
TEST(JavaText, Utf8VerdictOfCorpusText) {
  KORVEL_REQUIRE_CORPUS(text, "twitter.json");
  Bytes in(text.begin(), text.end());
  expect_utf8_verdict(true, in, "twitter.json");
  std::mt19937 random(13);
  const uint8_t picks[] = {0x80, 0xBF, 0xC0, 0xC2, 0xE0, 0xED, 0xF0, 0xF4, 0xF5, 0xFF, 0x41};
  for (int round = 0; round < 300; ++round) {
    const size_t at = random() % in.size();
    const uint8_t was = in[at];
    in[at] = picks[random() % sizeof picks];
    ASSERT_EQ(jt::is_utf8<false>(in.data(), in.size()), jt::is_utf8<true>(in.data(), in.size()))
        << "twitter.json with byte " << at << " " << hex_byte(was) << " changed to "
        << hex_byte(in[at]);
    in[at] = was;
  }
}

// ---- The UTF-16 mend by blocks --------------------------------------------------------------
// mend_to_utf16's vector path expands whole 16-byte blocks of one- to three-byte sequences, puts
// off a sequence that a block's end cuts through to the next block, and hands every other block
// to the step up to its first wrong byte; a fault there shows as units read wrongly only at some
// offsets from a block edge, or only among fillers that keep the blocks on that path. Each result
// is held against the scalar twin's, which the mend table pins down.

namespace {

// On a mismatch, shows the units from the first that differs and the bytes around it.
void expect_units_alike(const Bytes& in, const Units& scalar, const Units& vector, const std::string& what) {
  if (scalar == vector) return;
  const size_t at = static_cast<size_t>(
      std::mismatch(scalar.begin(), scalar.end(), vector.begin(), vector.end()).first - scalar.begin());
  const auto from = [at](const auto& v) { return v.begin() + static_cast<std::ptrdiff_t>(std::min(at, v.size())); };
  const auto upto = [at](const auto& v) { return v.begin() + static_cast<std::ptrdiff_t>(std::min(at + 8, v.size())); };
  const size_t near = at > 8 ? at - 8 : 0;  // units never outnumber bytes
  FAIL() << what << ": units differ from unit " << at << ", scalar "
         << units_hex(Units(from(scalar), upto(scalar))) << ", vector " << units_hex(Units(from(vector), upto(vector)))
         << "; bytes from " << near << ": "
         << to_hex(Bytes(in.begin() + static_cast<std::ptrdiff_t>(std::min(near, in.size())),
                         in.begin() + static_cast<std::ptrdiff_t>(std::min(near + 64, in.size()))));
}

// The vector path, and the one taken where its blocks are not to be had, against the scalar twin.
void expect_mend16_alike(const Bytes& in, const std::string& what) {
  const Units scalar = mended16<false>(in);
  expect_units_alike(in, scalar, mended16<true>(in), what);
  Units steps(in.size() + 1);
  steps.resize(jt::detail::mend_to_utf16_by_steps<true>(in.data(), in.size(), steps.data()));
  expect_units_alike(in, scalar, steps, what + " (by steps)");
}

}  // namespace

TEST(JavaText, Utf16MendOfEdgeSequencesAtEveryOffsetAroundBlocks) {
  std::vector<const char*> cases;
  for (const EdgeSequence& r : kEdgeSequences) cases.push_back(r.bytes);
  for (const MendCase& c : kMendCases) cases.push_back(c.bytes);
  for (const char* bytes : cases) {
    for (const Fill fill : {Fill::kAscii, Fill::kUpToThree, Fill::kUpToFour}) {
      for (size_t before = 0; before <= 50; ++before) {
        for (size_t after : {0, 1, 2, 3, 13, 14, 15, 16, 17, 31, 32, 33}) {
          expect_mend16_alike(concat(filler(before, fill), hex(bytes), filler(after, fill)),
                              std::string(bytes) + " after " + std::to_string(before) + " bytes");
        }
      }
    }
  }
}

// Text built in runs of one kind of character (so that whole blocks are two-byte or three-byte
// text, or mixed with ASCII), in standard and Java's form at once: its units are known apart
// from either path. Then a few bytes changed, dropped or added: both paths agree.
TEST(JavaText, Utf16MendOfRandomAndMutatedText) {
  std::mt19937 random(1613);
  // first code point, last; 0 stands for U+0000 in Java's form C0 80
  const uint32_t kinds[][2] = {{0x20, 0x7E}, {0x80, 0x7FF}, {0x400, 0x4FF}, {0x800, 0xFFF},
                               {0x3040, 0x30FF}, {0x4E00, 0x9FFF}, {0xD800, 0xDFFF}, {0xE000, 0xFFFF},
                               {0x10000, 0x10FFFF}, {0, 0}};
  const uint8_t picks[] = {0x41, 0x80, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
                           0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
  for (int round = 0; round < 20000; ++round) {
    Bytes in;
    Units want;
    for (size_t runs = random() % 8; runs > 0; --runs) {
      const auto& kind = kinds[random() % (sizeof kinds / sizeof kinds[0])];
      for (size_t k = 1 + random() % 20; k > 0; --k) {
        uint32_t code = kind[0] + static_cast<uint32_t>(random() % (kind[1] - kind[0] + 1));
        if (random() % 8 == 0) code = random() % 2 != 0 ? kind[0] : kind[1];
        if (code == 0) {
          in.insert(in.end(), {0xC0, 0x80});
        } else {
          append_utf8(&in, code);
        }
        if (code >= 0x10000) {
          want.push_back(static_cast<uint16_t>(0xD800 + ((code - 0x10000) >> 10)));
          want.push_back(static_cast<uint16_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
        } else {
          want.push_back(static_cast<uint16_t>(code));
        }
      }
    }
    ASSERT_EQ(units_hex(want), units_hex(mended16<true>(in))) << to_hex(in);
    ASSERT_EQ(units_hex(want), units_hex(mended16<false>(in))) << to_hex(in);
    mutate(&in, &random, picks, sizeof picks);
    expect_mend16_alike(in, "mutated");
  }
}

// A large text in many scripts, in standard form and in Java's (its supplementary characters as
// surrogates), each as is and with one byte changed at places spread over it.
TEST(JavaText, Utf16MendOfCorpusText) {
  KORVEL_REQUIRE_CORPUS(text, "twitter.json");
  const Bytes standard(text.begin(), text.end());
  const Units units = mended16<false>(standard);
  const Bytes java = modified<false>(units);
  expect_mend16_alike(standard, "twitter.json");
  ASSERT_TRUE(units == mended16<true>(java)) << "twitter.json in Java's form";
  std::mt19937 random(1614);
  const uint8_t picks[] = {0x80, 0xBF, 0xC0, 0xC2, 0xE0, 0xED, 0xF0, 0xF4, 0xF5, 0xFF, 0x41};
  for (Bytes in : {standard, java}) {
    for (int round = 0; round < 100; ++round) {
      const size_t at = random() % in.size();
      const uint8_t was = in[at];
      in[at] = picks[random() % sizeof picks];
      expect_mend16_alike(in, "twitter.json with byte " + std::to_string(at) + " " + hex_byte(was) +
                                  " changed to " + hex_byte(in[at]));
      in[at] = was;
    }
  }
}
