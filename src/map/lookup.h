/* SPDX-License-Identifier: Apache-2.0 */
// Korvel internals: the string map's lookups, inline in the conversions that
// make one for nearly every string. The index they read is built by
// map/index.cpp; their results are those of a walk of the entries in table
// order (the first match wins).
#pragma once

#include <cstdint>
#include <cstring>

#include "map/snapshot.h"

namespace korvel {

struct Bytes;

namespace map_detail {

inline uint64_t load64(const char* p) noexcept {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}

inline uint64_t load32(const char* p) noexcept {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

// The two halves of a 64 x 64-bit product folded into one word.
inline uint64_t fold_multiply(uint64_t a, uint64_t b) noexcept {
#if defined(__SIZEOF_INT128__)
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
#else
  const uint64_t lo = (a & 0xFFFFFFFFu) * (b & 0xFFFFFFFFu), hi = (a >> 32) * (b >> 32);
  const uint64_t mid = (a >> 32) * (b & 0xFFFFFFFFu) + (a & 0xFFFFFFFFu) * (b >> 32);
  return lo ^ hi ^ (mid << 32 | mid >> 32);
#endif
}

constexpr uint64_t kSeed = 0xA0761D6478BD642Full, kK1 = 0xE7037ED1A0B428DBull, kK2 = 0x8EBC6AF09C88C6E3ull;

// Keeps n of 16 bytes: the 16 bytes from kHeadMask + 16 - n.
alignas(32) inline constexpr unsigned char kHeadMask[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// The head of key[0..size) where key[0..16) may be read: two loads and a
// mask, with no branch on the size.
inline KeyHead load_head(const char* key, uint32_t size) noexcept {
  const char* mask = reinterpret_cast<const char*>(kHeadMask) + 16 - (size < 16 ? size : 16);
  return KeyHead{load64(key) & load64(mask), load64(key + 8) & load64(mask + 8)};
}

// The head of a key of which no byte past key[size) may be read: its last
// word (or half word) loaded where it ends and shifted down into place.
inline KeyHead copy_head(const char* key, uint32_t size) noexcept {
  if (size >= 16) return KeyHead{load64(key), load64(key + 8)};
  if (size > 8) return KeyHead{load64(key), load64(key + size - 8) >> (8 * (16 - size))};
  if (size == 8) return KeyHead{load64(key), 0};
  if (size >= 4) return KeyHead{load32(key) | (load32(key + size - 4) >> (8 * (8 - size))) << 32, 0};
  const auto* u = reinterpret_cast<const unsigned char*>(key);
  uint64_t lo = 0;
  for (uint32_t i = 0; i < size; ++i) lo |= uint64_t{u[i]} << (8 * i);
  return KeyHead{lo, 0};
}

// A hash of key[0..size) from its head, in one multiply for a key of up to 16
// bytes, two up to 32 (its last 16 too), and three past that (its middle 16
// too); long keys that differ only elsewhere share a start and are told
// apart by their bytes.
inline uint64_t hash_key(KeyHead head, const char* key, uint32_t size) noexcept {
  const uint64_t seed = kSeed ^ size;
  uint64_t h = fold_multiply(head.lo ^ kK1, head.hi ^ seed);
  if (size > 16) {
    const char* tail = key + size - 16;
    h ^= fold_multiply(load64(tail) ^ kK2, load64(tail + 8) ^ seed);
    if (size > 32) {
      const char* middle = key + size / 2 - 8;
      h ^= fold_multiply(load64(middle) ^ seed, load64(middle + 8) ^ kK2);
    }
  }
  return h;
}

inline uint64_t hash_bytes(const char* data, uint32_t size) noexcept {
  return hash_key(copy_head(data, size), data, size);
}

// Whether a[0..size) and b[0..size) hold the same bytes, 16 at a time.
inline bool same_bytes(const char* a, const char* b, uint32_t size) noexcept {
  auto differ16 = [&](uint32_t i) {
    return ((load64(a + i) ^ load64(b + i)) | (load64(a + i + 8) ^ load64(b + i + 8))) != 0;
  };
  if (size >= 16) {
    for (uint32_t i = 0; i + 16 < size; i += 16) {
      if (differ16(i)) return false;
    }
    return !differ16(size - 16);
  }
  if (size >= 8) return ((load64(a) ^ load64(b)) | (load64(a + size - 8) ^ load64(b + size - 8))) == 0;
  if (size >= 4) return ((load32(a) ^ load32(b)) | (load32(a + size - 4) ^ load32(b + size - 4))) == 0;
  // One to three bytes: the first, the middle and the last are all of them.
  return size == 0 || (a[0] == b[0] && a[size >> 1] == b[size >> 1] && a[size - 1] == b[size - 1]);
}

// Whether some key has `size` bytes (by the sizes mask of its direction).
inline bool size_may_match(uint64_t sizes, uint32_t size) noexcept {
  return (sizes >> (size < 63 ? size : 63) & 1) != 0;
}

// Whether a slot holds a key of `size` bytes with this head.
inline bool head_matches(const KeySlot* s, KeyHead head, uint32_t size) noexcept {
  return ((s->head.lo ^ head.lo) | (s->head.hi ^ head.hi) | (s->size ^ size)) == 0;
}

// find_key past its first look: the rest of a long key's bytes, and the
// slots after the first. Out of line, so that the look that settles most
// lookups stays a few instructions in the pass that makes it.
[[gnu::noinline]] inline const KeySlot* find_key_on(const KeySlot* slots, uint32_t mask, const char* block,
                                                    KeyHead head, const char* key, uint32_t size,
                                                    uint32_t i) noexcept {
  for (;; i = (i + 1) & mask) {
    const KeySlot* s = &slots[i];
    if (head_matches(s, head, size)) {
      if (size <= 16 || same_bytes(block + s->at + 16, key + 16, size - 16)) return s;
    } else if (s->size == 0) {
      return nullptr;
    }
  }
}

// The slot of key[0..size) (size > 0), whose head is `head`, in a hash
// index, or null. A slot holds its key's size and head, so that a key of up
// to 16 bytes is decided by the slot alone; a longer one compares the rest
// of its bytes in the block.
inline const KeySlot* find_key(const KeySlot* slots, uint32_t mask, const char* block, KeyHead head,
                               const char* key, uint32_t size) noexcept {
  const uint32_t i = static_cast<uint32_t>(hash_key(head, key, size)) & mask;
  const KeySlot* s = &slots[i];
  if (size <= 16 && head_matches(s, head, size)) return s;
  return find_key_on(slots, mask, block, head, key, size, i);
}

}  // namespace map_detail

// The lookups of a snapshot without an index: walks of its entries.
bool map_walk_code(const MapSnapshot* map, const char* text, uint32_t size, Bytes* code) noexcept;
bool map_walk_text(const MapSnapshot* map, const char* code, uint32_t size, Bytes* text) noexcept;

}  // namespace korvel
