/* SPDX-License-Identifier: Apache-2.0 */
// Korvel internals: the resumable unpack state machine shared by the one-shot
// unpacker and the streaming unpacker.
#pragma once

#include <cstdint>

#include "korvel/object.h"
#include "korvel/unpack.h"

struct msgpack_unpack_stack_entry {
  msgpack_object container; // the array or map being filled
  uint32_t remaining;       // elements or pairs still to come into the storage at hand
  uint32_t awaiting;        // korvel::Awaiting
  // Kept for the record's layout. The machine writes every value, keys
  // included, straight into its slot of `container` (a key into the pair
  // at `size`, which counts only once its value is there too).
  msgpack_object pending_key;
  // Declared elements or pairs that the storage at hand has no room for yet.
  // Always 0 with whole input, whose storage is reserved for the whole count.
  // A stream reserves a bounded first block, so a few header bytes can't make
  // it reserve gigabytes; each time the block is full the filled part moves to
  // one twice as large (at most the declared count), so storage stays
  // proportional to the elements actually received.
  uint32_t unreserved;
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

enum Awaiting : uint32_t { kAwaitingElement = 0, kAwaitingKey = 1, kAwaitingValue = 2 };

// The most element storage a stream reserves for a container before its
// elements arrive. A little under a power of two, so that each block (and its
// doublings), with the zone's alignment slack, fits a chunk of that power of
// two rather than one twice as large (chunk sizes are the zone's chunk size
// times powers of two, and the unpacker's is a power of two).
inline constexpr uint32_t kStreamFirstBlockBytes = 65536 - 64;

// Makes the context fresh for `zone`.
void unpack_context_init(msgpack_unpack_context* ctx, msgpack_zone* zone, bool whole_input) noexcept;

// Resets the parse state (state, need, depth, root kind) and keeps
// references_input and the zone.
void unpack_context_reset(msgpack_unpack_context* ctx) noexcept;

// Runs the machine from data + *off: 1 root value finished (in
// ctx->stack[0].container), 0 input used up, -1 error. Writes the final
// position back to *off. After 0 with state != 0, *off is the first byte of
// the value's awaited bytes: the next call must see the same bytes there
// (more may follow). -1 comes from nesting beyond 32, a zone that gives no
// storage, a container whose storage would exceed 32 bits, or an ext 32
// length of 2^32 - 1 (type byte and data can't be counted in 32 bits).
// With whole_input, a container that can't be completed by the bytes left
// (one per element, two per pair, plus what the open containers still need)
// gives 0 at once with *off = len and nothing reserved. Without it, a
// container's storage grows in steps from kStreamFirstBlockBytes as its
// elements arrive; a zone that can't give a step's block is -1 too. The
// finished tree is the same either way: items or pairs contiguous, size the
// declared count.
int unpack_execute(msgpack_unpack_context* ctx, const uint8_t* data, uint32_t len,
                   uint32_t* off) noexcept;

}  // namespace korvel
