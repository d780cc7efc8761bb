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
// Nothing here knows about JNI, so the tests run it on every target. Each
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

#if defined(__SSE2__) && !defined(KORVEL_NO_SIMD)
#define KORVEL_JAVA_TEXT_SSE2 1
#include <emmintrin.h>
#include <tmmintrin.h>
#elif defined(__aarch64__) && defined(__ARM_NEON) && !defined(KORVEL_NO_SIMD)
#define KORVEL_JAVA_TEXT_NEON 1
#include <arm_neon.h>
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

constexpr uint32_t kReplacement = 0xFFFD;

namespace detail {

// ---- Runs of ASCII, 16 at a time -----------------------------------------------------------
// Each returns how many leading elements belong to the run. It may write up
// to 16 elements at `out` past that count, but only while 16 or more inputs
// are left, which every caller's output room covers.

// Units 0x01..0x7F narrowed to bytes (U+0000 is not ASCII here: it takes C0 80).
template <bool kUseVector>
inline size_t narrow_run(const uint16_t* in, size_t n, uint8_t* out) noexcept {
  size_t i = 0;
  if constexpr (kUseVector) {
#if defined(KORVEL_JAVA_TEXT_SSE2)
    const __m128i zero = _mm_setzero_si128();
    for (; n - i >= 16; i += 16) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 8));
      // Signed saturation to unsigned bytes: units 0x80..0x7FFF become 0x80..0xFF, units from
      // 0x8000 on (negative as int16) become 0; a positive signed byte is then exactly 1..0x7F.
      const __m128i bytes = _mm_packus_epi16(a, b);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), bytes);
      const unsigned good = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpgt_epi8(bytes, zero)));
      if (good != 0xFFFFu) return i + static_cast<size_t>(__builtin_ctz(~good));
    }
#elif defined(KORVEL_JAVA_TEXT_NEON)
    const uint8x16_t one = vdupq_n_u8(1), limit = vdupq_n_u8(0x7F);
    for (; n - i >= 16; i += 16) {
      // Unsigned saturation: every unit from 0x100 on becomes 0xFF.
      const uint8x16_t bytes = vcombine_u8(vqmovn_u16(vld1q_u16(in + i)), vqmovn_u16(vld1q_u16(in + i + 8)));
      vst1q_u8(out + i, bytes);
      const uint8x16_t good = vcltq_u8(vsubq_u8(bytes, one), limit);
      // Four mask bits a byte.
      const uint64_t mask = vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(good), 4)), 0);
      if (mask != ~uint64_t{0}) return i + static_cast<size_t>(__builtin_ctzll(~mask)) / 4;
    }
#endif
  }
  for (; i < n && in[i] - 1u < 0x7Fu; ++i) out[i] = static_cast<uint8_t>(in[i]);
  return i;
}

// Bytes below 0x80.
template <bool kUseVector>
inline size_t ascii_run(const uint8_t* s, size_t n) noexcept {
  size_t i = 0;
  if constexpr (kUseVector) {
#if defined(KORVEL_JAVA_TEXT_SSE2)
    for (; n - i >= 16; i += 16) {
      const unsigned high = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i))));
      if (high != 0) return i + static_cast<size_t>(__builtin_ctz(high));
    }
#elif defined(KORVEL_JAVA_TEXT_NEON)
    for (; n - i >= 16; i += 16) {
      if (vmaxvq_u8(vld1q_u8(s + i)) >= 0x80) break;
    }
#endif
  }
  // Eight bytes at a time in plain integers: the whole scalar path where there are no vectors.
  for (; n - i >= 8; i += 8) {
    uint64_t word;
    std::memcpy(&word, s + i, 8);
    if ((word & 0x8080808080808080ull) != 0) break;
  }
  while (i < n && s[i] < 0x80) ++i;
  return i;
}

// Bytes below 0x80 widened to units.
template <bool kUseVector>
inline size_t widen_run(const uint8_t* s, size_t n, uint16_t* out) noexcept {
  size_t i = 0;
  if constexpr (kUseVector) {
#if defined(KORVEL_JAVA_TEXT_SSE2)
    const __m128i zero = _mm_setzero_si128();
    for (; n - i >= 16; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_unpacklo_epi8(v, zero));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 8), _mm_unpackhi_epi8(v, zero));
      const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(v));
      if (high != 0) return i + static_cast<size_t>(__builtin_ctz(high));
    }
#elif defined(KORVEL_JAVA_TEXT_NEON)
    for (; n - i >= 16; i += 16) {
      const uint8x16_t v = vld1q_u8(s + i);
      vst1q_u16(out + i, vmovl_u8(vget_low_u8(v)));
      vst1q_u16(out + i + 8, vmovl_u8(vget_high_u8(v)));
      if (vmaxvq_u8(v) >= 0x80) break;
    }
#endif
  }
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

#if defined(KORVEL_JAVA_TEXT_SSE2)
#if defined(__SSSE3__)
inline bool have_ssse3() noexcept { return true; }
#else
// libgcc reads the processor's features once, as the library is loaded.
inline bool have_ssse3() noexcept { return __builtin_cpu_supports("ssse3"); }
#endif
#endif

// ---- Standard UTF-8, 16 bytes at a time -----------------------------------------------------
// Each byte is classified by the high nibble of the byte before it, the low nibble of the byte
// before it and its own high nibble; one table per nibble gives a set of error kinds, and a
// kind present in all three is an error of that pair. Two bytes back cannot be seen that way:
// what a three- or four-byte lead asks of its third and fourth byte is checked apart (they must
// be continuations, and only there may two continuations follow each other).
namespace utf8_blocks {

constexpr uint8_t kTooShort = 1 << 0;     // a lead or ASCII where a continuation is owed
constexpr uint8_t kTooLong = 1 << 1;      // a continuation after ASCII
constexpr uint8_t kOverlong3 = 1 << 2;    // E0 80..9F
constexpr uint8_t kTooLarge = 1 << 3;     // F4 90..BF, F5..FF then 90..BF
constexpr uint8_t kSurrogate = 1 << 4;    // ED A0..BF
constexpr uint8_t kOverlong2 = 1 << 5;    // C0, C1
// F5..FF then 80..8F, and F0 80..8F: one bit, since the lead's low nibble tells them apart.
constexpr uint8_t kTooLarge1000 = 1 << 6;
constexpr uint8_t kOverlong4 = 1 << 6;
constexpr uint8_t kTwoConts = 1 << 7;     // a continuation after a continuation
constexpr uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

// Indexed by the high nibble of the byte before, its low nibble, the byte's own high nibble.
alignas(16) inline constexpr uint8_t kPrevHigh[16] = {
    kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
    kTwoConts, kTwoConts, kTwoConts, kTwoConts,
    kTooShort | kOverlong2, kTooShort, kTooShort | kOverlong3 | kSurrogate,
    kTooShort | kTooLarge | kTooLarge1000 | kOverlong4};
alignas(16) inline constexpr uint8_t kPrevLow[16] = {
    kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry,
    kCarry | kTooLarge, kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000 | kSurrogate, kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000};
alignas(16) inline constexpr uint8_t kHigh[16] = {
    kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
    kTooShort, kTooShort, kTooShort, kTooShort};
// A block whose last three bytes leave a sequence open: byte 13 a four-byte lead, byte 14 a
// three- or four-byte lead, byte 15 any lead. A saturating subtraction of these leaves
// something only there.
alignas(16) inline constexpr uint8_t kOpenAtEnd[16] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xEF, 0xDF, 0xBF};

#if defined(KORVEL_JAVA_TEXT_SSE2)

struct Ssse3State {
  __m128i prev, error, open;
};

__attribute__((target("ssse3"))) inline void ssse3_block(Ssse3State* st, __m128i in) noexcept {
  const __m128i nibble = _mm_set1_epi8(0x0F);
  const __m128i top = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i prev_high_table = _mm_load_si128(reinterpret_cast<const __m128i*>(kPrevHigh));
  const __m128i prev_low_table = _mm_load_si128(reinterpret_cast<const __m128i*>(kPrevLow));
  const __m128i high_table = _mm_load_si128(reinterpret_cast<const __m128i*>(kHigh));
  const __m128i prev1 = _mm_alignr_epi8(in, st->prev, 15);
  const __m128i prev_high =
      _mm_shuffle_epi8(prev_high_table, _mm_and_si128(_mm_srli_epi16(prev1, 4), nibble));
  const __m128i prev_low = _mm_shuffle_epi8(prev_low_table, _mm_and_si128(prev1, nibble));
  const __m128i high = _mm_shuffle_epi8(high_table, _mm_and_si128(_mm_srli_epi16(in, 4), nibble));
  const __m128i pair = _mm_and_si128(_mm_and_si128(prev_high, prev_low), high);
  // The top bit set where a three- or four-byte lead two or three back owes a continuation.
  const __m128i third = _mm_subs_epu8(_mm_alignr_epi8(in, st->prev, 14), _mm_set1_epi8(0xE0 - 0x80));
  const __m128i fourth = _mm_subs_epu8(_mm_alignr_epi8(in, st->prev, 13), _mm_set1_epi8(0xF0 - 0x80));
  const __m128i owed = _mm_and_si128(_mm_or_si128(third, fourth), top);
  st->error = _mm_or_si128(st->error, _mm_xor_si128(owed, pair));
  st->open = _mm_subs_epu8(in, _mm_load_si128(reinterpret_cast<const __m128i*>(kOpenAtEnd)));
  st->prev = in;
}

// With kCopy, s is copied to out (room for n bytes) on the way, whatever the verdict.
template <bool kCopy>
__attribute__((target("ssse3"))) inline bool is_utf8_ssse3(const uint8_t* s, size_t n, uint8_t* out) noexcept {
  Ssse3State st{_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
  size_t i = 0;
  for (; n - i >= 32; i += 32) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 16));
    if constexpr (kCopy) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), a);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 16), b);
    }
    if (_mm_movemask_epi8(_mm_or_si128(a, b)) == 0) {
      // ASCII throughout: only a sequence left open before it can be wrong here.
      st.error = _mm_or_si128(st.error, st.open);
      st.open = _mm_setzero_si128();
      st.prev = b;
      continue;
    }
    ssse3_block(&st, a);
    ssse3_block(&st, b);
  }
  if constexpr (kCopy) {
    if (i < n) std::memcpy(out + i, s + i, n - i);
  }
  // The rest in blocks padded with zero bytes, which end any sequence left open as ASCII would.
  for (; i < n; i += 16) {
    alignas(16) uint8_t tail[16] = {};
    std::memcpy(tail, s + i, n - i < 16 ? n - i : 16);
    ssse3_block(&st, _mm_load_si128(reinterpret_cast<const __m128i*>(tail)));
  }
  st.error = _mm_or_si128(st.error, st.open);
  return _mm_movemask_epi8(_mm_cmpeq_epi8(st.error, _mm_setzero_si128())) == 0xFFFF;
}

#elif defined(KORVEL_JAVA_TEXT_NEON)

struct NeonState {
  uint8x16_t prev, error, open;
};

inline void neon_block(NeonState* st, uint8x16_t in) noexcept {
  const uint8x16_t prev1 = vextq_u8(st->prev, in, 15);
  const uint8x16_t prev_high = vqtbl1q_u8(vld1q_u8(kPrevHigh), vshrq_n_u8(prev1, 4));
  const uint8x16_t prev_low = vqtbl1q_u8(vld1q_u8(kPrevLow), vandq_u8(prev1, vdupq_n_u8(0x0F)));
  const uint8x16_t high = vqtbl1q_u8(vld1q_u8(kHigh), vshrq_n_u8(in, 4));
  const uint8x16_t pair = vandq_u8(vandq_u8(prev_high, prev_low), high);
  const uint8x16_t third = vqsubq_u8(vextq_u8(st->prev, in, 14), vdupq_n_u8(0xE0 - 0x80));
  const uint8x16_t fourth = vqsubq_u8(vextq_u8(st->prev, in, 13), vdupq_n_u8(0xF0 - 0x80));
  const uint8x16_t owed = vandq_u8(vorrq_u8(third, fourth), vdupq_n_u8(0x80));
  st->error = vorrq_u8(st->error, veorq_u8(owed, pair));
  st->open = vqsubq_u8(in, vld1q_u8(kOpenAtEnd));
  st->prev = in;
}

// With kCopy, s is copied to out (room for n bytes) on the way, whatever the verdict.
template <bool kCopy>
inline bool is_utf8_neon(const uint8_t* s, size_t n, uint8_t* out) noexcept {
  NeonState st{vdupq_n_u8(0), vdupq_n_u8(0), vdupq_n_u8(0)};
  size_t i = 0;
  for (; n - i >= 32; i += 32) {
    const uint8x16_t a = vld1q_u8(s + i);
    const uint8x16_t b = vld1q_u8(s + i + 16);
    if constexpr (kCopy) {
      vst1q_u8(out + i, a);
      vst1q_u8(out + i + 16, b);
    }
    if (vmaxvq_u8(vorrq_u8(a, b)) < 0x80) {
      st.error = vorrq_u8(st.error, st.open);
      st.open = vdupq_n_u8(0);
      st.prev = b;
      continue;
    }
    neon_block(&st, a);
    neon_block(&st, b);
  }
  if constexpr (kCopy) {
    if (i < n) std::memcpy(out + i, s + i, n - i);
  }
  for (; i < n; i += 16) {
    uint8_t tail[16] = {};
    std::memcpy(tail, s + i, n - i < 16 ? n - i : 16);
    neon_block(&st, vld1q_u8(tail));
  }
  return vmaxvq_u8(vorrq_u8(st.error, st.open)) == 0;
}

#endif

}  // namespace utf8_blocks

// ---- The UTF-16 mend, 16 bytes at a time ----------------------------------------------------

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

// A block of 16 bytes that starts at a character boundary and holds only well-formed sequences
// of one to three bytes (surrogates in three-byte form among them; C0 80 and four-byte
// sequences are left to the step) becomes its units in one go: every byte that is not a
// continuation is worked out as the lead of its sequence with the two bytes after it, and the
// units of the continuations are then squeezed out with a byte shuffle, eight units at a time.
// A sequence that the block's end cuts off waits for the next block. Any other block takes the
// step up to the first byte found wrong, which is where the step's own reading decides.
namespace utf16_blocks {

// For each set of kept lanes out of eight 16-bit lanes: the shuffle that brings those lanes to
// the front (0x80 clears the rest), and how many they are.
struct Compaction {
  alignas(16) uint8_t shuffle[256][16];
  uint8_t count[256];
};

constexpr Compaction make_compaction() noexcept {
  Compaction t{};
  for (unsigned keep = 0; keep < 256; ++keep) {
    unsigned k = 0;
    for (unsigned lane = 0; lane < 8; ++lane) {
      if ((keep >> lane & 1) != 0) {
        t.shuffle[keep][k++] = static_cast<uint8_t>(2 * lane);
        t.shuffle[keep][k++] = static_cast<uint8_t>(2 * lane + 1);
      }
    }
    t.count[keep] = static_cast<uint8_t>(k / 2);
    while (k < 16) t.shuffle[keep][k++] = 0x80;
  }
  return t;
}

alignas(16) inline constexpr Compaction kCompaction = make_compaction();

// The block's bytes by kind, one bit a byte: not ASCII, continuation, lead of two bytes, lead of
// three, and E0 before a byte below A0 (the overlong three-byte form).
struct Kinds {
  unsigned high, cont, lead2, lead3, e0_low;
};

// The bytes in the block that the block loop cannot take (zero when it takes the block), and
// in *cut the bytes at the block's end that begin a sequence the block does not finish.
inline unsigned block_faults(const Kinds& k, unsigned* cut) noexcept {
  const unsigned owed = (((k.lead2 | k.lead3) << 1) | (k.lead3 << 2)) & 0xFFFFu;
  *cut = (k.lead3 & 0x4000u) != 0 ? 2 : ((k.lead2 | k.lead3) & 0x8000u) != 0 ? 1 : 0;
  return (k.high & ~(k.cont | k.lead2 | k.lead3)) | (k.cont ^ owed) | k.e0_low;
}

#if defined(KORVEL_JAVA_TEXT_SSE2)

// Eight lanes, each the unit of the sequence whose lead (or ASCII byte) is b0 with b1 and b2
// after it; lanes of continuations hold anything.
__attribute__((target("ssse3"))) inline __m128i ssse3_units(__m128i b0, __m128i b1, __m128i b2) noexcept {
  const __m128i six = _mm_set1_epi16(0x3F);
  const __m128i two = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(b0, _mm_set1_epi16(0x1F)), 6),
                                   _mm_and_si128(b1, six));
  const __m128i three = _mm_or_si128(_mm_or_si128(_mm_slli_epi16(b0, 12), _mm_slli_epi16(_mm_and_si128(b1, six), 6)),
                                     _mm_and_si128(b2, six));
  const __m128i is3 = _mm_cmpgt_epi16(b0, _mm_set1_epi16(0xDF));
  const __m128i is2 = _mm_andnot_si128(is3, _mm_cmpgt_epi16(b0, _mm_set1_epi16(0xBF)));
  const __m128i one = _mm_andnot_si128(_mm_or_si128(is2, is3), b0);
  return _mm_or_si128(_mm_or_si128(_mm_and_si128(is3, three), _mm_and_si128(is2, two)), one);
}

__attribute__((target("ssse3"))) inline uint16_t* ssse3_put(__m128i units, unsigned keep, uint16_t* o) noexcept {
  const __m128i shuffle = _mm_load_si128(reinterpret_cast<const __m128i*>(kCompaction.shuffle[keep]));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_shuffle_epi8(units, shuffle));
  return o + kCompaction.count[keep];
}

// Output room as mend_to_utf16's: n units. A block writes 16 units' room at o, and o is never
// more units past `out` than i is bytes past s, with 16 bytes or more left.
__attribute__((target("ssse3"))) inline size_t mend_ssse3(const uint8_t* s, size_t n, uint16_t* out) noexcept {
  const __m128i zero = _mm_setzero_si128();
  size_t i = 0;
  uint16_t* o = out;
  while (n - i >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    Kinds k;
    k.high = static_cast<unsigned>(_mm_movemask_epi8(v));
    if (k.high == 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_unpacklo_epi8(v, zero));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 8), _mm_unpackhi_epi8(v, zero));
      i += 16;
      o += 16;
      continue;
    }
    const __m128i next = _mm_srli_si128(v, 1), next2 = _mm_srli_si128(v, 2);
    // Signed bytes: 80..BF are -128..-65, C0..DF -64..-33, E0..EF -32..-17.
    const auto below = [](__m128i x, int b) { return _mm_cmplt_epi8(x, _mm_set1_epi8(static_cast<char>(b))); };
    const auto above = [](__m128i x, int b) { return _mm_cmpgt_epi8(x, _mm_set1_epi8(static_cast<char>(b))); };
    k.cont = static_cast<unsigned>(_mm_movemask_epi8(below(v, 0xC0)));
    k.lead2 = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(above(v, 0xC1), below(v, 0xE0))));
    k.lead3 = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(above(v, 0xDF), below(v, 0xF0))));
    k.e0_low = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_and_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xE0))), below(next, 0xA0))));
    unsigned cut = 0;
    if (const unsigned faults = block_faults(k, &cut)) {
      mend_steps(s, n, &i, i + static_cast<size_t>(__builtin_ctz(faults)) + 1, &o);
      continue;
    }
    const unsigned keep = ~k.cont & (0xFFFFu >> cut);
    o = ssse3_put(ssse3_units(_mm_unpacklo_epi8(v, zero), _mm_unpacklo_epi8(next, zero),
                              _mm_unpacklo_epi8(next2, zero)),
                  keep & 0xFF, o);
    o = ssse3_put(ssse3_units(_mm_unpackhi_epi8(v, zero), _mm_unpackhi_epi8(next, zero),
                              _mm_unpackhi_epi8(next2, zero)),
                  keep >> 8, o);
    i += 16 - cut;
  }
  mend_steps(s, n, &i, n, &o);
  return static_cast<size_t>(o - out);
}

#elif defined(KORVEL_JAVA_TEXT_NEON)

// One bit a byte of a mask of 0x00/0xFF bytes.
inline unsigned neon_bits(uint8x16_t mask) noexcept {
  alignas(16) static constexpr uint8_t kBit[16] = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
  const uint8x16_t x = vandq_u8(mask, vld1q_u8(kBit));
  return static_cast<unsigned>(vaddv_u8(vget_low_u8(x))) | static_cast<unsigned>(vaddv_u8(vget_high_u8(x))) << 8;
}

inline uint16x8_t neon_units(uint16x8_t b0, uint16x8_t b1, uint16x8_t b2) noexcept {
  const uint16x8_t six = vdupq_n_u16(0x3F);
  const uint16x8_t two = vorrq_u16(vshlq_n_u16(vandq_u16(b0, vdupq_n_u16(0x1F)), 6), vandq_u16(b1, six));
  const uint16x8_t three =
      vorrq_u16(vorrq_u16(vshlq_n_u16(b0, 12), vshlq_n_u16(vandq_u16(b1, six), 6)), vandq_u16(b2, six));
  return vbslq_u16(vcgtq_u16(b0, vdupq_n_u16(0xDF)), three,
                   vbslq_u16(vcgtq_u16(b0, vdupq_n_u16(0xBF)), two, b0));
}

inline uint16_t* neon_put(uint16x8_t units, unsigned keep, uint16_t* o) noexcept {
  vst1q_u8(reinterpret_cast<uint8_t*>(o), vqtbl1q_u8(vreinterpretq_u8_u16(units), vld1q_u8(kCompaction.shuffle[keep])));
  return o + kCompaction.count[keep];
}

inline size_t mend_neon(const uint8_t* s, size_t n, uint16_t* out) noexcept {
  const uint8x16_t zero = vdupq_n_u8(0);
  size_t i = 0;
  uint16_t* o = out;
  while (n - i >= 16) {
    const uint8x16_t v = vld1q_u8(s + i);
    if (vmaxvq_u8(v) < 0x80) {
      vst1q_u16(o, vmovl_u8(vget_low_u8(v)));
      vst1q_u16(o + 8, vmovl_u8(vget_high_u8(v)));
      i += 16;
      o += 16;
      continue;
    }
    const uint8x16_t next = vextq_u8(v, zero, 1), next2 = vextq_u8(v, zero, 2);
    Kinds k;
    k.high = neon_bits(vcgeq_u8(v, vdupq_n_u8(0x80)));
    k.cont = neon_bits(vceqq_u8(vandq_u8(v, vdupq_n_u8(0xC0)), vdupq_n_u8(0x80)));
    k.lead2 = neon_bits(vandq_u8(vcgeq_u8(v, vdupq_n_u8(0xC2)), vcleq_u8(v, vdupq_n_u8(0xDF))));
    k.lead3 = neon_bits(vandq_u8(vcgeq_u8(v, vdupq_n_u8(0xE0)), vcleq_u8(v, vdupq_n_u8(0xEF))));
    k.e0_low = neon_bits(vandq_u8(vceqq_u8(v, vdupq_n_u8(0xE0)), vcltq_u8(next, vdupq_n_u8(0xA0))));
    unsigned cut = 0;
    if (const unsigned faults = block_faults(k, &cut)) {
      mend_steps(s, n, &i, i + static_cast<size_t>(__builtin_ctz(faults)) + 1, &o);
      continue;
    }
    const unsigned keep = ~k.cont & (0xFFFFu >> cut);
    o = neon_put(neon_units(vmovl_u8(vget_low_u8(v)), vmovl_u8(vget_low_u8(next)), vmovl_u8(vget_low_u8(next2))),
                 keep & 0xFF, o);
    o = neon_put(neon_units(vmovl_u8(vget_high_u8(v)), vmovl_u8(vget_high_u8(next)), vmovl_u8(vget_high_u8(next2))),
                 keep >> 8, o);
    i += 16 - cut;
  }
  mend_steps(s, n, &i, n, &o);
  return static_cast<size_t>(o - out);
}

#endif

}  // namespace utf16_blocks

inline bool is_high_surrogate(uint32_t code) noexcept { return code - 0xD800u < 0x400u; }
inline bool is_low_surrogate(uint32_t code) noexcept { return code - 0xDC00u < 0x400u; }

}  // namespace detail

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
#if defined(KORVEL_JAVA_TEXT_SSE2)
    if (detail::have_ssse3()) return detail::utf8_blocks::is_utf8_ssse3<false>(s, n, nullptr);
#elif defined(KORVEL_JAVA_TEXT_NEON)
    return detail::utf8_blocks::is_utf8_neon<false>(s, n, nullptr);
#endif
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
#if defined(KORVEL_JAVA_TEXT_SSE2)
    if (detail::have_ssse3()) return detail::utf8_blocks::is_utf8_ssse3<true>(s, n, out);
#elif defined(KORVEL_JAVA_TEXT_NEON)
    return detail::utf8_blocks::is_utf8_neon<true>(s, n, out);
#endif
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
#if defined(KORVEL_JAVA_TEXT_SSE2)
    if (detail::have_ssse3()) return detail::utf16_blocks::mend_ssse3(s, n, out);
#elif defined(KORVEL_JAVA_TEXT_NEON)
    return detail::utf16_blocks::mend_neon(s, n, out);
#endif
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
