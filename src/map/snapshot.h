/* SPDX-License-Identifier: Apache-2.0 */
// Korvel internals: what one installed string map holds. A snapshot is
// immutable once installed; map/lifetime.cpp decides when it is freed and
// map/index.cpp what it holds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "korvel/string_map.h"

namespace korvel {

// A key's first 16 bytes as two words, zero past its end.
struct KeyHead {
  uint64_t lo, hi;
};

// One code of the decoder's hash index (codes of one byte, and of two where
// their table is dense, have tables of their own): its size (0 only in an
// empty slot, since empty codes are kept apart) and its first bytes, which
// settle nearly every miss without a look at the block. The code's bytes
// lie at `at` in the map's byte block, its text of `value_size` bytes
// before them.
struct KeySlot {
  KeyHead head;
  uint32_t size;
  uint32_t at;
  uint32_t value_size;
};

// A text's first 32 bytes as four words, zero past its end.
struct alignas(16) TextHead {
  uint64_t w[4];
};

// One text of the encoder's index: its size (0 only in an empty slot) and
// first 32 bytes, so that a text of up to 31 bytes, a str whose header is one
// byte, is decided by its slot alone. What the encoder writes for the text
// is there too when it is short: the byte of the word the text spells, or
// else a code of up to kPackedCode bytes as its str, header first.
struct TextSlot {
  TextHead head;
  uint32_t size;
  uint32_t at;  // the text in the byte block, its code after it
  // packed[0..packed_size); packed_size is 0 for a longer code, which lies
  // after the text.
  uint8_t packed[7];
  uint8_t packed_size;
};
static_assert(sizeof(TextSlot) == 48);
constexpr uint32_t kPackedCode = 6;

// A text by where it lies in the byte block; `at` is kNoText where no entry is.
struct TextRef {
  uint32_t at;
  uint32_t size;
};
constexpr uint32_t kNoText = UINT32_MAX;

// Bytes readable past the end of any text or code in the byte block, for
// loads of whole words.
constexpr uint32_t kBlockSlack = 16;

struct MapSnapshot {
  string_map_entry* entries = nullptr;  // `count` entries, the last one terminating; null when none
  uint32_t count = 0;
  int32_t version = 0;
  // The index, built at install time in one allocation; null when memory was
  // short (lookups then walk the entries). With the index, the entries'
  // strings lie in the byte block: each entry's text, a zero, its code, a
  // zero, entry after entry, then kBlockSlack bytes.
  void* index_block = nullptr;
  size_t index_bytes = 0;
  const char* bytes = nullptr;
  // Texts to codes: every text of at least one byte, by hash (see
  // map/lookup.h), in a table of at least 8 slots, also for a map without
  // texts.
  const TextSlot* texts = nullptr;
  uint32_t text_mask = 0;
  uint32_t text_shift = 0;  // 64 - log2(slots): a hash's top bits pick its slot
  // Codes to texts: one-byte codes straight from their byte; two-byte codes
  // from a table of rows (first byte) and columns (second byte) when that
  // table is dense enough, row and column 0 being empty; other codes by hash.
  const TextRef* by_byte = nullptr;  // 256, with the index
  const TextRef* by_pair = nullptr;
  const uint32_t* pair_row = nullptr;     // 256: where the first byte's row starts
  const uint16_t* pair_column = nullptr;  // 256: the second byte's column
  const KeySlot* codes = nullptr;
  uint32_t code_mask = 0;
  // Bit n < 63: some code has n bytes; bit 63: some has 63 or more. A code
  // of a size that none has is a miss without a hash. (Texts have no such
  // filter: nearly every size occurs, and the test cost more than it saved.)
  uint64_t code_sizes = 0;
  // What the empty string stands for, as text and as code.
  TextRef empty_text_code = {kNoText, 0};
  TextRef empty_code_text = {kNoText, 0};
};

// Frees `count` entries and their strings.
void free_entries(string_map_entry* entries, uint32_t count) noexcept;

// Frees everything the snapshot holds, but not the snapshot itself.
void free_snapshot_data(MapSnapshot* map) noexcept;

}  // namespace korvel
