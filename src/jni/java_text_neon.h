/* SPDX-License-Identifier: Apache-2.0 */
// Korvel internals, part of jni/java_text.h: the vector steps in NEON on
// 64-bit ARM, which always has them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <arm_neon.h>

#include "jni/java_text_blocks.h"
#include "jni/java_text_sequences.h"

namespace korvel {
namespace java_text {
namespace detail {

// ---- Runs of ASCII, 16 at a time (see narrow_from) ------------------------------------------

// Units 0x01..0x7F narrowed to bytes (U+0000 is not ASCII here: it takes C0 80).
template <bool kUseVector>
inline size_t narrow_run(const uint16_t* in, size_t n, uint8_t* out) noexcept {
  size_t i = 0;
  if constexpr (kUseVector) {
    const uint8x16_t one = vdupq_n_u8(1), limit = vdupq_n_u8(0x7F);
    for (; n - i >= 16; i += 16) {
      // Unsigned saturation: every unit from 0x100 on becomes 0xFF.
      const uint8x16_t bytes = vcombine_u8(vqmovn_u16(vld1q_u16(in + i)), vqmovn_u16(vld1q_u16(in + i + 8)));
      // All 16 bytes are stored before they are tested. The room of three bytes a unit covers
      // this, and what lies past the end of the run is written over later.
      vst1q_u8(out + i, bytes);
      // Taking one away wraps 0 to 0xFF, so a single unsigned compare turns down both U+0000 and
      // everything from 0x80 on.
      const uint8x16_t good = vcltq_u8(vsubq_u8(bytes, one), limit);
      // Four mask bits a byte.
      const uint64_t mask = vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(good), 4)), 0);
      // The lowest clear bit marks the first unit that ends the run: if that is unit 5, bits 20 to
      // 23 are clear, and 20 / 4 gives 5.
      if (mask != ~uint64_t{0}) return i + static_cast<size_t>(__builtin_ctzll(~mask)) / 4;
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
      // i stays at the start of the block that holds the high byte; ascii_from looks for the exact
      // end from there.
      if (vmaxvq_u8(vld1q_u8(s + i)) >= 0x80) break;
    }
  }
  return ascii_from(s, n, i);
}

// Bytes below 0x80 widened to units.
template <bool kUseVector>
inline size_t widen_run(const uint8_t* s, size_t n, uint16_t* out) noexcept {
  size_t i = 0;
  if constexpr (kUseVector) {
    for (; n - i >= 16; i += 16) {
      const uint8x16_t v = vld1q_u8(s + i);
      vst1q_u16(out + i, vmovl_u8(vget_low_u8(v)));
      vst1q_u16(out + i + 8, vmovl_u8(vget_high_u8(v)));
      if (vmaxvq_u8(v) >= 0x80) break;
    }
  }
  return widen_from(s, n, out, i);
}

// ---- Standard UTF-8, 16 bytes at a time -----------------------------------------------------

namespace utf8_blocks {

// What is carried from block to block: the block before, the errors gathered so far (tested only
// at the end), and a value that is nonzero where the last block broke off inside a sequence.
struct NeonState {
  uint8x16_t prev, error, open;
};

inline void neon_block(NeonState* st, uint8x16_t in) noexcept {
  // The byte before each byte, the first one coming from the end of the previous block, so pairs
  // across the border are checked too.
  const uint8x16_t prev1 = vextq_u8(st->prev, in, 15);
  const uint8x16_t prev_high = vqtbl1q_u8(vld1q_u8(kPrevHigh), vshrq_n_u8(prev1, 4));
  const uint8x16_t prev_low = vqtbl1q_u8(vld1q_u8(kPrevLow), vandq_u8(prev1, vdupq_n_u8(0x0F)));
  const uint8x16_t high = vqtbl1q_u8(vld1q_u8(kHigh), vshrq_n_u8(in, 4));
  // For ED A0 the three lookups share only kSurrogate, so the pair is an error.
  const uint8x16_t pair = vandq_u8(vandq_u8(prev_high, prev_low), high);
  // Only a byte from 0xE0 on keeps its top bit after this subtraction, and only one from 0xF0 on
  // after the next.
  const uint8x16_t third = vqsubq_u8(vextq_u8(st->prev, in, 14), vdupq_n_u8(0xE0 - 0x80));
  const uint8x16_t fourth = vqsubq_u8(vextq_u8(st->prev, in, 13), vdupq_n_u8(0xF0 - 0x80));
  const uint8x16_t owed = vandq_u8(vorrq_u8(third, fourth), vdupq_n_u8(0x80));
  // The top bit is also kTwoConts, so the exclusive or cancels it exactly where a third or fourth
  // byte is due. In E2 82 AC both sides are 0x80 at AC; a continuation too many or one missing
  // leaves the bit set.
  st->error = vorrq_u8(st->error, veorq_u8(owed, pair));
  st->open = vqsubq_u8(in, vld1q_u8(kOpenAtEnd));
  st->prev = in;
}

// With kCopy, s is copied to out (room for n bytes) on the way, whatever the verdict.
template <bool kCopy>
inline bool is_utf8_neon(const uint8_t* s, size_t n, uint8_t* out) noexcept {
  // The zeros stand for ASCII before the text, so a continuation as its first byte is caught as
  // kTooLong.
  NeonState st{vdupq_n_u8(0), vdupq_n_u8(0), vdupq_n_u8(0)};
  size_t i = 0;
  for (; n - i >= 32; i += 32) {
    const uint8x16_t a = vld1q_u8(s + i);
    const uint8x16_t b = vld1q_u8(s + i + 16);
    if constexpr (kCopy) {
      vst1q_u8(out + i, a);
      vst1q_u8(out + i + 16, b);
    }
    // In 32 bytes of ASCII the only possible error is a sequence left open by the block before, so
    // that is all that is added.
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
  // At most 31 bytes are left, so this runs at most twice. The zero padding reads as ASCII, and a
  // sequence cut off by the end of the text shows up as too short.
  for (; i < n; i += 16) {
    uint8_t tail[16] = {};
    std::memcpy(tail, s + i, n - i < 16 ? n - i : 16);
    neon_block(&st, vld1q_u8(tail));
  }
  // open matters when the text ends exactly with a block, where no padding follows to expose an
  // unfinished sequence.
  return vmaxvq_u8(vorrq_u8(st.error, st.open)) == 0;
}

}  // namespace utf8_blocks

// ---- The UTF-16 mend, 16 bytes at a time ----------------------------------------------------

namespace utf16_blocks {

// One bit a byte of a mask of 0x00/0xFF bytes.
inline unsigned neon_bits(uint8x16_t mask) noexcept {
  alignas(16) static constexpr uint8_t kBit[16] = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
  const uint8x16_t x = vandq_u8(mask, vld1q_u8(kBit));
  return static_cast<unsigned>(vaddv_u8(vget_low_u8(x))) | static_cast<unsigned>(vaddv_u8(vget_high_u8(x))) << 8;
}

// Works out each lane as a one-, two- and three-byte sequence and picks by the lead in b0. The
// shift by 12 pushes the lead's high nibble out of the lane: E2 82 AC gives 0x2000 | 0x80 | 0x2C =
// 0x20AC. Lanes of continuations hold junk that neon_put drops.
inline uint16x8_t neon_units(uint16x8_t b0, uint16x8_t b1, uint16x8_t b2) noexcept {
  const uint16x8_t six = vdupq_n_u16(0x3F);
  const uint16x8_t two = vorrq_u16(vshlq_n_u16(vandq_u16(b0, vdupq_n_u16(0x1F)), 6), vandq_u16(b1, six));
  const uint16x8_t three =
      vorrq_u16(vorrq_u16(vshlq_n_u16(b0, 12), vshlq_n_u16(vandq_u16(b1, six), 6)), vandq_u16(b2, six));
  return vbslq_u16(vcgtq_u16(b0, vdupq_n_u16(0xDF)), three,
                   vbslq_u16(vcgtq_u16(b0, vdupq_n_u16(0xBF)), two, b0));
}

// Always stores eight units but moves on only by those kept. That stays within n units because the
// output never gets ahead of the input bytes taken.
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
    // Zeros fill in past the block's end. Sequences that would need those bytes are cut, and an E0
    // in byte 15 counts as e0_low and goes to the steps.
    const uint8x16_t next = vextq_u8(v, zero, 1), next2 = vextq_u8(v, zero, 2);
    Kinds k;
    k.high = neon_bits(vcgeq_u8(v, vdupq_n_u8(0x80)));
    k.cont = neon_bits(vceqq_u8(vandq_u8(v, vdupq_n_u8(0xC0)), vdupq_n_u8(0x80)));
    k.lead2 = neon_bits(vandq_u8(vcgeq_u8(v, vdupq_n_u8(0xC2)), vcleq_u8(v, vdupq_n_u8(0xDF))));
    k.lead3 = neon_bits(vandq_u8(vcgeq_u8(v, vdupq_n_u8(0xE0)), vcleq_u8(v, vdupq_n_u8(0xEF))));
    k.e0_low = neon_bits(vandq_u8(vceqq_u8(v, vdupq_n_u8(0xE0)), vcltq_u8(next, vdupq_n_u8(0xA0))));
    unsigned cut = 0;
    if (const unsigned faults = block_faults(k, &cut)) {
      // The limit lies one past the faulty byte; without the 1, a fault in byte 0 would give a
      // limit of i and no progress.
      mend_steps(s, n, &i, i + static_cast<size_t>(__builtin_ctz(faults)) + 1, &o);
      continue;
    }
    // Drops the continuations and the cut bytes. With E2 in byte 14, cut is 2, bits 14 and 15 are
    // cleared, and the next block starts at that E2.
    const unsigned keep = ~k.cont & (0xFFFFu >> cut);
    o = neon_put(neon_units(vmovl_u8(vget_low_u8(v)), vmovl_u8(vget_low_u8(next)), vmovl_u8(vget_low_u8(next2))),
                 keep & 0xFF, o);
    o = neon_put(neon_units(vmovl_u8(vget_high_u8(v)), vmovl_u8(vget_high_u8(next)), vmovl_u8(vget_high_u8(next2))),
                 keep >> 8, o);
    i += 16 - cut;
  }
  // Fewer than 16 bytes remain, perhaps starting with a sequence the last block cut off.
  mend_steps(s, n, &i, n, &o);
  return static_cast<size_t>(o - out);
}

}  // namespace utf16_blocks

// ---- The block paths, taken where have_blocks() ---------------------------------------------

inline bool have_blocks() noexcept { return true; }

// out is touched only with kCopy, so a check alone may pass nullptr.
template <bool kCopy>
inline bool utf8_by_blocks(const uint8_t* s, size_t n, uint8_t* out) noexcept {
  return utf8_blocks::is_utf8_neon<kCopy>(s, n, out);
}

inline size_t mend_by_blocks(const uint8_t* s, size_t n, uint16_t* out) noexcept {
  return utf16_blocks::mend_neon(s, n, out);
}

}  // namespace detail
}  // namespace java_text
}  // namespace korvel
