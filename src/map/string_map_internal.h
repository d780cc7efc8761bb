/* SPDX-License-Identifier: Apache-2.0 */
// Korvel internals: the installed string map as the conversions see it.
//
// The installed map is an immutable snapshot. A conversion holds the snapshot
// that is current when it starts until it ends; installing or freeing a map
// swaps the current pointer and retires the old snapshot, which is freed once
// no conversion holds it. Holding writes only the calling thread's own hazard
// slot (see map/lifetime.cpp), so conversions on many cores share no written
// memory. Lookups go through an index built at install time and give
// exactly the results of a walk of the entries in table order ("the first
// match wins").
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "korvel/string_map.h"
#include "map/lookup.h"
#include "map/snapshot.h"

namespace korvel {

// A byte string with its length.
struct Bytes {
  const char* data;
  uint32_t size;
};

// One hold on a snapshot. `map` is what the holder reads; the rest says
// where the hold is published and is for map_release only.
struct MapHold {
  const MapSnapshot* map = nullptr;
  void* hazard = nullptr;  // the published hazard pointer; null when nothing is held
  void* lent = nullptr;    // a reader slot taken for this hold alone, or null
};

// Holds the current snapshot, or nothing (map null) when no map with entries
// is installed. False, with nothing held, only when no reader slot could be
// had for want of memory. Takes no lock and writes only the calling thread's
// slot (but when installs keep beating it: then it asks the installers for
// their map, see map/lifetime.cpp); never waits for an installer. A hold
// belongs to the thread that took it and is released on that thread.
bool map_acquire(MapHold* hold) noexcept;
void map_release(MapHold* hold) noexcept;

// The snapshot's entries, ended by the terminating entry; null when none.
const string_map_entry* map_entries(const MapSnapshot* map) noexcept;

// The encoder's text index of a snapshot that has one.
inline map_detail::TextIndex map_text_index(const MapSnapshot* map) noexcept {
  return map_detail::TextIndex{map->texts, map->text_mask, map->text_shift, map->bytes};
}

// Encoder lookup: the code of the first entry whose text equals text[0..size).
inline bool map_find_code(const MapSnapshot* map, const char* text, uint32_t size, Bytes* code) noexcept {
  if (map == nullptr) return false;
  if (map->index_block == nullptr) return map_walk_code(map, text, size, code);
  if (size == 0 || text == nullptr) {
    if (size != 0) return false;
    if (map->empty_text_code.at == kNoText) return false;
    *code = Bytes{map->bytes + map->empty_text_code.at, map->empty_text_code.size};
    return true;
  }
  const map_detail::TextIndex index = map_text_index(map);
  const TextSlot* s = map_detail::find_text(index, text, size, size);
  if (s == nullptr) return false;
  if (s->packed_size != 0 && !map_detail::is_word_slot(s)) {
    *code = Bytes{reinterpret_cast<const char*>(s->packed) + 1, s->packed_size - 1u};
  } else {
    const char* c = map_detail::entry_code(index, s);
    *code = Bytes{c, static_cast<uint32_t>(strlen(c))};
  }
  return true;
}

// map_find_text of a snapshot with its index, for a code whose bytes are
// there (code non-null) unless it is empty. The text lies in the map's byte
// block, kBlockSlack bytes readable after it.
[[gnu::always_inline]] inline bool map_index_text(const MapSnapshot* map, const char* code, uint32_t size,
                                                  Bytes* text) noexcept {
  TextRef found;
  if (size == 1) {
    found = map->by_byte[static_cast<unsigned char>(code[0])];
  } else if (size == 2 && map->by_pair != nullptr) {
    found = map->by_pair[map->pair_row[static_cast<unsigned char>(code[0])] +
                         map->pair_column[static_cast<unsigned char>(code[1])]];
  } else if (size == 0) {
    found = map->empty_code_text;
  } else {
    if (!map_detail::size_may_match(map->code_sizes, size)) return false;
    const KeySlot* s =
        map_detail::find_key(map->codes, map->code_mask, map->bytes, map_detail::copy_head(code, size), code, size);
    if (s == nullptr) return false;
    found = TextRef{s->at - 1 - s->value_size, s->value_size};
  }
  if (found.at == kNoText) return false;
  *text = Bytes{map->bytes + found.at, found.size};
  return true;
}

// Decoder lookup: the text of the first entry whose code equals code[0..size).
// With the index, the text lies in the map's byte block, kBlockSlack bytes
// readable after it.
inline bool map_find_text(const MapSnapshot* map, const char* code, uint32_t size, Bytes* text) noexcept {
  if (map == nullptr) return false;
  if (map->index_block == nullptr) return map_walk_text(map, code, size, text);
  // A str without bytes is the empty string only.
  if (code == nullptr && size != 0) return false;
  return map_index_text(map, code, size, text);
}

namespace detail {
// Bytes of a snapshot's index block (0 without one), and whether it has its
// index; for tests of the walk fallback.
size_t map_index_bytes(const MapSnapshot* map) noexcept;
bool map_has_index(const MapSnapshot* map) noexcept;
// Snapshots made and not yet freed (installed, held or waiting to be freed),
// and reader slots ever made; for tests of reclamation and of slots that
// ended threads give back.
uint32_t map_live_snapshots() noexcept;
uint32_t map_reader_slots() noexcept;
}  // namespace detail

// Move-only owner of one hold on the current snapshot; it stays on the thread
// that made it.
class MapRef {
 public:
  MapRef() noexcept = default;
  explicit MapRef(bool acquire) noexcept : failed_(acquire && !map_acquire(&hold_)) {}
  MapRef(const MapRef&) = delete;
  MapRef& operator=(const MapRef&) = delete;
  MapRef(MapRef&& other) noexcept : hold_(other.hold_), failed_(other.failed_) { other.hold_ = MapHold{}; }
  MapRef& operator=(MapRef&& other) noexcept {
    if (this != &other) {
      map_release(&hold_);
      hold_ = other.hold_;
      failed_ = other.failed_;
      other.hold_ = MapHold{};
    }
    return *this;
  }
  ~MapRef() { map_release(&hold_); }
  const MapSnapshot* get() const noexcept { return hold_.map; }
  explicit operator bool() const noexcept { return hold_.map != nullptr; }
  // The map was asked for but memory for holding it was short: a conversion
  // reports out of memory rather than convert without the map.
  bool failed() const noexcept { return failed_; }

 private:
  MapHold hold_;
  bool failed_ = false;
};

}  // namespace korvel
