// SPDX-License-Identifier: Apache-2.0
// The streaming unpacker and msgpack_unpack_next.
//
// Buffer block layout (one heap block, reference counted):
//
//   offset 0        4                 offset          used          used + free_space
//          +--------+-----------------+---------------+-------------+
//          | count  | consumed bytes  | fed, not yet  | free        |
//          | uint32 |                 | consumed      |             |
//          +--------+-----------------+---------------+-------------+
//
// The count has one hold for the unpacker while the block is its current
// buffer and one for every zone whose finalizer will release the block. Zones
// handed out may be freed on any thread, so every change of the count after the
// first store is an atomic read-modify-write (korvel::buffer_retain/release).
//
// Every operation that can run out of memory takes what it needs first and
// only then changes the unpacker, so a failure leaves it exactly as it was.

#include "korvel/unpacker.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "msgpack/unpack_internal.h"
#include "msgpack/zone_internal.h"

namespace {

// Zones made by the unpacker and by msgpack_unpack_next start with chunks of
// this size.
constexpr uint32_t kZoneChunkSize = 8192;

// The count sits in the first four bytes of every block; the fed bytes follow.
constexpr uint32_t kHeaderSize = 4;

uint32_t* count_of(char* block) noexcept { return reinterpret_cast<uint32_t*>(block); }

// Whether the unpacker is the block's only holder. Zones freed on other
// threads drop their hold with a release barrier after their last read of the
// block; the acquire load pairs with it, so the bytes may be overwritten once
// the count reads 1.
bool held_only_by_unpacker(char* block) noexcept {
  return __atomic_load_n(count_of(block), __ATOMIC_ACQUIRE) == 1;
}

// Doubles `size` until it reaches `need`; when a doubling overflows the size
// type, the exact need is taken instead of a smaller block.
uint32_t doubled_until(uint32_t size, uint32_t need) noexcept {
  while (size < need) {
    const uint32_t doubled = size * 2u;
    if (doubled <= size) return need;
    size = doubled;
  }
  return size;
}

void clear_unpacked(msgpack_unpacked* result) noexcept {
  result->zone = nullptr;
  std::memset(&result->object, 0, sizeof result->object);
}

// Whether the machine is inside a value: bytes of it consumed, its
// containers' storage in the current zone.
bool value_in_progress(const msgpack_unpacker* unpacker) noexcept {
  const msgpack_unpack_context* context = unpacker->context;
  return context->depth != 0 || context->state != 0;
}

void drop_unpacked_zone(msgpack_unpacked* result) noexcept {
  if (result->zone != nullptr) {
    msgpack_zone_free(result->zone);
    clear_unpacked(result);
  }
}

}  // namespace

// ---- Life cycle -----------------------------------------------------------------

extern "C" int msgpack_unpacker_init(msgpack_unpacker* unpacker, uint32_t initial_size) noexcept {
  if (unpacker == nullptr) return 0;
  // The block must at least hold its count.
  if (initial_size < kHeaderSize) initial_size = kHeaderSize;

  char* buffer = static_cast<char*>(std::malloc(initial_size));
  if (buffer == nullptr) return 0;
  auto* context = static_cast<msgpack_unpack_context*>(std::malloc(sizeof(msgpack_unpack_context)));
  if (context == nullptr) {
    std::free(buffer);
    return 0;
  }
  msgpack_zone* zone = msgpack_zone_new(kZoneChunkSize);
  if (zone == nullptr) {
    std::free(context);
    std::free(buffer);
    return 0;
  }

  // No other thread can see the block yet: a plain store is enough.
  *count_of(buffer) = 1;
  korvel::unpack_context_init(context, zone, /*whole_input=*/false);

  unpacker->buffer = buffer;
  unpacker->used = kHeaderSize;
  unpacker->free_space = initial_size - kHeaderSize;
  unpacker->offset = kHeaderSize;
  unpacker->parsed = 0;
  unpacker->zone = zone;
  unpacker->initial_size = initial_size;
  unpacker->context = context;
  return 1;
}

extern "C" void msgpack_unpacker_destroy(msgpack_unpacker* unpacker) noexcept {
  if (unpacker == nullptr) return;
  // The zone first: its finalizers drop the holds of earlier blocks and, when
  // it points into the current block, its own hold on that one.
  msgpack_zone_free(unpacker->zone);
  std::free(unpacker->context);
  korvel::buffer_release(unpacker->buffer);
}

extern "C" msgpack_unpacker* msgpack_unpacker_new(uint32_t initial_size) noexcept {
  auto* unpacker = static_cast<msgpack_unpacker*>(std::malloc(sizeof(msgpack_unpacker)));
  if (unpacker == nullptr) return nullptr;
  if (!msgpack_unpacker_init(unpacker, initial_size)) {
    std::free(unpacker);
    return nullptr;
  }
  return unpacker;
}

extern "C" void msgpack_unpacker_free(msgpack_unpacker* unpacker) noexcept {
  if (unpacker == nullptr) return;
  msgpack_unpacker_destroy(unpacker);
  std::free(unpacker);
}

// ---- Buffer ---------------------------------------------------------------------

extern "C" int msgpack_unpacker_expand_buffer(msgpack_unpacker* unpacker, uint32_t size) noexcept {
  if (unpacker == nullptr) return 0;
  // Room enough already: growing now would double the block on every call of
  // a caller who reserves before each byte, until the size wraps.
  if (unpacker->free_space >= size) return 1;
  msgpack_unpack_context* context = unpacker->context;

  // Work on copies: a rewind is only kept when the whole call succeeds.
  uint32_t used = unpacker->used;
  uint32_t free_space = unpacker->free_space;
  uint32_t offset = unpacker->offset;

  // Rewind: everything fed was consumed and nothing points into the block.
  if (used == offset && !context->references_input && held_only_by_unpacker(unpacker->buffer)) {
    free_space += used - kHeaderSize;
    used = offset = kHeaderSize;
    if (free_space >= size) {
      unpacker->used = used;
      unpacker->offset = offset;
      unpacker->free_space = free_space;
      return 1;
    }
  }

  if (offset == kHeaderSize) {
    // Nothing consumed, so no value points into the block (decoding a value
    // consumes its bytes) and it may move: grow it in place.
    const uint64_t need = uint64_t{size} + used;
    if (need > UINT32_MAX) return 0;
    // need exceeds the block (the free space is short of size), so the
    // doubling gives at least need and never wraps to a smaller block.
    const uint32_t grown = doubled_until(used + free_space, static_cast<uint32_t>(need));
    char* buffer = static_cast<char*>(std::realloc(unpacker->buffer, grown));
    if (buffer == nullptr) return 0;
    unpacker->buffer = buffer;
    unpacker->used = used;
    unpacker->offset = offset;
    unpacker->free_space = grown - used;
    return 1;
  }

  // Move the unconsumed bytes to a new block, sized again from initial_size.
  const uint32_t unconsumed = used - offset;
  const uint64_t need = uint64_t{size} + unconsumed + kHeaderSize;
  if (need > UINT32_MAX) return 0;
  const uint32_t block_size = doubled_until(unpacker->initial_size, static_cast<uint32_t>(need));
  char* block = static_cast<char*>(std::malloc(block_size));
  if (block == nullptr) return 0;
  *count_of(block) = 1;
  std::memcpy(block + kHeaderSize, unpacker->buffer + offset, unconsumed);

  char* old = unpacker->buffer;
  if (context->references_input) {
    // Values in the current zone point into the old block: the zone takes
    // over the unpacker's hold and releases the block when it goes.
    if (!korvel::zone_add_finalizer(unpacker->zone, korvel::buffer_release, old)) {
      std::free(block);
      return 0;
    }
    context->references_input = false;
  } else {
    korvel::buffer_release(old);
  }

  unpacker->buffer = block;
  unpacker->used = unconsumed + kHeaderSize;
  unpacker->free_space = block_size - unpacker->used;
  unpacker->offset = kHeaderSize;
  return 1;
}

// ---- Decoding -------------------------------------------------------------------

extern "C" int msgpack_unpacker_execute(msgpack_unpacker* unpacker) noexcept {
  if (unpacker == nullptr) return -1;
  const uint32_t start = unpacker->offset;
  const int result = korvel::unpack_execute(unpacker->context,
                                            reinterpret_cast<const uint8_t*>(unpacker->buffer),
                                            unpacker->used, &unpacker->offset);
  if (unpacker->offset > start) unpacker->parsed += unpacker->offset - start;
  return result;
}

extern "C" msgpack_object msgpack_unpacker_data(msgpack_unpacker* unpacker) noexcept {
  if (unpacker == nullptr) {
    msgpack_object nil;
    std::memset(&nil, 0, sizeof nil);
    nil.kind = kind_nil;
    return nil;
  }
  return unpacker->context->stack[0].container;
}

extern "C" void msgpack_unpacker_reset(msgpack_unpacker* unpacker) noexcept {
  if (unpacker == nullptr) return;
  korvel::unpack_context_reset(unpacker->context);
  unpacker->parsed = 0;
}

// ---- Zones ----------------------------------------------------------------------

extern "C" void msgpack_unpacker_reset_zone(msgpack_unpacker* unpacker) noexcept {
  if (unpacker == nullptr) return;
  msgpack_zone_clear(unpacker->zone);
  // The storage of a value half decoded went with the zone: the machine would
  // write on into freed blocks. It starts afresh at the next byte.
  if (value_in_progress(unpacker)) msgpack_unpacker_reset(unpacker);
  // No value left in the zone points into the buffer.
  unpacker->context->references_input = false;
}

extern "C" int msgpack_unpacker_flush_zone(msgpack_unpacker* unpacker) noexcept {
  if (unpacker == nullptr) return 0;
  msgpack_unpack_context* context = unpacker->context;
  if (!context->references_input) return 1;
  if (!korvel::zone_add_finalizer(unpacker->zone, korvel::buffer_release, unpacker->buffer)) return 0;
  context->references_input = false;
  // The zone's new hold; the unpacker keeps its own.
  korvel::buffer_retain(unpacker->buffer);
  return 1;
}

extern "C" msgpack_zone* msgpack_unpacker_release_zone(msgpack_unpacker* unpacker) noexcept {
  // A value half decoded keeps its storage in the current zone.
  if (unpacker == nullptr || value_in_progress(unpacker)) return nullptr;
  if (!msgpack_unpacker_flush_zone(unpacker)) return nullptr;
  msgpack_zone* fresh = msgpack_zone_new(kZoneChunkSize);
  if (fresh == nullptr) return nullptr;
  msgpack_zone* old = unpacker->zone;
  unpacker->zone = fresh;
  unpacker->context->zone = fresh;
  return old;
}

// ---- Taking values --------------------------------------------------------------

extern "C" int msgpack_unpacker_next(msgpack_unpacker* unpacker, msgpack_unpacked* result) noexcept {
  if (unpacker == nullptr || result == nullptr) return unpack_parse_error;
  drop_unpacked_zone(result);
  const int status = msgpack_unpacker_execute(unpacker);
  if (status < 0) {
    clear_unpacked(result);
    return unpack_parse_error;
  }
  if (status == 0) return unpack_incomplete;
  // A zone that can't be handed over keeps the value's containers; it goes out
  // with the next value that is handed over.
  result->zone = msgpack_unpacker_release_zone(unpacker);
  result->object = msgpack_unpacker_data(unpacker);
  msgpack_unpacker_reset(unpacker);
  return unpack_success;
}

extern "C" int msgpack_unpack_next(msgpack_unpacked* result, const uint8_t* data, uint32_t len,
                                   uint32_t* off) noexcept {
  if (result == nullptr) return unpack_parse_error;
  drop_unpacked_zone(result);
  uint32_t offset = off != nullptr ? *off : 0;
  if (len <= offset) return unpack_incomplete;
  if (data == nullptr) return unpack_parse_error;

  msgpack_zone* zone = msgpack_zone_new(kZoneChunkSize);
  if (zone == nullptr) return unpack_no_memory;
  result->zone = zone;

  msgpack_unpack_context context;
  korvel::unpack_context_init(&context, zone, /*whole_input=*/true);
  const int status = korvel::unpack_execute(&context, data, len, &offset);
  if (status < 0) {
    msgpack_zone_free(zone);
    result->zone = nullptr;
    return unpack_parse_error;
  }
  // Incomplete: the zone stays with the result, the offset and object as they were.
  if (status == 0) return unpack_incomplete;
  if (off != nullptr) *off = offset;
  result->object = context.stack[0].container;
  return unpack_success;
}
