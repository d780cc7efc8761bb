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

// A hash of data[0..size) that reads no byte outside it, in a few
// multiplies whatever the size: every byte of up to 32, and the first, middle
// and last 16 of a longer string. Long texts that differ only elsewhere share
// a slot's tag and are told apart by their bytes.
inline uint64_t hash_bytes(const char* data, uint32_t size) noexcept {
  const uint64_t seed = kSeed ^ size;
  uint64_t a = 0, b = 0, c = 0, d = 0;
  if (size <= 16) {
    if (size >= 8) {
      a = load64(data);
      b = load64(data + size - 8);
    } else if (size >= 4) {
      a = load32(data);
      b = load32(data + size - 4);
    } else if (size > 0) {
      const auto* u = reinterpret_cast<const unsigned char*>(data);
      a = uint64_t{u[0]} << 16 | uint64_t{u[size >> 1]} << 8 | u[size - 1];
    }
  } else {
    a = load64(data);
    b = load64(data + 8);
    c = load64(data + size - 16);
    d = load64(data + size - 8);
    if (size > 32) {
      const char* middle = data + size / 2 - 8;
      a ^= fold_multiply(load64(middle) ^ kK2, load64(middle + 8) ^ seed);
    }
  }
  return fold_multiply(fold_multiply(a ^ kK1, b ^ seed) ^ size, fold_multiply(c ^ kK2, d ^ seed) ^ kK1);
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

// The slot of key[0..size) (size > 0) in a hash index, or null.
inline const KeySlot* find_key(const KeySlot* slots, uint32_t mask, const char* block, const char* key,
                               uint32_t size) noexcept {
  const uint64_t h = hash_bytes(key, size);
  const uint64_t want = uint64_t{size} << 32 | h >> 32;
  for (uint32_t i = static_cast<uint32_t>(h) & mask;; i = (i + 1) & mask) {
    const KeySlot* s = &slots[i];
    if (s->size_tag == want) {
      if (same_bytes(block + s->at, key, size)) return s;
    } else if (s->size_tag == 0) {
      return nullptr;
    }
  }
}

}  // namespace map_detail

// The lookups of a snapshot without an index: walks of its entries.
bool map_walk_code(const MapSnapshot* map, const char* text, uint32_t size, Bytes* code) noexcept;
bool map_walk_text(const MapSnapshot* map, const char* code, uint32_t size, Bytes* text) noexcept;

}  // namespace korvel
