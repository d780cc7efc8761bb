// SPDX-License-Identifier: Apache-2.0
// Object comparison: the same kinds and the same values, containers position
// by position, maps in stored order.
//
// Iterative: open container pairs go on an explicit stack, on the C stack for
// ordinary depths and on the heap beyond, so caller-built trees of any depth
// compare without exhausting the thread's stack.
#include <cstdlib>
#include <cstring>

#include "common/inline_stack.h"
#include "korvel/object.h"

namespace {

// One pair of open containers of the same kind and size: elements (or keys
// and values in turn) from `next` up to `end`.
struct Frame {
  const msgpack_object* a_items;
  const msgpack_object* b_items;
  const msgpack_object_pair* a_pairs;
  const msgpack_object_pair* b_pairs;
  uint64_t next;
  uint64_t end;
  bool is_map;
};

// Beyond the unpacker's 32 levels, the walk moves its stack to the heap.
using FrameStack = korvel::InlineStack<Frame, 48>;

bool same_bytes(uint32_t a_size, const char* a, uint32_t b_size, const char* b) noexcept {
  return a_size == b_size && (a_size == 0 || std::memcmp(a, b, a_size) == 0);
}

enum Verdict { kDiffer, kSame, kDescend };

// Compares two values without looking below a container's size.
Verdict compare_shallow(const msgpack_object& a, const msgpack_object& b) noexcept {
  if (a.kind != b.kind) return kDiffer;
  switch (a.kind) {
    case kind_nil:
    case kind_empty_str: return kSame;
    case kind_boolean: return a.payload.boolean == b.payload.boolean ? kSame : kDiffer;
    case kind_positive_integer: return a.payload.unsigned_value == b.payload.unsigned_value ? kSame : kDiffer;
    case kind_negative_integer: return a.payload.signed_value == b.payload.signed_value ? kSame : kDiffer;
    case kind_float: return a.payload.float_value == b.payload.float_value ? kSame : kDiffer;
    case kind_str:
      return same_bytes(a.payload.str.size, a.payload.str.bytes, b.payload.str.size, b.payload.str.bytes) ? kSame
                                                                                                            : kDiffer;
    case kind_bin:
      return same_bytes(a.payload.bin.size, a.payload.bin.bytes, b.payload.bin.size, b.payload.bin.bytes) ? kSame
                                                                                                            : kDiffer;
    case kind_ext:
      return a.payload.ext.type == b.payload.ext.type &&
                     same_bytes(a.payload.ext.size, a.payload.ext.bytes, b.payload.ext.size, b.payload.ext.bytes)
                 ? kSame
                 : kDiffer;
    case kind_array:
      if (a.payload.array.size != b.payload.array.size) return kDiffer;
      return a.payload.array.size == 0 ? kSame : kDescend;
    case kind_map:
      if (a.payload.map.size != b.payload.map.size) return kDiffer;
      return a.payload.map.size == 0 ? kSame : kDescend;
    default: return kDiffer;  // not a kind: never equal, not even to itself
  }
}

}  // namespace

extern "C" int msgpack_object_equal(msgpack_object a, msgpack_object b) noexcept {
  FrameStack stack;
  const msgpack_object* x = &a;
  const msgpack_object* y = &b;
  for (;;) {
    switch (compare_shallow(*x, *y)) {
      case kDiffer: return 0;
      case kSame: break;
      case kDescend: {
        const bool is_array = x->kind == kind_array;
        Frame frame{};
        if (is_array) {
          frame.a_items = x->payload.array.items;
          frame.b_items = y->payload.array.items;
          frame.end = x->payload.array.size;
        } else {
          frame.a_pairs = x->payload.map.pairs;
          frame.b_pairs = y->payload.map.pairs;
          frame.end = 2 * static_cast<uint64_t>(x->payload.map.size);
          frame.is_map = true;
        }
        // No stack for a tree this deep: equality can't be shown, so the
        // answer is "not equal" rather than a guess.
        if (!stack.push(frame)) return 0;
        break;
      }
    }
    for (;;) {
      if (stack.empty()) return 1;
      Frame& top = stack.top();
      if (top.next != top.end) {
        const uint64_t i = top.next++;
        if (!top.is_map) {
          x = &top.a_items[i];
          y = &top.b_items[i];
        } else {
          const msgpack_object_pair& pa = top.a_pairs[i >> 1];
          const msgpack_object_pair& pb = top.b_pairs[i >> 1];
          x = (i & 1) != 0 ? &pa.value : &pa.key;
          y = (i & 1) != 0 ? &pb.value : &pb.key;
        }
        break;
      }
      stack.pop();
    }
  }
}
