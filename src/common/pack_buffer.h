/* SPDX-License-Identifier: Apache-2.0 */
// Korvel internals: the message that the encoder writes, and how it grows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/heap_block.h"

namespace korvel {

// ---- Output buffer --------------------------------------------------------------

constexpr uint32_t kFirstCapacity = 8192;

struct PackBuffer {
  uint32_t used;
  uint8_t* data;
  uint32_t capacity;  // what the writers may fill: the block, or its pages asked for so far
  uint32_t block;     // the block's size
};

// Makes room for `count` more bytes: within a block written ahead of its
// pages, by asking for more of them; otherwise by growing the block to twice
// its size, doubled again until it is enough, or exactly what is needed once
// doubling would leave 32 bits. False, with the buffer untouched, when the
// message would pass 4 GiB or realloc fails.
[[gnu::noinline]] inline bool grow(PackBuffer* buffer, size_t count) noexcept {
  const uint64_t needed = uint64_t{buffer->used} + count;
  if (needed <= buffer->block) {
    // A block written ahead of its pages (start_message): the next step of
    // them, or as many as the item needs.
    uint64_t capacity = uint64_t{buffer->capacity} + kFaultAheadStep;
    if (capacity < needed) capacity = needed;
    if (capacity > buffer->block) capacity = buffer->block;
    fault_in(buffer->data + buffer->capacity, static_cast<size_t>(capacity - buffer->capacity));
    buffer->capacity = static_cast<uint32_t>(capacity);
    return true;
  }
  if (needed > UINT32_MAX) return false;
  uint64_t capacity = buffer->block == 0 ? kFirstCapacity : uint64_t{buffer->block} * 2;
  while (capacity < needed) capacity *= 2;
  if (capacity > UINT32_MAX) capacity = needed;
  void* data = realloc(buffer->data, static_cast<size_t>(capacity));
  if (data == nullptr) return false;
  buffer->data = static_cast<uint8_t*>(data);
  buffer->block = static_cast<uint32_t>(capacity);
  // The grown part of a large block is written ahead of its pages too.
  buffer->capacity = capacity >= kFaultAheadFrom ? static_cast<uint32_t>(needed) : buffer->block;
  return true;
}

// Room for `count` bytes at data + used.
inline bool reserve(PackBuffer* buffer, size_t count) noexcept {
  return buffer->capacity - buffer->used >= count || grow(buffer, count);
}

// A message with its first block of `first` bytes and the header in it. A
// large block is filled a step of pages at a time (grow asks for them), its
// capacity running just ahead of the message.
inline bool start_message(PackBuffer* out, uint32_t first) noexcept {
  out->data = static_cast<uint8_t*>(malloc(first));
  if (out->data == nullptr) return false;
  out->block = first;
  out->capacity = first >= kFaultAheadFrom ? 2 : first;
  out->data[0] = 0xFA;
  out->data[1] = 0x01;
  out->used = 2;
  return true;
}

// The finished message, its block fitted to it unless the caller copies it
// out at once.
inline uint8_t* finish_message(PackBuffer* out, detail::ResultBlock block) noexcept {
  if (block == detail::ResultBlock::kAsIs) return out->data;
  return static_cast<uint8_t*>(fit_block(out->data, out->used, out->block));
}

}  // namespace korvel
