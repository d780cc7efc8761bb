/* SPDX-License-Identifier: Apache-2.0 */
// Korvel internals: reading a string map's text into a table of entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "korvel/string_map.h"
#include "map/snapshot.h"

namespace korvel {

// The table being read. Grows geometrically: every pair still costs at most
// one append, and a failed append leaves the table without entries.
struct Table {
  string_map_entry* entries = nullptr;
  uint32_t count = 0;
  uint32_t capacity = 0;
  int32_t version = 0;

  Table() noexcept = default;
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;
  ~Table() { clear(); }

  void clear() noexcept {
    free_entries(entries, count);
    entries = nullptr;
    count = capacity = 0;
  }

  // Takes over both strings on success (1). On failure (0) the table has no
  // entries and the strings stay the caller's.
  int append(char* text, char* code) noexcept {
    if (count == capacity) {
      uint32_t next = capacity < 4 ? 4 : (capacity > UINT32_MAX / 2 ? UINT32_MAX : capacity * 2);
      if (count == UINT32_MAX || static_cast<size_t>(next) > SIZE_MAX / sizeof(string_map_entry)) {
        clear();
        return 0;
      }
      void* p = realloc(entries, static_cast<size_t>(next) * sizeof(string_map_entry));
      if (p == nullptr) {
        clear();
        return 0;
      }
      entries = static_cast<string_map_entry*>(p);
      capacity = next;
    }
    entries[count].code = code;
    entries[count].text = text;
    ++count;
    return 1;
  }
};

// Reads the pairs of a JSON-form map. -1 on failure, 1 otherwise.
int read_json_form(Table& table, const char* source, uint32_t length) noexcept;

// Reads the pairs of a line-form map. -1 when a pair can't be copied or the
// table can't grow (a map without that pair would decode its code raw), else 1.
int read_line_form(Table& table, const char* source, uint32_t length) noexcept;

}  // namespace korvel
