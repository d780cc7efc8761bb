// Korvel internals: the resumable unpack state machine shared by the one-shot
// unpacker and the streaming unpacker.
#pragma once

#include <cstdint>

#include "korvel/object.h"
#include "korvel/unpack.h"

struct msgpack_unpack_stack_entry {
  msgpack_object container; // the array or map being filled
  uint32_t remaining;       // elements or pairs still to come
  uint32_t awaiting;        // korvel::Awaiting
  msgpack_object pending_key;
};

struct msgpack_unpack_context {
  msgpack_zone* zone;
  bool references_input; // set once a str, bin or ext points into the input
  uint32_t state;        // 0: the next byte is a header byte
  uint32_t need;         // bytes the current state waits for
  uint32_t depth;        // containers open, 0 to 32
  msgpack_unpack_stack_entry stack[KORVEL_UNPACK_MAX_DEPTH];
  // Not part of the resumable state: true when the caller holds the whole
  // input, so a container that declares more elements than bytes remain can
  // never complete and is reported incomplete before any storage is reserved.
  bool whole_input;
};

namespace korvel {

enum Awaiting : uint32_t { awaiting_element = 0, awaiting_key = 1, awaiting_value = 2 };

// Makes the context fresh for `zone`.
void unpack_context_init(msgpack_unpack_context* ctx, msgpack_zone* zone, bool whole_input) noexcept;

// Resets the parse state (state, need, depth, root kind) and keeps
// references_input and the zone.
void unpack_context_reset(msgpack_unpack_context* ctx) noexcept;

// Runs the machine from data + *off: 1 root value finished (in
// ctx->stack[0].container), 0 input used up, -1 error. Writes the final
// position back to *off.
int unpack_execute(msgpack_unpack_context* ctx, const uint8_t* data, uint32_t len,
                   uint32_t* off) noexcept;

}  // namespace korvel
