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

// A hash of data[0..size) that reads no byte outside it: a multiply per 16
// bytes, whole words at a time, so that a text of a few dozen bytes costs a
// handful of cycles.
inline uint64_t hash_bytes(const char* data, uint32_t size) noexcept {
  uint64_t seed = kSeed ^ size;
  uint64_t a = 0, b = 0;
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
    uint32_t left = size;
    const char* p = data;
    while (left > 16) {
      seed = fold_multiply(load64(p) ^ kK1, load64(p + 8) ^ seed);
      p += 16;
      left -= 16;
    }
    a = load64(data + size - 16);
    b = load64(data + size - 8);
  }
  return fold_multiply(kK1 ^ size, fold_multiply(a ^ kK1, b ^ seed));
}

// Whether a[0..size) and b[0..size) hold the same bytes, by words.
inline bool same_bytes(const char* a, const char* b, uint32_t size) noexcept {
  if (size >= 8) {
    uint32_t i = 0;
    for (; i + 8 < size; i += 8) {
      if (load64(a + i) != load64(b + i)) return false;
    }
    return load64(a + size - 8) == load64(b + size - 8);
  }
  if (size >= 4) return load32(a) == load32(b) && load32(a + size - 4) == load32(b + size - 4);
  for (uint32_t i = 0; i < size; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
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
