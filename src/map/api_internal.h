/* SPDX-License-Identifier: Apache-2.0 */
// Korvel internals: installing a map text on a condition.
#pragma once

#include <cstdint>

#include "korvel/string_map.h"

namespace korvel {

// Sees the pairs read from a map text, codes and texts as the loader holds
// them, before anything is installed; false refuses them.
using MapCheck = bool (*)(const string_map_entry* entries, uint32_t count) noexcept;

// set_string_map, but pairs that `accept` refuses give 0 and leave the
// installed map as it is. A null `accept` takes every map, as set_string_map
// does; text that is no map gives -1 and frees the installed map, as there.
int set_string_map_checked(const char* source, uint32_t length, int format, MapCheck accept) noexcept;

}  // namespace korvel
