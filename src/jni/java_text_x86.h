/* SPDX-License-Identifier: Apache-2.0 */
// Korvel internals, part of jni/java_text.h: the vector steps in SSE2 on
// x86, with the blocks in SSSE3 where the processor has it (picked at run
// time, since x86-64 does not promise it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <emmintrin.h>
#include <tmmintrin.h>

#include "jni/java_text_blocks.h"
#include "jni/java_text_sequences.h"

namespace korvel {
namespace java_text {
namespace detail {

// The block loops are SSSE3.
#if defined(__SSSE3__)
inline bool have_blocks() noexcept { return true; }
#else
// libgcc reads the processor's features once, as the library is loaded.
inline bool have_blocks() noexcept { return __builtin_cpu_supports("ssse3"); }
#endif

// ---- Runs of ASCII, 16 at a time (see narrow_from) ------------------------------------------

// Units 0x01..0x7F narrowed to bytes (U+0000 is not ASCII here: it takes C0 80).
template <bool kUseVector>
inline size_t narrow_run(const uint16_t* in, size_t n, uint8_t* out) noexcept {
  size_t i = 0;
  if constexpr (kUseVector) {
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
  }
  return narrow_from(in, n, out, i);
}

// Bytes below 0x80.
template <bool kUseVector>
inline size_t ascii_run(const uint8_t* s, size_t n) noexcept {
  size_t i = 0;
  if constexpr (kUseVector) {
    for (; n - i >= 16; i += 16) {
      const unsigned high = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i))));
      if (high != 0) return i + static_cast<size_t>(__builtin_ctz(high));
    }
  }
  return ascii_from(s, n, i);
}

// Bytes below 0x80 widened to units.
template <bool kUseVector>
inline size_t widen_run(const uint8_t* s, size_t n, uint16_t* out) noexcept {
  size_t i = 0;
  if constexpr (kUseVector) {
    const __m128i zero = _mm_setzero_si128();
    for (; n - i >= 16; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_unpacklo_epi8(v, zero));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 8), _mm_unpackhi_epi8(v, zero));
      const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(v));
      if (high != 0) return i + static_cast<size_t>(__builtin_ctz(high));
    }
  }
  return widen_from(s, n, out, i);
}

// ---- Standard UTF-8, 16 bytes at a time -----------------------------------------------------

namespace utf8_blocks {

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

}  // namespace utf8_blocks

// ---- The UTF-16 mend, 16 bytes at a time ----------------------------------------------------

namespace utf16_blocks {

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

}  // namespace utf16_blocks

// ---- The block paths, taken where have_blocks() ---------------------------------------------

template <bool kCopy>
inline bool utf8_by_blocks(const uint8_t* s, size_t n, uint8_t* out) noexcept {
  return utf8_blocks::is_utf8_ssse3<kCopy>(s, n, out);
}

inline size_t mend_by_blocks(const uint8_t* s, size_t n, uint16_t* out) noexcept {
  return utf16_blocks::mend_ssse3(s, n, out);
}

}  // namespace detail
}  // namespace java_text
}  // namespace korvel
