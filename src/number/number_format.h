/* SPDX-License-Identifier: Apache-2.0 */
// Korvel internals: the number text of decoded messages.
//
// The text is byte for byte what printf gives in the "C" locale: "%f" for
// floats (fixed notation, six digits after the point, exact decimal expansion
// rounded half to even: the largest double takes 309 digits before the point),
// "%llu" and "%lli" for integers. It never depends on the locale that the host
// process has set. Nothing here allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/byte_order.h"

// The eight-digit chunk in SSE2 on x86 (always there on x86-64), where its
// multiplies and shifts run beside the integer work around them; elsewhere,
// and with -DKORVEL_NO_SIMD, in chunks of plain integers.
#if defined(__SSE2__) && !defined(KORVEL_NO_SIMD)
#define KORVEL_NUMBER_FORMAT_SSE2 1
#include <emmintrin.h>
#endif

namespace korvel {

// Room for the longest "%f" text: "-" and 309 digits, the point, six digits.
inline constexpr size_t kFixedTextMax = 1 + 309 + 1 + 6;

// Writes "%f" of value into out (at least kFixedTextMax bytes, not
// terminated) and returns the length. nan, -nan, inf and -inf are spelled as
// glibc's printf spells them.
size_t format_fixed6(double value, char* out) noexcept;

// The same text from an exact formatter of our own, used where the C++
// library has no floating-point std::to_chars; always built so that tests can
// hold the two against each other.
size_t format_fixed6_exact(double value, char* out) noexcept;


// "00" to "99": decimals go out two at a time.
inline constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Decimal digits of value (1 for 0): from its bit length, which bounds the
// digit count to one of two, and one comparison with a power of ten.
inline unsigned decimal_length(uint64_t value) noexcept {
  static constexpr uint64_t kPowers[20] = {1ull,
                                           10ull,
                                           100ull,
                                           1000ull,
                                           10000ull,
                                           100000ull,
                                           1000000ull,
                                           10000000ull,
                                           100000000ull,
                                           1000000000ull,
                                           10000000000ull,
                                           100000000000ull,
                                           1000000000000ull,
                                           10000000000000ull,
                                           100000000000000ull,
                                           1000000000000000ull,
                                           10000000000000000ull,
                                           100000000000000000ull,
                                           1000000000000000000ull,
                                           10000000000000000000ull};
  // 1233 / 4096 is log10(2) from below, close enough for every bit length up
  // to 64: the guess is the count, or one short of it. Or-ing in 1 keeps 0
  // out of the bit count and moves no value across a power of ten.
  const uint64_t x = value | 1;
  const unsigned guess = static_cast<unsigned>((64 - __builtin_clzll(x)) * 1233) >> 12;
  return guess + (x >= kPowers[guess] ? 1u : 0u);
}

// Decimal digits of a 32-bit value (1 for 0) in one table look-up by its
// bit length: the entry holds the digit count of the bit length's smallest
// value in its upper half, and, where a power of ten 10^d falls among the
// bit length's values, 2^32 - 10^d in its lower half, so that adding the
// value carries one more digit into the upper half from 10^d on.
struct DecimalLength32 {
  uint64_t by_top_bit[32];
  constexpr DecimalLength32() noexcept : by_top_bit{} {
    for (unsigned bit = 0; bit < 32; ++bit) {
      const uint64_t smallest = uint64_t{1} << bit;
      const uint64_t largest = 2 * smallest - 1;
      uint64_t digits = 1;
      uint64_t next_power = 10;
      while (next_power <= smallest) {
        ++digits;
        next_power *= 10;
      }
      by_top_bit[bit] = (digits << 32) + (next_power <= largest ? (uint64_t{1} << 32) - next_power : 0);
    }
  }
};
inline constexpr DecimalLength32 kDecimalLength32{};

inline unsigned decimal_length32(uint32_t value) noexcept {
  // The top bit's index, in the form that compiles to one instruction.
  const unsigned top_bit = static_cast<unsigned>(__builtin_clz(value | 1)) ^ 31;
  return static_cast<unsigned>((value + kDecimalLength32.by_top_bit[top_bit]) >> 32);
}

// Writes the `length` digits of value backwards from out + length, two at a
// time; 32-bit arithmetic once the rest fits.
inline void write_digits(uint64_t value, unsigned length, char* out) noexcept {
  char* p = out + length;
  while (value > UINT32_MAX) {
    const uint64_t q = value / 100;
    p -= 2;
    std::memcpy(p, kDigitPairs + 2 * (value - q * 100), 2);
    value = q;
  }
  uint32_t v = static_cast<uint32_t>(value);
  while (v >= 100) {
    const uint32_t q = v / 100;
    p -= 2;
    std::memcpy(p, kDigitPairs + 2 * (v - q * 100), 2);
    v = q;
  }
  if (v >= 10) {
    std::memcpy(p - 2, kDigitPairs + 2 * v, 2);
  } else {
    p[-1] = static_cast<char>('0' + v);
  }
}

// Eight decimal digits of value (below 10^8, leading zeros kept) as text,
// the first digit in the lowest byte, with no division in a loop and no
// branch: the halves of four digits sit in 32-bit lanes, and each lane is
// split in two by a multiply and a shift that stay inside it (for a lane
// below 10^4, x * 10486 >> 20 is x / 100, and for one below 100 in 16-bit
// lanes, x * 103 >> 10 is x / 10). Each split puts the quotient q of x by d
// in the low half of its lane and the remainder in the high one, which is
// (x << w) - q * ((d << w) - 1): one multiply, and no lane borrows from the
// next, since every lane's result is the non-negative remainder and
// quotient.
inline uint64_t eight_digits_scalar(uint32_t value) noexcept {
  const uint64_t high = value / 10000;
  const uint64_t halves = (uint64_t{value} << 32) - high * ((uint64_t{10000} << 32) - 1);
  const uint64_t hundreds = ((halves * 10486) >> 20) & ((uint64_t{0x7F} << 32) | 0x7F);
  const uint64_t pairs = (halves << 16) - hundreds * ((uint64_t{100} << 16) - 1);
  const uint64_t tens = ((pairs * 103) >> 10) & 0x000F000F000F000Full;
  return ((pairs << 8) - tens * ((uint64_t{10} << 8) - 1)) | 0x3030303030303030ull;
}

#if defined(KORVEL_NUMBER_FORMAT_SSE2)
// The eight-digit chunk of the value (below 10^8) in the lowest lane: the
// halves of four digits split as in eight_digits_scalar, then each half goes
// into four 16-bit lanes, which divide it by 1000, 100, 10 and 1 at once (a
// high multiply by a rounded-up reciprocal, and one by a power of two for the
// shift: exact for every half below 10^4, the half scaled by 4 first to keep
// the reciprocals' precision), and a lane less ten times its neighbour below
// is its digit.
inline uint64_t eight_digits_in_lanes(__m128i v) noexcept {
  const __m128i high = _mm_srli_epi64(_mm_mul_epu32(v, _mm_set1_epi32(static_cast<int>(0xD1B71759u))), 45);
  const __m128i low = _mm_sub_epi32(v, _mm_mul_epu32(high, _mm_set1_epi32(10000)));
  const __m128i halves = _mm_slli_epi64(_mm_unpacklo_epi16(high, low), 2);
  const __m128i doubled = _mm_unpacklo_epi16(halves, halves);
  const __m128i spread = _mm_unpacklo_epi32(doubled, doubled);
  const __m128i scaled = _mm_mulhi_epu16(spread, _mm_setr_epi16(8389, 5243, 13108, -32768, 8389, 5243, 13108, -32768));
  const __m128i prefixes =
      _mm_mulhi_epu16(scaled, _mm_setr_epi16(1 << 7, 1 << 11, 1 << 13, -32768, 1 << 7, 1 << 11, 1 << 13, -32768));
  const __m128i digits = _mm_sub_epi16(prefixes, _mm_slli_epi64(_mm_mullo_epi16(prefixes, _mm_set1_epi16(10)), 16));
  const __m128i text = _mm_or_si128(_mm_packus_epi16(digits, digits), _mm_set1_epi8('0'));
  return static_cast<uint64_t>(_mm_cvtsi128_si64(text));
}
#endif

// The same chunk; in SSE2 lanes on x86.
inline uint64_t eight_digits(uint32_t value) noexcept {
#if defined(KORVEL_NUMBER_FORMAT_SSE2)
  return eight_digits_in_lanes(_mm_cvtsi32_si128(static_cast<int>(value)));
#else
  return eight_digits_scalar(value);
#endif
}

// The eight lowest decimal digits of any 32-bit value, as eight_digits writes
// them. In SSE2 the remainder by 10^8 is taken in the lanes as well (a high
// multiply, exact for every 32-bit value, and a multiply back), which spares
// the integer units two multiplies.
inline uint64_t eight_low_digits(uint32_t value) noexcept {
#if defined(KORVEL_NUMBER_FORMAT_SSE2)
  const __m128i whole = _mm_cvtsi32_si128(static_cast<int>(value));
  const __m128i top = _mm_srli_epi64(_mm_mul_epu32(whole, _mm_set1_epi32(0x55E63B89)), 57);
  return eight_digits_in_lanes(_mm_sub_epi32(whole, _mm_mul_epu32(top, _mm_set1_epi32(100000000))));
#else
  return eight_digits_scalar(value % 100000000u);
#endif
}

// Six decimal digits of value (below 10^6, leading zeros kept) in the six
// lowest bytes, the first digit lowest: three pairs in 16-bit lanes, each
// split into its digits as in eight_digits_scalar.
inline uint64_t six_digits_scalar(uint32_t value) noexcept {
  const uint32_t high = value / 10000;
  const uint32_t rest = value - high * 10000;
  const uint32_t middle = rest / 100;
  const uint64_t pairs = high | (uint64_t{middle} << 16) | (uint64_t{rest - middle * 100} << 32);
  const uint64_t tens = ((pairs * 103) >> 10) & 0x0000000F000F000Full;
  return (tens + ((pairs - 10 * tens) << 8)) | 0x0000303030303030ull;
}

// The same chunk; in SSE2 the eight-digit chunk without its two leading zeros.
inline uint64_t six_digits(uint32_t value) noexcept {
#if defined(KORVEL_NUMBER_FORMAT_SSE2)
  return eight_digits(value) >> 16;
#else
  return six_digits_scalar(value);
#endif
}

// "%u": writes up to 16 bytes at out (the digits, then what the chunk stores
// leave) and returns the length. Below 10^8 there is no branch on the value:
// the eight digits lose their leading zeros by one shift.
inline size_t format_u32(uint32_t value, char* out) noexcept {
  if (value < 100000000u) {
    const unsigned length = decimal_length32(value);
    store_le64(out, eight_digits(value) >> (8 * (8 - length)));
    return length;
  }
  const uint32_t high = value / 100000000u;  // 1 to 42
  const uint32_t low = value - high * 100000000u;
  const size_t n = high >= 10 ? 2 : 1;
  std::memcpy(out, kDigitPairs + 2 * high + 2 - n, 2);
  store_le64(out + n, eight_digits(low));
  return n + 8;
}

// The same with no branch on the value at all, for runs of integers whose
// lengths a branch would guess wrong: of the ten digits, two before eight,
// the two go out with as many leading zeros as the text drops (at most both),
// and the eight after them, shifted down by the zeros that are left. Writes
// up to 10 bytes.
inline size_t format_u32_unbranched(uint32_t value, char* out) noexcept {
  const unsigned length = decimal_length32(value);
  const uint32_t high = value / 100000000u;  // 0 to 42
  const uint64_t low = eight_low_digits(value);
  const unsigned zeros = 10 - length;
  const unsigned high_zeros = zeros < 2 ? zeros : 2;
  std::memcpy(out, kDigitPairs + 2 * high + high_zeros, 2);
  store_le64(out + 2 - high_zeros, low >> (8 * (zeros - high_zeros)));
  return length;
}

// "%llu" and "%lli": out holds at least 20 bytes; returns the length.
inline size_t format_u64(uint64_t value, char* out) noexcept {
  if (value <= UINT32_MAX) return format_u32(static_cast<uint32_t>(value), out);
  const unsigned length = decimal_length(value);
  write_digits(value, length, out);
  return length;
}

inline size_t format_i64(int64_t value, char* out) noexcept {
  if (value >= 0) return format_u64(static_cast<uint64_t>(value), out);
  out[0] = '-';
  // The magnitude in unsigned arithmetic: INT64_MIN has no positive twin.
  return 1 + format_u64(0 - static_cast<uint64_t>(value), out + 1);
}

// format_fixed6_single for the values outside its common span: zero,
// subnormals, the tiny, the large, inf and nan.
size_t format_fixed6_single_rest(uint32_t bits, char* out) noexcept;

// "%f" of a binary32 value (its bits) widened to double: the same text as
// format_fixed6 of the widened value, without the test for an exact float.
// out has room for the text and one byte more (kFixedTextMax always does).
//
// Inline for the values that most messages carry, 2^-44 <= |x| < 2^24: the
// value is m * 2^-s with m below 2^24 and s from 1 to 44, so whole = m >> s
// and the rest r = m - (whole << s) < 2^s are exact, r * 10^6 < 2^64, and
// the decimals round(r * 10^6 / 2^s) come from a shift and the remainder
// `below` beside it. printf breaks ties to even, and the sixth decimal's
// parity is that of the whole scaled number: one more when below + odd >
// half. A result of 10^6 carries into whole, which stays below 10^8.
inline size_t format_fixed6_single(uint32_t bits, char* out) noexcept {
  const uint32_t biased = (bits >> 23) & 0xFF;
  if (biased - 106u >= 44u) return format_fixed6_single_rest(bits, out);
  const unsigned s = 150 - biased;
  const uint64_t m = (bits & 0x7FFFFFu) | 0x800000u;
  uint32_t whole = static_cast<uint32_t>(m >> s);
  const uint64_t n = (m - (uint64_t{whole} << s)) * 1000000u;
  uint64_t decimals = n >> s;
  const uint64_t below = n - (decimals << s);
  decimals += below + (decimals & 1) > (uint64_t{1} << (s - 1)) ? 1 : 0;
  const bool carry = decimals == 1000000u;
  whole += carry ? 1 : 0;
  decimals = carry ? 0 : decimals;
  out[0] = '-';
  size_t k = bits >> 31;
  if (whole < 100) {
    // Most values carry a digit or two before the point.
    const size_t length = whole < 10 ? 1 : 2;
    std::memcpy(out + k, kDigitPairs + 2 * whole + 2 - length, 2);
    k += length;
  } else {
    const unsigned length = decimal_length32(whole);
    store_le64(out + k, eight_digits(whole) >> (8 * (8 - length)));
    k += length;
  }
  // The point, the six decimals, and one byte more.
  store_le64(out + k, '.' | (six_digits(static_cast<uint32_t>(decimals)) << 8));
  return k + 7;
}

}  // namespace korvel
