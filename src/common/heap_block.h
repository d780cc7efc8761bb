/* SPDX-License-Identifier: Apache-2.0 */
// Korvel internals: the size of a heap block that a conversion returns.
//
// A returned message or text is kept by the caller, sometimes by the
// thousand, so its block should hold little more than its bytes: the first
// block is sized from the input, and the slack that growing by doubling (or a
// guess that was too large) leaves is given back at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace korvel {

// Slack a returned block may keep: a fifth of its bytes plus 32. With the
// allocator's rounding (16 bytes on the heap, a page for the blocks that
// get pages of their own, which are 128 KiB or more) a block then holds at
// most its bytes, a quarter more and 64. Smaller slack is left alone: the
// shrinking realloc costs a few hundred instructions, as much as a small
// message's conversion gains from a first block that is rarely too small.
inline bool slack_is_large(size_t used, size_t capacity) noexcept { return capacity - used > used / 5 + 32; }

// The block at `data`, `capacity` bytes of which `used` are kept, shrunk in
// place when slack_is_large; should that fail, the block stays as it was.
inline void* shrink_block(void* data, size_t used, size_t capacity) noexcept {
  if (!slack_is_large(used, capacity)) return data;
  void* smaller = realloc(data, used);
  return smaller != nullptr ? smaller : data;
}

// A block from this size on is written ahead of its pages (fault_in): any
// allocator maps a block this large on its own (glibc does from 32 MiB on at
// the latest), so its pages are fresh, and a fresh page costs a fault on
// first write. Asking the kernel for a run of them in one call costs about a
// quarter less than the faults (and much more on a virtual machine, where
// each fault is a trip to the host). Below this size a block is as likely to
// be reused, and asking for pages that are already there costs more than
// writing them.
constexpr size_t kFaultAheadFrom = size_t{32} << 20;

// Where a block from malloc lies.
enum class BlockMapping : uint8_t {
  kHeap,     // on the allocator's heap, among other blocks
  kOwn,      // a mapping of its own
  kUnknown,  // an allocator that doesn't say
};

// With glibc the answer is exact: it maps a block by itself from its mapping
// threshold on, which rises to the size of each larger such block freed (up
// to 32 MiB, 512 KiB on 32-bit systems), and reports a mapped block's usable
// size as a whole number of pages less its two header words, which a block
// on the heap never has. With any other allocator: kUnknown.
BlockMapping block_mapping(const void* data) noexcept;

// Blocks holding this much or more are fitted by a copy where the allocator
// doesn't say where they lie.
constexpr size_t kFitByCopyFrom = size_t{64} << 10;

// glibc's least threshold for mapping a block by itself, its default.
constexpr size_t kMappedFrom = size_t{128} << 10;

// Whether fit_block fits a block of `capacity` bytes, `used` of them kept,
// by a copy (a caller about to move the bytes anyway can move them into
// their fitted block itself).
// - A block with a mapping of its own, whatever it holds: shrunk in place, it
//   would leave glibc its smaller size, once the caller frees it, as the
//   size from which to map blocks (see fit_block).
// - Never a block on the heap: it is shrunk where it lies, which hands its
//   tail back to the heap for the next call. A copy would put the message
//   above the block and, with both freed, could take the heap's free top
//   past the size at which glibc gives it back to the system, so that every
//   later call would fault its pages in again.
// - Kept bytes of kFaultAheadFrom or more are not copied: their fitted block
//   would be a fresh mapping of its own whatever came before, a page fault
//   for each of its pages, while shrinking the large block in place only
//   hands back its tail.
inline bool fits_by_copy(const void* data, size_t used, size_t capacity) noexcept {
  if (used >= kFaultAheadFrom || !slack_is_large(used, capacity)) return false;
  // A small block that holds little: glibc maps none below 128 KiB unless
  // the app asks it to, so there is nothing to ask (a call per small message).
  if (capacity < kMappedFrom && used < kFitByCopyFrom) return false;
  switch (block_mapping(data)) {
    case BlockMapping::kOwn:
      return true;
    case BlockMapping::kHeap:
      return false;
    case BlockMapping::kUnknown:
      break;
  }
  return used >= kFitByCopyFrom;
}

// As shrink_block, except that a large block (fits_by_copy) is copied into
// one of its size and then freed. For a block sized from a text several
// times longer than what it holds: shrinking that in place hands most of it
// back to the system, and glibc then takes the smaller block, once the
// caller frees it, for the size of the large blocks to come, so that every
// later call of that size gets fresh pages and a page fault for each (the
// measurements: docs/design-notes.md). The copy keeps the large
// block for the next call, and the peak stays within the text and the
// message beside it.
inline void* fit_block(void* data, size_t used, size_t capacity) noexcept {
  if (!fits_by_copy(data, used, capacity)) return shrink_block(data, used, capacity);
  void* copy = malloc(used);
  if (copy == nullptr) return data;
  memcpy(copy, data, used);
  free(data);
  return copy;
}

// The run of pages asked for at a time: small enough that a message much
// shorter than its block, which is sized from the text, gets few pages it
// never writes.
constexpr size_t kFaultAheadStep = size_t{1} << 20;

// Asks the kernel to back [from, from + length) with writable pages now,
// unless its first page is already there (a block that an allocator kept
// and handed out again). A hint only: where the kernel can't (before Linux
// 5.14, or elsewhere) the pages come by faults as they are written.
void fault_in(uint8_t* from, size_t length) noexcept;

namespace detail {

// How a finished message's or text's block is handed back: fitted to its
// bytes (what the exported functions return, which callers may keep for
// long), or as it is, for a caller that copies the bytes out at once and
// frees the block (the Java binding), which then spares the fitting.
enum class ResultBlock { kFitted, kAsIs };

}  // namespace detail

}  // namespace korvel
