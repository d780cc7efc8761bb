/* SPDX-License-Identifier: Apache-2.0 */
/* Another library with the object layer's and the tokenizer's names, as a
 * host may link one beside libKorvel.so: every function counts the call and
 * gives a wrong result, so that a call of Korvel's that lands here shows. */
#include <stddef.h>
#include <string.h>

#include "korvel/korvel.h"

static int calls;

/* How many of the functions below ran. */
__attribute__((visibility("default"))) int interpose_stub_calls(void) { return calls; }

/* Returns from the function that uses it, so anything else a body does must come before it. The
   void functions have no value to return and raise the counter in a comma expression instead. */
#define STUB_RESULT(value) \
  do {                     \
    ++calls;               \
    return value;          \
  } while (0)

int msgpack_zone_init(msgpack_zone *zone, uint32_t chunk_size) {
  (void)zone, (void)chunk_size;
  STUB_RESULT(0);
}
msgpack_zone *msgpack_zone_new(uint32_t chunk_size) {
  (void)chunk_size;
  STUB_RESULT(NULL);
}
void msgpack_zone_destroy(msgpack_zone *zone) { (void)zone, ++calls; }
void msgpack_zone_free(msgpack_zone *zone) { (void)zone, ++calls; }
void msgpack_zone_clear(msgpack_zone *zone) { (void)zone, ++calls; }
/* -7 is neither 0 nor 1: a plain 0 would pass the host's check that a zone with a finalizer is not
   empty. */
int msgpack_zone_is_empty(msgpack_zone *zone) {
  (void)zone;
  STUB_RESULT(-7);
}
void *msgpack_zone_malloc_expand(msgpack_zone *zone, size_t size) {
  (void)zone, (void)size;
  STUB_RESULT(NULL);
}
int msgpack_zone_push_finalizer_expand(msgpack_zone *zone, void (*function)(void *), void *argument) {
  (void)zone, (void)function, (void)argument;
  STUB_RESULT(0);
}
/* The fill keeps a caller that ignores the return code from finding a plausible object in result.
   off stays as it was, so a test for consumed input fails too. */
int msgpack_unpack(const uint8_t *data, uint32_t len, uint32_t *off, msgpack_zone *zone, msgpack_object *result) {
  (void)data, (void)len, (void)off, (void)zone;
  if (result) memset(result, 0xEE, sizeof *result);
  STUB_RESULT(unpack_parse_error);
}
/* The packer's write callback is not called, so the caller's buffer gets no bytes, and -9 is not
   the 0 that the host takes for success. */
int msgpack_pack_object(msgpack_packer *packer, msgpack_object object) {
  (void)packer, (void)object;
  STUB_RESULT(-9);
}
int msgpack_object_equal(msgpack_object a, msgpack_object b) {
  (void)a, (void)b;
  STUB_RESULT(0);
}
int msgpack_object_print(char **text, msgpack_object object, const string_map_entry *entries) {
  (void)text, (void)object, (void)entries;
  STUB_RESULT(0);
}
int msgpack_unpacker_init(msgpack_unpacker *unpacker, uint32_t initial_size) {
  (void)unpacker, (void)initial_size;
  STUB_RESULT(0);
}
void msgpack_unpacker_destroy(msgpack_unpacker *unpacker) { (void)unpacker, ++calls; }
msgpack_unpacker *msgpack_unpacker_new(uint32_t initial_size) {
  (void)initial_size;
  STUB_RESULT(NULL);
}
void msgpack_unpacker_free(msgpack_unpacker *unpacker) { (void)unpacker, ++calls; }
int msgpack_unpacker_expand_buffer(msgpack_unpacker *unpacker, uint32_t size) {
  (void)unpacker, (void)size;
  STUB_RESULT(0);
}
int msgpack_unpacker_execute(msgpack_unpacker *unpacker) {
  (void)unpacker;
  STUB_RESULT(unpack_parse_error);
}
/* There is no error code to return here, so the object itself carries the wrong answer, every byte
   set to 0xEE. */
msgpack_object msgpack_unpacker_data(msgpack_unpacker *unpacker) {
  msgpack_object wrong;
  (void)unpacker;
  memset(&wrong, 0xEE, sizeof wrong);
  STUB_RESULT(wrong);
}
void msgpack_unpacker_reset_zone(msgpack_unpacker *unpacker) { (void)unpacker, ++calls; }
int msgpack_unpacker_flush_zone(msgpack_unpacker *unpacker) {
  (void)unpacker;
  STUB_RESULT(0);
}
msgpack_zone *msgpack_unpacker_release_zone(msgpack_unpacker *unpacker) {
  (void)unpacker;
  STUB_RESULT(NULL);
}
void msgpack_unpacker_reset(msgpack_unpacker *unpacker) { (void)unpacker, ++calls; }
int msgpack_unpacker_next(msgpack_unpacker *unpacker, msgpack_unpacked *result) {
  (void)unpacker, (void)result;
  STUB_RESULT(unpack_parse_error);
}
int msgpack_unpack_next(msgpack_unpacked *result, const uint8_t *data, uint32_t len, uint32_t *off) {
  (void)result, (void)data, (void)len, (void)off;
  STUB_RESULT(unpack_parse_error);
}
/* The host calls neither jtok function itself, so a count from these two comes from a call made
   inside a library. The state is left unset here. */
void jtok_init(jtok_state *state) { (void)state, ++calls; }
int jtok_parse(jtok_state *state, const char *json, uint32_t length, jtok_token **tokens, uint32_t *capacity) {
  (void)state, (void)json, (void)length, (void)tokens, (void)capacity;
  STUB_RESULT(JTOK_ERROR_INVAL);
}
