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

namespace detail {
// hold_current by asking the installers for their map from the first try,
// as a hold does that keeps losing races with them; for tests of that path.
bool map_hold_asking(MapHold* hold) noexcept;
// What the library's destructor does: frees every snapshot, the slots beyond
// the static pool and the retired table's further chunks, and returns to the
// state at load; only when no thread holds a snapshot or a slot (the calling
// thread's idle slot aside), false (nothing done) otherwise.
bool map_unload() noexcept;
}  // namespace detail

}  // namespace korvel
