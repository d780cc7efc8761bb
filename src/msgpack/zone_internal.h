/* SPDX-License-Identifier: Apache-2.0 */
// Korvel internals: the zone's fast paths and the shared-buffer finalizer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "korvel/object.h"

namespace korvel {

// Alignment of every block the zone hands out: enough for pointers and for the
// 64-bit members of msgpack_object on the target (8 on x86-64 and ARM EABI).
inline constexpr size_t kZoneAlign = alignof(msgpack_object) > alignof(void*)
                                         ? alignof(msgpack_object)
                                         : alignof(void*);
static_assert((kZoneAlign & (kZoneAlign - 1)) == 0, "zone alignment must be a power of two");

// Bytes from the start of a chunk's heap block to its data area: the link,
// rounded up to the zone alignment. Equal to the link's size wherever the
// link is as wide as the alignment; on ARM EABI (4-byte pointers, 8-byte
// alignment) it is padded so that the data area of a fresh chunk is aligned
// and a block taken from it needs no gap.
inline constexpr size_t kZoneChunkHeader =
    (sizeof(msgpack_zone_chunk) + kZoneAlign - 1) & ~(kZoneAlign - 1);

// The data area of a chunk.
inline char* zone_chunk_data(msgpack_zone_chunk* chunk) noexcept {
  return reinterpret_cast<char*>(chunk) + kZoneChunkHeader;
}

// Bump allocation from the current chunk; falls back to
// msgpack_zone_malloc_expand. Null when memory ran out or the size overflows.
// Inline: the unpacker takes one block per container on its hot path.
inline void* zone_alloc(msgpack_zone* zone, size_t size) noexcept {
  const uintptr_t at = reinterpret_cast<uintptr_t>(zone->next_free);
  const size_t gap = static_cast<size_t>((kZoneAlign - (at & (kZoneAlign - 1))) & (kZoneAlign - 1));
  if (gap <= zone->bytes_left && size <= zone->bytes_left - gap) {
    char* block = zone->next_free + gap;
    zone->bytes_left -= static_cast<uint32_t>(size + gap);
    zone->next_free = block + size;
    return block;
  }
  // A new chunk's data area is aligned already; the spare bytes cover any gap
  // so the size asked of the new chunk never depends on where the old one ended.
  if (size > SIZE_MAX - (kZoneAlign - 1)) return nullptr;
  return msgpack_zone_malloc_expand(zone, size + (kZoneAlign - 1));
}

// Registers a finalizer in a free slot; falls back to
// msgpack_zone_push_finalizer_expand. 1 on success, 0 when memory ran out.
inline int zone_add_finalizer(msgpack_zone* zone, void (*function)(void*), void* argument) noexcept {
  if (zone->finalizer_next != zone->finalizer_end) {
    zone->finalizer_next->function = function;
    zone->finalizer_next->argument = argument;
    ++zone->finalizer_next;
    return 1;
  }
  return msgpack_zone_push_finalizer_expand(zone, function, argument);
}

// The buffer release finalizer: `block` starts with a 32-bit reference count;
// decrements it atomically (full barriers) and frees the block at 0.
void buffer_release(void* block) noexcept;

// Adds one hold on a shared buffer block (atomic, full barriers).
void buffer_retain(void* block) noexcept;

}  // namespace korvel
