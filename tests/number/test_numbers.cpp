// SPDX-License-Identifier: Apache-2.0
// Number text: the integer and float readers of the encoder, the "%f",
// "%llu" and "%lli" writers of the decoder, both paths of each, and their
// independence from the process locale.
#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "number/digit_chunks.h"
#include "number/number_format.h"
#include "number/number_parse.h"
#include "tokenizer/scan.h"

namespace korvel {
namespace {

// ---- Helpers --------------------------------------------------------------------

uint64_t bits_of(double d) {
  uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

double double_of(uint64_t b) {
  double d;
  std::memcpy(&d, &b, sizeof d);
  return d;
}

// What the C library itself says, in the "C" locale the tests run in: strtod
// consuming the whole text. The tests hold our readers against this.
bool reference_strtod(const std::string& text, double* value) {
  char* end = nullptr;
  *value = std::strtod(text.c_str(), &end);
  return !text.empty() && end == text.c_str() + text.size();
}

std::string reference_fixed6(double value) {
  char buffer[400];
  std::snprintf(buffer, sizeof buffer, "%f", value);
  return buffer;
}

std::string fixed6(double value) {
  char buffer[kFixedTextMax];
  return std::string(buffer, format_fixed6(value, buffer));
}

std::string fixed6_exact(double value) {
  char buffer[kFixedTextMax];
  return std::string(buffer, format_fixed6_exact(value, buffer));
}

// Every reader of the float path, each against the reference: the combined
// reader, the C-locale reader, and the fast path wherever it decides.
void expect_reads_like_strtod(const std::string& text) {
  SCOPED_TRACE("text: " + text);
  double expected = 0;
  const bool whole = reference_strtod(text, &expected);
  double got = 0;
  ASSERT_EQ(parse_double(text.data(), text.size(), &got), whole);
  if (whole) {
    EXPECT_EQ(bits_of(got), bits_of(expected));
  }
  ASSERT_EQ(parse_double_c_locale(text.data(), text.size(), &got), whole);
  if (whole) {
    EXPECT_EQ(bits_of(got), bits_of(expected));
  }
  if (parse_double_fast(text.data(), text.size(), &got)) {
    EXPECT_TRUE(whole);
    EXPECT_EQ(bits_of(got), bits_of(expected));
  }
}

// Runs body under de_DE.UTF-8 (decimal comma), restoring the "C" locale, or
// skips with the reason when the locale is not installed.
#define UNDER_DECIMAL_COMMA_LOCALE()                                                    \
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr)                                 \
    GTEST_SKIP() << "locale de_DE.UTF-8 is not installed (scripts/test.sh generates it)"; \
  struct RestoreLocale {                                                                \
    ~RestoreLocale() { std::setlocale(LC_ALL, "C"); }                                   \
  } restore_locale;                                                                     \
  ASSERT_STREQ(std::localeconv()->decimal_point, ",")

// ---- Integers -------------------------------------------------------------------

TEST(ParseInteger, Table) {
  struct Row {
    const char* text;
    IntegerText kind;
    uint64_t magnitude; // checked for kNonNegative and kNegative
  };
  // text, what strtol-consuming-everything makes of it, value or magnitude
  const Row rows[] = {
      {"0", IntegerText::kNonNegative, 0},
      {"-0", IntegerText::kNonNegative, 0},
      {"007", IntegerText::kNonNegative, 7},
      {"+5", IntegerText::kNonNegative, 5},
      {"127", IntegerText::kNonNegative, 127},
      {"-1", IntegerText::kNegative, 1},
      {"2147483648", IntegerText::kNonNegative, 2147483648u},
      {"4294967296", IntegerText::kNonNegative, 4294967296u},
      {"18446744073709551615", IntegerText::kNonNegative, UINT64_MAX},
      {"000000000000000000000018446744073709551615", IntegerText::kNonNegative, UINT64_MAX},
      {"18446744073709551616", IntegerText::kTooWide, 0},
      {"99999999999999999999999", IntegerText::kTooWide, 0},
      {"-9223372036854775808", IntegerText::kNegative, uint64_t{1} << 63},
      {"-9223372036854775809", IntegerText::kTooWide, 0},
      {"-18446744073709551615", IntegerText::kTooWide, 0},
      {"", IntegerText::kNotInteger, 0},
      {"-", IntegerText::kNotInteger, 0},
      {"+", IntegerText::kNotInteger, 0},
      {"--1", IntegerText::kNotInteger, 0},
      {"1.0", IntegerText::kNotInteger, 0},
      {"1e3", IntegerText::kNotInteger, 0},
      {"12abc", IntegerText::kNotInteger, 0},
      {"99999999999999999999x", IntegerText::kNotInteger, 0},
      {"0x10", IntegerText::kNotInteger, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    uint64_t magnitude = 12345;
    EXPECT_EQ(parse_integer(row.text, std::strlen(row.text), &magnitude), row.kind);
    if (row.kind == IntegerText::kNonNegative || row.kind == IntegerText::kNegative) {
      EXPECT_EQ(magnitude, row.magnitude);
    }
  }
}

// The length bounds the text: digits after it are not part of the literal.
TEST(ParseInteger, ReadsOnlyItsLength) {
  uint64_t magnitude = 0;
  EXPECT_EQ(parse_integer("12345", 2, &magnitude), IntegerText::kNonNegative);
  EXPECT_EQ(magnitude, 12u);
}

// ---- Floats ---------------------------------------------------------------------

TEST(ParseDouble, SpellingsMatchStrtod) {
  const char* texts[] = {
      // decimal
      "0", "-0", "1.5", "-1.5", "0.1", "1e3", "1E3", "1e+3", "1e-3", "1.", "-.5", ".5", "1.e5",
      "007.25", "123456789012345678901234567890", "3.4028234663852886e38", "3.4028235677973366e38",
      "1.17549435e-38", "1.4e-45", "7e-46", "4.9e-324", "2.2250738585072014e-308",
      "1.7976931348623157e308",
      // range errors: strtod gives +-HUGE_VAL or a rounded tiny value
      "1e39", "1e400", "-1e400", "1e-400", "-1e-400", "1e-320", "0e999999999999",
      "1e99999999999999999999", "1e-99999999999999999999",
      // hexadecimal
      "0x10", "0X1p4", "0x1.8p1", "-0x1p-2", "0x.8", "0x1P", "0x", "0xg", "0x1p-1080",
      // chunks
      "nan", "NaN", "-nan", "NAN(123)", "nan()", "nan(abc_9)", "nan(", "nan(a-b)", "inf", "-inf",
      "INF", "infinity", "-Infinity", "infinit", "infinityx",
      // not numbers, or not wholly
      "", "-", "+", "+1", "-+1", "--1", ".", "e5", "1e", "1e+", "1.2.3", "12abc", "1,5", "1 ",
      "true", "nil", "0.1f", "1_000",
  };
  for (const char* text : texts) expect_reads_like_strtod(text);
  if (fast_path_available()) {
    double value = 0;
    EXPECT_TRUE(parse_double_fast("-12.5e3", 7, &value)); // the fast path decides the common case
    EXPECT_EQ(value, -12500.0);
  }
}

// Shortest round-trip texts and long digit strings of random doubles: the
// fast path must give strtod's bits wherever it decides.
TEST(ParseDouble, RandomTextsMatchStrtod) {
  std::mt19937_64 random(20261220);
  char buffer[64];
  for (int i = 0; i < 20000; ++i) {
    const double d = double_of(random());
    if (std::isnan(d)) continue;
    std::snprintf(buffer, sizeof buffer, "%.17g", d);
    expect_reads_like_strtod(buffer);
    std::snprintf(buffer, sizeof buffer, "%.*e", static_cast<int>(random() % 25), d);
    expect_reads_like_strtod(buffer);
    std::snprintf(buffer, sizeof buffer, "%.9g", static_cast<double>(static_cast<float>(d)));
    expect_reads_like_strtod(buffer);
  }
}

// ---- Single precision -----------------------------------------------------------

// parse_float32 must give float(strtod) bit for bit, the direct reader too
// wherever it decides.
void expect_float_like_strtod(const std::string& text, int* decided) {
  SCOPED_TRACE("text: " + text);
  double expected_double = 0;
  const bool whole = reference_strtod(text, &expected_double);
  const float expected = static_cast<float>(expected_double);
  float got = 0;
  ASSERT_EQ(parse_float32(text.data(), text.size(), &got), whole);
  if (whole) {
    EXPECT_EQ(std::memcmp(&got, &expected, sizeof got), 0) << got << " vs " << expected;
  }
  if (parse_float32_direct(text.data(), text.size(), &got)) {
    ++*decided;
    ASSERT_TRUE(whole);
    EXPECT_EQ(std::memcmp(&got, &expected, sizeof got), 0) << got << " vs " << expected;
  }
  // As the encoder calls it: readable memory past the number, which starts
  // with its delimiter (digits after that must not count).
  const std::string digits_after = text + "98765432";
  if (parse_float32_direct(digits_after.data(), text.size(), &got, digits_after.data() + digits_after.size())) {
    ASSERT_TRUE(whole);
    EXPECT_EQ(std::memcmp(&got, &expected, sizeof got), 0) << got << " vs " << expected;
  }
  for (const char* after : {",98765432]", " 1234567890"}) {
    const std::string padded = text + after;
    float in_place = 0;
    ASSERT_EQ(parse_float32(padded.data(), text.size(), &in_place, padded.data() + padded.size()), whole);
    if (whole) {
      EXPECT_EQ(std::memcmp(&in_place, &expected, sizeof in_place), 0) << in_place << " vs " << expected;
    }
  }
}

TEST(ParseFloat32, MatchesStrtodRoundedToSingle) {
  int decided = 0;
  for (const char* text : {"0", "-0", "0.0", "1.5", "-65.613616999999977", "0.1", "1e22", "1e23",
                           "1e-22", "1e-23", "3.4028235e38", "3.4028236e38", "1.17549435e-38",
                           "9999999999999999999", "99999999999999999999", "1.", ".5", "-.5", "1e",
                           "1e+", "1.2.3", "1e5x", "0e0", "00000000000000000000000000001.5",
                           "1.00000000000000000000", "16777217", "16777217.0", "0.000000059604645"}) {
    expect_float_like_strtod(text, &decided);
  }
  std::mt19937_64 random(99);
  char buffer[96];
  for (int i = 0; i < 50000; ++i) {
    const uint64_t r = random();
    // Random floats and the midpoints between neighbours, where double
    // rounding decides, at several precisions.
    float f;
    const uint32_t fbits = static_cast<uint32_t>(r) & 0x7F7FFFFFu;
    std::memcpy(&f, &fbits, sizeof f);
    const double midpoint = (static_cast<double>(f) + static_cast<double>(std::nextafter(f, INFINITY))) / 2;
    for (int precision : {9, 15, 17, 19, 25}) {
      std::snprintf(buffer, sizeof buffer, "%.*g", precision, midpoint);
      expect_float_like_strtod(buffer, &decided);
    }
    std::snprintf(buffer, sizeof buffer, "%.9g", static_cast<double>(f));
    expect_float_like_strtod(buffer, &decided);
    // Decimal mantissas of 1 to 19 digits with exponents around the +-22 edge.
    const uint64_t mantissa = (r >> 8) % 10000000000000000000u;
    std::snprintf(buffer, sizeof buffer, "%llue%d", static_cast<unsigned long long>(mantissa),
                  static_cast<int>(r % 61) - 30);
    expect_float_like_strtod(buffer, &decided);
    std::snprintf(buffer, sizeof buffer, "-%llu.%llu", static_cast<unsigned long long>(mantissa % 1000),
                  static_cast<unsigned long long>(r % 100000000000000u));
    expect_float_like_strtod(buffer, &decided);
    if (HasFatalFailure()) return;
  }
#if !defined(__FLT_EVAL_METHOD__) || __FLT_EVAL_METHOD__ == 0
  EXPECT_GT(decided, 125000); // the direct reader takes the common texts (about 1 in 3 here)
#endif
}

// parse_number answers as parse_integer and then parse_float32 would, with
// readable bytes after the number (digits that must not count) or with
// memory ending right after the delimiter, where reading further is a fault
// the address sanitizer reports.
void expect_number_like_both_readers(const std::string& text) {
  SCOPED_TRACE("text: " + text);
  uint64_t expected_magnitude = 0;
  float expected_value = 0;
  NumberText expected = NumberText::kNotNumber;
  switch (parse_integer(text.data(), text.size(), &expected_magnitude)) {
    case IntegerText::kNonNegative:
      expected = NumberText::kNonNegative;
      break;
    case IntegerText::kNegative:
      expected = NumberText::kNegative;
      break;
    case IntegerText::kTooWide:
    case IntegerText::kNotInteger:
      expected = parse_float32(text.data(), text.size(), &expected_value) ? NumberText::kFloat
                                                                          : NumberText::kNotNumber;
      break;
  }
  const auto check = [&](const char* at, const char* readable_end) {
    uint64_t magnitude = 0;
    float value = 0;
    ASSERT_EQ(parse_number(at, text.size(), &magnitude, &value, readable_end), expected);
    if (expected == NumberText::kNonNegative || expected == NumberText::kNegative) {
      EXPECT_EQ(magnitude, expected_magnitude);
    }
    if (expected == NumberText::kFloat) {
      EXPECT_EQ(std::memcmp(&value, &expected_value, sizeof value), 0) << value << " vs " << expected_value;
    }
  };
  const std::string padded = text + ",98765432]";
  check(padded.data(), padded.data() + padded.size());
  check(padded.data(), nullptr);
  char* exact = static_cast<char*>(std::malloc(text.size() + 1));
  ASSERT_NE(exact, nullptr);
  std::memcpy(exact, text.data(), text.size());
  exact[text.size()] = '\0';
  check(exact, exact + text.size());
  float value = 0;
  float as_float = 0;
  if (parse_float32_direct(exact, text.size(), &value, exact + text.size())) {
    ASSERT_TRUE(parse_float32(text.data(), text.size(), &as_float));
    EXPECT_EQ(std::memcmp(&value, &as_float, sizeof value), 0);
  }
  std::free(exact);
}

TEST(ParseNumber, SameAnswersAsIntegerThenFloat) {
  for (const char* text :
       {"0", "-0", "7", "-7", "+7", "12345678", "-12345678", "00000000", "123456789", "-9223372036854775808",
        "-9223372036854775809", "18446744073709551615", "18446744073709551616", "1.5", "-1.5",
        "-0.0", "0.000123", "-0.000123", "0.", "-.5", ".5", "1.5e3", "1.5E-3", "-65.613616999999977",
        "43.420273000000009", "1234567.1", "12345678.1", "1.234567890123456789", "0.0000000000000000001",
        "1.2345678901234567890", "9999999999999999999.5", "1.5.5", "1.5x", "1x.5", "-", "", "x", "true",
        "inf", "nan", "0x1p3", "1..5", "1.-5", "1.5 ", "1.\xC2\xB5", "12.34567890:23456", "3.14159/265"}) {
    expect_number_like_both_readers(text);
  }
}

// Digits '.' digits of every length either side of the point (the direct
// reader's chunk layout changes with each), leading zeros, and one byte
// replaced by something that must stop the number.
TEST(ParseNumber, PointDecimalsOfEveryLayoutMatchStrtod) {
  std::mt19937_64 random(4242);
  int decided = 0;
  const char spoilers[] = {'e', '.', '/', ':', ' ', '-', '\x80', '\xB9', 'a', '\0'};
  for (int integer_digits = 1; integer_digits <= 19; ++integer_digits) {
    for (int fraction_digits = 1; fraction_digits <= 19; ++fraction_digits) {
      for (int round = 0; round < 40; ++round) {
        std::string text = random() % 2 != 0 ? "-" : "";
        const int zeros = round % 4 == 0 ? static_cast<int>(random() % 6) : 0;
        for (int i = 0; i < integer_digits; ++i) {
          text += static_cast<char>(i < zeros ? '0' : '0' + random() % 10);
        }
        text += '.';
        for (int i = 0; i < fraction_digits; ++i) {
          text += static_cast<char>(round % 4 == 1 && i < zeros ? '0' : '0' + random() % 10);
        }
        if (round % 8 == 7) text[random() % text.size()] = spoilers[random() % sizeof spoilers];
        expect_float_like_strtod(text, &decided);
        expect_number_like_both_readers(text);
        if (HasFatalFailure()) return;
      }
    }
  }
#if !defined(__FLT_EVAL_METHOD__) || __FLT_EVAL_METHOD__ == 0
  EXPECT_GT(decided, 4000); // the 19 significant digits or fewer
#endif
}

// Midpoints between neighbouring floats written in fixed notation with 16 to
// 19 digits: where the direct product must leave the answer to the exact
// reader.
TEST(ParseNumber, FixedNotationMidpointsMatchStrtod) {
  std::mt19937_64 random(2718);
  int decided = 0;
  char buffer[64];
  for (int i = 0; i < 30000; ++i) {
    const float f = static_cast<float>(static_cast<double>(random() % 100000000) /
                                       std::pow(10.0, static_cast<int>(random() % 8)));
    const double midpoint = (static_cast<double>(f) + static_cast<double>(std::nextafter(f, INFINITY))) / 2;
    std::snprintf(buffer, sizeof buffer, "%.*f", static_cast<int>(random() % 18) + 1,
                  random() % 2 != 0 ? -midpoint : midpoint);
    expect_float_like_strtod(buffer, &decided);
    expect_number_like_both_readers(buffer);
    if (HasFatalFailure()) return;
  }
}

// ---- The single pass's literal reader -------------------------------------------

// read_number_literal, given a literal and what follows it in the text, must
// either decline or give the primitive's length and parse_number's answer on
// it. It is run where the text goes on for a while (its chunk reads see the
// bytes after the literal, which must not count) and at the very end of a
// block holding just the text and its NUL, where reading further is a fault
// the address sanitizer reports. Returns whether it decided in the first
// place.
bool expect_literal_like_parse_number(const std::string& literal, const std::string& after) {
  SCOPED_TRACE("text: \"" + literal + after + "\"");
  const std::string text = literal + after;
  bool decided_with_room = false;
  const auto check = [&](const char* at, const char* end) {
    uint32_t size = 0;
    NumberText kind = NumberText::kNotNumber;
    uint64_t magnitude = 0;
    float value = 0;
    if (!read_number_literal(at, end, &size, &kind, &magnitude, &value)) return false;
    uint32_t stop = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(at);
    const uint32_t length = static_cast<uint32_t>(end - at);
    EXPECT_EQ(scan::scan_primitive(bytes, 0, length, &stop), scan::ValueEnd::kComplete);
    EXPECT_EQ(size, stop);
    uint64_t expected_magnitude = 0;
    float expected_value = 0;
    const NumberText expected = parse_number(at, stop, &expected_magnitude, &expected_value, end);
    EXPECT_EQ(kind, expected);
    if (expected == NumberText::kFloat) {
      EXPECT_EQ(std::memcmp(&value, &expected_value, sizeof value), 0) << value << " vs " << expected_value;
    } else {
      EXPECT_EQ(magnitude, expected_magnitude);
    }
    return true;
  };
  const std::string long_text = text + std::string(40, ' ') + "]";
  decided_with_room = check(long_text.data(), long_text.data() + long_text.size());
  char* exact = static_cast<char*>(std::malloc(text.size() + 1));
  if (exact == nullptr) {
    ADD_FAILURE() << "out of memory";
    return false;
  }
  std::memcpy(exact, text.data(), text.size() + 1);
  check(exact, exact + text.size());
  std::free(exact);
  return decided_with_room;
}

TEST(ReadNumberLiteral, AnswersAsTheGeneralReaders) {
  // literal, what follows it, whether the reader must decide it (with room)
  struct Row {
    const char* literal;
    std::string after;
    bool decides;
  };
  const Row rows[] = {
      {"0", ",", true}, {"-0", "]", true}, {"-000", "}", true}, {"7", " ", true}, {"-7", "\t", true},
      {"1234567", "\n", true}, {"12345678", "\r", true}, {"123456789", ",", true},
      {"9223372036854775808", ",", true}, {"-9223372036854775808", ",", true},
      {"-9223372036854775809", ",", false},   // strtol gives up: a float, by the general path
      {"9999999999999999999", ",", true}, {"18446744073709551615", ",", false},  // 20 digits
      {"1.5", ",", true}, {"-0.0", ",", true}, {"0.0636837780476", ", ", true},
      {"-65.613616999999977", ",", true}, {"1.2345678901234567", ",", true},
      {"123.45678901234567891", ",", false},  // 20 digits
      {"1e5", ",", true}, {"1E+05", ",", true}, {"-2.5e-7", ",", true}, {"1.234567890e-05", ",", true},
      {"1e22", ",", true}, {"1e23", ",", true}, {"1e-23", ",", true}, {"1e39", ",", true},
      {"1e-46", ",", true}, {"0e999", ",", true}, {"1e0005", ",", true}, {"1e00005", ",", false}, {"3.4028236e38", "]", true},
      {"1.", ",", false}, {"1.e5", ",", false}, {"1e", ",", false}, {"1e+", ",", false},
      {"-", ",", false}, {"-.5", ",", false}, {"1.5", "x", false}, {"1.5", ".5,", false},
      {"1.5e3", "e,", false}, {"12", ":", false}, {"12", "\"", false}, {"12", "[", false},
      {"0x1p3", ",", false}, {"1", std::string("\0,", 2), false}, {"1", "\x80,", false},
      {"1", "\x7F,", false}, {"12", "-3,", false}, {"00000000000000000001", ",", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(expect_literal_like_parse_number(row.literal, row.after), row.decides) << row.literal << row.after;
  }
}

// Every layout of integer, fraction and exponent digits the reader's chunks
// can meet, with a random delimiter or a byte that spoils the literal.
TEST(ReadNumberLiteral, EveryLayoutAnswersAsTheGeneralReaders) {
  std::mt19937_64 random(1818);
  const char* const afters[] = {",", "]", "}", " ", "\t", "\n", "\r", ", 12", "]]", "x", ".", "e",
                                "-", ":", "\"", "\x80", "0x"};
  int decided = 0;
  for (int integer_digits = 1; integer_digits <= 21; ++integer_digits) {
    for (int fraction_digits = -1; fraction_digits <= 20; ++fraction_digits) {
      for (int round = 0; round < 24; ++round) {
        std::string literal = random() % 2 != 0 ? "-" : "";
        const int zeros = round % 4 == 0 ? static_cast<int>(random() % 6) : 0;
        for (int i = 0; i < integer_digits; ++i) {
          literal += static_cast<char>(i < zeros ? '0' : '0' + random() % 10);
        }
        if (fraction_digits >= 0) {
          literal += '.';
          for (int i = 0; i < fraction_digits; ++i) literal += static_cast<char>('0' + random() % 10);
        }
        if (round % 3 == 0) {
          literal += random() % 2 != 0 ? 'e' : 'E';
          const uint64_t sign = random() % 3;
          if (sign != 0) literal += sign == 1 ? '+' : '-';
          const int exponent_digits = static_cast<int>(random() % 5);
          for (int i = 0; i < exponent_digits; ++i) literal += static_cast<char>('0' + random() % 10);
        }
        const std::string after = round % 5 == 4 ? afters[random() % 17] : afters[random() % 8];
        if (expect_literal_like_parse_number(literal, after)) ++decided;
        if (HasFatalFailure()) return;
      }
    }
  }
#if !defined(__FLT_EVAL_METHOD__) || __FLT_EVAL_METHOD__ == 0
  EXPECT_GT(decided, 3000);  // the literals of up to 19 digits before a delimiter
#endif
}

// ---- Hard cases, through every reader -------------------------------------------

// Each text through parse_float32 and the direct reader against float(strtod),
// through parse_number against parse_integer then parse_float32, and as a
// literal of the single pass before a delimiter against parse_number.
void expect_every_reader_like_strtod(const std::string& text) {
  int decided = 0;
  expect_float_like_strtod(text, &decided);
  expect_number_like_both_readers(text);
  expect_literal_like_parse_number(text, ",");
}

// Texts where one rounding too many, or a power of ten read too roughly,
// changes the float. Each row says what makes it hard; the expected value is
// always the C library's.
TEST(HardNumbers, MatchStrtodThroughEveryReader) {
  // text, why it is hard
  const char* const rows[][2] = {
      {"16777217.0", "2^24 + 1: halfway between two floats"},
      {"16777219.0", "halfway, rounds up to even"},
      {"1.000000059604644775390625", "1 + 2^-24, halfway between floats, 26 digits"},
      {"1.0000000596046448", "its double is the float midpoint 1 + 2^-24: double rounding gives 1"},
      {"1.0000000596046447", "the same midpoint from below"},
      {"1.0000000596046450", "just past the midpoint's double: rounds up"},
      {"0.30000001192092896", "halfway-ish in a low binade, 17 digits"},
      {"9007199254740993.0", "2^53 + 1: halfway between doubles"},
      {"9007199254740993", "the same as an integer"},
      {"1.00000000000000011102230246251565404236316680908203125",
       "1 + 2^-53, halfway between doubles"},
      {"9999999999999999999", "19 digits, the largest the chunk readers take"},
      {"9999999999999999999.5", "20 digits"},
      {"0.9999999999999999999", "20 digits with the leading zero"},
      {"1234567890123456789e-10", "19-digit mantissa, exponent form"},
      {"12345678901234567890e-10", "20-digit mantissa, exponent form"},
      {"18446744073709551615.0", "2^64 - 1 as a float"},
      {"1e-64", "the table's least power"},
      {"1e-65", "past the table's least power"},
      {"9999999999999999999e-57", "19 digits by the least power that still gives a normal float"},
      {"9999999999999999999e-58", "just below the normal range"},
      {"1e38", "the table's greatest power"},
      {"1e39", "past the greatest power, and overflow"},
      {"3.4028234e38", "just below the largest float"},
      {"3.4028235e38", "the largest float"},
      {"3.40282356779733661637539395458142568448e38", "halfway from the largest float to 2^128"},
      {"3.4028236e38", "overflow to infinity"},
      {"-1e39", "overflow to minus infinity"},
      {"1e400", "overflow of the double as well"},
      {"1.1754943508222875e-38", "the least normal float"},
      {"1.1754942e-38", "the largest subnormals"},
      {"1e-40", "subnormal"},
      {"1.401298464324817e-45", "the least subnormal"},
      {"7.006492321624085e-46", "half the least subnormal: rounds to zero, to even"},
      {"7.1e-46", "a little more: rounds up to the least subnormal"},
      {"1e-46", "underflow to zero"},
      {"-1e-46", "underflow to minus zero"},
      {"1.5e-50", "in the table's range, far below the floats"},
      {"-0", "minus zero as an integer"},
      {"-0.0", "minus zero"},
      {"-0e5", "minus zero with an exponent"},
      {"-0.0e-999", "minus zero with an exponent far out of range"},
      {"0e999", "zero with an exponent far out of range"},
      {"0.0000000000000000000000000001", "a long run of zeros before the digit"},
      {"0.000000000000000000000000000000000000001", "zeros down to a subnormal"},
      {"1.00000000000000000000000000", "a long run of zeros after the digit"},
      {"000000000000000000001.5", "leading zeros past 19 digits"},
      {"100000000000000000000000000000", "an integer too wide for 64 bits"},
      {"1e0000", "an exponent of four zeros"},
      {"1e00000", "an exponent of five zeros"},
      {"1.5e+0038", "an exponent with a sign and a leading zero"},
      {"4.7019774e-38", "4 times the least normal float, 8 digits"},
      {"1.5395562500e+07", "a float midpoint written in exponent form"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row[1]);
    expect_every_reader_like_strtod(row[0]);
    expect_every_reader_like_strtod(std::string("-") + row[0]);
    if (HasFatalFailure()) return;
  }
}

// Mantissas of 1 to 19 digits with every exponent from below the table to
// above it, in both spellings (digits then exponent, and a point after the
// first digit), and the float midpoints nearest to each: the product and its
// check are exact or declined everywhere the table reaches.
TEST(HardNumbers, ExponentsAcrossTheTableMatchStrtod) {
  std::mt19937_64 random(6464);
  char buffer[96];
  const int least = chunks::kLeastExponent - 8, greatest = chunks::kGreatestExponent + 4;
  for (int exponent = least; exponent <= greatest; ++exponent) {
    for (int round = 0; round < 60; ++round) {
      const int digits = 1 + round % 19;
      std::string mantissa(1, static_cast<char>('1' + random() % 9));
      for (int i = 1; i < digits; ++i) mantissa += static_cast<char>('0' + random() % 10);
      expect_every_reader_like_strtod(mantissa + "e" + std::to_string(exponent));
      const std::string pointed =
          mantissa.substr(0, 1) + "." + (digits > 1 ? mantissa.substr(1) : "0");
      expect_every_reader_like_strtod(pointed + "e" + std::to_string(exponent + digits - 1));
      if (HasFatalFailure()) return;
    }
  }
  for (int i = 0; i < 20000; ++i) {
    // A random normal float's upper midpoint, to 17 significant digits, in
    // exponent form: its double is the midpoint or next to it.
    const uint32_t fbits = static_cast<uint32_t>(0x00800000u + random() % 0x7EFFFFFFu);
    float f;
    std::memcpy(&f, &fbits, sizeof f);
    const double above = static_cast<double>(std::nextafter(f, INFINITY));
    const double midpoint = (static_cast<double>(f) + above) / 2;
    std::snprintf(buffer, sizeof buffer, "%.*e", static_cast<int>(random() % 19), midpoint);
    expect_every_reader_like_strtod(buffer);
    if (HasFatalFailure()) return;
  }
}

// Literals of 17 to 19 significant digits whose value lies within a few
// units of the 17th digit of a float midpoint, on either side of it: the
// single pass decides them from their first sixteen digits, and the digits
// after those are what puts the number on one side of the midpoint or the
// other. In fixed notation (integer parts of 1 to 15 digits, and "0." with
// the leading zero among the digits) and in exponent form, each also with
// its last digits moved up or down.
TEST(HardNumbers, SeventeenToNineteenDigitsAroundMidpointsMatchStrtod) {
  std::mt19937_64 random(1917);
  char buffer[96];
  for (int i = 0; i < 6000; ++i) {
    // A float from 1e-4 to 1e15, and its upper midpoint.
    const double scale = std::pow(10.0, static_cast<int>(random() % 20) - 4);
    const float f = static_cast<float>(scale * (1 + static_cast<double>(random() % 1000000) / 1e5));
    const double midpoint = (static_cast<double>(f) + static_cast<double>(std::nextafter(f, INFINITY))) / 2;
    const int digits = 17 + static_cast<int>(random() % 3);
    const int integer_digits = midpoint >= 1 ? static_cast<int>(std::floor(std::log10(midpoint))) + 1 : 1;
    if (integer_digits >= digits) continue;
    std::snprintf(buffer, sizeof buffer, "%.*f", digits - integer_digits, midpoint);
    const std::string fixed = buffer;
    std::snprintf(buffer, sizeof buffer, "%.*e", digits - 1, midpoint);
    const std::string exponent_form = buffer;
    for (const std::string& text : {fixed, exponent_form}) {
      // The last digit of the mantissa: before the exponent, if any.
      const size_t e = text.find('e');
      const size_t last = (e == std::string::npos ? text.size() : e) - 1;
      std::vector<std::string> texts = {text};
      for (const char* tail : {"0", "9", "00", "99", "000", "999", "500", "499", "501"}) {
        const size_t n = std::strlen(tail);
        if (text.find('.', last + 1 - n) <= last) continue;  // digits only
        texts.push_back(std::string(text).replace(last + 1 - n, n, tail));
      }
      for (const std::string& t : texts) {
        expect_every_reader_like_strtod(t);
        expect_every_reader_like_strtod("-" + t);
        if (HasFatalFailure()) return;
      }
    }
  }
}

// parse_double reads no further than the byte after the text, which the
// encoder guarantees is a delimiter.
TEST(ParseDouble, StopsAtTheDelimiter) {
  const char json[] = "[1.25,0x1p3]";
  double value = 0;
  ASSERT_TRUE(parse_double(json + 1, 4, &value));
  EXPECT_EQ(value, 1.25);
  ASSERT_TRUE(parse_double_c_locale(json + 6, 5, &value));
  EXPECT_EQ(value, 8.0);
}

TEST(ParseDouble, DecimalCommaLocaleChangesNothing) {
  UNDER_DECIMAL_COMMA_LOCALE();
  const struct {
    const char* text;
    bool whole;
    double value;
  } rows[] = {
      // text, read whole, value
      {"1.5", true, 1.5},  {"-0.125", true, -0.125}, {"1e3", true, 1000.0},
      {"0x1.8p1", true, 3.0}, {"1,5", false, 0}, {"1.5e400", true, HUGE_VAL},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const size_t size = std::strlen(row.text);
    double value = 0;
    ASSERT_EQ(parse_double(row.text, size, &value), row.whole);
    if (row.whole) {
      EXPECT_EQ(value, row.value);
    }
    ASSERT_EQ(parse_double_c_locale(row.text, size, &value), row.whole);
    if (row.whole) {
      EXPECT_EQ(value, row.value);
    }
  }
}

// ---- Fixed notation -------------------------------------------------------------

std::vector<double> special_doubles() {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  return {
      0.0, -0.0, 1.0, -1.0, 0.1, 1.5, 0.5, 1e-6, 5e-7, 4.9999999999999998e-7, 5.0000000000000004e-7,
      1.5e-6, 2.5e-6, 0.0078125, 0.0234375, -0.0078125, 1.0 / 3, 123456.7890125, 9007199254740993.0,
      1e15, 1e16, 1e17, 1e22, 1e23, 1e300, std::numeric_limits<double>::max(),
      std::numeric_limits<double>::lowest(), std::numeric_limits<double>::min(),
      std::numeric_limits<double>::denorm_min(), 3.4028234663852886e38, 1.401298464324817e-45,
      inf, -inf, nan, -nan, double_of(0x7FF0000000000001u), double_of(0xFFF8000000000123u),
  };
}

TEST(FormatFixed6, SpecialValuesMatchPrintf) {
  for (double d : special_doubles()) {
    SCOPED_TRACE(reference_fixed6(d));
    EXPECT_EQ(fixed6(d), reference_fixed6(d));
    EXPECT_EQ(fixed6_exact(d), reference_fixed6(d));
  }
  EXPECT_EQ(fixed6(std::numeric_limits<double>::lowest()).size(), 317u);
  EXPECT_EQ(fixed6(-0.0), "-0.000000");
  EXPECT_EQ(fixed6(-std::numeric_limits<double>::quiet_NaN()), "-nan");
}

// Random bit patterns cover every exponent; widened floats are what the
// decoder prints most; k/2^n values sit exactly on rounding ties.
TEST(FormatFixed6, RandomValuesMatchPrintf) {
  std::mt19937_64 random(7);
  for (int i = 0; i < 30000; ++i) {
    const uint64_t r = random();
    const double values[] = {
        double_of(r),
        static_cast<double>(static_cast<float>(double_of(r))),
        static_cast<double>(r % 100000000) / 100000000.0 * std::pow(10.0, static_cast<int>(r % 13) - 4),
        static_cast<double>(static_cast<int64_t>(r % 2000001) - 1000000) / static_cast<double>(1u << (r % 30)),
        // every binary exponent around the 64-bit fast path's edges
        std::ldexp(static_cast<double>(r >> 11), static_cast<int>(r % 128) - 128),
        std::ldexp(static_cast<double>((r >> 11) | 1), static_cast<int>(r % 16)),
    };
    for (double d : values) {
      const std::string expected = reference_fixed6(d);
      ASSERT_EQ(fixed6(d), expected) << "bits " << std::hex << bits_of(d);
      ASSERT_EQ(fixed6_exact(d), expected) << "bits " << std::hex << bits_of(d);
    }
  }
}

// The binary32 writer, on whole runs of bit patterns against printf of the
// widened value, and through format_fixed6 of that value. Columns: first
// pattern, how many, the step between them, and what the run covers.
TEST(FormatFixed6, Binary32RunsMatchPrintf) {
  struct Run {
    uint32_t first;
    uint32_t count;
    uint32_t step;
    const char* covers;
  };
  const Run runs[] = {
      {0x00000000u, 4096, 1, "zero and the smallest subnormals"},
      {0x807FF000u, 4096, 1, "the largest negative subnormals: -0.000000"},
      {0x34000000u, 3u << 23 >> 5, 32, "2^-23 to 2^-20: the last shift that still rounds, and 5e-7"},
      {0x35800000u, 1u << 23 >> 4, 16, "around 1e-6, the first nonzero decimal"},
      {0x3F800000u, 1u << 18, 1, "every value from 1 on, consecutively"},
      {0xBF7C0000u, 1u << 18, 1, "just below -1: decimals that carry into the whole part"},
      {0x47000000u, 1u << 18, 1, "from 32768: steps of 1/256, ties on the sixth decimal"},
      {0x4B000000u, 1u << 16, 1, "from 2^23: the first integers without a fraction"},
      {0x5F000000u, 2u << 23 >> 10, 1024, "2^63 to 2^65: wholes just past 64 bits"},
      {0x53000000u, 3u << 23 >> 10, 1024, "2^39 to 2^42: the largest exponent of the integer path and beyond"},
      {0x7F000000u, 1u << 23 >> 8, 256, "the largest finite values"},
      {0x7F800000u, 1u << 23 >> 8, 256, "inf and nan"},
      {0xFF800000u, 1u << 23 >> 8, 256, "-inf and -nan"},
  };
  char buffer[kFixedTextMax];
  for (const Run& run : runs) {
    SCOPED_TRACE(run.covers);
    for (uint32_t i = 0; i < run.count; ++i) {
      const uint32_t bits = run.first + i * run.step;
      float f;
      std::memcpy(&f, &bits, sizeof f);
      const std::string expected = reference_fixed6(f);
      ASSERT_EQ(std::string(buffer, format_fixed6_single(bits, buffer)), expected) << "bits " << std::hex << bits;
      ASSERT_EQ(fixed6(f), expected) << "bits " << std::hex << bits;
    }
  }
}

// Random binary32 patterns over every exponent, sign and payload.
TEST(FormatFixed6, RandomBinary32MatchPrintf) {
  std::mt19937 random(18);
  char buffer[kFixedTextMax];
  for (int i = 0; i < 200000; ++i) {
    const uint32_t bits = static_cast<uint32_t>(random());
    float f;
    std::memcpy(&f, &bits, sizeof f);
    ASSERT_EQ(std::string(buffer, format_fixed6_single(bits, buffer)), reference_fixed6(f))
        << "bits " << std::hex << bits;
  }
}

TEST(FormatFixed6, DecimalCommaLocaleChangesNothing) {
  UNDER_DECIMAL_COMMA_LOCALE();
  EXPECT_EQ(fixed6(1.5), "1.500000");
  EXPECT_EQ(fixed6_exact(1.5), "1.500000");
  EXPECT_EQ(fixed6(-0.1), "-0.100000");
}

// ---- Integers out ---------------------------------------------------------------

TEST(FormatIntegers, MatchPrintf) {
  char buffer[32];
  char expected[32];
  for (uint64_t v : {uint64_t{0}, uint64_t{9}, uint64_t{10}, uint64_t{4294967295u},
                     uint64_t{4294967296u}, UINT64_MAX - 1, UINT64_MAX}) {
    std::snprintf(expected, sizeof expected, "%llu", static_cast<unsigned long long>(v));
    EXPECT_EQ(std::string(buffer, format_u64(v, buffer)), expected);
  }
  for (int64_t v : {INT64_MIN, INT64_MIN + 1, int64_t{-2147483649}, int64_t{-1}, int64_t{0},
                    INT64_MAX}) {
    std::snprintf(expected, sizeof expected, "%lli", static_cast<long long>(v));
    EXPECT_EQ(std::string(buffer, format_i64(v, buffer)), expected);
  }
}

// The eight-digit chunk works in two lanes of four digits that never touch:
// v * 10001 for v below 10^4 puts every four-digit value in both at once;
// random values below 10^8 check the whole chunk; the vector chunk and its
// scalar twin alike, and the chunk of the lowest eight digits of any 32-bit
// value. The six-digit chunk, on every value it takes.
TEST(FormatIntegers, EightDigitWordsMatchPrintf) {
  std::vector<uint32_t> values;
  for (uint32_t v = 0; v < 10000; ++v) values.push_back(v * 10001);
  std::mt19937 random(8);
  for (int i = 0; i < 20000; ++i) values.push_back(static_cast<uint32_t>(random() % 100000000u));
  char expected[16];
  for (uint32_t v : values) {
    std::snprintf(expected, sizeof expected, "%08u", v);
    char got[8];
    store_le64(got, eight_digits(v));
    ASSERT_EQ(std::string(got, 8), expected);
    store_le64(got, eight_digits_scalar(v));
    ASSERT_EQ(std::string(got, 8), expected);
  }
  // The lowest eight of any 32-bit value: both sides of every multiple of
  // 10^8, the largest value, and random ones.
  std::vector<uint32_t> wide = {UINT32_MAX, UINT32_MAX - 1};
  for (uint32_t k = 0; k <= 42; ++k) {
    for (const uint32_t step : {0u, 1u, 99999999u}) {
      const uint64_t v = uint64_t{k} * 100000000u + step;
      if (v <= UINT32_MAX) wide.push_back(static_cast<uint32_t>(v));
      if (v >= 1 && v - 1 <= UINT32_MAX) wide.push_back(static_cast<uint32_t>(v - 1));
    }
  }
  for (int i = 0; i < 20000; ++i) wide.push_back(static_cast<uint32_t>(random()));
  for (uint32_t v : wide) {
    std::snprintf(expected, sizeof expected, "%08u", v % 100000000u);
    char got[8];
    store_le64(got, eight_low_digits(v));
    ASSERT_EQ(std::string(got, 8), expected) << v;
  }
  // Six digits: every value below 10^6.
  for (uint32_t v = 0; v < 1000000; ++v) {
    char got[8];
    const std::string six(expected, std::snprintf(expected, sizeof expected, "%06u", v));
    // The two bytes above the digits are zero: the callers store the chunk whole.
    for (const uint64_t chunk : {six_digits(v), six_digits_scalar(v)}) {
      ASSERT_EQ(chunk >> 48, 0u);
      store_le64(got, chunk);
      ASSERT_EQ(std::string(got, 6), six);
    }
  }
}

// The digit count comes from the bit length: every power of two and of ten,
// one either side, in both signs, and random values of every bit length;
// the 32-bit writer without branches and the 32-bit digit count on the same values.
TEST(FormatIntegers, EveryLengthEdgeMatchesPrintf) {
  std::vector<uint64_t> values;
  for (int b = 0; b < 64; ++b) {
    const uint64_t two = uint64_t{1} << b;
    values.insert(values.end(), {two - 1, two, two + 1});
  }
  for (uint64_t ten = 1;; ten *= 10) {
    values.insert(values.end(), {ten - 1, ten, ten + 1});
    if (ten > UINT64_MAX / 10) break;
  }
  std::mt19937_64 random(18);
  for (int i = 0; i < 20000; ++i) values.push_back(random() >> (i % 64));
  values.push_back(UINT64_MAX);
  char buffer[32];
  char expected[32];
  for (uint64_t v : values) {
    std::snprintf(expected, sizeof expected, "%llu", static_cast<unsigned long long>(v));
    ASSERT_EQ(std::string(buffer, format_u64(v, buffer)), expected);
    if (v <= UINT32_MAX) {
      ASSERT_EQ(std::string(buffer, format_u32_unbranched(static_cast<uint32_t>(v), buffer)), expected);
      ASSERT_EQ(decimal_length32(static_cast<uint32_t>(v)), std::strlen(expected));
    }
    const int64_t s = static_cast<int64_t>(v);
    for (int64_t signed_value : {s, s == INT64_MIN ? s : -s}) {
      std::snprintf(expected, sizeof expected, "%lli", static_cast<long long>(signed_value));
      ASSERT_EQ(std::string(buffer, format_i64(signed_value, buffer)), expected);
    }
  }
}

}  // namespace
}  // namespace korvel
