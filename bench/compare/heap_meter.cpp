// SPDX-License-Identifier: Apache-2.0
#include "compare/heap_meter.h"

#include <malloc.h>

#include <cerrno>
#include <cstdint>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void __libc_free(void* block);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace {

// Single-threaded by design: the benchmark measures on one thread, and no
// meter runs while another thread could allocate.
bool g_metering = false;
// Signed, because a block allocated before metering began may be freed while it runs: releasing 64
// usable bytes straight after the start leaves -64, and g_peak stays 0.
long long g_current = 0;
long long g_peak = 0;

inline void count_in(void* block) noexcept {
  if (g_metering && block != nullptr) {
    // The usable size can be asked for again when the block is freed, so the same amount is taken
    // off without storing a size per block.
    g_current += static_cast<long long>(malloc_usable_size(block));
    if (g_current > g_peak) g_peak = g_current;
  }
}

inline void count_out(void* block) noexcept {
  if (g_metering && block != nullptr) g_current -= static_cast<long long>(malloc_usable_size(block));
}

}  // namespace

extern "C" {

void* malloc(size_t size) {
  void* block = __libc_malloc(size);
  count_in(block);
  return block;
}

void* calloc(size_t count, size_t size) {
  void* block = __libc_calloc(count, size);
  count_in(block);
  return block;
}

void* realloc(void* block, size_t size) {
  if (!g_metering) return __libc_realloc(block, size);
  // Read before the call, since afterwards the old block may be gone.
  const long long before = block != nullptr ? static_cast<long long>(malloc_usable_size(block)) : 0;
  void* moved = __libc_realloc(block, size);
  if (moved != nullptr) {
    // Only the net change counts; an old and a new block that coexist while glibc copies do not
    // raise the peak. A failed call with a nonzero size leaves the old block alive and the count
    // untouched.
    g_current += static_cast<long long>(malloc_usable_size(moved)) - before;
    if (g_current > g_peak) g_peak = g_current;
  } else if (size == 0 && block != nullptr) {
    g_current -= before;  // realloc(p, 0) freed the block
  }
  return moved;
}

void free(void* block) {
  // Must come before the release: malloc_usable_size needs a live block.
  count_out(block);
  __libc_free(block);
}

void* memalign(size_t alignment, size_t size) {
  void* block = __libc_memalign(alignment, size);
  count_in(block);
  return block;
}

void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void** out, size_t alignment, size_t size) {
  // The alignment must be a power of two no smaller than a pointer. For example 24 & 23 is 16, so
  // 24 gives EINVAL, and *out is left alone on either error.
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* block = memalign(alignment, size);
  if (block == nullptr) return ENOMEM;
  *out = block;
  return 0;
}

void* valloc(size_t size) { return memalign(4096, size); }

}  // extern "C"

namespace bench {

// The counters are globals shared by all meters, so constructing a second one restarts the count
// of the first.
HeapMeter::HeapMeter() noexcept {
  g_current = 0;
  g_peak = 0;
  g_metering = true;
}

HeapMeter::~HeapMeter() { g_metering = false; }

size_t HeapMeter::peak() const noexcept { return static_cast<size_t>(g_peak); }

}  // namespace bench
