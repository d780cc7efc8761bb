/* SPDX-License-Identifier: Apache-2.0 */
// Korvel internals: decimal digits read in chunks (eight bytes held in one
// 64-bit integer, each byte a lane), the direct product to single precision,
// and the single pass's literal reader built from them.
// Inline, so that the encoder's single pass reads a literal without a call.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/byte_order.h"
#include "number/number_parse.h"
#include "tokenizer/scan.h"

#if defined(__SSE2__) && !defined(KORVEL_NO_SIMD)
#define KORVEL_NUMBER_SSE2 1
#include <emmintrin.h>
#endif

namespace korvel {

// The exact readers, rounded to single precision: false where strtod does
// not consume the whole text (text[size] must be a delimiter).
bool exact_float32(const char* text, size_t size, float* value) noexcept;

namespace chunks {

// ---- Straight to single precision -----------------------------------------------
//
// The encoder rounds strtod's double to single precision. For decimal text
// m * 10^e with m below 2^64 and 10^e in the table below, the double
// d1 = double(m) * 10^e is within four units in the last place of strtod's
// correctly rounded double d2: the conversion of m, the power (the nearest
// double to 10^e, exact for 0 <= e <= 22) and the product each round once,
// and every operand and product lies far inside the range of normal doubles,
// so each rounding is off by at most half a unit. Single-precision rounding
// is monotonic and changes only at midpoints between adjacent floats, so
// float(d1) equals float(d2) unless such a midpoint lies within those units
// of d1. For a normal float the midpoint is where the 29 mantissa bits that
// the rounding drops read 2^28; a d1 within 16 units of that, or outside the
// normal float range, is left to the exact reader. The table reaches as far
// as a mantissa of up to 19 digits needs to land in that range.

constexpr int kLeastExponent = -64;
constexpr int kGreatestExponent = 38;

// 10^kLeastExponent to 10^kGreatestExponent, indexed by e - kLeastExponent.
constexpr double kPowersOfTen[] = {
    1e-64, 1e-63, 1e-62, 1e-61, 1e-60, 1e-59, 1e-58, 1e-57, 1e-56, 1e-55, 1e-54, 1e-53, 1e-52,
    1e-51, 1e-50, 1e-49, 1e-48, 1e-47, 1e-46, 1e-45, 1e-44, 1e-43, 1e-42, 1e-41, 1e-40, 1e-39,
    1e-38, 1e-37, 1e-36, 1e-35, 1e-34, 1e-33, 1e-32, 1e-31, 1e-30, 1e-29, 1e-28, 1e-27, 1e-26,
    1e-25, 1e-24, 1e-23, 1e-22, 1e-21, 1e-20, 1e-19, 1e-18, 1e-17, 1e-16, 1e-15, 1e-14, 1e-13,
    1e-12, 1e-11, 1e-10, 1e-9,  1e-8,  1e-7,  1e-6,  1e-5,  1e-4,  1e-3,  1e-2,  1e-1,  1e0,
    1e1,   1e2,   1e3,   1e4,   1e5,   1e6,   1e7,   1e8,   1e9,   1e10,  1e11,  1e12,  1e13,
    1e14,  1e15,  1e16,  1e17,  1e18,  1e19,  1e20,  1e21,  1e22,  1e23,  1e24,  1e25,  1e26,
    1e27,  1e28,  1e29,  1e30,  1e31,  1e32,  1e33,  1e34,  1e35,  1e36,  1e37,  1e38,
};
static_assert(sizeof kPowersOfTen / sizeof kPowersOfTen[0] ==
              kGreatestExponent - kLeastExponent + 1);

// Whether 10^exponent is in the table.
inline bool power_in_table(int exponent) noexcept {
  return static_cast<unsigned>(exponent - kLeastExponent) <=
         static_cast<unsigned>(kGreatestExponent - kLeastExponent);
}

inline bool is_digit(char c) noexcept { return static_cast<unsigned char>(c - '0') <= 9; }

// The value of eight digit values (bytes 0 to 9, the first the most
// significant).
inline uint64_t eight_values(uint64_t x) noexcept {
  x = x * 10 + (x >> 8); // pairs of digits
  const uint64_t mask = 0x000000FF000000FFu;
  return (((x & mask) * 0x000F424000000064u) + (((x >> 16) & mask) * 0x0000271000000001u)) >> 32;
}

constexpr uint64_t kZeros = 0x3030303030303030u;

// The bytes of a chunk less '0', that is digit values where they are digits.
// A byte outside '0'..'9' gets its high bit set in x or in x + 0x76; borrows
// and carries only move upwards and start only at such a byte, so a chunk of
// digits has no flag at all and in any other chunk the lowest flag is exact.
inline uint64_t non_digit_flags(uint64_t x) noexcept {
  return (x | (x + 0x7676767676767676u)) & 0x8080808080808080u;
}

// 10^0 to 10^19.
constexpr uint64_t kPowers64[] = {
    1u, 10u, 100u, 1000u, 10000u,
    100000u, 1000000u, 10000000u, 100000000u, 1000000000u,
    10000000000u, 100000000000u, 1000000000000u, 10000000000000u, 100000000000000u,
    1000000000000000u, 10000000000000000u, 100000000000000000u, 1000000000000000000u,
    10000000000000000000u};

#if defined(KORVEL_NUMBER_SSE2)
// Nineteen bytes of 0x00, then sixteen of 0xFF: a load at 19 - k selects
// the lanes from k on (none for k from 16 to 19, the most digits a mantissa
// takes).
constexpr unsigned kLanesMax = 19;
alignas(16) constexpr unsigned char kLanesFrom[kLanesMax + 16] = {
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0,    0,    0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF};

// Lanes from k on (k <= kLanesMax) set.
inline __m128i lanes_from(unsigned k) noexcept {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(kLanesFrom + kLanesMax - k));
}

// p[0..17) without the byte p[skip] (skip <= 16): sixteen bytes.
inline __m128i sixteen_skipping(const char* p, unsigned skip) noexcept {
  const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i after = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
  const __m128i from_skip = lanes_from(skip);
  return _mm_or_si128(_mm_and_si128(from_skip, after), _mm_andnot_si128(from_skip, before));
}

// The value of sixteen digit values (bytes 0 to 9, the first the most
// significant).
inline uint64_t sixteen_values(__m128i v) noexcept {
  // Pairs (the first digit of each in the low byte), then groups of four,
  // then of eight.
  v = _mm_and_si128(_mm_add_epi16(_mm_mullo_epi16(v, _mm_set1_epi16(10)), _mm_srli_epi16(v, 8)),
                    _mm_set1_epi16(0xFF));
  v = _mm_madd_epi16(v, _mm_set1_epi32(0x00010064)); // 100 * first + second
  v = _mm_packs_epi32(v, v);
  v = _mm_madd_epi16(v, _mm_set1_epi32(0x00012710)); // 10000 * first + second
  uint64_t both;
  _mm_storel_epi64(reinterpret_cast<__m128i*>(&both), v);
  return (both & 0xFFFFFFFFu) * 100000000u + (both >> 32);
}
#endif

// The argument above counts each operation's rounding in double precision;
// where floating point evaluates wider (x87) it doesn't hold, and the exact
// readers decide everything.
#if defined(__FLT_EVAL_METHOD__) && __FLT_EVAL_METHOD__ != 0
constexpr bool kDirectSound = false;
#else
constexpr bool kDirectSound = true;
#endif

// Units in the last place of a double that digits dropped from a mantissa
// of at least 10^15 may add to it: less than 10^-15 of it, which is at most
// 2^53 * 10^-15 = 9.01 units. The window below always allows for them: a
// wider window is never wrong, it only sends a literal in about 10^7 more to
// the exact reader, and the single pass's reader drops such digits.
constexpr unsigned kDroppedDigitUnits = 10;

// mantissa * 10^exponent in single precision, rounded as strtod's double
// rounded to float, for 10^exponent in the table (any exponent when mantissa
// is 0), where mantissa is the number's digits or its first ones (at least
// 10^15 of them, see kDroppedDigitUnits); false where the product can't tell
// (see above). The sign goes into the float's bits rather than through a
// branch: in a run of numbers it follows no pattern a predictor could learn.
inline bool scaled_to_float32(uint64_t mantissa, int exponent, bool negative,
                              float* value) noexcept {
  const uint32_t sign = static_cast<uint32_t>(negative) << 31;
  if (mantissa == 0) {
    *value = std::bit_cast<float>(sign);
    return true;
  }
  const double d = static_cast<double>(mantissa) * kPowersOfTen[exponent - kLeastExponent];
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  const unsigned biased = static_cast<unsigned>(bits >> 52); // d is positive
  // Normal single precision spans the double exponents -126 to 127.
  if (biased < 1023 - 125 || biased > 1023 + 126) return false;
  const uint64_t dropped = bits & ((uint64_t{1} << 29) - 1);
  const uint64_t midpoint = uint64_t{1} << 28;
  // Within 16 units of the midpoint, or just as far beyond the units that
  // dropped digits may lift the number above the product.
  constexpr uint64_t kBelow = 15 + kDroppedDigitUnits;
  if (dropped - (midpoint - kBelow) < kBelow + 16) return false;
  *value = std::bit_cast<float>(std::bit_cast<uint32_t>(static_cast<float>(d)) | sign);
  return true;
}

// ---- Literals where the single pass meets them ----------------------------------
//
// The single pass knows where a literal starts, not where it ends. Reading the
// digits finds the end as well: one classification of the 32 bytes from the
// first digit gives the digit runs and the bytes between them, so the
// primitive is neither scanned for its delimiter first nor taken apart again
// afterwards. Every digit run is read once, from whole chunks.

// Bit i set where p[i] (i < 32) is a decimal digit. Reads p[0..32).
inline uint32_t digit_mask32(const char* p) noexcept {
#if defined(KORVEL_NUMBER_SSE2)
  const __m128i zero = _mm_set1_epi8('0');
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i low = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), zero);
  const __m128i high = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), zero);
  const unsigned low_digits =
      static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(low, nine), nine)));
  const unsigned high_digits =
      static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(high, nine), nine)));
  return low_digits | high_digits << 16;
#else
  // Byte by byte within each chunk, with no carry between bytes: the seven
  // low bits of a byte plus 0x50 reach the high bit from '0' on, plus 0x46
  // from ':' on, and a byte from 0x80 on is no digit. The multiply gathers the
  // eight flags into the top byte, the first byte's lowest.
  uint32_t mask = 0;
  for (unsigned k = 0; k < 4; ++k) {
    const uint64_t chunk = load_le64(p + 8 * k);
    const uint64_t low7 = chunk & 0x7F7F7F7F7F7F7F7Fu;
    const uint64_t digit = (low7 + 0x5050505050505050u) & ~(low7 + 0x4646464646464646u) & ~chunk &
                           0x8080808080808080u;
    mask |= static_cast<uint32_t>(((digit >> 7) * 0x0102040810204080u) >> 56) << (8 * k);
  }
  return mask;
#endif
}

// The value of the `count` digits at p (1 to 19 of them, all digits). Reads
// the whole chunks that hold them: p[0..8 * ceil(count / 8)). The bytes after
// the digits in the last chunk only borrow upwards, into bytes shifted out.
inline uint64_t run_value(const char* p, unsigned count) noexcept {
  if (count <= 8) return eight_values((load_le64(p) - kZeros) << (8 * (8 - count)));
  const uint64_t high = eight_values(load_le64(p) - kZeros);
  if (count <= 16) {
    return high * kPowers64[count - 8] +
           eight_values((load_le64(p + 8) - kZeros) << (8 * (16 - count)));
  }
  const uint64_t middle = eight_values(load_le64(p + 8) - kZeros);
  return (high * 100000000u + middle) * kPowers64[count - 16] +
         eight_values((load_le64(p + 16) - kZeros) << (8 * (24 - count)));
}

inline bool ends_primitive(char c) noexcept {
  return scan::kPrimitive.of[static_cast<unsigned char>(c)] == scan::kPrimEnd;
}

}  // namespace chunks

// The single pass's reader: the number literal at text (a '-' or a digit)
// read and delimited at once, for the same answer as finding the primitive's
// end and asking parse_number. end is where the JSON text ends, at its NUL.
// Decides the literals of the form -?digits(.digits)?([eE][+-]?digits)? with
// at least 32 readable bytes after the sign and up to 19 significant digits
// (leading zeros included), followed by white space, ',', ']' or '}': then
// *size is the literal's length, *kind the answer, and *magnitude or *value
// as parse_number gives them. False, with nothing decided, for every other
// text: the caller asks the general readers.
[[gnu::always_inline]] inline bool read_number_literal(const char* text, const char* end, uint32_t* size, NumberText* kind,
                                uint64_t* magnitude, float* value) noexcept {
  using namespace chunks;
  const bool negative = text[0] == '-';
  const char* const q = text + (negative ? 1 : 0);
  if (!kDirectSound || end - q < 32) return false;
  // Most integers are short: one chunk tells them and gives their value (the
  // lowest flag is exact). k is where its digits stop, if they do in it.
  const uint64_t chunk = load_le64(q);
  const uint64_t x = chunk - kZeros;
  const uint64_t flags = non_digit_flags(x);
  const unsigned k = flags != 0 ? static_cast<unsigned>(__builtin_ctzll(flags)) / 8 : 0;
  // The byte after the digits from the chunk itself, not loaded again.
  if (k != 0 && ends_primitive(static_cast<char>(chunk >> (8 * k)))) {
    const uint64_t v = eight_values(x << (8 * (8 - k)));
    *magnitude = v;
    *kind = negative && v != 0 ? NumberText::kNegative : NumberText::kNonNegative;
    *size = k + (negative ? 1 : 0);
    return true;
  }
  // The last of the 32 bytes counts as a stop whatever it is: every run of
  // digits then ends inside them, too long to be taken wherever it starts
  // (at most 19 digits, 4 in an exponent), and no test for a run that
  // doesn't end is needed.
  const uint32_t stops = ~digit_mask32(q) | 0x80000000u;
  const unsigned integer = static_cast<unsigned>(__builtin_ctz(stops));
  if (integer == 0 || integer > 19) return false;
  // Where the chunk above saw the digits stop, the literal goes on.
  if (integer != k && ends_primitive(q[integer])) {
    const uint64_t v = run_value(q, integer);
    // Beyond -2^63 strtol gives up and the literal is a float.
    if (negative && v > (uint64_t{1} << 63)) return false;
    *magnitude = v;
    *kind = negative && v != 0 ? NumberText::kNegative : NumberText::kNonNegative;
    *size = integer + (negative ? 1 : 0);
    return true;
  }
  uint64_t mantissa;
  int exponent;
  unsigned at;
  bool in_table = true;
  if (q[integer] == '.') {
    const uint32_t after_point = stops >> (integer + 1);
    const unsigned fraction = static_cast<unsigned>(__builtin_ctz(after_point));
    const unsigned all = integer + fraction;
    if (fraction == 0 || all > 19) return false;
#if defined(KORVEL_NUMBER_SSE2)
    if (integer <= 15) {
      // The first sixteen digits, the point left out, in one register.
      // Zeros after the digits where there are fewer: 10^(16 - all) times
      // the mantissa, which the exponent makes up for (the table reaches
      // that far). Where there are more, the first sixteen of them decide
      // the float almost always, the ones after them only widening the
      // window that sends it to the exact reader (kDroppedDigitUnits): so
      // 16 digits and 17, which a run of numbers mixes as it likes, take the
      // same instructions rather than a branch that is lost whenever the
      // length changes.
      const __m128i digits = _mm_sub_epi8(sixteen_skipping(q, integer), _mm_set1_epi8('0'));
      mantissa = sixteen_values(_mm_andnot_si128(lanes_from(all), digits));
      exponent = static_cast<int>(integer) - 16;
      // A leading zero (the integer part "0") with more digits after the
      // sixteen leaves too few in them for the window: all of them then, the
      // last one to three from a chunk. Told from the first byte, which is
      // known long before the mantissa, and by one test of both conditions.
      const uint64_t more = all > 16;
      if ((more & static_cast<uint64_t>((chunk & 0xFF) == '0')) != 0) {
        const unsigned extra = (all - 16) & 3;
        mantissa = mantissa * kPowers64[extra] + run_value(q + 17, extra);
        exponent = -static_cast<int>(fraction);
      }
    } else
#endif
    {
      mantissa = run_value(q, integer) * kPowers64[fraction] + run_value(q + integer + 1, fraction);
      exponent = -static_cast<int>(fraction);
    }
    at = all + 1;
  } else {
    mantissa = run_value(q, integer);
    exponent = 0;
    at = integer;
  }
  if ((q[at] | 0x20) == 'e') {
    ++at;
    const bool minus = q[at] == '-';
    if (minus || q[at] == '+') ++at;
    // The exponent's digits from the same classification as the mantissa's
    // (at is at most 22 here, inside the 32 bytes it covers), so that where
    // the literal ends doesn't wait on a load per digit.
    const unsigned count = static_cast<unsigned>(__builtin_ctz(stops >> at));
    // None, or five and more (far out of range, or zeros): the general path.
    if (count - 1 > 3) return false;
    const int written = static_cast<int>(run_value(q + at, count));
    at += count;
    exponent += minus ? -written : written;
    // Only an exponent written out can leave the table's reach.
    in_table = mantissa == 0 || power_in_table(exponent);
  }
  if (!ends_primitive(q[at])) return false;
  *size = at + (negative ? 1 : 0);
  *kind = NumberText::kFloat;
  if (in_table && scaled_to_float32(mantissa, exponent, negative, value)) {
    return true;
  }
  return exact_float32(text, *size, value);
}

}  // namespace korvel
