/* SPDX-License-Identifier: Apache-2.0 */
// Korvel internals: text as it crosses the Java boundary.
//
// A Java string is UTF-16 and may hold anything, lone surrogates and U+0000
// included. The library reads bytes, and has always read the bytes that the
// VM's GetStringUTFChars gives (Modified UTF-8): every UTF-16 unit on its own,
// U+0000 as C0 80, each surrogate as its own three-byte sequence. Those bytes
// are what went into every message packed from Java so far, so the binding
// makes exactly them itself, without the VM's two scalar passes and its
// malloc. The way back reads the decoder's text, which may hold Modified
// UTF-8, standard UTF-8 or bytes that are no UTF-8 at all, and mends it into
// UTF-16 or into standard UTF-8.
//
// Nothing here knows about JNI, so the tests run it on every target. This
// file holds the interface and the loops; the scalar sequence steps are in
// java_text_sequences.h, the vector steps in one file per instruction set
// (java_text_x86.h, java_text_neon.h, and java_text_plain.h where there are
// none), with the tables they share in java_text_blocks.h. Each
// function that has a vector loop (SSE2 on x86, NEON on 64-bit ARM) has a
// scalar twin, chosen by the template argument; -DKORVEL_NO_SIMD makes both
// scalar. The vector loops only ever speed up runs of ASCII, with two exceptions
// that work on whole 16-byte blocks with byte shuffles (SSSE3 on x86, picked at
// run time since x86-64 does not promise it; NEON on 64-bit ARM): the check for
// standard UTF-8 (is_utf8) classifies the blocks, and the UTF-16 mend expands
// blocks of one- to three-byte sequences. Each gives the scalar twin's result
// on every input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "jni/java_text_sequences.h"

// One file of vector steps per instruction set, each with the same functions.
#if defined(__SSE2__) && !defined(KORVEL_NO_SIMD)
#define KORVEL_JAVA_TEXT_SSE2 1
#include "jni/java_text_x86.h"
#elif defined(__aarch64__) && defined(__ARM_NEON) && !defined(KORVEL_NO_SIMD)
#define KORVEL_JAVA_TEXT_NEON 1
#include "jni/java_text_neon.h"
#else
#include "jni/java_text_plain.h"
#endif

namespace korvel {
namespace java_text {

#if defined(KORVEL_JAVA_TEXT_SSE2) || defined(KORVEL_JAVA_TEXT_NEON)
constexpr bool kVector = true;
#else
constexpr bool kVector = false;
#endif

// Modified UTF-8 spends at most three bytes on a UTF-16 unit, the mends at
// most three bytes (U+FFFD) on an input byte and at most one unit.
constexpr size_t kMaxBytesPerUnit = 3;
constexpr size_t kMaxMendedPerByte = 3;

// ---- UTF-16 to Modified UTF-8 ------------------------------------------------------------------

// Writes the Modified UTF-8 of in[0 .. n) to out, which has room for
// kMaxBytesPerUnit * n bytes; returns the bytes written (no terminator).
template <bool kUseVector = kVector>
size_t to_modified_utf8(const uint16_t* in, size_t n, uint8_t* out) noexcept {
  size_t i = 0;
  uint8_t* o = out;
  while (i < n) {
    const size_t run = detail::narrow_run<kUseVector>(in + i, n - i, o);
    i += run;
    o += run;
    // Then the units that are not ASCII, up to the next one that is.
    for (; i < n; ++i) {
      const uint32_t u = in[i];
      if (u - 1u < 0x7Fu) break;
      if (u < 0x800) {  // U+0000 too: C0 80
        o[0] = static_cast<uint8_t>(0xC0 | (u >> 6));
        o[1] = static_cast<uint8_t>(0x80 | (u & 0x3F));
        o += 2;
      } else {
        o[0] = static_cast<uint8_t>(0xE0 | (u >> 12));
        o[1] = static_cast<uint8_t>(0x80 | ((u >> 6) & 0x3F));
        o[2] = static_cast<uint8_t>(0x80 | (u & 0x3F));
        o += 3;
      }
    }
  }
  return static_cast<size_t>(o - out);
}

// The number of bytes to_modified_utf8 writes for in[0 .. n).
inline uint64_t modified_utf8_length(const uint16_t* in, size_t n) noexcept {
  uint64_t bytes = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t u = in[i];
    bytes += u - 1u < 0x7Fu ? 1 : u < 0x800 ? 2 : 3;
  }
  return bytes;
}

// ---- Checks on the decoder's text --------------------------------------------------------------

// Whether s[0 .. n) is ASCII (bytes below 0x80).
template <bool kUseVector = kVector>
bool is_ascii(const uint8_t* s, size_t n) noexcept {
  return detail::ascii_run<kUseVector>(s, n) == n;
}

enum class Form : uint8_t {
  // Modified UTF-8 as a VM makes it for some Java string: one- to three-byte sequences, none
  // overlong but the NUL form C0 80, surrogates (paired or lone) in three-byte form.
  kModified,
  // Standard UTF-8: no surrogates, no overlong forms (C0 80 neither).
  kStandard,
};

// Whether s[0 .. n) is well-formed text of the given form. s holds no zero byte: the decoder's
// text never does.
template <Form kForm, bool kUseVector = kVector>
bool is_well_formed(const uint8_t* s, size_t n) noexcept {
  if constexpr (kUseVector && kForm == Form::kStandard) {
    if (detail::have_blocks()) return detail::utf8_by_blocks<false>(s, n, nullptr);
  }
  size_t i = 0;
  while (i < n) {
    // A run of ASCII is looked for only where one starts: text in other scripts mostly
    // has none between its characters.
    if (s[i] < 0x80) {
      i += detail::ascii_run<kUseVector>(s + i, n - i);
      continue;
    }
    if (const uint32_t plain = detail::plain_sequence(s + i, n - i)) {
      i += plain;
      continue;
    }
    const detail::Sequence seq = detail::read_sequence(s + i, n - i);
    if (!seq.ok) return false;
    if (kForm == Form::kModified ? seq.length == 4 : s[i] == 0xC0 || seq.code - 0xD800u < 0x800u) {
      return false;
    }
    i += seq.length;
  }
  return true;
}

template <bool kUseVector = kVector>
bool is_modified_utf8(const uint8_t* s, size_t n) noexcept {
  return is_well_formed<Form::kModified, kUseVector>(s, n);
}

template <bool kUseVector = kVector>
bool is_utf8(const uint8_t* s, size_t n) noexcept {
  return is_well_formed<Form::kStandard, kUseVector>(s, n);
}

// is_utf8, copying s[0 .. n) to out (room for n bytes) in the same pass where the blocks are
// to be had: a text that is sent on as it stands is read once. What out holds when the verdict
// is false is unspecified.
template <bool kUseVector = kVector>
bool copy_if_utf8(const uint8_t* s, size_t n, uint8_t* out) noexcept {
  if constexpr (kUseVector) {
    if (detail::have_blocks()) return detail::utf8_by_blocks<true>(s, n, out);
  }
  if (!is_utf8<kUseVector>(s, n)) return false;
  if (n != 0) std::memcpy(out, s, n);
  return true;
}

// ---- The mends ---------------------------------------------------------------------------------

namespace detail {

// The UTF-16 mend a sequence at a time, with only its runs of ASCII taken 16 bytes at a time
// on the vector path: the whole mend where the blocks are not to be had (x86 without SSSE3).
template <bool kUseVector>
size_t mend_to_utf16_by_steps(const uint8_t* s, size_t n, uint16_t* out) noexcept {
  size_t i = 0;
  uint16_t* o = out;
  while (i < n) {
    if (s[i] < 0x80) {
      const size_t run = widen_run<kUseVector>(s + i, n - i, o);
      i += run;
      o += run;
      continue;
    }
    i += mend_sequence(s + i, n - i, &o);
  }
  return static_cast<size_t>(o - out);
}

}  // namespace detail

// Decodes s[0 .. n), standard and Modified UTF-8 alike, into UTF-16 at out (room for n units:
// no sequence gives more units than it has bytes). Each maximal ill-formed subpart becomes one
// U+FFFD; surrogates in three-byte form stay the units they stand for. Returns the units written.
template <bool kUseVector = kVector>
size_t mend_to_utf16(const uint8_t* s, size_t n, uint16_t* out) noexcept {
  if constexpr (kUseVector) {
    if (detail::have_blocks()) return detail::mend_by_blocks(s, n, out);
  }
  return detail::mend_to_utf16_by_steps<kUseVector>(s, n, out);
}

// Turns s[0 .. n) into standard UTF-8 at out (room for kMaxMendedPerByte * n bytes): the
// characters are those mend_to_utf16 finds, written in standard form. So a surrogate pair in
// Modified UTF-8 becomes one four-byte sequence, C0 80 the byte 0, and a lone surrogate, like
// every ill-formed subpart, U+FFFD. Returns the bytes written; for standard UTF-8 they are
// s itself.
template <bool kUseVector = kVector>
size_t mend_to_utf8(const uint8_t* s, size_t n, uint8_t* out) noexcept {
  size_t i = 0;
  uint8_t* o = out;
  while (i < n) {
    if (s[i] < 0x80) {
      const size_t run = detail::ascii_run<kUseVector>(s + i, n - i);
      std::memcpy(o, s + i, run);
      i += run;
      o += run;
      continue;
    }
    if (const uint32_t plain = detail::plain_sequence(s + i, n - i)) {
      std::memcpy(o, s + i, plain);
      i += plain;
      o += plain;
      continue;
    }
    const detail::Sequence seq = detail::read_sequence(s + i, n - i);
    i += seq.length;
    uint32_t code = seq.code;
    if (detail::is_high_surrogate(code) && i < n && s[i] == 0xED) {
      const detail::Sequence next = detail::read_sequence(s + i, n - i);
      if (detail::is_low_surrogate(next.code)) {
        code = 0x10000 + ((code - 0xD800) << 10) + (next.code - 0xDC00);
        i += next.length;
      }
    }
    if (code - 0xD800u < 0x800u) code = kReplacement;  // a surrogate left alone
    if (code < 0x80) {
      *o++ = static_cast<uint8_t>(code);
    } else if (code < 0x800) {
      o[0] = static_cast<uint8_t>(0xC0 | (code >> 6));
      o[1] = static_cast<uint8_t>(0x80 | (code & 0x3F));
      o += 2;
    } else if (code < 0x10000) {
      o[0] = static_cast<uint8_t>(0xE0 | (code >> 12));
      o[1] = static_cast<uint8_t>(0x80 | ((code >> 6) & 0x3F));
      o[2] = static_cast<uint8_t>(0x80 | (code & 0x3F));
      o += 3;
    } else {
      o[0] = static_cast<uint8_t>(0xF0 | (code >> 18));
      o[1] = static_cast<uint8_t>(0x80 | ((code >> 12) & 0x3F));
      o[2] = static_cast<uint8_t>(0x80 | ((code >> 6) & 0x3F));
      o[3] = static_cast<uint8_t>(0x80 | (code & 0x3F));
      o += 4;
    }
  }
  return static_cast<size_t>(o - out);
}

}  // namespace java_text
}  // namespace korvel
