// SPDX-License-Identifier: Apache-2.0
// Korvel: the string map's index: the lookups of both directions, built once
// when a map is installed, with exactly the results of a walk of the entries
// in table order.

#include "map/index.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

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
  free_entries(map->entries, map->count);
  free(map->index_block);
}

namespace {

uint64_t hash_bytes(const char* data, size_t size) noexcept {
  // 8 bytes a step with a multiply-xorshift mix: strong enough for codes and
  // texts, and far cheaper than a byte-wise hash on long texts.
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
  uint64_t h = 0x243F6A8885A308D3ull ^ (static_cast<uint64_t>(size) * kMul);
  while (size >= 8) {
    uint64_t w;
    memcpy(&w, data, 8);
    h = (h ^ w) * kMul;
    h ^= h >> 29;
    data += 8;
    size -= 8;
  }
  // The last 0 to 7 bytes by fixed-size loads: a variable-length copy into a
  // local makes the load that follows wait for the stores.
  uint64_t tail = 0;
  if (size >= 4) {
    uint32_t lo, hi;
    memcpy(&lo, data, 4);
    memcpy(&hi, data + size - 4, 4);
    tail = lo | static_cast<uint64_t>(hi) << 32;
  } else if (size > 0) {
    const auto* b = reinterpret_cast<const unsigned char*>(data);
    tail = b[0] | static_cast<uint64_t>(b[size / 2]) << 8 | static_cast<uint64_t>(b[size - 1]) << 16;
  }
  h = (h ^ tail) * kMul;
  h ^= h >> 32;
  return h;
}

bool same(const char* a, uint32_t a_size, const char* b, uint32_t b_size) noexcept {
  return a_size == b_size && memcmp(a, b, a_size) == 0;
}

// Slot count for `pairs` entries: a power of two at least twice as large, so
// that probes stay short. 0 when it can't be represented.
uint32_t slot_count(uint32_t pairs) noexcept {
  uint32_t slots = 8;
  while (slots / 2 < pairs) {
    if (slots > UINT32_MAX / 2) return 0;
    slots *= 2;
  }
  return slots;
}

// Inserts entry `i` unless an earlier entry has the same key: the first entry
// in table order wins, as a walk would find it.
void index_insert(uint32_t* slots, uint32_t mask, const uint32_t* lens, const string_map_entry* e,
                  bool by_text, uint32_t i) noexcept {
  const char* key = by_text ? e[i].text : e[i].code;
  uint32_t slot = static_cast<uint32_t>(hash_bytes(key, lens[i])) & mask;
  for (;; slot = (slot + 1) & mask) {
    const uint32_t held = slots[slot];
    if (held == 0) {
      slots[slot] = i + 1;
      return;
    }
    const char* other = by_text ? e[held - 1].text : e[held - 1].code;
    if (same(other, lens[held - 1], key, lens[i])) return;
  }
}

}  // namespace

// Builds both indexes; leaves the map without them when memory is short.
void build_index(MapSnapshot* map) noexcept {
  if (map->entries == nullptr || map->count < 2) return;
  const uint32_t pairs = map->count - 1;
  const size_t bytes = detail::map_index_bytes(pairs);
  if (bytes == 0) return;
  void* block = calloc(1, bytes);
  if (block == nullptr) return;
  const uint32_t slots = slot_count(pairs);
  uint32_t* words = static_cast<uint32_t*>(block);
  map->index_block = block;
  map->text_slots = words;
  map->code_slots = words + slots;
  map->text_len = words + 2 * static_cast<size_t>(slots);
  map->code_len = map->text_len + pairs;
  map->mask = slots - 1;
  const string_map_entry* e = map->entries;
  uint32_t text_min = UINT32_MAX, text_max = 0, code_min = UINT32_MAX, code_max = 0;
  uint64_t text_first[4] = {}, code_first[4] = {};
  for (uint32_t i = 0; i < pairs; ++i) {
    const uint32_t t = map->text_len[i] = static_cast<uint32_t>(strlen(e[i].text));
    const uint32_t c = map->code_len[i] = static_cast<uint32_t>(strlen(e[i].code));
    text_min = t < text_min ? t : text_min;
    text_max = t > text_max ? t : text_max;
    code_min = c < code_min ? c : code_min;
    code_max = c > code_max ? c : code_max;
    const auto tb = static_cast<unsigned char>(e[i].text[0]);
    const auto cb = static_cast<unsigned char>(e[i].code[0]);
    text_first[tb >> 6] |= uint64_t{1} << (tb & 63);
    code_first[cb >> 6] |= uint64_t{1} << (cb & 63);
  }
  map->text_min = text_min;
  map->text_max = text_max;
  map->code_min = code_min;
  map->code_max = code_max;
  for (int i = 0; i < 4; ++i) {
    map->text_first[i] = text_first[i];
    map->code_first[i] = code_first[i];
  }
  for (uint32_t i = 0; i < pairs; ++i) {
    index_insert(map->text_slots, map->mask, map->text_len, e, true, i);
    index_insert(map->code_slots, map->mask, map->code_len, e, false, i);
  }
}

namespace {

// The first entry whose text (by_text) or code equals key[0..size), or -1.
int64_t find(const MapSnapshot* map, const char* key, uint32_t size, bool by_text) noexcept {
  const string_map_entry* e = map->entries;
  if (e == nullptr) return -1;
  if (key == nullptr) {
    // An empty string may come without bytes; it still matches an empty code.
    if (size != 0) return -1;
    key = "";
  }
  if (map->index_block != nullptr) {
    // An empty key's first byte is its terminating zero, which is also what
    // an empty code or text records.
    const auto first = static_cast<unsigned char>(size != 0 ? key[0] : 0);
    const uint64_t* firsts = by_text ? map->text_first : map->code_first;
    if (size < (by_text ? map->text_min : map->code_min) ||
        size > (by_text ? map->text_max : map->code_max) ||
        (firsts[first >> 6] >> (first & 63) & 1) == 0)
      return -1;
    const uint32_t* slots = by_text ? map->text_slots : map->code_slots;
    const uint32_t* lens = by_text ? map->text_len : map->code_len;
    for (uint32_t slot = static_cast<uint32_t>(hash_bytes(key, size)) & map->mask;;
         slot = (slot + 1) & map->mask) {
      const uint32_t held = slots[slot];
      if (held == 0) return -1;
      const char* candidate = by_text ? e[held - 1].text : e[held - 1].code;
      if (same(candidate, lens[held - 1], key, size)) return held - 1;
    }
  }
  for (uint32_t i = 0; e[i].code != nullptr && e[i].text != nullptr; ++i) {
    const char* candidate = by_text ? e[i].text : e[i].code;
    if (strlen(candidate) == size && memcmp(candidate, key, size) == 0) return i;
  }
  return -1;
}

}  // namespace

const string_map_entry* map_entries(const MapSnapshot* map) noexcept {
  return map == nullptr ? nullptr : map->entries;
}

bool map_find_code(const MapSnapshot* map, const char* text, uint32_t size, Bytes* code) noexcept {
  if (map == nullptr) return false;
  const int64_t i = find(map, text, size, true);
  if (i < 0) return false;
  const string_map_entry& e = map->entries[i];
  code->data = e.code;
  code->size = map->code_len != nullptr ? map->code_len[i] : static_cast<uint32_t>(strlen(e.code));
  return true;
}

bool map_find_text(const MapSnapshot* map, const char* code, uint32_t size, Bytes* text) noexcept {
  if (map == nullptr) return false;
  const int64_t i = find(map, code, size, false);
  if (i < 0) return false;
  const string_map_entry& e = map->entries[i];
  text->data = e.text;
  text->size = map->text_len != nullptr ? map->text_len[i] : static_cast<uint32_t>(strlen(e.text));
  return true;
}

namespace detail {

size_t map_index_bytes(uint32_t pairs) noexcept {
  const uint32_t slots = slot_count(pairs);
  if (slots == 0) return 0;
  const uint64_t words = 2 * static_cast<uint64_t>(slots) + 2 * static_cast<uint64_t>(pairs);
  if (words > SIZE_MAX / sizeof(uint32_t)) return 0;
  return static_cast<size_t>(words) * sizeof(uint32_t);
}

bool map_has_index(const MapSnapshot* map) noexcept {
  return map != nullptr && map->index_block != nullptr;
}

}  // namespace detail

}  // namespace korvel
