/* SPDX-License-Identifier: Apache-2.0 */
// Korvel internals: a stack that lives on the C stack up to N entries and
// moves to the heap beyond, for walks whose depth the input decides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace korvel {

template <typename T, size_t N>
class InlineStack {
  static_assert(std::is_trivially_copyable_v<T>, "entries are moved with memcpy");

 public:
  InlineStack() noexcept = default;
  InlineStack(const InlineStack&) = delete;
  InlineStack& operator=(const InlineStack&) = delete;
  ~InlineStack() {
    if (items_ != inline_) free(items_);
  }

  bool empty() const noexcept { return size_ == 0; }
  size_t size() const noexcept { return size_; }
  T& top() noexcept { return items_[size_ - 1]; }
  const T& top() const noexcept { return items_[size_ - 1]; }
  T& operator[](size_t i) noexcept { return items_[i]; }
  const T& operator[](size_t i) const noexcept { return items_[i]; }
  void pop() noexcept { --size_; }

  // Empty again, with the heap block (if any) given back.
  void clear() noexcept {
    if (items_ != inline_) free(items_);
    items_ = inline_;
    capacity_ = N;
    size_ = 0;
  }

  // False, with the stack unchanged, when a deeper stack can't be had.
  bool push(const T& item) noexcept {
    if (size_ == capacity_ && !grow()) return false;
    items_[size_++] = item;
    return true;
  }

 private:
  bool grow() noexcept {
    if (capacity_ > SIZE_MAX / 2 / sizeof(T)) return false;
    const size_t capacity = capacity_ * 2;
    T* items = items_ == inline_ ? static_cast<T*>(malloc(capacity * sizeof(T)))
                                 : static_cast<T*>(realloc(items_, capacity * sizeof(T)));
    if (items == nullptr) return false;
    if (items_ == inline_) std::memcpy(static_cast<void*>(items), inline_, sizeof inline_);
    items_ = items;
    capacity_ = capacity;
    return true;
  }

  T inline_[N];
  T* items_ = inline_;
  size_t size_ = 0;
  size_t capacity_ = N;
};

}  // namespace korvel
