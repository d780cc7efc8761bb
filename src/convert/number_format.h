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

// "%f" of a binary32 value (its bits) widened to double: the same text as
// format_fixed6 of the widened value, without the test for an exact float.
size_t format_fixed6_single(uint32_t bits, char* out) noexcept;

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

// "%llu" and "%lli": out holds at least 20 bytes; returns the length.
inline size_t format_u64(uint64_t value, char* out) noexcept {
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

}  // namespace korvel
