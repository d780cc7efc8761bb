// SPDX-License-Identifier: Apache-2.0
// Korvel: the string map's exported functions.

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "korvel/string_map.h"
#include "map/api_internal.h"
#include "map/forms.h"
#include "map/index.h"
#include "map/lifetime.h"
#include "map/snapshot.h"
#include "map/string_map_internal.h"

using korvel::MapSnapshot;

// MARK: - Installing a map text

int korvel::set_string_map_checked(const char* source, uint32_t length, int format, MapCheck accept) noexcept {
  if (source == nullptr) length = 0;
  // The snapshot record is taken first, so that whatever comes later can
  // always be installed, an empty map included.
  MapSnapshot* map = korvel::new_snapshot();
  if (map == nullptr) {
    korvel::install(nullptr);
    return -1;
  }
  korvel::Table table;
  const int read = format == KORVEL_MAP_FORMAT_JSON ? korvel::read_json_form(table, source, length)
                                                    : korvel::read_line_form(table, source, length);
  if (read < 0) {
    korvel::destroy(map);
    korvel::install(nullptr);
    return -1;
  }
  // Refused pairs leave the installed map as it is.
  if (accept != nullptr && !accept(table.entries, table.count)) {
    korvel::destroy(map);
    return 0;
  }
  map->version = table.version;
  if (table.append(nullptr, nullptr) == 0) {
    // No entries, but the version that was read stays readable.
    korvel::install(map);
    return 0;
  }
  if (table.capacity > table.count) {
    void* exact = realloc(table.entries, static_cast<size_t>(table.count) * sizeof(string_map_entry));
    if (exact != nullptr) table.entries = static_cast<string_map_entry*>(exact);
  }
  map->entries = table.entries;
  map->count = table.count;
  table.entries = nullptr;
  table.count = table.capacity = 0;
  korvel::build_index(map);
  const int result = static_cast<int>(map->count > INT_MAX ? INT_MAX : map->count);
  korvel::install(map);
  return result;
}

// MARK: - Exported functions

extern "C" {

KORVEL_API int set_string_map(const char* source, uint32_t length, int format) noexcept {
  return korvel::set_string_map_checked(source, length, format, nullptr);
}

KORVEL_API int load_string_map(const char* path, int format) noexcept {
  if (path == nullptr || path[0] == 0) return 0;
  FILE* file = fopen(path, "rb");
  if (file == nullptr) return 0;
  // Read to the end in chunks rather than trusting the size that seeking
  // reports: pipes have none and /proc files report 0.
  size_t capacity = 0;
  if (fseek(file, 0, SEEK_END) == 0) {
    const long size = ftell(file);
    // One byte more than reported, so that a file that has not grown is
    // known to be complete without a second enlargement.
    if (size > 0 && static_cast<unsigned long>(size) < UINT32_MAX) {
      capacity = static_cast<size_t>(size) + 1;
    }
  }
  rewind(file);
  if (capacity < 4096) capacity = 4096;
  char* buffer = static_cast<char*>(malloc(capacity));
  if (buffer == nullptr) {
    fclose(file);
    return 0;
  }
  // A map text travels with a 32-bit length: a longer file can't be one.
  constexpr size_t kMaxText = SIZE_MAX < UINT32_MAX ? SIZE_MAX : static_cast<size_t>(UINT32_MAX);
  size_t used = 0;
  bool failed = false;
  for (;;) {
    if (used == capacity) {
      if (capacity == kMaxText) {
        char extra;
        failed = fread(&extra, 1, 1, file) != 0;
        break;
      }
      const size_t next = capacity > kMaxText / 2 ? kMaxText : capacity * 2;
      void* p = realloc(buffer, next);
      if (p == nullptr) {
        failed = true;
        break;
      }
      buffer = static_cast<char*>(p);
      capacity = next;
    }
    const size_t got = fread(buffer + used, 1, capacity - used, file);
    used += got;
    if (got == 0) break;
  }
  fclose(file);
  if (failed || used == 0) {
    free(buffer);
    return 0;
  }
  const int result = set_string_map(buffer, static_cast<uint32_t>(used), format);
  free(buffer);
  return result;
}

KORVEL_API void free_string_map(void) noexcept { korvel::install(nullptr); }

KORVEL_API int string_map_version(void) noexcept {
  korvel::MapHold hold;
  if (!korvel::hold_current(&hold)) return 0;
  const int version = hold.map == nullptr ? 0 : hold.map->version;
  korvel::map_release(&hold);
  return version;
}

}  // extern "C"
