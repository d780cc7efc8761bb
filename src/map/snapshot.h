/* SPDX-License-Identifier: Apache-2.0 */
// Korvel internals: what one installed string map holds. A snapshot is
// immutable once installed; map/lifetime.cpp decides when it is freed and
// map/index.cpp what it holds.
#pragma once

#include <cstdint>

#include "korvel/string_map.h"

namespace korvel {

struct MapSnapshot {
  string_map_entry* entries = nullptr;  // `count` entries, the last one terminating; null when none
  uint32_t count = 0;
  int32_t version = 0;
  // Hash indexes built at install time, or all null (lookups then walk).
  // Slots hold entry index + 1; 0 is an empty slot.
  void* index_block = nullptr;
  uint32_t* text_slots = nullptr;
  uint32_t* code_slots = nullptr;
  uint32_t* text_len = nullptr;
  uint32_t* code_len = nullptr;
  uint32_t mask = 0;
  // Cheap filters in front of the hash, set with the index: most strings of a
  // message are neither a code nor a text, and a length outside the range or a
  // first byte that no key starts with rules them out without hashing.
  uint32_t text_min = 0, text_max = UINT32_MAX, code_min = 0, code_max = UINT32_MAX;
  // Bit b: some key starts with byte b.
  uint64_t text_first[4] = {~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}};
  uint64_t code_first[4] = {~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}};
};

// Frees `count` entries and their strings.
void free_entries(string_map_entry* entries, uint32_t count) noexcept;

// Frees everything the snapshot holds, but not the snapshot itself.
void free_snapshot_data(MapSnapshot* map) noexcept;

}  // namespace korvel
