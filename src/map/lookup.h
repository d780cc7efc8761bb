/* SPDX-License-Identifier: Apache-2.0 */
// Korvel internals: the string map's lookups, inline in the conversions that
// make one for nearly every string. The index they read is built by
// map/index.cpp; their results are those of a walk of the entries in table
// order (the first match wins).
#pragma once

#include <cstdint>
#include <cstring>

#include "map/snapshot.h"

#if defined(__SSE2__) && !defined(KORVEL_NO_SIMD)
#include <emmintrin.h>
#endif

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
// index of keys (the decoder's, of codes), or null. A slot holds its key's size and head, so that a key of up
// to 16 bytes is decided by the slot alone; a longer one compares the rest
// of its bytes in the block.
inline const KeySlot* find_key(const KeySlot* slots, uint32_t mask, const char* block, KeyHead head,
                               const char* key, uint32_t size) noexcept {
  const uint32_t i = static_cast<uint32_t>(hash_key(head, key, size)) & mask;
  const KeySlot* s = &slots[i];
  if (size <= 16 && head_matches(s, head, size)) return s;
  return find_key_on(slots, mask, block, head, key, size, i);
}

// ---- Texts: the encoder's index ---------------------------------------------
// A text of up to 31 bytes, most of them, is looked up in a few instructions
// and with no branch on its size: its 32 bytes loaded and masked to its
// size, a hash of one multiply, and the slot compared whole.

// Keeps n of 32 bytes: the 32 bytes from kTextMask + 32 - n.
alignas(64) inline constexpr unsigned char kTextMask[64] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

constexpr uint64_t kK3 = 0x589965CC75374CC3ull, kK4 = 0x1D8E4E27C47D124Full;

// The hash of a text from its head's words (and, past 32 bytes, its last and
// middle 16 bytes): the top bits of one 64-bit product of the head folded to
// two words, lo = w0 ^ w3 and hi = w1 ^ w2, crosswise so that a text's second
// 16 bytes don't cancel its first when they repeat them. The size is left
// out: a head is zero past its text, whose bytes are not, so texts of up to
// 32 bytes that differ in size differ in their heads. (A text's first byte
// is never zero, so neither is lo but where words 0 and 3 are equal; texts
// of that rare shape only share slots.)
inline uint64_t hash_text_words(uint64_t lo, uint64_t hi, const char* text, uint32_t size) noexcept {
  uint64_t h = lo * (hi ^ kK2);
  if (size > 32) {
    // The middle 16 bytes too, with no test of the size (up to 48 bytes
    // they are some of the head's or tail's).
    const char* tail = text + size - 16;
    const char* middle = text + size / 2 - 8;
    h ^= ((load64(tail) ^ kK3) * (load64(tail + 8) ^ kK4)) ^ ((load64(middle) ^ kSeed) * (load64(middle + 8) ^ kK3));
  }
  return h;
}

inline uint64_t hash_text(const TextHead& head, const char* text, uint32_t size) noexcept {
  return hash_text_words(head.w[0] ^ head.w[3], head.w[1] ^ head.w[2], text, size);
}

// The head of a text of which no byte past text[size) may be read: each half
// as copy_head makes it.
inline TextHead copy_text_head(const char* text, uint32_t size) noexcept {
  if (size < 16) {
    const KeyHead lo = copy_head(text, size);
    return TextHead{{lo.lo, lo.hi, 0, 0}};
  }
  const KeyHead hi = copy_head(text + 16, size - 16);
  return TextHead{{load64(text), load64(text + 8), hi.lo, hi.hi}};
}

// A head as the look-ups hold it: in two vector registers where there are
// some, as words elsewhere.
#if defined(__SSE2__) && !defined(KORVEL_NO_SIMD)
struct Head32 {
  __m128i a, b;
};

inline Head32 head32(const TextHead& head) noexcept {
  return Head32{_mm_load_si128(reinterpret_cast<const __m128i*>(head.w)),
                _mm_load_si128(reinterpret_cast<const __m128i*>(head.w + 2))};
}

// text[0..32), masked to `size` bytes (size <= 32) by the mask at `m`.
inline Head32 load_head32(const char* text, const char* m) noexcept {
  return Head32{_mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text)),
                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(m))),
                _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text + 16)),
                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(m + 16)))};
}

// The hash of a text of up to 32 bytes, as hash_text makes it.
inline uint64_t hash_head32(const Head32& head, const char* text, uint32_t size) noexcept {
  // Words 0 ^ 3 and 1 ^ 2.
  const __m128i folded = _mm_xor_si128(head.a, _mm_shuffle_epi32(head.b, _MM_SHUFFLE(1, 0, 3, 2)));
  return hash_text_words(static_cast<uint64_t>(_mm_cvtsi128_si64(folded)),
                         static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(folded, folded))), text, size);
}

inline bool slot_has(const TextSlot* s, const Head32& head, uint32_t size) noexcept {
  const __m128i* h = reinterpret_cast<const __m128i*>(s->head.w);
  const __m128i same =
      _mm_and_si128(_mm_cmpeq_epi8(head.a, _mm_load_si128(h)), _mm_cmpeq_epi8(head.b, _mm_load_si128(h + 1)));
  return _mm_movemask_epi8(same) == 0xFFFF && s->size == size;
}

// Whether a[0..32) and b[0..32) hold the same bytes.
inline bool same32(const char* a, const char* b) noexcept {
  const auto at = [](const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
  const __m128i same = _mm_and_si128(_mm_cmpeq_epi8(at(a), at(b)), _mm_cmpeq_epi8(at(a + 16), at(b + 16)));
  return _mm_movemask_epi8(same) == 0xFFFF;
}
#else
using Head32 = TextHead;

inline Head32 head32(const TextHead& head) noexcept { return head; }

inline Head32 load_head32(const char* text, const char* m) noexcept {
  return TextHead{{load64(text) & load64(m), load64(text + 8) & load64(m + 8), load64(text + 16) & load64(m + 16),
                   load64(text + 24) & load64(m + 24)}};
}

inline uint64_t hash_head32(const Head32& head, const char* text, uint32_t size) noexcept {
  return hash_text(head, text, size);
}

inline bool slot_has(const TextSlot* s, const Head32& head, uint32_t size) noexcept {
  return ((s->head.w[0] ^ head.w[0]) | (s->head.w[1] ^ head.w[1]) | (s->head.w[2] ^ head.w[2]) |
          (s->head.w[3] ^ head.w[3]) | (s->size ^ size)) == 0;
}

inline bool same32(const char* a, const char* b) noexcept {
  return ((load64(a) ^ load64(b)) | (load64(a + 8) ^ load64(b + 8)) | (load64(a + 16) ^ load64(b + 16)) |
          (load64(a + 24) ^ load64(b + 24))) == 0;
}
#endif

// Whether two texts of `size` bytes (more than 32) whose first 32 are the
// same hold the same bytes: 32 at a time, the last 32 overlapping the ones
// before them, so that up to 64 bytes take one step.
inline bool same_after_head(const char* a, const char* b, uint32_t size) noexcept {
  for (uint32_t i = 32; i + 32 < size; i += 32) {
    if (!same32(a + i, b + i)) return false;
  }
  return same32(a + size - 32, b + size - 32);
}

// The text index as its look-ups read it: a text's first slot is picked by
// the top bits of its hash, the ones after it in turn.
struct TextIndex {
  const TextSlot* slots;
  uint32_t mask;   // slots - 1
  uint32_t shift;  // 64 - log2(slots)
  const char* block;
};

inline size_t home_slot(const TextIndex& index, uint64_t hash) noexcept {
  return static_cast<size_t>(hash >> index.shift);
}

// The code of a slot's entry, which lies after the entry's text in the block.
inline const char* entry_code(const TextIndex& index, const TextSlot* s) noexcept {
  return index.block + s->at + s->size + 1;
}

// Whether a slot's text spells a word: what it packs is not its code's str
// but the word's byte (nil, false or true).
inline bool is_word_slot(const TextSlot* s) noexcept { return s->packed_size == 1 && s->packed[0] >= 0xC0; }

// The slots from the i-th on, for a text whose head is `head`.
[[gnu::always_inline]] inline const TextSlot* probe_text(const TextIndex& index, const Head32& head,
                                                         const char* text, uint32_t size, size_t i) noexcept {
  for (;; i = (i + 1) & index.mask) {
    const TextSlot* s = &index.slots[i];
    if (slot_has(s, head, size)) {
      if (size <= 32 || same_after_head(index.block + s->at, text, size)) return s;
    } else if (s->size == 0) {
      return nullptr;
    }
  }
}

// Past find_text's first look, for a text of up to 31 bytes: the slots
// after the i-th. Out of line, as find_text_far, so that the look that
// settles most look-ups stays a few instructions in the pass that makes it
// (the head is loaded again rather than handed over in memory).
[[gnu::noinline]] inline const TextSlot* find_text_after(const TextIndex& index, const char* text, uint32_t size,
                                                         size_t i) noexcept {
  return probe_text(index, load_head32(text, reinterpret_cast<const char*>(kTextMask) + 32 - size), text, size,
                    (i + 1) & index.mask);
}

// find_text for a text of more than 31 bytes, or one that ends within 32
// bytes of what may be read.
[[gnu::noinline]] inline const TextSlot* find_text_far(const TextIndex& index, const char* text,
                                                       uint32_t size) noexcept {
  if (size >= 32) {
    const uint64_t h =
        hash_text_words(load64(text) ^ load64(text + 24), load64(text + 8) ^ load64(text + 16), text, size);
    return probe_text(index, load_head32(text, reinterpret_cast<const char*>(kTextMask)), text, size,
                      home_slot(index, h));
  }
  const TextHead head = copy_text_head(text, size);
  return probe_text(index, head32(head), text, size, home_slot(index, hash_text(head, text, size)));
}

// The slot of text[0..size) (size > 0) in the text index, or null, where
// `readable` bytes from text (at least size) may be read.
[[gnu::always_inline]] inline const TextSlot* find_text(const TextIndex& index, const char* text, uint32_t size,
                                                        size_t readable) noexcept {
  if (size < 32 && readable >= 32) [[likely]] {
    const Head32 head = load_head32(text, reinterpret_cast<const char*>(kTextMask) + 32 - size);
    const size_t i = home_slot(index, hash_head32(head, text, size));
    const TextSlot* s = &index.slots[i];
    if (slot_has(s, head, size)) return s;
    // An empty first slot settles a miss as well.
    if (s->size == 0) return nullptr;
    return find_text_after(index, text, size, i);
  }
  return find_text_far(index, text, size);
}

}  // namespace map_detail

// The lookups of a snapshot without an index: walks of its entries.
bool map_walk_code(const MapSnapshot* map, const char* text, uint32_t size, Bytes* code) noexcept;
bool map_walk_text(const MapSnapshot* map, const char* code, uint32_t size, Bytes* text) noexcept;

}  // namespace korvel
