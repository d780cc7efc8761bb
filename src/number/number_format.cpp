// SPDX-License-Identifier: Apache-2.0
// The number text of decoded messages, independent of the locale.
#include "number/number_format.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace korvel {

// ---- Exact fixed notation -------------------------------------------------------
//
// A finite double is m * 2^e with m below 2^53. For e >= 0 it is an integer
// of up to 1024 bits, printed in full with ".000000". For e < 0 the text is
// round(m * 10^6 / 2^-e), half to even as printf rounds, with the point put
// before its last six digits. Both need only a small unsigned big integer.

namespace {

struct BigInt {
  // Little-endian 32-bit limbs; 36 of them hold 1152 bits, more than 2^1024.
  uint32_t limb[36];
  int used;
};

void big_set(BigInt* b, uint64_t value) noexcept {
  b->limb[0] = static_cast<uint32_t>(value);
  b->limb[1] = static_cast<uint32_t>(value >> 32);
  b->used = b->limb[1] != 0 ? 2 : (b->limb[0] != 0 ? 1 : 0);
}

void big_mul_small(BigInt* b, uint32_t factor) noexcept {
  uint64_t carry = 0;
  for (int i = 0; i < b->used; ++i) {
    const uint64_t product = uint64_t{b->limb[i]} * factor + carry;
    b->limb[i] = static_cast<uint32_t>(product);
    carry = product >> 32;
  }
  if (carry != 0) b->limb[b->used++] = static_cast<uint32_t>(carry);
}

void big_shift_left(BigInt* b, unsigned shift) noexcept {
  if (b->used == 0) return;
  const int whole_limbs = static_cast<int>(shift / 32);
  const unsigned bits = shift % 32;
  int top = b->used + whole_limbs;
  b->limb[top] = 0;
  for (int i = b->used - 1; i >= 0; --i) {
    const uint64_t wide = uint64_t{b->limb[i]} << bits;
    b->limb[i + whole_limbs + 1] |= static_cast<uint32_t>(wide >> 32);
    b->limb[i + whole_limbs] = static_cast<uint32_t>(wide);
  }
  for (int i = 0; i < whole_limbs; ++i) b->limb[i] = 0;
  b->used = top + 1;
  while (b->used > 0 && b->limb[b->used - 1] == 0) --b->used;
}

bool big_bit(const BigInt* b, unsigned index) noexcept {
  const int at = static_cast<int>(index / 32);
  return at < b->used && ((b->limb[at] >> (index % 32)) & 1u) != 0;
}

// True when any bit below `count` is set.
bool big_any_below(const BigInt* b, unsigned count) noexcept {
  for (unsigned i = 0; i < count; ++i) {
    if (big_bit(b, i)) return true;
  }
  return false;
}

void big_shift_right(BigInt* b, unsigned shift) noexcept {
  const int whole_limbs = static_cast<int>(shift / 32);
  const unsigned bits = shift % 32;
  if (whole_limbs >= b->used) {
    b->used = 0;
    return;
  }
  const int kept = b->used - whole_limbs;
  for (int i = 0; i < kept; ++i) {
    uint64_t wide = b->limb[i + whole_limbs];
    if (i + whole_limbs + 1 < b->used) wide |= uint64_t{b->limb[i + whole_limbs + 1]} << 32;
    b->limb[i] = static_cast<uint32_t>(wide >> bits);
  }
  b->used = kept;
  while (b->used > 0 && b->limb[b->used - 1] == 0) --b->used;
}

void big_add_one(BigInt* b) noexcept {
  for (int i = 0; i < b->used; ++i) {
    if (++b->limb[i] != 0) return;
  }
  b->limb[b->used++] = 1;
}

// Divides by 10^9 and returns the remainder.
uint32_t big_div_billion(BigInt* b) noexcept {
  uint64_t rest = 0;
  for (int i = b->used - 1; i >= 0; --i) {
    const uint64_t current = (rest << 32) | b->limb[i];
    b->limb[i] = static_cast<uint32_t>(current / 1000000000u);
    rest = current % 1000000000u;
  }
  while (b->used > 0 && b->limb[b->used - 1] == 0) --b->used;
  return static_cast<uint32_t>(rest);
}

// Decimal digits of b, at least min_digits of them (zero-padded); b is used up.
size_t big_to_decimal(BigInt* b, size_t min_digits, char* out) noexcept {
  char reversed[kFixedTextMax + 16];
  size_t n = 0;
  while (b->used > 0) {
    uint32_t chunk = big_div_billion(b);
    const bool last = b->used == 0;
    for (int i = 0; i < 9 && (!last || chunk != 0); ++i) {
      reversed[n++] = static_cast<char>('0' + chunk % 10);
      chunk /= 10;
    }
  }
  while (n < min_digits) reversed[n++] = '0';
  for (size_t i = 0; i < n; ++i) out[i] = reversed[n - 1 - i];
  return n;
}

size_t special_text(bool negative, bool nan, char* out) noexcept {
  size_t n = 0;
  if (negative) out[n++] = '-';
  std::memcpy(out + n, nan ? "nan" : "inf", 3);
  return n + 3;
}

}  // namespace

namespace {

// The six decimals of a value below 10^6, after the point.
// Stores eight bytes: the point, the digits, and one byte the caller's room
// covers.
inline void write_decimals6(uint32_t decimals, char* out) noexcept {
  store_le64(out, '.' | (six_digits(decimals) << 8));
}

// "[-]whole.dddddd"; out has room for one byte more than the text.
inline size_t fixed6_parts(bool negative, uint64_t whole, uint32_t decimals, char* out) noexcept {
  size_t n = negative ? 1 : 0;
  out[0] = '-';
  n += format_u64(whole, out + n);
  write_decimals6(decimals, out + n);
  return n + 7;
}

// scaled = round(|value| * 10^6) as "[-]integer.dddddd".
inline size_t fixed6_digits(bool negative, uint64_t scaled, char* out) noexcept {
  const uint64_t whole = scaled / 1000000u;
  return fixed6_parts(negative, whole, static_cast<uint32_t>(scaled - whole * 1000000u), out);
}

}  // namespace

size_t format_fixed6_exact(double value, char* out) noexcept {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const bool negative = (bits >> 63) != 0;
  const unsigned biased = static_cast<unsigned>((bits >> 52) & 0x7FF);
  const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
  if (biased == 0x7FF) return special_text(negative, fraction != 0, out);

  const uint64_t mantissa = biased == 0 ? fraction : (fraction | (uint64_t{1} << 52));
  const int exponent = biased == 0 ? -1074 : static_cast<int>(biased) - 1075;

  size_t n = 0;
  if (negative) out[n++] = '-';
  BigInt big;
  big_set(&big, mantissa);
  if (exponent >= 0) {
    big_shift_left(&big, static_cast<unsigned>(exponent));
    n += big_to_decimal(&big, 1, out + n);
    std::memcpy(out + n, ".000000", 7);
    return n + 7;
  }

  const unsigned shift = static_cast<unsigned>(-exponent);
  big_mul_small(&big, 1000000u);
  // m * 10^6 is below 2^73: from a shift of 75 on, even the rounding can't
  // reach 1, and the digits are all zero.
  if (shift >= 75) {
    big.used = 0;
  } else {
    const bool half = big_bit(&big, shift - 1);
    const bool above_half = half && big_any_below(&big, shift - 1);
    big_shift_right(&big, shift);
    if (half && (above_half || big_bit(&big, 0))) big_add_one(&big);
  }
  char digits[kFixedTextMax + 16];
  const size_t count = big_to_decimal(&big, 7, digits);
  std::memcpy(out + n, digits, count - 6);
  n += count - 6;
  out[n++] = '.';
  std::memcpy(out + n, digits + count - 6, 6);
  return n + 6;
}

#if defined(__SIZEOF_INT128__)
namespace {

// The common case in one 128-bit product: a finite value below 2^64 whose
// six-decimal text, scaled by 10^6, fits 64 bits. False for the rest.
bool fixed6_small(double value, char* out, size_t* length) noexcept {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const unsigned biased = static_cast<unsigned>((bits >> 52) & 0x7FF);
  if (biased == 0x7FF) return false;
  const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
  const uint64_t mantissa = biased == 0 ? fraction : (fraction | (uint64_t{1} << 52));
  const int exponent = biased == 0 ? -1074 : static_cast<int>(biased) - 1075;
  uint64_t scaled; // round(value * 10^6), half to even
  if (exponent >= 0) {
    if (exponent > 10) return false;
    const unsigned __int128 n = static_cast<unsigned __int128>(mantissa << exponent) * 1000000u;
    if ((n >> 64) != 0) return false;
    scaled = static_cast<uint64_t>(n);
  } else if (exponent <= -75) {
    scaled = 0; // m * 10^6 < 2^73: not even half a unit of the sixth decimal
  } else {
    const unsigned shift = static_cast<unsigned>(-exponent);
    const unsigned __int128 n = static_cast<unsigned __int128>(mantissa) * 1000000u;
    const unsigned __int128 q = n >> shift;
    if ((q >> 64) != 0) return false;
    scaled = static_cast<uint64_t>(q);
    const unsigned __int128 rest = n - (q << shift);
    const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
    if (rest > half || (rest == half && (scaled & 1) != 0)) ++scaled;
  }
  *length = fixed6_digits((bits >> 63) != 0, scaled, out);
  return true;
}

}  // namespace
#endif

namespace {

// "%f" of a value that the binary32 writer doesn't take.
size_t fixed6_wide(double value, char* out) noexcept {
#if defined(__SIZEOF_INT128__)
  size_t length;
  if (fixed6_small(value, out, &length)) return length;
#endif
#if defined(KORVEL_HAVE_FLOAT_TO_CHARS)
  // Finite values only: C++ libraries differ from printf on the text of a
  // NaN (libc++ writes "-nan(ind)" for "-nan").
  if (std::isfinite(value)) {
    const std::to_chars_result r =
        std::to_chars(out, out + kFixedTextMax, value, std::chars_format::fixed, 6);
    if (r.ec == std::errc()) return static_cast<size_t>(r.ptr - out);
  }
#endif
  return format_fixed6_exact(value, out);
}

}  // namespace

// A binary32 value is m * 2^e with m below 2^24 and e from -149 to 104.
// Outside format_fixed6_single's common span:
//   e >= 0: the value is the integer m * 2^e, in 64 bits up to e = 40;
//   e <= -45 (zero and the subnormals included): the value is below
//     2^24 * 2^-45 < 0.5 units of the sixth decimal, and every digit is 0.
size_t format_fixed6_single_rest(uint32_t bits, char* out) noexcept {
  const uint32_t biased = (bits >> 23) & 0xFF;
  const uint32_t fraction = bits & 0x7FFFFF;
  const bool negative = (bits >> 31) != 0;
  if (biased == 0xFF) return special_text(negative, fraction != 0, out);
  if (biased < 150 - 44) return fixed6_parts(negative, 0, 0, out);
  const unsigned e = biased - 150;
  if (e <= 40) return fixed6_parts(negative, (fraction | uint64_t{0x800000}) << e, 0, out);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return fixed6_wide(static_cast<double>(f), out);
}

size_t format_fixed6(double value, char* out) noexcept {
  // Packed messages carry mostly binary32 values widened to double.
  const float narrow = static_cast<float>(value);
  if (static_cast<double>(narrow) == value) {
    uint32_t narrow_bits;
    std::memcpy(&narrow_bits, &narrow, sizeof narrow_bits);
    return format_fixed6_single(narrow_bits, out);
  }
  return fixed6_wide(value, out);
}

}  // namespace korvel
