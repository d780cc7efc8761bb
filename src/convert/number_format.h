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

// "%llu" and "%lli": out holds at least 20 bytes; returns the length.
size_t format_u64(uint64_t value, char* out) noexcept;
size_t format_i64(int64_t value, char* out) noexcept;

}  // namespace korvel
