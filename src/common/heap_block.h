/* SPDX-License-Identifier: Apache-2.0 */
// Korvel internals: the size of a heap block that a conversion returns.
//
// A returned message or text is kept by the caller, sometimes by the
// thousand, so its block should hold little more than its bytes: the first
// block is sized from the input, and the slack that growing by doubling (or a
// guess that was too large) leaves is given back at the end.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace korvel {

// Slack a returned block may keep: a fifth of its bytes plus 32. With the
// allocator's rounding (16 bytes on the heap, a page for the blocks that
// get pages of their own, which are 128 KiB or more) a block then holds at
// most its bytes, a quarter more and 64. Smaller slack is left alone: the
// shrinking realloc costs a few hundred instructions, as much as a small
// message's conversion gains from a first block that is rarely too small.
inline bool slack_is_large(size_t used, size_t capacity) noexcept { return capacity - used > used / 5 + 32; }

// Blocks from this size on are fitted by a copy into a new block rather than
// by a shrinking realloc; see fit_block.
constexpr size_t kFitByCopyFrom = size_t{64} << 10;

// The block at `data`, `capacity` bytes of which `used` are kept, made no
// larger than slack_is_large allows; should that fail, the block stays as it
// was. A small block shrinks in place. A large one is copied into a block of
// its size and the large one freed: shrinking a large block in place hands
// its tail back to the system, and a common allocator then takes the smaller
// block that the caller frees for the size of large blocks to come, so that
// every later conversion of that size gets fresh pages (and pays a page fault
// for each). Freeing the large block keeps it for the next one instead.
inline void* fit_block(void* data, size_t used, size_t capacity) noexcept {
  if (!slack_is_large(used, capacity)) return data;
  if (used < kFitByCopyFrom) {
    void* smaller = realloc(data, used);
    return smaller != nullptr ? smaller : data;
  }
  void* copy = malloc(used);
  if (copy == nullptr) return data;
  memcpy(copy, data, used);
  free(data);
  return copy;
}

}  // namespace korvel
