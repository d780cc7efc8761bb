// SPDX-License-Identifier: Apache-2.0
// Korvel: the string map's index, built once when a map is installed and laid
// out for the lookups (map/lookup.h): every text and code in one block, texts
// found by hash with the decision in the slot, codes of one and two bytes
// straight from tables indexed by their bytes.

#include "map/index.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/words.h"
#include "map/lookup.h"
#include "map/snapshot.h"
#include "map/string_map_internal.h"

namespace korvel {

void free_entries(string_map_entry* entries, uint32_t count) noexcept {
  if (entries == nullptr) return;
  for (uint32_t i = 0; i < count; ++i) {
    free(entries[i].code);
    free(entries[i].text);
  }
  free(entries);
}

void free_snapshot_data(MapSnapshot* map) noexcept {
  if (map->index_block != nullptr) {
    // The strings lie in the index's byte block.
    free(map->entries);
    free(map->index_block);
  } else {
    free_entries(map->entries, map->count);
  }
}

namespace {

// A power of two at least twice `keys`, so that probes stay short; 0 for no
// keys.
uint64_t slot_count(uint32_t keys) noexcept {
  if (keys == 0) return 0;
  uint64_t slots = 8;
  while (slots < 2 * uint64_t{keys}) slots *= 2;
  return slots;
}

uint64_t size_bit(uint32_t size) noexcept { return uint64_t{1} << (size < 63 ? size : 63); }

// Enters a key unless an earlier entry has the same one: the first entry in
// table order wins, as a walk would find it.
void insert_key(KeySlot* slots, uint32_t mask, const char* block, uint32_t at, uint32_t size,
                uint32_t value_size) noexcept {
  // kBlockSlack: every key in the block has 16 readable bytes from its start.
  const char* key = block + at;
  const KeyHead head = map_detail::load_head(key, size);
  const uint64_t h = map_detail::hash_key(head, key, size);
  for (uint32_t i = static_cast<uint32_t>(h) & mask;; i = (i + 1) & mask) {
    KeySlot& s = slots[i];
    if (s.size == 0) {
      s = KeySlot{head, size, at, value_size};
      return;
    }
    if (s.size == size && memcmp(block + s.at, key, size) == 0) return;
  }
}

// Enters a text unless an earlier entry has the same one, with its code.
void insert_text(const map_detail::TextIndex& index, uint32_t at, uint32_t size, const char* code,
                 uint32_t code_size) noexcept {
  const char* text = index.block + at;
  const TextHead head = map_detail::copy_text_head(text, size);
  const uint64_t h = map_detail::hash_text(head, text, size);
  for (uint32_t i = map_detail::home_slot(index, h);; i = (i + 1) & index.mask) {
    TextSlot& s = const_cast<TextSlot&>(index.slots[i]);
    if (s.size == 0) {
      s.head = head;
      s.size = size;
      s.at = at;
      // What the encoder writes for the text: the byte of a word it spells,
      // which the encoder writes whatever the map holds, or a short code.
      const uint8_t word = words::string_word(text, size);
      if (word != words::kNotWord) {
        s.packed[0] = word;
        s.packed_size = 1;
      } else if (code_size <= kPackedCode) {
        s.packed[0] = static_cast<uint8_t>(0xA0 + code_size);  // fixstr
        memcpy(s.packed + 1, code, code_size);
        s.packed_size = static_cast<uint8_t>(1 + code_size);
      }
      return;
    }
    if (s.size == size && memcmp(index.block + s.at, text, size) == 0) return;
  }
}

void keep_first(TextRef* ref, uint32_t at, uint32_t size) noexcept {
  if (ref->at == kNoText) *ref = TextRef{at, size};
}

// Adds `bytes` to a running size, false past what a 32-bit offset or the
// address space holds.
bool grow(uint64_t* total, uint64_t bytes) noexcept {
  *total += bytes;
  return *total < kNoText && *total <= SIZE_MAX;
}

}  // namespace

void build_index(MapSnapshot* map) noexcept {
  if (map->entries == nullptr || map->count == 0) return;
  const uint32_t pairs = map->count - 1;
  string_map_entry* const e = map->entries;

  // First the shape: what the block holds, which sizes occur, and whether the
  // two-byte codes fill enough of a table of their bytes to be worth one.
  uint64_t text_bytes = kBlockSlack;
  uint32_t text_keys = 0, code_keys = 0, two_byte = 0;
  uint64_t code_sizes = 0;
  bool first[256] = {}, second[256] = {};
  for (uint32_t i = 0; i < pairs; ++i) {
    const size_t t = strlen(e[i].text), c = strlen(e[i].code);
    if (t >= kNoText || c >= kNoText || !grow(&text_bytes, uint64_t{t} + c + 2)) return;
    if (t > 0) ++text_keys;
    code_sizes |= size_bit(static_cast<uint32_t>(c));
    if (c == 2) {
      ++two_byte;
      first[static_cast<unsigned char>(e[i].code[0])] = true;
      second[static_cast<unsigned char>(e[i].code[1])] = true;
    } else if (c > 2) {
      ++code_keys;
    }
  }
  uint32_t rows = 0, columns = 0;
  for (int b = 0; b < 256; ++b) {
    rows += first[b];
    columns += second[b];
  }
  const uint64_t pair_slots = two_byte == 0 ? 0 : uint64_t{rows + 1} * (columns + 1);
  const bool pair_table = two_byte > 0 && pair_slots <= 4 * uint64_t{two_byte} + 256;
  if (!pair_table) code_keys += two_byte;

  // One allocation: slots first, for their alignment, the bytes last.
  // The text index is there even when no entry has a text, so that the
  // encoder's look-up needs no test for it.
  const uint64_t text_slots = slot_count(text_keys == 0 ? 1 : text_keys), code_slots = slot_count(code_keys);
  uint64_t total = 0;
  if (!grow(&total, text_slots * sizeof(TextSlot) + code_slots * sizeof(KeySlot)) ||
      !grow(&total, 256 * sizeof(TextRef)) ||
      !grow(&total, pair_table ? pair_slots * sizeof(TextRef) + 256 * sizeof(uint32_t) + 256 * sizeof(uint16_t) : 0))
    return;
  const uint64_t bytes_at = total;
  if (!grow(&total, text_bytes)) return;
  void* block = calloc(1, static_cast<size_t>(total));
  if (block == nullptr) return;
  char* const base = static_cast<char*>(block);
  auto* const texts = reinterpret_cast<TextSlot*>(base);
  auto* const codes = reinterpret_cast<KeySlot*>(texts + text_slots);
  auto* const first_ref = reinterpret_cast<TextRef*>(codes + code_slots);
  const uint64_t ref_count = 256 + (pair_table ? pair_slots : 0);
  for (uint64_t k = 0; k < ref_count; ++k) first_ref[k].at = kNoText;
  TextRef* refs = first_ref;
  // The table of one-byte codes is always there, so that a decode reads it
  // with no test.
  TextRef* const by_byte = refs;
  refs += 256;
  TextRef* by_pair = nullptr;
  uint32_t* pair_row = nullptr;
  uint16_t* pair_column = nullptr;
  if (pair_table) {
    by_pair = refs;
    pair_row = reinterpret_cast<uint32_t*>(by_pair + pair_slots);
    pair_column = reinterpret_cast<uint16_t*>(pair_row + 256);
    uint32_t row = 0, column = 0;
    for (int b = 0; b < 256; ++b) {
      if (first[b]) pair_row[b] = ++row * (columns + 1);
      if (second[b]) pair_column[b] = static_cast<uint16_t>(++column);
    }
  }
  char* const bytes = base + bytes_at;

  map->index_block = block;
  map->index_bytes = static_cast<size_t>(total);
  map->bytes = bytes;
  map->texts = texts;
  map->text_mask = static_cast<uint32_t>(text_slots - 1);
  map->text_shift = static_cast<uint32_t>(64 - __builtin_ctzll(text_slots));
  map->codes = code_slots != 0 ? codes : nullptr;
  map->code_mask = static_cast<uint32_t>(code_slots - 1);
  map->by_byte = by_byte;
  map->by_pair = by_pair;
  map->pair_row = pair_row;
  map->pair_column = pair_column;
  map->code_sizes = code_sizes;
  map->empty_text_code = map->empty_code_text = TextRef{kNoText, 0};

  // Then the entries, moved into the block in table order, each key entered
  // where no earlier entry has it.
  const map_detail::TextIndex text_index = map_text_index(map);
  uint32_t at = 0;
  for (uint32_t i = 0; i < pairs; ++i) {
    const auto t = static_cast<uint32_t>(strlen(e[i].text)), c = static_cast<uint32_t>(strlen(e[i].code));
    char* const text = bytes + at;
    char* const code = text + t + 1;
    memcpy(text, e[i].text, t);
    memcpy(code, e[i].code, c);
    free(e[i].text);
    free(e[i].code);
    e[i].text = text;
    e[i].code = code;
    const uint32_t code_at = at + t + 1;
    if (t > 0) {
      insert_text(text_index, at, t, code, c);
    } else {
      keep_first(&map->empty_text_code, code_at, c);
    }
    const auto b0 = static_cast<unsigned char>(code[0]), b1 = static_cast<unsigned char>(c > 1 ? code[1] : 0);
    if (c == 0) {
      keep_first(&map->empty_code_text, at, t);
    } else if (c == 1) {
      keep_first(&by_byte[b0], at, t);
    } else if (c == 2 && pair_table) {
      keep_first(&by_pair[pair_row[b0] + pair_column[b1]], at, t);
    } else {
      insert_key(codes, map->code_mask, bytes, code_at, c, t);
    }
    at = code_at + c + 1;
  }
}

namespace {

// The first entry whose text (by_text) or code equals key[0..size), or null.
const string_map_entry* walk(const MapSnapshot* map, const char* key, uint32_t size, bool by_text) noexcept {
  const string_map_entry* e = map->entries;
  if (e == nullptr) return nullptr;
  if (key == nullptr) {
    // An empty string may come without bytes; it still matches an empty key.
    if (size != 0) return nullptr;
    key = "";
  }
  for (; e->code != nullptr && e->text != nullptr; ++e) {
    const char* candidate = by_text ? e->text : e->code;
    if (strlen(candidate) == size && memcmp(candidate, key, size) == 0) return e;
  }
  return nullptr;
}

}  // namespace

bool map_walk_code(const MapSnapshot* map, const char* text, uint32_t size, Bytes* code) noexcept {
  const string_map_entry* e = walk(map, text, size, true);
  if (e == nullptr) return false;
  *code = Bytes{e->code, static_cast<uint32_t>(strlen(e->code))};
  return true;
}

bool map_walk_text(const MapSnapshot* map, const char* code, uint32_t size, Bytes* text) noexcept {
  const string_map_entry* e = walk(map, code, size, false);
  if (e == nullptr) return false;
  *text = Bytes{e->text, static_cast<uint32_t>(strlen(e->text))};
  return true;
}

const string_map_entry* map_entries(const MapSnapshot* map) noexcept {
  return map == nullptr ? nullptr : map->entries;
}

namespace detail {

size_t map_index_bytes(const MapSnapshot* map) noexcept { return map == nullptr ? 0 : map->index_bytes; }

bool map_has_index(const MapSnapshot* map) noexcept { return map != nullptr && map->index_block != nullptr; }

}  // namespace detail

}  // namespace korvel
