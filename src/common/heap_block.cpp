// SPDX-License-Identifier: Apache-2.0
#include "common/heap_block.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#endif

namespace korvel {

#if defined(__GLIBC__)
BlockMapping block_mapping(const void* data) noexcept {
  // A mapped block's size is a multiple of the page size, all of it usable
  // but its two header words; a block on the heap keeps one of them, and its
  // size is a multiple of two words, so its usable size never ends a page
  // that way (4096 divides every page size).
  const size_t usable = malloc_usable_size(const_cast<void*>(data));
  return (usable + 2 * sizeof(size_t)) % 4096 == 0 ? BlockMapping::kOwn : BlockMapping::kHeap;
}
#else
BlockMapping block_mapping(const void*) noexcept { return BlockMapping::kUnknown; }
#endif

#if defined(__linux__)
namespace {

// The value of the advice in Linux's interface, for C libraries whose headers
// predate it.
constexpr int kPopulateWrite = 23;

// Cleared once the kernel says it doesn't know the advice, so that a kernel
// without it is asked once, not once a step.
std::atomic<bool> g_populate_known{true};

uintptr_t page_size() noexcept {
  static const uintptr_t size = [] {
    const long n = sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<uintptr_t>(n) : uintptr_t{4096};
  }();
  return size;
}

}  // namespace

void fault_in(uint8_t* from, size_t length) noexcept {
  if (!g_populate_known.load(std::memory_order_relaxed)) return;
  const uintptr_t page = page_size();
  // Whole pages only: the ones that the range shares with its neighbours
  // come by a fault, as they would have.
  const uintptr_t start = (reinterpret_cast<uintptr_t>(from) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(from) + length) & ~(page - 1);
  if (end <= start) return;
  unsigned char there = 0;
  if (mincore(reinterpret_cast<void*>(start), page, &there) != 0 || (there & 1) != 0) return;
  if (madvise(reinterpret_cast<void*>(start), end - start, kPopulateWrite) != 0 && errno == EINVAL) {
    g_populate_known.store(false, std::memory_order_relaxed);
  }
}
#else
void fault_in(uint8_t*, size_t) noexcept {}
#endif

}  // namespace korvel
