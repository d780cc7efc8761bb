// SPDX-License-Identifier: Apache-2.0
// Reading the number literals of JSON primitives, independent of the locale.
#include "number/number_parse.h"

#include <clocale>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <stdlib.h>

#include "number/digit_chunks.h"

#if defined(KORVEL_HAVE_FLOAT_FROM_CHARS)
#include <charconv>
#include <system_error>
#endif

namespace korvel {

using namespace chunks;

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
// (why the direct product gives strtod's answer: number/digit_chunks.h)

namespace {

// Eight ASCII digits in one little-endian chunk: test and value.
inline bool is_eight_digits(uint64_t v) noexcept {
  return ((v & 0xF0F0F0F0F0F0F0F0u) |
          (((v + 0x0606060606060606u) & 0xF0F0F0F0F0F0F0F0u) >> 4)) == 0x3333333333333333u;
}

inline uint64_t eight_digits_value(uint64_t v) noexcept {
  return eight_values(v - 0x3030303030303030u);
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
      uint64_t chunk;
      std::memcpy(&chunk, p, 8);
      if (!is_eight_digits(chunk)) break;
      m = m * 100000000u + eight_digits_value(chunk);
      p += 8;
    }
    if (limit - p >= 8) {
      // Fewer than eight digits are left: one chunk still reads them. A byte
      // below '0' or above '9' gets its high bit set by one of the two sums;
      // carries only move upwards, so the lowest flag is exact.
      uint64_t chunk;
      std::memcpy(&chunk, p, 8);
      const uint64_t flags =
          ((chunk - 0x3030303030303030u) | (chunk + 0x4646464646464646u)) & 0x8080808080808080u;
      ptrdiff_t k = flags == 0 ? 8 : __builtin_ctzll(flags) / 8;
      if (k > end - p) k = end - p;
      if (k > 0 && k < 8) {
        // The k digits to the top of the chunk, '0's below them.
        const unsigned shift = static_cast<unsigned>(8 * (8 - k));
        const uint64_t digits = (chunk << shift) | (0x3030303030303030u >> (64 - shift));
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

// ---- The common shape: digits '.' digits, read in whole chunks -----------------
//
// Most numbers in real documents (coordinates, prices, measurements) are an
// optional '-', a few integer digits, a point and a run of fraction digits,
// with no exponent. Their length is known, so the digits are read from a fixed
// handful of eight-byte chunks placed inside the number (the last one ends
// where the number ends) rather than scanned.

// The first `count` (1 to 8) bytes at p as digit values at the top of a chunk,
// zeros below them; *flags collects those that are not digits. Reads p[0..8).
inline uint64_t leading_values(const char* p, unsigned count, uint64_t* flags) noexcept {
  const uint64_t x = (load_le64(p) - kZeros) << (8 * (8 - count));
  *flags |= non_digit_flags(x);
  return x;
}

#if defined(KORVEL_NUMBER_SSE2)
constexpr uint64_t kNotDigits = ~uint64_t{0};

// The value of the 16 digits at p[0..17) without the byte p[skip] (skip < 16,
// the point), or kNotDigits when one of them is not a digit.
inline uint64_t sixteen_digits_skipping(const char* p, unsigned skip) noexcept {
  const __m128i v = _mm_sub_epi8(sixteen_skipping(p, skip), _mm_set1_epi8('0'));
  // A digit less '0' is at most 9 unsigned; everything else is above.
  const __m128i nine = _mm_set1_epi8(9);
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, nine), nine)) != 0xFFFF) return kNotDigits;
  return sixteen_values(v);
}
#endif

// Reads n bytes at p (n <= 20; p[0..8) readable) as digits '.' digits: at
// most 7 integer digits, at least one fraction digit. first is p[0..8) as
// load_le64 reads it, x that less kZeros, stops its non_digit_flags. On true,
// mantissa * 10^-*fraction is the number (all digits, leading zeros included,
// are fewer than 20, so the mantissa can't wrap). Reads only p[0..max(n, 8)).
inline bool read_point_decimal(const char* p, size_t n, uint64_t first, uint64_t x,
                               uint64_t stops, uint64_t* mantissa, unsigned* fraction) noexcept {
  if (stops == 0) return false; // eight integer digits or more
  const unsigned point = static_cast<unsigned>(__builtin_ctzll(stops)) / 8;
  if (point == 0 || point + 1 >= n || static_cast<char>(first >> (8 * point)) != '.') return false;
  const unsigned f = static_cast<unsigned>(n) - 1 - point;
#if defined(KORVEL_NUMBER_SSE2)
  // 16 to 18 digits, the first 0 to 2 of them integer digits: those digits
  // from x, the last 16 in one register.
  const unsigned lead = static_cast<unsigned>(n) - 17;
  if (n >= 17 && lead <= 2 && lead <= point) {
    // The lead digits as the last of two bytes (a zero byte before one):
    // one product puts 10 * first + second in the second byte.
    const uint64_t pair = (x << (8 * (2 - lead))) & 0xFFFF;
    const uint64_t high = ((pair * 0x0A01) >> 8) & 0xFF;
    const uint64_t low = sixteen_digits_skipping(p + lead, point - lead);
    if (low == kNotDigits) return false;
    *mantissa = high * 10000000000000000u + low;
    *fraction = f;
    return true;
  }
#endif
  // The integer digits, already known to be digits, at the top of a chunk.
  const uint64_t integer = eight_values(x << (8 * (8 - point)));
  uint64_t flags = 0;
  uint64_t value;
  if (f < 8) {
    // The fraction is the top f bytes of the chunk that ends the number.
    const uint64_t last = n >= 8 ? load_le64(p + n - 8) : first << (8 * (8 - n));
    const unsigned shift = 8 * (8 - f);
    const uint64_t low = (uint64_t{1} << shift) - 1;
    const uint64_t y = ((last & ~low) | (kZeros & low)) - kZeros;
    flags |= non_digit_flags(y);
    value = eight_values(y);
  } else {
    // n >= 10 here: every chunk below lies inside the number.
    const uint64_t y = load_le64(p + n - 8) - kZeros;
    flags |= non_digit_flags(y);
    value = eight_values(y);
    const unsigned rest = f - 8; // fraction digits before the last eight
    if (rest != 0) {
      const char* q = p + point + 1;
      if (rest <= 8) {
        value += eight_values(leading_values(q, rest, &flags)) * 100000000u;
      } else {
        const uint64_t high = eight_values(leading_values(q, rest - 8, &flags));
        const uint64_t middle = eight_values(leading_values(q + rest - 8, 8, &flags));
        value += (high * 100000000u + middle) * 100000000u;
      }
    }
  }
  if (flags != 0) return false;
  *mantissa = integer * kPowers64[f] + value;
  *fraction = f;
  return true;
}

enum class Direct : uint8_t {
  kValue,      // *value is the number
  kUndecided,  // digits '.' digits, too close to a midpoint: the exact reader
  kOtherShape, // anything else: the general direct reader, then the exact one
};

// The common shape alone. limit: where readable memory ends.
inline Direct point_decimal_to_float32(const char* text, size_t size, float* value,
                                       const char* limit) noexcept {
  const bool negative = size != 0 && text[0] == '-';
  const char* const p = text + (negative ? 1 : 0);
  const size_t n = size - (negative ? 1 : 0);
  if (n > 20 || (n < 8 && limit - p < 8)) return Direct::kOtherShape;
  const uint64_t first = load_le64(p);
  const uint64_t x = first - kZeros;
  uint64_t mantissa;
  unsigned fraction;
  if (!read_point_decimal(p, n, first, x, non_digit_flags(x), &mantissa, &fraction)) {
    return Direct::kOtherShape;
  }
  return scaled_to_float32(mantissa, -static_cast<int>(fraction), negative, value)
             ? Direct::kValue
             : Direct::kUndecided;
}

// Any plain decimal text of up to 19 significant digits with an exponent, by
// scanning. Kept out of line: the common shape needs none of its registers.
[[gnu::noinline]] bool general_to_float32(const char* text, size_t size, float* value,
                                          const char* limit) noexcept {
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
  if (mantissa != 0 && !power_in_table(exponent)) return false;
  return scaled_to_float32(mantissa, exponent, negative, value);
}

// What parse_float32 does when the common shape did not decide: the general
// direct reader where the shape was another, then the exact readers.
[[gnu::noinline]] bool float32_undecided(const char* text, size_t size, float* value,
                                         const char* limit, Direct direct) noexcept {
  if (direct == Direct::kOtherShape && general_to_float32(text, size, value, limit)) return true;
  return exact_float32(text, size, value);
}

}  // namespace

bool exact_float32(const char* text, size_t size, float* value) noexcept {
  double d;
  if (!parse_double(text, size, &d)) return false;
  *value = static_cast<float>(d);
  return true;
}

bool parse_float32_direct(const char* text, size_t size, float* value,
                          const char* readable_end) noexcept {
  if (!kDirectSound) return false;
  const char* const limit = readable_end != nullptr ? readable_end : text + size;
  switch (point_decimal_to_float32(text, size, value, limit)) {
    case Direct::kValue:
      return true;
    case Direct::kUndecided:
      return false;
    case Direct::kOtherShape:
      break;
  }
  return general_to_float32(text, size, value, limit);
}

// The common shape is decided without a call, so without saving registers;
// everything else continues out of line.
bool parse_float32(const char* text, size_t size, float* value, const char* readable_end) noexcept {
  if (!kDirectSound) return exact_float32(text, size, value);
  const char* const limit = readable_end != nullptr ? readable_end : text + size;
  const Direct direct = point_decimal_to_float32(text, size, value, limit);
  if (direct == Direct::kValue) return true;
  return float32_undecided(text, size, value, limit, direct);
}

// ---- Integer or number, in one pass ---------------------------------------------

namespace {

// parse_number for every text its one-chunk test does not decide.
[[gnu::noinline]] NumberText number_by_scanning(const char* text, size_t size, uint64_t* magnitude,
                                                float* value, const char* limit) noexcept {
  switch (parse_integer(text, size, magnitude)) {
    case IntegerText::kNonNegative:
      return NumberText::kNonNegative;
    case IntegerText::kNegative:
      return NumberText::kNegative;
    case IntegerText::kTooWide:
    case IntegerText::kNotInteger:
      break;
  }
  if (kDirectSound && general_to_float32(text, size, value, limit)) return NumberText::kFloat;
  return exact_float32(text, size, value) ? NumberText::kFloat : NumberText::kNotNumber;
}

// Digits '.' digits that the direct product could not decide.
[[gnu::noinline]] NumberText point_decimal_exactly(const char* text, size_t size,
                                                   float* value) noexcept {
  return exact_float32(text, size, value) ? NumberText::kFloat : NumberText::kNotNumber;
}

}  // namespace

NumberText parse_number(const char* text, size_t size, uint64_t* magnitude, float* value,
                        const char* readable_end) noexcept {
  const char* const limit = readable_end != nullptr ? readable_end : text + size;
  const bool negative = size != 0 && text[0] == '-';
  const char* const p = text + (negative ? 1 : 0);
  const size_t n = size - (negative ? 1 : 0);
  if (n != 0 && n <= 20 && (n >= 8 || limit - p >= 8)) {
    // One chunk answers both questions for the common shapes: up to eight
    // digits and nothing else is an integer; a point after one to seven
    // digits makes a number that can't be one.
    const uint64_t first = load_le64(p);
    const uint64_t x = first - kZeros;
    const uint64_t stops = non_digit_flags(x);
    if (n <= 8 && (stops == 0 || static_cast<size_t>(__builtin_ctzll(stops)) / 8 >= n)) {
      const uint64_t v = eight_values(x << (8 * (8 - n)));
      *magnitude = v;
      return negative && v != 0 ? NumberText::kNegative : NumberText::kNonNegative;
    }
    uint64_t mantissa;
    unsigned fraction;
    if (kDirectSound && read_point_decimal(p, n, first, x, stops, &mantissa, &fraction)) {
      if (scaled_to_float32(mantissa, -static_cast<int>(fraction), negative, value)) {
        return NumberText::kFloat;
      }
      return point_decimal_exactly(text, size, value);
    }
  }
  return number_by_scanning(text, size, magnitude, value, limit);
}

}  // namespace korvel
