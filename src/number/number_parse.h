/* SPDX-License-Identifier: Apache-2.0 */
// Korvel internals: reading the number literals of JSON primitives.
//
// The encoder decides what a primitive means by asking, in this order, whether
// it is a base-10 integer (the way strtol reads one) and whether it is a number
// (the way strtod reads one in the "C" locale). Neither answer ever depends on
// the locale that the host process has set: a JVM sets one from the
// environment, and a decimal comma there must not change a message.
//
// Both readers take a text and its length and never need a NUL-terminated
// copy. Neither allocates.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvel {

enum class IntegerText : uint8_t {
  kNotInteger, // not an optional sign followed by decimal digits only
  kNonNegative,
  kNegative,
  kTooWide, // an integer literal beyond 64 bits: it is read as a number
};

// Reads text[0..size) as strtol in base 10 would if it had to consume the
// whole text: an optional '+' or '-', then one or more decimal digits (leading
// zeros allowed). On kNonNegative *magnitude is the value (up to 2^64 - 1); on
// kNegative it is the value's magnitude (1 up to 2^63; "-0" is kNonNegative).
// The text holds no leading white space (a tokenizer primitive never does).
IntegerText parse_integer(const char* text, size_t size, uint64_t* magnitude) noexcept;

// Reads text[0..size) as the C-locale strtod and reports whether that
// consumes the whole text: decimal and hexadecimal floats, "inf",
// "infinity" and "nan" in any case, "nan(...)", with an optional sign. On
// true *value is what strtod returns (+-HUGE_VAL on overflow, the rounded
// tiny value or zero on underflow).
//
// text[size] must be readable and must not be a byte that could continue a
// number: a NUL, white space, ',', ']' or '}' (the byte that ends every
// tokenizer primitive). That lets the slow path run the C library's reader in
// place without copying the text.
bool parse_double(const char* text, size_t size, double* value) noexcept;

// What the encoder needs: the single-precision value of what parse_double
// reads (round to nearest), under the same conditions. Plain decimal text of
// up to 19 significant digits and a decimal exponent from -64 to 38 is read
// straight to single precision (see number/digit_chunks.h for why that
// gives the same value); the rest goes through parse_double.
// readable_end, when not null, is where memory that may be read ends (at or
// after text + size): digits are then read eight bytes at a time right up to
// the end of the number, never looking at the bytes after it for their value.
bool parse_float32(const char* text, size_t size, float* value,
                   const char* readable_end = nullptr) noexcept;

// The direct single-precision reader alone: false when it can't decide.
bool parse_float32_direct(const char* text, size_t size, float* value,
                          const char* readable_end = nullptr) noexcept;

enum class NumberText : uint8_t {
  kNonNegative, // an integer: *magnitude is its value
  kNegative,    // an integer: *magnitude is its magnitude
  kFloat,       // not an integer but a number: *value is parse_float32's value
  kNotNumber,   // neither: the encoder writes the text as a string
};

// Both questions of the encoder in one call, for the same answers as
// parse_integer followed, when that says kTooWide or kNotInteger, by
// parse_float32; the outputs the answer doesn't name are left unspecified.
// Under the same conditions as parse_float32 (text[size] readable and a
// delimiter; readable_end as there). Where at least eight bytes from the
// start of the digits may be read (the text is that long or readable_end
// allows it), up to eight digits, and digits '.' digits of up to 19 digits in
// all, are told and read from the same few chunks, without scanning.
NumberText parse_number(const char* text, size_t size, uint64_t* magnitude, float* value,
                        const char* readable_end = nullptr) noexcept;

// The two readers behind parse_double, exposed so that tests can hold them
// against each other. parse_double_c_locale is always built and is the
// reference: the C library's strtod with a "C" locale object. The fast path
// uses floating-point std::from_chars where the C++ library has it
// (fast_path_available() tells); it returns false when it can't decide
// (anything but plain decimal text, a range error, no from_chars), and then
// the reference decides.
bool parse_double_c_locale(const char* text, size_t size, double* value) noexcept;
bool parse_double_fast(const char* text, size_t size, double* value) noexcept;
bool fast_path_available() noexcept;

}  // namespace korvel
