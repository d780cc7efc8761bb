/* SPDX-License-Identifier: Apache-2.0 */
// Allocation failure on demand, for tests of out-of-memory results.
//
// Include in exactly one source file of a test program: it replaces malloc,
// calloc, realloc and free of the whole program with thin forwards to the C
// library's own allocator, which fail when asked to. Sanitizer builds keep
// their own allocator; there `korvel::test::kCanFailAlloc` is false and the
// tests that need failures skip themselves.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KORVEL_TEST_SANITIZED_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define KORVEL_TEST_SANITIZED_ALLOCATOR 1
#endif
#endif

namespace korvel::test {

// Failure plan of the current thread: the allocation call number `fail_call`
// (0 = the next one) fails, once; or every allocation of exactly `fail_size`
// bytes fails while set; or, with `fail_from`, every call from that number on.
struct FailAlloc {
  long fail_call = -1;
  long fail_from = -1;
  size_t fail_size = 0;
  long calls = 0;   // allocation calls counted since arming
  long failed = 0;  // failures produced
  long live = 0;    // blocks allocated minus blocks freed since arming
};
inline thread_local FailAlloc* g_fail_alloc = nullptr;

// Arms a plan for the current thread while in scope.
class FailAllocScope {
 public:
  explicit FailAllocScope(FailAlloc* plan) noexcept { g_fail_alloc = plan; }
  ~FailAllocScope() { g_fail_alloc = nullptr; }
  FailAllocScope(const FailAllocScope&) = delete;
  FailAllocScope& operator=(const FailAllocScope&) = delete;
};

#ifdef KORVEL_TEST_SANITIZED_ALLOCATOR
inline constexpr bool kCanFailAlloc = false;
#else
inline constexpr bool kCanFailAlloc = true;

inline bool should_fail(size_t size) noexcept {
  FailAlloc* plan = g_fail_alloc;
  if (plan == nullptr) return false;
  const long call = plan->calls++;
  const bool fail = call == plan->fail_call || (plan->fail_from >= 0 && call >= plan->fail_from) ||
                    (plan->fail_size != 0 && size == plan->fail_size);
  if (fail) plan->failed++;
  return fail;
}
#endif

}  // namespace korvel::test

#ifndef KORVEL_TEST_SANITIZED_ALLOCATOR
namespace korvel::test {
inline void* count_block(void* block) noexcept {
  if (block != nullptr && g_fail_alloc != nullptr) g_fail_alloc->live++;
  return block;
}
}  // namespace korvel::test

extern "C" {
void* __libc_malloc(size_t size) noexcept;
void* __libc_calloc(size_t count, size_t size) noexcept;
void* __libc_realloc(void* block, size_t size) noexcept;
void __libc_free(void* block) noexcept;

void* malloc(size_t size) noexcept {
  return korvel::test::should_fail(size) ? nullptr : korvel::test::count_block(__libc_malloc(size));
}
void* calloc(size_t count, size_t size) noexcept {
  if (korvel::test::should_fail(count * size)) return nullptr;
  return korvel::test::count_block(__libc_calloc(count, size));
}
void* realloc(void* block, size_t size) noexcept {
  if (korvel::test::should_fail(size)) return nullptr;
  void* out = __libc_realloc(block, size);
  return block == nullptr ? korvel::test::count_block(out) : out;
}
void free(void* block) noexcept {
  if (block != nullptr && korvel::test::g_fail_alloc != nullptr) korvel::test::g_fail_alloc->live--;
  __libc_free(block);
}
}
#endif
