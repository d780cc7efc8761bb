/* SPDX-License-Identifier: Apache-2.0 */
// Korvel internals, part of jni/java_text.h: the runs where there are no
// vectors (another processor, or -DKORVEL_NO_SIMD), so that the vector path
// is its scalar twin, and no block paths.
#pragma once

#include <cstddef>
#include <cstdint>

#include "jni/java_text_sequences.h"

namespace korvel {
namespace java_text {
namespace detail {

template <bool kUseVector>
inline size_t narrow_run(const uint16_t* in, size_t n, uint8_t* out) noexcept {
  return narrow_from(in, n, out, 0);
}

template <bool kUseVector>
inline size_t ascii_run(const uint8_t* s, size_t n) noexcept {
  return ascii_from(s, n, 0);
}

template <bool kUseVector>
inline size_t widen_run(const uint8_t* s, size_t n, uint16_t* out) noexcept {
  return widen_from(s, n, out, 0);
}

inline bool have_blocks() noexcept { return false; }

// Never called: have_blocks() says so.
template <bool kCopy>
inline bool utf8_by_blocks(const uint8_t*, size_t, uint8_t*) noexcept {
  return false;
}
inline size_t mend_by_blocks(const uint8_t*, size_t, uint16_t*) noexcept { return 0; }

}  // namespace detail
}  // namespace java_text
}  // namespace korvel
