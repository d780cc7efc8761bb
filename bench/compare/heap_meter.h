/* SPDX-License-Identifier: Apache-2.0 */
// Peak heap of one call, measured by the benchmark binary's own malloc family.
//
// The binary defines malloc, calloc, realloc, free and the aligned variants
// over glibc's internal entry points, so every allocation in the process
// (the library, the peers, the C++ runtime's operator new) passes through
// them. Counting costs one predictable branch while no meter is running, so
// the timed loops are not disturbed; only the untimed measuring call pays for
// malloc_usable_size.
#pragma once

#include <cstddef>

namespace bench {

class HeapMeter {
 public:
  // Starts counting from the heap in use now.
  HeapMeter() noexcept;
  ~HeapMeter();
  HeapMeter(const HeapMeter&) = delete;
  HeapMeter& operator=(const HeapMeter&) = delete;

  // Highest number of bytes in use above the starting point so far
  // (usable sizes, so allocator rounding is included).
  size_t peak() const noexcept;
};

}  // namespace bench
