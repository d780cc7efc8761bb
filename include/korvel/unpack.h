/* SPDX-License-Identifier: Apache-2.0 */
/* Korvel: the one-shot MessagePack unpacker (0xC1 reads as the empty string). */
#ifndef KORVEL_UNPACK_H
#define KORVEL_UNPACK_H

#include <stddef.h>
#include <stdint.h>

#include "korvel/export.h"
#include "korvel/object.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Results of the unpack operations. */
typedef enum msgpack_unpack_return {
  unpack_success = 2,      /* one value, ending exactly at len */
  unpack_extra_bytes = 1,  /* one value, bytes follow it */
  unpack_incomplete = 0,   /* the input ended before the value was complete */
  unpack_parse_error = -1, /* malformed, no storage for a container, or a null argument */
  unpack_no_memory = -2    /* msgpack_unpack_next only: the zone can't be made */
} msgpack_unpack_return;

/* The deepest nesting of containers that decoding accepts. */
#define KORVEL_UNPACK_MAX_DEPTH 32

/* Decodes one value from data[*off .. len) (from 0 when off is null) into
 * *result, taking the containers' storage from zone. str, bin and ext values
 * point into data.
 *
 * Returns unpack_success, unpack_extra_bytes (with *off just past the value),
 * unpack_incomplete (also when *off >= len, or when a container declares more
 * elements than there are bytes left; then nothing is reserved for it), or
 * unpack_parse_error (nesting beyond 32, zone exhausted, a container's
 * storage size beyond 32 bits, an ext 32 length of 2^32 - 1; a null zone or
 * result, or null data with len > *off).
 *
 * The checks run in the order the bytes come: a container whose declared
 * count the bytes left can't complete is incomplete at its header, before
 * anything inside it is read, so that verdict wins over a nesting error (or
 * any other fault) further in.
 *
 * On unpack_incomplete, *off is set to where decoding stopped (len after an
 * over-long count, else the first byte that the innermost value still awaits;
 * it is left alone when *off >= len already). That is not a value boundary:
 * to go on, call again from the first offset with more bytes. *result is not
 * written. On an error neither *off nor *result is written; the zone keeps
 * what it handed out until the caller clears or destroys it. Iterative: stack
 * use does not grow with the input. Thread-safe for distinct zones. */
KORVEL_API int msgpack_unpack(const uint8_t *data, uint32_t len, uint32_t *off,
                              msgpack_zone *zone, msgpack_object *result) KORVEL_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* KORVEL_UNPACK_H */
