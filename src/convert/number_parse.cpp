// Reading the number literals of JSON primitives, independent of the locale.
#include "convert/number_parse.h"

#include <clocale>
#include <cstdlib>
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

}  // namespace korvel
