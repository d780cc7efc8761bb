/* SPDX-License-Identifier: Apache-2.0 */
// The string map's lookups held against the plain reference: a walk of the
// entries in table order, the first match winning.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "korvel/string_map.h"
#include "map/string_map_internal.h"

namespace korvel::test {

// The reference: the first entry in table order whose code (by_code) or text
// has exactly the key's bytes.
inline const string_map_entry* walk(const korvel::MapSnapshot* map, const std::string& key, bool by_code) {
  for (const string_map_entry* e = korvel::map_entries(map); e && e->code && e->text; ++e) {
    const char* s = by_code ? e->code : e->text;
    if (strlen(s) == key.size() && memcmp(s, key.data(), key.size()) == 0) return e;
  }
  return nullptr;
}

// Both lookups of every key against the walk: the text found is the entry's
// own, the code found has the entry's bytes.
inline void expect_lookups_match_walk(const korvel::MapSnapshot* map, const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    SCOPED_TRACE(testing::PrintToString(key));
    korvel::Bytes found{nullptr, 0};
    const string_map_entry* by_code = walk(map, key, true);
    ASSERT_EQ(korvel::map_find_text(map, key.data(), static_cast<uint32_t>(key.size()), &found),
              by_code != nullptr);
    if (by_code) {
      EXPECT_EQ(found.data, by_code->text);
      EXPECT_EQ(found.size, strlen(by_code->text));
    }
    const string_map_entry* by_text = walk(map, key, false);
    ASSERT_EQ(korvel::map_find_code(map, key.data(), static_cast<uint32_t>(key.size()), &found),
              by_text != nullptr);
    // A short code may be read from the index rather than the entry: its
    // bytes are the entry's.
    if (by_text) {
      EXPECT_EQ(std::string(found.data, found.size), std::string(by_text->code));
    }
  }
}

}  // namespace korvel::test
