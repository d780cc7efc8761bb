/* SPDX-License-Identifier: Apache-2.0 */
// Korvel internals: building a snapshot's lookup index.
#pragma once

#include "map/string_map_internal.h"

namespace korvel {

// Builds both indexes of a snapshot whose entries are set; leaves the map
// without them (lookups then walk) when memory is short.
void build_index(MapSnapshot* map) noexcept;

}  // namespace korvel
