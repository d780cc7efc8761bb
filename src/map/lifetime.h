/* SPDX-License-Identifier: Apache-2.0 */
// Korvel internals: making, installing and freeing string map snapshots.
#pragma once

#include "map/string_map_internal.h"

namespace korvel {

// A new, empty snapshot, with room reserved for retiring it; null when memory
// is short.
MapSnapshot* new_snapshot() noexcept;

// Frees a snapshot that was never installed.
void destroy(MapSnapshot* map) noexcept;

// Makes `map` (which may be null) the installed map, retires the previous one
// and frees whatever retired snapshot nobody holds.
void install(MapSnapshot* map) noexcept;

// Holds the current snapshot, whether it has entries or not. False, with
// nothing held, only when no reader slot could be had.
bool hold_current(MapHold* hold) noexcept;

}  // namespace korvel
