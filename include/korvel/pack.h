/* SPDX-License-Identifier: Apache-2.0 */
/* Korvel: the object packer, which writes a msgpack_object tree as MessagePack
 * bytes through a caller-supplied write function. */
#ifndef KORVEL_PACK_H
#define KORVEL_PACK_H

#include <stddef.h>
#include <stdint.h>

#include "korvel/export.h"
#include "korvel/object.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Where MessagePack bytes go. write(data, bytes, count) returns a negative
 * value for failure, 0 or more for success. */
typedef struct msgpack_packer {
  void *data;
  int (*write)(void *data, const char *bytes, size_t count);
} msgpack_packer;

/* Writes `object` and everything below it through packer->write, choosing
 * each form from the value (floats always as float 64, kind_empty_str as the
 * byte 0xC1). Each scalar is one write call; a str, bin or ext is a header
 * call then a payload call (made also for an empty payload, with the object's
 * own bytes pointer); a container is a header call then its elements.
 *
 * Returns 0 (or a payload call's non-negative result for str, bin and ext) on
 * success; the first negative write result, unchanged, from any depth; -1 for
 * a kind code that is not a kind, with nothing written for that object.
 * Output already written stays written.
 * Iterative: trees of any depth pack without deep stack use. Nothing is
 * allocated for trees nested up to 48 levels; deeper ones take a heap stack,
 * and when it can't be had the result is -1. Thread-safe for distinct
 * packers and trees; write is called only from the calling thread. */
KORVEL_API int msgpack_pack_object(msgpack_packer *packer, msgpack_object object) KORVEL_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* KORVEL_PACK_H */
