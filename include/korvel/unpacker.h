/* SPDX-License-Identifier: Apache-2.0 */
/* Korvel: the streaming unpacker, for MessagePack values that arrive in
 * pieces, and msgpack_unpack_next, for the values of a buffer held whole.
 *
 * Decoded str, bin and ext values point into the unpacker's buffer. A buffer
 * block starts with a 32-bit reference count: one hold for the unpacker while
 * it is the current block, one for every zone that points into it. Zones that
 * were handed out may be freed on any thread, in any order; the count is only
 * changed atomically, and the block is released with its last holder.
 *
 * Every function below accepts a null unpacker and then does nothing (or
 * returns its failure value); the inline feeding helpers at the end do not. */
#ifndef KORVEL_UNPACKER_H
#define KORVEL_UNPACKER_H

#include <stddef.h>
#include <stdint.h>

#include "korvel/export.h"
#include "korvel/object.h"
#include "korvel/unpack.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct msgpack_unpack_context msgpack_unpack_context;

typedef struct msgpack_unpacker {
  char *buffer;          /* the current buffer block; bytes 0-3 hold its count */
  uint32_t used;         /* end of the fed bytes (4 when empty) */
  uint32_t free_space;   /* bytes free after used */
  uint32_t offset;       /* where decoding continues */
  uint32_t parsed;       /* bytes consumed by the value being decoded */
  msgpack_zone *zone;    /* receives the current value's containers */
  uint32_t initial_size; /* starting size of a new buffer block */
  msgpack_unpack_context *context;
} msgpack_unpacker;

/* One value handed out by a "next" operation, with the zone that owns its
 * containers. Set zone to null before first use; each "next" call frees the
 * zone of the value before. */
typedef struct msgpack_unpacked {
  msgpack_zone *zone;
  msgpack_object object;
} msgpack_unpacked;

/* Makes an unpacker with a buffer of initial_size bytes (at least 4) and a
 * zone. Returns 1; 0 when unpacker is null or memory ran out, with nothing
 * kept. */
KORVEL_API int msgpack_unpacker_init(msgpack_unpacker *unpacker, uint32_t initial_size) KORVEL_NOEXCEPT;

/* Frees the zone (running its finalizers), the context, and the unpacker's
 * hold on its buffer. The record stays. Null: nothing is done. */
KORVEL_API void msgpack_unpacker_destroy(msgpack_unpacker *unpacker) KORVEL_NOEXCEPT;

/* Makes an unpacker on the heap; null when memory ran out. */
KORVEL_API msgpack_unpacker *msgpack_unpacker_new(uint32_t initial_size) KORVEL_NOEXCEPT;

/* Destroys an unpacker made by msgpack_unpacker_new and releases it.
 * Accepts null. */
KORVEL_API void msgpack_unpacker_free(msgpack_unpacker *unpacker) KORVEL_NOEXCEPT;

/* Makes at least `size` bytes free after `used`. When the free space already
 * holds them, does nothing at all. Otherwise rewinds a fully consumed,
 * unreferenced buffer, grows it in place when nothing is consumed (doubling
 * until the bytes fit), or moves the unconsumed bytes to a new block. Growth
 * never wraps: a block that would pass 2^32 - 1 bytes is refused. Returns 1;
 * 0 when memory ran out or the size can't be represented (or unpacker is
 * null), with the unpacker exactly as before. */
KORVEL_API int msgpack_unpacker_expand_buffer(msgpack_unpacker *unpacker, uint32_t size) KORVEL_NOEXCEPT;

/* Decodes fed bytes. Returns 1 when a value is finished (take it with
 * msgpack_unpacker_data), 0 when more bytes are needed, -1 for a malformed
 * stream or a null unpacker (then call msgpack_unpacker_reset before going
 * on). A stream refuses what msgpack_unpack refuses, by the same rules,
 * except that it can't know that a declared count will never be met: it reads
 * on, and may meet a nesting error where msgpack_unpack says incomplete.
 *
 * Memory bound: what a header declares is not reserved up front. A container's
 * element storage starts at its declared count or at just under 64 KiB of
 * records, whichever is smaller (2728 elements or 1364 pairs where records
 * are 24 and 48 bytes, as on 64-bit and 32-bit ARM). Each time it is full
 * while more elements are declared, what it holds moves to a block twice as
 * large (at most the declared count); the blocks left behind stay in the zone
 * until it is cleared or freed. So a zone holds at most about four times the
 * storage of the elements actually received, plus one first block for each
 * open container (32 at most): a 5-byte header reserves under 64 KiB, however
 * many elements it declares. Storage that would pass 32 bits for the declared
 * count (on every target) is refused as a malformed stream (-1) at the
 * header, with nothing reserved; a block that the heap can't give is -1 too,
 * when its step comes. The tree handed out is the same as one-shot decoding
 * gives: elements contiguous, size the declared count. */
KORVEL_API int msgpack_unpacker_execute(msgpack_unpacker *unpacker) KORVEL_NOEXCEPT;

/* The value that the last execute finished (it returned 1), by value; a nil
 * for a null unpacker. Take it before the next execute or reset, which reuse
 * the record it is copied from. The copy points into the zone that was
 * current when the value was finished (its containers) and into the buffer
 * (str, bin and ext bytes); it stays valid, through feeding and
 * expand_buffer, until that zone is cleared (msgpack_unpacker_reset_zone) or
 * freed (msgpack_unpacker_destroy, or msgpack_zone_free of the zone that
 * msgpack_unpacker_release_zone handed out), which also keeps those buffer
 * bytes alive. */
KORVEL_API msgpack_object msgpack_unpacker_data(msgpack_unpacker *unpacker) KORVEL_NOEXCEPT;

/* Clears the unpacker's zone, invalidating values still in it. A value half
 * decoded has its storage there: it is abandoned too (as by
 * msgpack_unpacker_reset), and decoding starts afresh at the next byte not
 * yet consumed. Null: nothing is done. */
KORVEL_API void msgpack_unpacker_reset_zone(msgpack_unpacker *unpacker) KORVEL_NOEXCEPT;

/* Makes the current zone hold the current buffer when values point into it.
 * Returns 1; 0 when memory ran out or unpacker is null. */
KORVEL_API int msgpack_unpacker_flush_zone(msgpack_unpacker *unpacker) KORVEL_NOEXCEPT;

/* Hands the current zone, with its hold on the buffer, to the caller (who
 * frees it with msgpack_zone_free, on any thread) and starts a new one.
 * Returns null, changing nothing, while a value is half decoded (its storage
 * is in the zone), when memory ran out, or for a null unpacker; the zone then
 * stays with the unpacker. */
KORVEL_API msgpack_zone *msgpack_unpacker_release_zone(msgpack_unpacker *unpacker) KORVEL_NOEXCEPT;

/* Makes the parse state fresh for the next value and sets parsed to 0; a
 * value half decoded is abandoned (decoding starts afresh at the next byte
 * not yet consumed). Null: nothing is done. */
KORVEL_API void msgpack_unpacker_reset(msgpack_unpacker *unpacker) KORVEL_NOEXCEPT;

/* Frees result->zone, then decodes the next value: unpack_success (2) with
 * the value and its zone in *result (the zone may be null when memory ran
 * out; the value then lives in the unpacker's zone), unpack_incomplete (0),
 * or unpack_parse_error (-1, result cleared; also for a null unpacker or
 * result, then with nothing freed). */
KORVEL_API int msgpack_unpacker_next(msgpack_unpacker *unpacker, msgpack_unpacked *result) KORVEL_NOEXCEPT;

/* Frees result->zone, then decodes one value from data[*off .. len) (from 0
 * when off is null) into a new zone of its own. Returns unpack_success (2,
 * *off advanced), unpack_incomplete (0), unpack_parse_error (-1, zone null;
 * also for a null result, and for null data with len > *off) or
 * unpack_no_memory (-2). Values point into data. */
KORVEL_API int msgpack_unpack_next(msgpack_unpacked *result, const uint8_t *data, uint32_t len,
                                   uint32_t *off) KORVEL_NOEXCEPT;

/* ---- Feeding bytes: the three fields are the interface; these wrap them. -- */

/* Ensures `size` free bytes; 1 on success, 0 when memory ran out. */
static inline int msgpack_unpacker_reserve_buffer(msgpack_unpacker *unpacker, uint32_t size) {
  return unpacker->free_space >= size ? 1 : msgpack_unpacker_expand_buffer(unpacker, size);
}

/* Where the next fed bytes go. */
static inline char *msgpack_unpacker_buffer(msgpack_unpacker *unpacker) {
  return unpacker->buffer + unpacker->used;
}

/* Free bytes at msgpack_unpacker_buffer(). */
static inline uint32_t msgpack_unpacker_buffer_capacity(const msgpack_unpacker *unpacker) {
  return unpacker->free_space;
}

/* Records that `size` bytes were copied to msgpack_unpacker_buffer(). */
static inline void msgpack_unpacker_buffer_consumed(msgpack_unpacker *unpacker, uint32_t size) {
  unpacker->used += size;
  unpacker->free_space -= size;
}

#ifdef __cplusplus
}
#endif

#endif /* KORVEL_UNPACKER_H */
