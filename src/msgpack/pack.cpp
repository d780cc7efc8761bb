// SPDX-License-Identifier: Apache-2.0
// The object packer: writes a msgpack_object tree through the caller's write
// function, choosing each form from the value.
//
// The walk is iterative: trees built by callers may nest far deeper than the
// unpacker's 32 levels, so open containers go on an explicit stack that
// lives on the C stack for ordinary depths and moves to the heap beyond.
#include <cstdlib>
#include <cstring>

#include "common/byte_order.h"
#include "common/inline_stack.h"
#include "korvel/pack.h"

namespace {

using korvel::store_be16;
using korvel::store_be32;
using korvel::store_be64;

// nil, empty string, true, false.
constexpr char kSingleBytes[4] = {'\xC0', '\xC1', '\xC3', '\xC2'};

// Header bytes for a value; at most a marker and 8 bytes.
struct Header {
  char bytes[9];
  size_t size;
};

void put_unsigned(Header& h, uint64_t v) noexcept {
  if (v < 128) {
    h.bytes[0] = static_cast<char>(v);
    h.size = 1;
  } else if (v < 256) {
    h.bytes[0] = '\xCC';
    h.bytes[1] = static_cast<char>(v);
    h.size = 2;
  } else if (v < 65536) {
    h.bytes[0] = '\xCD';
    store_be16(h.bytes + 1, static_cast<uint16_t>(v));
    h.size = 3;
  } else if (v < 0x100000000ull) {
    h.bytes[0] = '\xCE';
    store_be32(h.bytes + 1, static_cast<uint32_t>(v));
    h.size = 5;
  } else {
    h.bytes[0] = '\xCF';
    store_be64(h.bytes + 1, v);
    h.size = 9;
  }
}

// The full signed choice, so a value of 0 or more in this kind still packs.
void put_signed(Header& h, int64_t v) noexcept {
  const uint64_t bits = static_cast<uint64_t>(v);
  if (v < -32) {
    if (v < -32768) {
      if (v < -2147483648ll) {
        h.bytes[0] = '\xD3';
        store_be64(h.bytes + 1, bits);
        h.size = 9;
      } else {
        h.bytes[0] = '\xD2';
        store_be32(h.bytes + 1, static_cast<uint32_t>(bits));
        h.size = 5;
      }
    } else if (v < -128) {
      h.bytes[0] = '\xD1';
      store_be16(h.bytes + 1, static_cast<uint16_t>(bits));
      h.size = 3;
    } else {
      h.bytes[0] = '\xD0';
      h.bytes[1] = static_cast<char>(bits);
      h.size = 2;
    }
  } else if (v < 128) {
    h.bytes[0] = static_cast<char>(bits);
    h.size = 1;
  } else {
    put_unsigned(h, bits);
  }
}

// A length or count: the one-byte form when `fix` is given and n fits it,
// else the 1-, 2- or 4-byte form after its marker (marker8 0 means no 1-byte
// form).
void put_length(Header& h, uint32_t n, uint32_t fix_limit, char fix, char marker8, char marker16,
                char marker32) noexcept {
  if (fix_limit != 0 && n <= fix_limit) {
    h.bytes[0] = static_cast<char>(static_cast<unsigned char>(fix) | n);
    h.size = 1;
  } else if (marker8 != 0 && n <= 255) {
    h.bytes[0] = marker8;
    h.bytes[1] = static_cast<char>(n);
    h.size = 2;
  } else if (n <= 65535) {
    h.bytes[0] = marker16;
    store_be16(h.bytes + 1, static_cast<uint16_t>(n));
    h.size = 3;
  } else {
    h.bytes[0] = marker32;
    store_be32(h.bytes + 1, n);
    h.size = 5;
  }
}

void put_ext(Header& h, int8_t type, uint32_t n) noexcept {
  char fixed = 0;
  switch (n) {
    case 1: fixed = '\xD4'; break;
    case 2: fixed = '\xD5'; break;
    case 4: fixed = '\xD6'; break;
    case 8: fixed = '\xD7'; break;
    case 16: fixed = '\xD8'; break;
    default: break;
  }
  if (fixed != 0) {
    h.bytes[0] = fixed;
    h.size = 1;
  } else {
    put_length(h, n, 0, 0, '\xC7', '\xC8', '\xC9');
  }
  h.bytes[h.size++] = static_cast<char>(type);
}

// ---- The explicit stack ------------------------------------------------------------

// One open container: its elements (or, for a map, 2 × pairs keys and values
// in turn) from `next` up to `end`.
struct Frame {
  const msgpack_object* items;
  const msgpack_object_pair* pairs;
  uint64_t next;
  uint64_t end;
  bool is_map;

  const msgpack_object* take() noexcept {
    const uint64_t i = next++;
    if (!is_map) return &items[i];
    const msgpack_object_pair& pair = pairs[i >> 1];
    return (i & 1) != 0 ? &pair.value : &pair.key;
  }
};

// Beyond the unpacker's 32 levels, the walk moves its stack to the heap.
using FrameStack = korvel::InlineStack<Frame, 48>;

}  // namespace

extern "C" int msgpack_pack_object(msgpack_packer* packer, msgpack_object object) noexcept {
  FrameStack stack;
  const msgpack_object* o = &object;
  for (;;) {
    Header h;
    int result;
    switch (o->kind) {
      case kind_nil: result = packer->write(packer->data, &kSingleBytes[0], 1); break;
      case kind_empty_str: result = packer->write(packer->data, &kSingleBytes[1], 1); break;
      case kind_boolean:
        result = packer->write(packer->data, &kSingleBytes[o->payload.boolean != 0 ? 2 : 3], 1);
        break;
      case kind_positive_integer:
        put_unsigned(h, o->payload.unsigned_value);
        result = packer->write(packer->data, h.bytes, h.size);
        break;
      case kind_negative_integer:
        put_signed(h, o->payload.signed_value);
        result = packer->write(packer->data, h.bytes, h.size);
        break;
      case kind_float: {
        uint64_t bits;
        std::memcpy(&bits, &o->payload.float_value, sizeof bits);
        h.bytes[0] = '\xCB';
        store_be64(h.bytes + 1, bits);
        result = packer->write(packer->data, h.bytes, 9);
        break;
      }
      case kind_str:
      case kind_bin:
      case kind_ext: {
        const char* bytes;
        uint32_t size;
        if (o->kind == kind_str) {
          put_length(h, o->payload.str.size, 31, '\xA0', '\xD9', '\xDA', '\xDB');
          bytes = o->payload.str.bytes;
          size = o->payload.str.size;
        } else if (o->kind == kind_bin) {
          put_length(h, o->payload.bin.size, 0, 0, '\xC4', '\xC5', '\xC6');
          bytes = o->payload.bin.bytes;
          size = o->payload.bin.size;
        } else {
          put_ext(h, o->payload.ext.type, o->payload.ext.size);
          bytes = o->payload.ext.bytes;
          size = o->payload.ext.size;
        }
        result = packer->write(packer->data, h.bytes, h.size);
        if (result < 0) return result;
        // Made for an empty payload too: a writer may count on the pair.
        result = packer->write(packer->data, bytes, size);
        break;
      }
      case kind_array:
      case kind_map: {
        const bool is_array = o->kind == kind_array;
        const uint32_t size = is_array ? o->payload.array.size : o->payload.map.size;
        if (is_array) {
          put_length(h, size, 15, '\x90', 0, '\xDC', '\xDD');
        } else {
          put_length(h, size, 15, '\x80', 0, '\xDE', '\xDF');
        }
        result = packer->write(packer->data, h.bytes, h.size);
        if (result < 0) return result;
        result = 0;  // a container's own result once its elements are out
        if (size != 0) {
          const Frame frame{is_array ? o->payload.array.items : nullptr, is_array ? nullptr : o->payload.map.pairs, 0,
                            is_array ? size : 2 * static_cast<uint64_t>(size), !is_array};
          if (!stack.push(frame)) return -1;
        }
        break;
      }
      default:
        return -1;
    }
    if (result < 0) return result;
    // The next element of the innermost open container.
    for (;;) {
      if (stack.empty()) return result;
      Frame& top = stack.top();
      if (top.next != top.end) {
        o = top.take();
        break;
      }
      stack.pop();
      result = 0;
    }
  }
}
