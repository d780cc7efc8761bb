// SPDX-License-Identifier: Apache-2.0
// The memory zone: bump allocation through a list of heap chunks, released
// all at once, with finalizers that run newest first.
#include <cstdlib>

#include "msgpack/zone_internal.h"

namespace {

using korvel::kZoneChunkHeader;
using korvel::zone_chunk_data;

// Makes the first chunk and the zone's initial state; the record's
// chunk_size is set first so that a failed init still shows what was asked.
int zone_start(msgpack_zone* zone, uint32_t chunk_size) noexcept {
  zone->chunk_size = chunk_size;
  if (static_cast<size_t>(chunk_size) > SIZE_MAX - kZoneChunkHeader) return 0;
  auto* chunk = static_cast<msgpack_zone_chunk*>(malloc(kZoneChunkHeader + chunk_size));
  if (chunk == nullptr) return 0;
  chunk->link = nullptr;
  zone->newest_chunk = chunk;
  zone->next_free = zone_chunk_data(chunk);
  zone->bytes_left = chunk_size;
  zone->finalizer_next = nullptr;
  zone->finalizer_end = nullptr;
  zone->finalizer_slots = nullptr;
  return 1;
}

void run_finalizers(msgpack_zone* zone) noexcept {
  msgpack_finalizer_slot* slot = zone->finalizer_next;
  while (slot != zone->finalizer_slots) {
    --slot;
    // Lowered before the call, so a finalizer that looks at the zone sees
    // itself as already run.
    zone->finalizer_next = slot;
    slot->function(slot->argument);
  }
}

}  // namespace

// ---- Lifecycle -----------------------------------------------------------------

extern "C" int msgpack_zone_init(msgpack_zone* zone, uint32_t chunk_size) noexcept {
  if (zone == nullptr) return 0;
  return zone_start(zone, chunk_size);
}

extern "C" msgpack_zone* msgpack_zone_new(uint32_t chunk_size) noexcept {
  auto* zone = static_cast<msgpack_zone*>(malloc(sizeof(msgpack_zone)));
  if (zone == nullptr) return nullptr;
  if (!zone_start(zone, chunk_size)) {
    free(zone);
    return nullptr;
  }
  return zone;
}

extern "C" void msgpack_zone_destroy(msgpack_zone* zone) noexcept {
  if (zone == nullptr) return;
  run_finalizers(zone);
  free(zone->finalizer_slots);
  msgpack_zone_chunk* chunk = zone->newest_chunk;
  while (chunk != nullptr) {
    msgpack_zone_chunk* older = chunk->link;
    free(chunk);
    chunk = older;
  }
}

extern "C" void msgpack_zone_free(msgpack_zone* zone) noexcept {
  if (zone == nullptr) return;
  msgpack_zone_destroy(zone);
  free(zone);
}

extern "C" void msgpack_zone_clear(msgpack_zone* zone) noexcept {
  if (zone == nullptr) return;
  run_finalizers(zone);
  msgpack_zone_chunk* chunk = zone->newest_chunk;
  while (chunk->link != nullptr) {
    msgpack_zone_chunk* older = chunk->link;
    free(chunk);
    chunk = older;
  }
  zone->newest_chunk = chunk;
  zone->next_free = zone_chunk_data(chunk);
  zone->bytes_left = zone->chunk_size;
}

extern "C" int msgpack_zone_is_empty(msgpack_zone* zone) noexcept {
  if (zone == nullptr) return 0;
  return zone->bytes_left == zone->chunk_size && zone->newest_chunk->link == nullptr &&
                 zone->finalizer_next == zone->finalizer_slots
             ? 1
             : 0;
}

// ---- Growth ----------------------------------------------------------------------

extern "C" void* msgpack_zone_malloc_expand(msgpack_zone* zone, size_t size) noexcept {
  // bytes_left is 32-bit: a chunk must be describable by it.
  if (zone == nullptr || size > UINT32_MAX) return nullptr;
  const uint32_t need = static_cast<uint32_t>(size);
  uint32_t data_size = zone->chunk_size;
  while (data_size < need) {
    const uint32_t doubled = data_size * 2u;  // wraps on overflow: caught below
    if (doubled <= data_size) {
      data_size = need;
      break;
    }
    data_size = doubled;
  }
  if (static_cast<size_t>(data_size) > SIZE_MAX - kZoneChunkHeader) return nullptr;
  auto* chunk = static_cast<msgpack_zone_chunk*>(malloc(kZoneChunkHeader + data_size));
  if (chunk == nullptr) return nullptr;
  chunk->link = zone->newest_chunk;
  zone->newest_chunk = chunk;
  char* data = zone_chunk_data(chunk);
  zone->bytes_left = data_size - need;
  zone->next_free = data + need;
  return data;
}

extern "C" int msgpack_zone_push_finalizer_expand(msgpack_zone* zone, void (*function)(void* argument),
                                                  void* argument) noexcept {
  if (zone == nullptr || function == nullptr) return 0;
  // Callers may come here with free slots left (the inline fast path is not
  // the only way in), and after a clear every slot is free again: the first
  // free slot is always the next one, and the array grows only when full.
  if (zone->finalizer_next == zone->finalizer_end) {
    const size_t capacity = static_cast<size_t>(zone->finalizer_end - zone->finalizer_slots);
    const size_t grown = capacity == 0 ? 9 : capacity * 2;
    if (grown < capacity || grown > SIZE_MAX / sizeof(msgpack_finalizer_slot)) return 0;
    auto* slots = static_cast<msgpack_finalizer_slot*>(
        realloc(zone->finalizer_slots, grown * sizeof(msgpack_finalizer_slot)));
    if (slots == nullptr) return 0;
    zone->finalizer_slots = slots;
    zone->finalizer_end = slots + grown;
    zone->finalizer_next = slots + capacity;
  }
  zone->finalizer_next->function = function;
  zone->finalizer_next->argument = argument;
  ++zone->finalizer_next;
  return 1;
}

// ---- Shared input buffers ------------------------------------------------------------
// The count lives in the block's first four bytes and is shared by every zone
// that holds the buffer, on any thread: only sequentially consistent
// read-modify-writes touch it. Builtins rather than std::atomic_ref, which
// not every C++ library that this is built with provides yet.

namespace korvel {

void buffer_release(void* block) noexcept {
  auto* count = static_cast<uint32_t*>(block);
  if (__atomic_sub_fetch(count, 1u, __ATOMIC_SEQ_CST) == 0) free(block);
}

void buffer_retain(void* block) noexcept {
  __atomic_add_fetch(static_cast<uint32_t*>(block), 1u, __ATOMIC_SEQ_CST);
}

}  // namespace korvel
