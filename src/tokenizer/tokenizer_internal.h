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

}  // namespace korvel
