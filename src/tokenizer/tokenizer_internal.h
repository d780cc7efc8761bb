/* SPDX-License-Identifier: Apache-2.0 */
// Korvel internals: the tokenizer entry point for the library's own callers.
#pragma once

#include <cstdint>

#include "korvel/jtok.h"

namespace korvel {

// How the token array grows when it is full.
enum class TokenGrowth {
  kFixedSteps, // 50, 100, 150, ... tokens: what jtok_parse's callers see
  kGeometric,  // doubling: the encoder and the map loader, who free the array themselves
};

// jtok_parse with a choice of growth policy. Every observable result (tokens,
// counts, error codes, position) is the same under both policies; only the
// capacity differs. An existing array (non-null, capacity > 0) is reused.
int tokenize(jtok_state* state, const char* json, uint32_t length, jtok_token** tokens,
             uint32_t* capacity, TokenGrowth growth) noexcept;

// Both entry points share these rules beyond the plain token rules:
// - A state that can't belong to the array (next_token above the capacity, or
//   above 0 while the array is null or of capacity 0; parent outside
//   -1 .. next_token - 1) gives -2 with nothing changed.
// - A null json is an empty text.
// - A non-null array passed with capacity 0 is released (realloc'd) when the
//   new array of 50 tokens replaces it.
// - Token offsets are int32: a token whose start or end would lie beyond
//   INT32_MAX gives -2, with position at the byte that needed it (for a string
//   or primitive, at its first byte). Nothing else limits the text's length.
// - The open-container stack that keeps the pass linear is on the C stack up
//   to a depth of 256, then on the heap; if the heap refuses, the pass finishes
//   with a backward search instead, so the results never depend on it.

namespace detail {
// tokenize with a lower offset ceiling than INT32_MAX, so that tests can reach
// the "offset can't be described" path without gigabytes of text.
int tokenize_with_offset_limit(jtok_state* state, const char* json, uint32_t length,
                               jtok_token** tokens, uint32_t* capacity, TokenGrowth growth,
                               uint32_t max_offset) noexcept;
}  // namespace detail

}  // namespace korvel
