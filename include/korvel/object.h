/* SPDX-License-Identifier: Apache-2.0 */
/* Korvel: the MessagePack object model, the memory zone and object comparison.
 *
 * A decoded value is a tree of msgpack_object records. The element arrays of
 * arrays and maps come from a msgpack_zone; str, bin and ext bytes are not
 * copied and point into the input that the tree was decoded from, so a tree
 * is valid while both its zone and that input live.
 *
 * Zone layout. A zone is a list of heap chunks, newest first:
 *
 *   newest_chunk -> [link | data .......... next_free ~~~ bytes_left ~~~]
 *                     |
 *                     v
 *                   [link | data ......................................] (first, chunk_size bytes)
 *                     |
 *                    null
 *
 * Allocation bumps next_free, aligned for msgpack_object and pointers (8 bytes
 * on the supported 32- and 64-bit targets); blocks are never
 * freed one by one, only all at once by msgpack_zone_clear / _destroy. A
 * request that does not fit gets a new chunk of chunk_size times a power of
 * two; the rest of the old chunk is abandoned. Finalizers registered on a zone
 * run newest first when it is cleared or destroyed, each exactly once. A zone
 * has no lock and belongs to one thread at a time. Every function below
 * accepts a null zone and then does nothing (or returns its failure value). */
#ifndef KORVEL_OBJECT_H
#define KORVEL_OBJECT_H

#include <stddef.h>
#include <stdint.h>

#include "korvel/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------- */
/* Object model                                                              */
/* ------------------------------------------------------------------------- */

typedef enum msgpack_object_kind {
  kind_nil = 0,
  kind_boolean = 1,
  kind_positive_integer = 2,
  kind_negative_integer = 3,
  kind_float = 4,
  kind_str = 5,
  kind_array = 6,
  kind_map = 7,
  kind_bin = 8,
  kind_ext = 9,
  /* The byte 0xC1 of a packed message: the empty string, no payload. */
  kind_empty_str = 16
} msgpack_object_kind;

typedef struct msgpack_object msgpack_object;
typedef struct msgpack_object_pair msgpack_object_pair;

typedef struct msgpack_object_str {
  uint32_t size;
  const char *bytes; /* not NUL-terminated; meaningless when size is 0 */
} msgpack_object_str;

typedef struct msgpack_object_bin {
  uint32_t size;
  const char *bytes;
} msgpack_object_bin;

typedef struct msgpack_object_ext {
  int8_t type;
  uint32_t size; /* data bytes after the type byte */
  const char *bytes;
} msgpack_object_ext;

typedef struct msgpack_object_array {
  uint32_t size;
  msgpack_object *items;
} msgpack_object_array;

typedef struct msgpack_object_map {
  uint32_t size;
  msgpack_object_pair *pairs;
} msgpack_object_map;

typedef union msgpack_object_union {
  uint8_t boolean;
  uint64_t unsigned_value;
  int64_t signed_value;
  double float_value;
  msgpack_object_str str;
  msgpack_object_array array;
  msgpack_object_map map;
  msgpack_object_bin bin;
  msgpack_object_ext ext;
} msgpack_object_union;

struct msgpack_object {
  uint32_t kind; /* msgpack_object_kind: which member of payload is valid */
  msgpack_object_union payload;
};

struct msgpack_object_pair {
  msgpack_object key;
  msgpack_object value;
};

/* ------------------------------------------------------------------------- */
/* Memory zone                                                               */
/* ------------------------------------------------------------------------- */

typedef struct msgpack_finalizer_slot {
  void (*function)(void *argument);
  void *argument;
} msgpack_finalizer_slot;

/* A chunk starts with the link to the chunk made before it; data follows. */
typedef struct msgpack_zone_chunk {
  struct msgpack_zone_chunk *link;
} msgpack_zone_chunk;

typedef struct msgpack_zone {
  uint32_t bytes_left;                     /* free bytes in the current chunk */
  char *next_free;                         /* first free byte of the current chunk */
  msgpack_zone_chunk *newest_chunk;        /* the current chunk */
  msgpack_finalizer_slot *finalizer_next;  /* first free slot */
  msgpack_finalizer_slot *finalizer_end;   /* just past the last slot */
  msgpack_finalizer_slot *finalizer_slots; /* the slot array; null until first use */
  uint32_t chunk_size;                     /* data size of the first chunk */
} msgpack_zone;

/* Makes a zone in a record that the caller placed (stack or heap) with one
 * chunk of chunk_size data bytes. Returns 1; 0 when zone is null or the chunk
 * can't be allocated, and then the zone must not be used or destroyed. */
KORVEL_API int msgpack_zone_init(msgpack_zone *zone, uint32_t chunk_size) KORVEL_NOEXCEPT;

/* Makes a zone on the heap, as msgpack_zone_init does. Returns it, or null
 * when memory ran out. Release it with msgpack_zone_free. */
KORVEL_API msgpack_zone *msgpack_zone_new(uint32_t chunk_size) KORVEL_NOEXCEPT;

/* Runs the finalizers newest first and releases all chunks and slots. The
 * record itself stays (with stale contents); msgpack_zone_init reuses it.
 * Null: nothing is done. */
KORVEL_API void msgpack_zone_destroy(msgpack_zone *zone) KORVEL_NOEXCEPT;

/* Destroys a zone made by msgpack_zone_new and releases its record.
 * Accepts null. */
KORVEL_API void msgpack_zone_free(msgpack_zone *zone) KORVEL_NOEXCEPT;

/* Runs the finalizers newest first and keeps only the first chunk, empty:
 * the zone is as good as new (finalizers that ran are not run again). Every
 * pointer it handed out becomes invalid. Null: nothing is done. */
KORVEL_API void msgpack_zone_clear(msgpack_zone *zone) KORVEL_NOEXCEPT;

/* Returns 1 when nothing has been taken from the zone since it was made or
 * cleared (first chunk untouched, no finalizer), else 0 (also for null). */
KORVEL_API int msgpack_zone_is_empty(msgpack_zone *zone) KORVEL_NOEXCEPT;

/* Adds a chunk big enough for `size` bytes and returns the start of its data
 * area, taking `size` bytes from it. Returns null, leaving the zone as it was,
 * when zone is null, memory ran out or the size does not fit the zone's
 * 32-bit sizes. */
KORVEL_API void *msgpack_zone_malloc_expand(msgpack_zone *zone, size_t size) KORVEL_NOEXCEPT;

/* Registers function(argument) in the first free finalizer slot, growing the
 * slot array (9, 18, 36, ... slots) only when none is free (a clear frees them
 * all). It runs exactly once: at the next msgpack_zone_clear or _destroy,
 * after every finalizer registered later. Returns 1; 0 when zone or function
 * is null or memory ran out, leaving the zone as it was. */
KORVEL_API int msgpack_zone_push_finalizer_expand(msgpack_zone *zone,
                                                  void (*function)(void *argument),
                                                  void *argument) KORVEL_NOEXCEPT;

/* ------------------------------------------------------------------------- */
/* Comparison                                                                */
/* ------------------------------------------------------------------------- */

/* Returns 1 when the two trees hold the same value, else 0. Kinds must match
 * exactly (no conversion), floats compare as doubles (NaN never equal), maps
 * compare pair by pair in stored order, and a code that is not a kind is
 * never equal. Reads only. Iterative: nothing is allocated for trees nested
 * up to 48 levels; deeper ones take a heap stack, and when it can't be had
 * the result is 0. Thread-safe. */
KORVEL_API int msgpack_object_equal(msgpack_object a, msgpack_object b) KORVEL_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* KORVEL_OBJECT_H */
