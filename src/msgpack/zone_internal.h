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

// Bump allocation from the current chunk; falls back to
// msgpack_zone_malloc_expand. Null when memory ran out or the size overflows.
void* zone_alloc(msgpack_zone* zone, size_t size) noexcept;

// Registers a finalizer in a free slot; falls back to
// msgpack_zone_push_finalizer_expand. 1 on success, 0 when memory ran out.
int zone_add_finalizer(msgpack_zone* zone, void (*function)(void*), void* argument) noexcept;

// The buffer release finalizer: `block` starts with a 32-bit reference count;
// decrements it atomically (full barriers) and frees the block at 0.
void buffer_release(void* block) noexcept;

// Adds one hold on a shared buffer block (atomic, full barriers).
void buffer_retain(void* block) noexcept;

}  // namespace korvel
