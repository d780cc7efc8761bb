/* SPDX-License-Identifier: Apache-2.0 */
// Korvel internals, part of jni/java_text.h (which includes it): the scalar
// steps that every path falls back on, the ends of the runs of ASCII and
// UTF-8 and Modified UTF-8 read one sequence at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace korvel {
namespace java_text {

constexpr uint32_t kReplacement = 0xFFFD;

namespace detail {

// ---- Runs of ASCII --------------------------------------------------------------------------
// narrow_run, ascii_run and widen_run, one of each per instruction set, take
// the run's start in vectors where they have them and the rest from here.
// Each returns how many leading elements belong to the run. It may write up
// to 16 elements at `out` past that count, but only while 16 or more inputs
// are left, which every caller's output room covers.

// Units 0x01..0x7F narrowed to bytes from in[i] on (U+0000 is not ASCII here: it takes C0 80).
inline size_t narrow_from(const uint16_t* in, size_t n, uint8_t* out, size_t i) noexcept {
  for (; i < n && in[i] - 1u < 0x7Fu; ++i) out[i] = static_cast<uint8_t>(in[i]);
  return i;
}

// Bytes below 0x80 from s[i] on.
inline size_t ascii_from(const uint8_t* s, size_t n, size_t i) noexcept {
  // Eight bytes at a time in plain integers: the whole scalar path where there are no vectors.
  for (; n - i >= 8; i += 8) {
    uint64_t word;
    std::memcpy(&word, s + i, 8);
    if ((word & 0x8080808080808080ull) != 0) break;
  }
  while (i < n && s[i] < 0x80) ++i;
  return i;
}

// Bytes below 0x80 widened to units from s[i] on.
inline size_t widen_from(const uint8_t* s, size_t n, uint16_t* out, size_t i) noexcept {
  for (; i < n && s[i] < 0x80; ++i) out[i] = s[i];
  return i;
}

inline bool is_continuation(uint8_t c) noexcept { return (c & 0xC0) == 0x80; }

// One sequence from a lead byte s[0] >= 0x80, standard and Modified UTF-8 alike.
struct Sequence {
  uint32_t code;    // the code point; a surrogate in three-byte form stays a surrogate; C0 80 is 0
  uint32_t length;  // bytes taken
  bool ok;          // false: a maximal ill-formed subpart of `length` bytes, to become U+FFFD
};

// The lead byte decides the length and the range the second byte must fall in; every further
// byte is a plain continuation. A truncated sequence costs one replacement, and the byte that
// cut it short is read again.
inline Sequence read_sequence(const uint8_t* s, size_t n) noexcept {
  const uint8_t c = s[0];
  uint32_t len = 0;
  uint8_t lo = 0x80, hi = 0xBF;
  uint32_t code = 0;
  if (c == 0xC0) {
    len = 2;
    lo = hi = 0x80;  // only the NUL form of Modified UTF-8
  } else if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    code = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    code = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    code = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  }
  if (len == 0) return Sequence{kReplacement, 1, false};
  if (n < 2 || s[1] < lo || s[1] > hi) return Sequence{kReplacement, 1, false};
  code = (code << 6) | (s[1] & 0x3F);
  uint32_t k = 2;
  while (k < len && k < n && is_continuation(s[k])) {
    code = (code << 6) | (s[k] & 0x3F);
    ++k;
  }
  if (k < len) return Sequence{kReplacement, k, false};
  return Sequence{code, len, true};
}

// The length of the two- or three-byte sequence at s[0] when it is one that every reader here
// takes as it stands (not overlong, not C0 80, no surrogate), else 0: most text in other
// scripts is such sequences back to back, and this spares them the general step.
inline uint32_t plain_sequence(const uint8_t* s, size_t n) noexcept {
  const uint8_t c = s[0];
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && is_continuation(s[1]) ? 2 : 0;
  if (c >= 0xE1 && c <= 0xEF && c != 0xED) {
    return n >= 3 && is_continuation(s[1]) && is_continuation(s[2]) ? 3 : 0;
  }
  return 0;
}

// The units of the sequence at s[0] >= 0x80, written at *o, which moves past them; returns the
// bytes taken.
inline size_t mend_sequence(const uint8_t* s, size_t n, uint16_t** o) noexcept {
  uint16_t* u = *o;
  if (plain_sequence(s, n) == 3) {
    *u = static_cast<uint16_t>(((s[0] & 0x0F) << 12) | ((s[1] & 0x3F) << 6) | (s[2] & 0x3F));
    *o = u + 1;
    return 3;
  }
  const Sequence seq = read_sequence(s, n);
  if (seq.code >= 0x10000) {
    const uint32_t c = seq.code - 0x10000;
    u[0] = static_cast<uint16_t>(0xD800 + (c >> 10));
    u[1] = static_cast<uint16_t>(0xDC00 + (c & 0x3FF));
    *o = u + 2;
  } else {
    *u = static_cast<uint16_t>(seq.code);
    *o = u + 1;
  }
  return seq.length;
}

// The mend one step at a time from a character boundary s[*i] until *i reaches `stop` (or
// passes it, when the last step takes a sequence across it).
inline void mend_steps(const uint8_t* s, size_t n, size_t* i, size_t stop, uint16_t** o) noexcept {
  while (*i < stop) {
    if (s[*i] < 0x80) {
      *(*o)++ = s[(*i)++];
    } else {
      *i += mend_sequence(s + *i, n - *i, o);
    }
  }
}

inline bool is_high_surrogate(uint32_t code) noexcept { return code - 0xD800u < 0x400u; }
inline bool is_low_surrogate(uint32_t code) noexcept { return code - 0xDC00u < 0x400u; }


}  // namespace detail
}  // namespace java_text
}  // namespace korvel
