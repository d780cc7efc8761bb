/* SPDX-License-Identifier: Apache-2.0 */
/* Korvel: the strict JSON tokenizer.
 *
 * Splits JSON text into a flat array of tokens in document order. Nothing is
 * decoded or copied: each token records its type, the byte offsets it covers
 * in the caller's text and how many tokens hang directly under it. */
#ifndef KORVEL_JTOK_H
#define KORVEL_JTOK_H

#include <stddef.h>
#include <stdint.h>

#include "korvel/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Token types. */
enum jtok_type {
  JTOK_OBJECT = 1,    /* from '{' through the matching '}'; size = number of keys */
  JTOK_ARRAY = 2,     /* from '[' through the matching ']'; size = number of elements */
  JTOK_STRING = 3,    /* the bytes between the quotes, escapes undecoded; size 1 for a key */
  JTOK_PRIMITIVE = 4  /* number, true, false, null...: up to the delimiter; size 0 */
};

/* Error results of jtok_parse. */
enum jtok_error {
  JTOK_ERROR_NOMEM = -1, /* the token array could not be allocated or enlarged */
  JTOK_ERROR_INVAL = -2, /* invalid input; position at the offending byte */
  JTOK_ERROR_PART = -3   /* the text ended inside a value or with a container open */
};

/* One token: four signed 32-bit integers, in this order. */
typedef struct jtok_token {
  int32_t type;  /* enum jtok_type */
  int32_t start; /* offset of the first byte covered; -1 while not set */
  int32_t end;   /* offset one past the last byte covered; -1 while not set or open */
  int32_t size;  /* tokens attached directly to this one while it was the parent */
} jtok_token;

/* The resumable tokenizer state, owned by the caller. */
typedef struct jtok_state {
  uint32_t position;   /* offset of the byte being examined */
  uint32_t next_token; /* index of the next free token = number of tokens made */
  int32_t parent;      /* index of the current parent token, -1 at top level */
} jtok_state;

/* Prepares a fresh state: position 0, next_token 0, parent -1.
 * state must not be null. Thread-safe: touches only *state. */
KORVEL_API void jtok_init(jtok_state *state) KORVEL_NOEXCEPT;

/* Tokenizes json[0 .. length), stopping early at a NUL byte.
 *
 * tokens:   address of the caller's token-array pointer, which may be null; the
 *           array is allocated (50 tokens) when the pointer is null or *capacity
 *           is 0, and enlarged by 50 tokens whenever it is full (50, 100, ...).
 * capacity: address of the array's capacity in tokens.
 *
 * Returns the number of tokens now in the array (= state->next_token), with
 * state->position at length or at the NUL byte; or JTOK_ERROR_NOMEM,
 * JTOK_ERROR_INVAL, JTOK_ERROR_PART, with state->position where the error was
 * found (for a fault inside a string or primitive: at its first byte).
 * A later call with the same state and array over a longer text resumes.
 *
 * Also JTOK_ERROR_INVAL, with nothing changed, when state, tokens or capacity
 * is null, or the state can't belong to the array (next_token above the
 * capacity, or above 0 with no array; parent outside -1 .. next_token - 1).
 * Token offsets are 32-bit: a token that would start or end beyond INT32_MAX
 * gives JTOK_ERROR_INVAL at the byte that needs it. A null json is an empty
 * text. A non-null array passed with *capacity 0 is released (realloc'd)
 * when the new array of 50 tokens replaces it.
 *
 * Ownership: whatever the result, an array that exists after the call is the
 * caller's, released with free(). Thread-safety: a state and its array belong
 * to one thread at a time; separate states may be used concurrently. */
KORVEL_API int jtok_parse(jtok_state *state, const char *json, uint32_t length,
                          jtok_token **tokens, uint32_t *capacity) KORVEL_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* KORVEL_JTOK_H */
