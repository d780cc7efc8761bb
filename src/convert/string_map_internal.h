/* SPDX-License-Identifier: Apache-2.0 */
// Korvel internals: the installed string map as the conversions see it.
//
// The installed map is an immutable snapshot. A conversion acquires the
// snapshot that is current when it starts and releases it when it ends;
// installing or freeing a map swaps the current pointer and drops the map's
// own reference, so a snapshot is freed by whoever holds its last reference.
// Lookups go through hash indexes built at install time and give exactly the
// results of a walk of the entries in table order ("the first match wins").
#pragma once

#include <cstddef>
#include <cstdint>

#include "korvel/string_map.h"

namespace korvel {

struct MapSnapshot;

// A byte string with its length.
struct Bytes {
  const char* data;
  uint32_t size;
};

// The current snapshot with one reference taken, or null when no map with
// entries is installed. Never blocks for long; safe from any thread.
const MapSnapshot* map_acquire() noexcept;
void map_release(const MapSnapshot* map) noexcept;

// The snapshot's entries, ended by the terminating entry; null when none.
const string_map_entry* map_entries(const MapSnapshot* map) noexcept;

// Encoder lookup: the code of the first entry whose text equals text[0..size).
bool map_find_code(const MapSnapshot* map, const char* text, uint32_t size, Bytes* code) noexcept;

// Decoder lookup: the text of the first entry whose code equals code[0..size).
bool map_find_text(const MapSnapshot* map, const char* code, uint32_t size, Bytes* text) noexcept;

namespace detail {
// Bytes of the index block for a map of `pairs` pairs (0 if it can't exist),
// and whether a snapshot has its indexes; for tests of the walk fallback.
size_t map_index_bytes(uint32_t pairs) noexcept;
bool map_has_index(const MapSnapshot* map) noexcept;
}  // namespace detail

// Move-only owner of one reference to the current snapshot.
class MapRef {
 public:
  MapRef() noexcept = default;
  explicit MapRef(bool acquire) noexcept : map_(acquire ? map_acquire() : nullptr) {}
  MapRef(const MapRef&) = delete;
  MapRef& operator=(const MapRef&) = delete;
  MapRef(MapRef&& other) noexcept : map_(other.map_) { other.map_ = nullptr; }
  MapRef& operator=(MapRef&& other) noexcept {
    if (this != &other) {
      map_release(map_);
      map_ = other.map_;
      other.map_ = nullptr;
    }
    return *this;
  }
  ~MapRef() { map_release(map_); }
  const MapSnapshot* get() const noexcept { return map_; }
  explicit operator bool() const noexcept { return map_ != nullptr; }

 private:
  const MapSnapshot* map_ = nullptr;
};

}  // namespace korvel
