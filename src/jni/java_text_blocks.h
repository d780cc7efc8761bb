/* SPDX-License-Identifier: Apache-2.0 */
// Korvel internals, part of jni/java_text.h: the tables and masks that the
// block loops of every instruction set share (java_text_x86.h,
// java_text_neon.h), so that they classify bytes alike.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvel {
namespace java_text {
namespace detail {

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

}  // namespace utf8_blocks

// ---- The UTF-16 mend, 16 bytes at a time ----------------------------------------------------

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

}  // namespace utf16_blocks

}  // namespace detail
}  // namespace java_text
}  // namespace korvel
