// Reading the number literals of JSON primitives, independent of the locale.
#include "convert/number_parse.h"

#include <bit>
#include <clocale>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <stdlib.h>

#if defined(KORVEL_HAVE_FLOAT_FROM_CHARS)
#include <charconv>
#include <system_error>
#endif

namespace korvel {

// ---- Integers -------------------------------------------------------------------

IntegerText parse_integer(const char* text, size_t size, uint64_t* magnitude) noexcept {
  const char* p = text;
  const char* const end = text + size;
  bool negative = false;
  if (p != end && (*p == '-' || *p == '+')) {
    negative = *p == '-';
    ++p;
  }
  if (p == end) return IntegerText::kNotInteger;
  uint64_t value = 0;
  if (end - p <= 19) {
    // Up to 19 digits can't pass 2^64: no overflow test per digit.
    for (; p != end; ++p) {
      const unsigned digit = static_cast<unsigned char>(*p) - unsigned{'0'};
      if (digit > 9) return IntegerText::kNotInteger;
      value = value * 10 + digit;
    }
    *magnitude = value;
    if (!negative || value == 0) return IntegerText::kNonNegative;
    if (value > (uint64_t{1} << 63)) return IntegerText::kTooWide;
    return IntegerText::kNegative;
  }
  bool too_wide = false;
  for (; p != end; ++p) {
    const unsigned digit = static_cast<unsigned char>(*p) - unsigned{'0'};
    if (digit > 9) return IntegerText::kNotInteger;
    // Keep scanning after an overflow: the text must still be all digits to
    // count as an integer literal at all.
    too_wide |= __builtin_mul_overflow(value, uint64_t{10}, &value);
    too_wide |= __builtin_add_overflow(value, uint64_t{digit}, &value);
  }
  if (too_wide) return IntegerText::kTooWide;
  *magnitude = value;
  if (!negative || value == 0) return IntegerText::kNonNegative;
  if (value > (uint64_t{1} << 63)) return IntegerText::kTooWide;
  return IntegerText::kNegative;
}

// ---- Floating point -------------------------------------------------------------

namespace {

#if !defined(__ANDROID__)
// One "C" locale object for the process, made on first use (the static's
// initialisation is thread-safe). glibc hands out its built-in C locale here
// without allocating; should newlocale ever fail, the reader falls back to the
// process locale, which is "C" unless the host changed it.
locale_t c_locale() noexcept {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return locale;
}
#endif

}  // namespace

bool parse_double_c_locale(const char* text, size_t size, double* value) noexcept {
  if (size == 0) return false;
  char* stop = nullptr;
  // The reader stops at text[size] by the caller's promise, so it runs on the
  // text in place.
#if defined(__ANDROID__)
  // Bionic's strtod reads the "C" format whatever locale is set.
  const double result = strtod(text, &stop);
#else
  const locale_t locale = c_locale();
  const double result = locale != static_cast<locale_t>(0) ? strtod_l(text, &stop, locale)
                                                           : strtod(text, &stop);
#endif
  if (stop != text + size) return false;
  *value = result;
  return true;
}

#if defined(KORVEL_HAVE_FLOAT_FROM_CHARS)
bool parse_double_fast(const char* text, size_t size, double* value) noexcept {
  // from_chars reads decimal text exactly as strtod does. It spells the rest
  // differently: no "0x" prefix (it stops at the 'x', so the text is not
  // consumed), and its own readings of inf and nan, which start with a
  // letter. Text not starting with a digit or point, after an optional '-',
  // and any range error are left to the reference.
  size_t i = size != 0 && text[0] == '-' ? 1 : 0;
  if (i == size) return false;
  const unsigned char first = static_cast<unsigned char>(text[i]);
  if (!((first >= '0' && first <= '9') || first == '.')) return false;
  double result;
  const std::from_chars_result r = std::from_chars(text, text + size, result);
  if (r.ec != std::errc() || r.ptr != text + size) return false;
  *value = result;
  return true;
}

bool fast_path_available() noexcept { return true; }
#else
bool parse_double_fast(const char*, size_t, double*) noexcept { return false; }
bool fast_path_available() noexcept { return false; }
#endif

bool parse_double(const char* text, size_t size, double* value) noexcept {
#if defined(KORVEL_HAVE_FLOAT_FROM_CHARS)
  if (parse_double_fast(text, size, value)) return true;
#endif
  return parse_double_c_locale(text, size, value);
}

// ---- Straight to single precision -----------------------------------------------
//
// The encoder rounds strtod's double to single precision. For decimal text
// m * 10^e with m below 10^19 and |e| <= 22, the double d1 = double(m) * 10^e
// is within four units in the last place of strtod's correctly rounded double
// d2: the conversion of m, the power (10^e is exact for e >= 0; 10^-k is the
// nearest double) and the product each round once. Single-precision rounding
// is monotonic and changes only at midpoints between adjacent floats, so
// float(d1) equals float(d2) unless such a midpoint lies within those units
// of d1. For a normal float the midpoint is where the 29 mantissa bits that
// the rounding drops read 2^28; a d1 within 16 units of that, or outside the
// normal float range, is left to the exact reader.

namespace {

// 10^-22 to 10^22, indexed by e + 22.
constexpr double kPowersOfTen[] = {
    1e-22, 1e-21, 1e-20, 1e-19, 1e-18, 1e-17, 1e-16, 1e-15, 1e-14, 1e-13, 1e-12, 1e-11,
    1e-10, 1e-9,  1e-8,  1e-7,  1e-6,  1e-5,  1e-4,  1e-3,  1e-2,  1e-1,  1e0,   1e1,
    1e2,   1e3,   1e4,   1e5,   1e6,   1e7,   1e8,   1e9,   1e10,  1e11,  1e12,  1e13,
    1e14,  1e15,  1e16,  1e17,  1e18,  1e19,  1e20,  1e21,  1e22};

inline bool is_digit(char c) noexcept { return static_cast<unsigned char>(c - '0') <= 9; }

// Eight ASCII digits in one little-endian word: test and value.
inline bool is_eight_digits(uint64_t v) noexcept {
  return ((v & 0xF0F0F0F0F0F0F0F0u) |
          (((v + 0x0606060606060606u) & 0xF0F0F0F0F0F0F0F0u) >> 4)) == 0x3333333333333333u;
}

inline uint64_t eight_digits_value(uint64_t v) noexcept {
  v -= 0x3030303030303030u;
  v = v * 10 + (v >> 8); // pairs of digits
  const uint64_t mask = 0x000000FF000000FFu;
  return (((v & mask) * 0x000F424000000064u) + (((v >> 16) & mask) * 0x0000271000000001u)) >> 32;
}

// Adds the decimal digits from p on to *mantissa (which wraps past 19
// digits: the caller counts them) and returns where they end.
// 10^0 to 10^7.
constexpr uint64_t kSmallPowers[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};

inline const char* take_digits(const char* p, const char* end, const char* limit,
                               uint64_t* mantissa) noexcept {
  uint64_t m = *mantissa;
  if constexpr (std::endian::native == std::endian::little) {
    while (end - p >= 8) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      if (!is_eight_digits(word)) break;
      m = m * 100000000u + eight_digits_value(word);
      p += 8;
    }
    if (limit - p >= 8) {
      // Fewer than eight digits are left: one word still reads them. A byte
      // below '0' or above '9' gets its high bit set by one of the two sums;
      // carries only move upwards, so the lowest flag is exact.
      uint64_t word;
      std::memcpy(&word, p, 8);
      const uint64_t flags =
          ((word - 0x3030303030303030u) | (word + 0x4646464646464646u)) & 0x8080808080808080u;
      ptrdiff_t k = flags == 0 ? 8 : __builtin_ctzll(flags) / 8;
      if (k > end - p) k = end - p;
      if (k > 0 && k < 8) {
        // The k digits to the top of the word, '0's below them.
        const unsigned shift = static_cast<unsigned>(8 * (8 - k));
        const uint64_t digits = (word << shift) | (0x3030303030303030u >> (64 - shift));
        m = m * kSmallPowers[k] + eight_digits_value(digits);
        p += k;
      }
      *mantissa = m;
      if (k < 8) return p;
    }
  }
  for (; p != end && is_digit(*p); ++p) m = m * 10 + static_cast<unsigned>(*p - '0');
  *mantissa = m;
  return p;
}

}  // namespace

bool parse_float32_direct(const char* text, size_t size, float* value,
                          const char* readable_end) noexcept {
#if defined(__FLT_EVAL_METHOD__) && __FLT_EVAL_METHOD__ != 0
  // The argument counts each operation's rounding in double precision; with
  // wider evaluation (x87) it doesn't hold, so the exact readers decide.
  (void)text;
  (void)size;
  (void)value;
  (void)readable_end;
  return false;
#endif
  const char* const limit = readable_end != nullptr ? readable_end : text + size;
  const char* p = text;
  const char* const end = text + size;
  bool negative = false;
  if (p != end && *p == '-') {
    negative = true;
    ++p;
  }
  uint64_t mantissa = 0;
  const char* const integer_start = p;
  while (p != end && *p == '0') ++p; // leading zeros are not significant
  const char* significant = p;
  p = take_digits(p, end, limit, &mantissa);
  ptrdiff_t digits = p - significant;
  bool any_digit = p != integer_start;
  int exponent = 0; // decimal exponent of the mantissa's last digit
  if (p != end && *p == '.') {
    ++p;
    const char* const fraction_start = p;
    if (mantissa == 0) {
      while (p != end && *p == '0') ++p;
    }
    significant = p;
    p = take_digits(p, end, limit, &mantissa);
    digits += p - significant;
    any_digit = any_digit || p != fraction_start;
    exponent = -static_cast<int>(p - fraction_start);
  }
  if (!any_digit || digits > 19) return false;
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool exponent_negative = false;
    if (p != end && (*p == '+' || *p == '-')) {
      exponent_negative = *p == '-';
      ++p;
    }
    if (p == end || !is_digit(*p)) return false;
    int written = 0;
    for (; p != end && is_digit(*p); ++p) {
      if (written > 1000) return false; // far out of range anyway: the exact reader
      written = written * 10 + (*p - '0');
    }
    exponent += exponent_negative ? -written : written;
  }
  if (p != end) return false;
  if (mantissa == 0) {
    *value = negative ? -0.0f : 0.0f;
    return true;
  }
  if (exponent < -22 || exponent > 22) return false;
  const double d = static_cast<double>(mantissa) * kPowersOfTen[exponent + 22];
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  const unsigned biased = static_cast<unsigned>(bits >> 52); // d is positive
  // Normal single precision spans the double exponents -126 to 127.
  if (biased < 1023 - 125 || biased > 1023 + 126) return false;
  const uint64_t dropped = bits & ((uint64_t{1} << 29) - 1);
  const uint64_t midpoint = uint64_t{1} << 28;
  if (dropped > midpoint - 16 && dropped < midpoint + 16) return false;
  const float f = static_cast<float>(d);
  *value = negative ? -f : f;
  return true;
}

bool parse_float32(const char* text, size_t size, float* value, const char* readable_end) noexcept {
  if (parse_float32_direct(text, size, value, readable_end)) return true;
  double d;
  if (!parse_double(text, size, &d)) return false;
  *value = static_cast<float>(d);
  return true;
}

}  // namespace korvel
