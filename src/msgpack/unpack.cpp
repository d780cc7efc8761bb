// SPDX-License-Identifier: Apache-2.0
// The unpacker: a resumable byte-driven machine that builds msgpack_object
// trees, and msgpack_unpack, its one-shot use over a whole buffer.
//
// The machine decodes every value it can straight from the bytes at hand;
// it records a state number and the count of awaited bytes only when the
// input ends inside a value, so a later call (with the same bytes and more
// after them) goes on where it stopped. State numbers: the low five bits of
// the header byte for 0xC4..0xDF (except fixext), plus 32 (str data),
// 33 (bin data) and 34 (ext type byte and data).
#include <cstring>

#include "msgpack/forms.h"
#include "msgpack/unpack_internal.h"
#include "msgpack/zone_internal.h"

namespace {

namespace forms = korvel::forms;
using forms::span;

// ---- Scalar values -------------------------------------------------------------------

inline void put_unsigned(msgpack_object* o, uint64_t v) noexcept {
  o->kind = kind_positive_integer;
  o->payload.unsigned_value = v;
}

// By sign: only values below 0 are stored as negative integers.
inline void put_signed(msgpack_object* o, int64_t v) noexcept {
  if (v < 0) {
    o->kind = kind_negative_integer;
    o->payload.signed_value = v;
  } else {
    put_unsigned(o, static_cast<uint64_t>(v));
  }
}

inline void put_float(msgpack_object* o, double v) noexcept {
  o->kind = kind_float;
  o->payload.float_value = v;
}

// ---- States ----------------------------------------------------------------------

enum State : uint32_t {
  kStateHeader = 0,
  kStateBin8 = 4,
  kStateBin16 = 5,
  kStateBin32 = 6,
  kStateExt8 = 7,
  kStateExt16 = 8,
  kStateExt32 = 9,
  kStateFloat32 = 10,
  kStateFloat64 = 11,
  kStateUint8 = 12,
  kStateUint16 = 13,
  kStateUint32 = 14,
  kStateUint64 = 15,
  kStateInt8 = 16,
  kStateInt16 = 17,
  kStateInt32 = 18,
  kStateInt64 = 19,
  kStateStr8 = 25,
  kStateStr16 = 26,
  kStateStr32 = 27,
  kStateArray16 = 28,
  kStateArray32 = 29,
  kStateMap16 = 30,
  kStateMap32 = 31,
  kStateStrData = 32,
  kStateBinData = 33,
  kStateExtData = 34,
};

// What the open containers still need after the value now being read.
uint64_t bytes_owed(const msgpack_unpack_stack_entry* stack, uint32_t depth) noexcept {
  uint64_t owed = 0;
  for (uint32_t i = 0; i < depth; ++i) {
    const uint64_t remaining = uint64_t{stack[i].remaining} + stack[i].unreserved;
    owed += forms::owed_after_current(remaining, stack[i].container.kind == kind_map,
                                      stack[i].awaiting == korvel::kAwaitingValue);
  }
  return owed;
}

// Where the next finished value goes at `depth` open containers: the
// innermost container's next element, or its next pair's key or value.
inline msgpack_object* value_slot(msgpack_unpack_stack_entry* stack, uint32_t depth) noexcept {
  if (depth == 0) return &stack[0].container;
  msgpack_unpack_stack_entry& e = stack[depth - 1];
  if (e.awaiting == korvel::kAwaitingElement) return &e.container.payload.array.items[e.container.payload.array.size];
  msgpack_object_pair& pair = e.container.payload.map.pairs[e.container.payload.map.size];
  return e.awaiting == korvel::kAwaitingKey ? &pair.key : &pair.value;
}

// The most elements or pairs a stream reserves for a container at its header.
constexpr uint32_t kStreamFirstItems = korvel::kStreamFirstBlockBytes / sizeof(msgpack_object);
constexpr uint32_t kStreamFirstPairs = korvel::kStreamFirstBlockBytes / sizeof(msgpack_object_pair);
static_assert(kStreamFirstItems >= forms::kOwedCheckMin && kStreamFirstPairs >= forms::kOwedCheckMin,
              "the first block must hold every small container whole");

// An open container of a stream whose storage is full while more of its
// declared elements are to come: moves what it holds to a block of twice as
// many records (at most what is declared) and leaves the old block to the
// zone, which frees only all at once. Off the hot path: the machine calls it
// only when `remaining` reaches 0. False when the zone gives no block.
[[gnu::noinline, gnu::cold]] bool grow_storage(msgpack_zone* zone, msgpack_unpack_stack_entry* e) noexcept {
  const bool array = e->container.kind == kind_array;
  const size_t record = array ? sizeof(msgpack_object) : sizeof(msgpack_object_pair);
  const uint32_t size = array ? e->container.payload.array.size : e->container.payload.map.size;
  const uint32_t more = size < e->unreserved ? size : e->unreserved;
  // At most the declared count: its storage was checked to fit 32 bits.
  void* block = korvel::zone_alloc(zone, (static_cast<size_t>(size) + more) * record);
  if (block == nullptr) return false;
  if (array) {
    std::memcpy(block, e->container.payload.array.items, size * record);
    e->container.payload.array.items = static_cast<msgpack_object*>(block);
  } else {
    std::memcpy(block, e->container.payload.map.pairs, size * record);
    e->container.payload.map.pairs = static_cast<msgpack_object_pair*>(block);
  }
  e->remaining = more;
  e->unreserved -= more;
  return true;
}

}  // namespace

namespace korvel {

void unpack_context_init(msgpack_unpack_context* ctx, msgpack_zone* zone, bool whole_input) noexcept {
  ctx->zone = zone;
  ctx->references_input = false;
  ctx->whole_input = whole_input;
  unpack_context_reset(ctx);
}

void unpack_context_reset(msgpack_unpack_context* ctx) noexcept {
  ctx->state = kStateHeader;
  ctx->need = 0;
  ctx->depth = 0;
  ctx->stack[0].container.kind = kind_nil;
}

int unpack_execute(msgpack_unpack_context* ctx, const uint8_t* data, uint32_t len,
                   uint32_t* off) noexcept {
  if (*off >= len) return 0;

  const uint8_t* p = data + *off;    // header byte, or last byte of what was just read
  const uint8_t* const end = data + len;
  const uint8_t* q = p;              // first awaited byte
  uint32_t state = ctx->state;
  uint32_t need = ctx->need;
  uint32_t depth = ctx->depth;
  msgpack_unpack_stack_entry* const stack = ctx->stack;
  // Each value is written straight into its place in the tree (the root's
  // is entry 0's container): building it aside and copying it in would
  // read back a record that was just stored in pieces, which stalls.
  msgpack_object* dst = value_slot(stack, depth);
  msgpack_unpack_stack_entry* entry = nullptr;
  uint32_t count = 0;
  uint32_t kind = kind_nil;
  int result = 0;

  if (state != kStateHeader) goto awaited;

header:
  {
    const uint8_t b = *p;
    const forms::FormInfo f = forms::form_of(b);
    const uint8_t* const v = p + 1;
    // The forms whose bytes are all at hand are read at once; the rest (and
    // any form cut short) go through the states. The fix forms need no check
    // of their field.
    const auto field_at_hand = [&]() noexcept { return span(v, end) >= f.field; };
    switch (f.form) {
      case forms::kFormPositiveFix:
        dst->kind = kind_positive_integer;
        dst->payload.unsigned_value = b;
        goto finished;
      case forms::kFormNegativeFix:
        dst->kind = kind_negative_integer;
        dst->payload.signed_value = static_cast<int8_t>(b);
        goto finished;
      case forms::kFormNil: dst->kind = kind_nil; goto finished;
      case forms::kFormEmptyStr: dst->kind = kind_empty_str; goto finished;
      case forms::kFormFalse:
      case forms::kFormTrue:
        dst->kind = kind_boolean;
        dst->payload.boolean = f.form == forms::kFormTrue ? 1 : 0;
        goto finished;
      case forms::kFormUint:
        if (field_at_hand()) {
          put_unsigned(dst, forms::load_unsigned(v, f.field));
          p += f.field;
          goto finished;
        }
        break;
      case forms::kFormInt:
        if (field_at_hand()) {
          put_signed(dst, forms::load_signed(v, f.field));
          p += f.field;
          goto finished;
        }
        break;
      case forms::kFormFloat:
        if (field_at_hand()) {
          put_float(dst, forms::load_float(v, f.field));
          p += f.field;
          goto finished;
        }
        break;
      case forms::kFormStr: {
        uint32_t size = f.fixed;
        const uint8_t* bytes = v;
        if (f.field != 0) {
          if (!field_at_hand()) break;
          size = forms::load_length(v, f.field);
          bytes += f.field;
        }
        // The input counts as referenced only once the value is whole: a
        // stream may still move bytes that no finished value points at.
        if (span(bytes, end) >= size) {
          ctx->references_input = true;
          dst->kind = kind_str;
          dst->payload.str.size = size;
          dst->payload.str.bytes = reinterpret_cast<const char*>(bytes);
          p = bytes + size - 1;
          goto finished;
        }
        break;
      }
      case forms::kFormArray:
      case forms::kFormMap:
        kind = f.form == forms::kFormArray ? kind_array : kind_map;
        if (f.field == 0) {
          count = f.fixed;
          goto start_container;
        }
        if (field_at_hand()) {
          count = forms::load_length(v, f.field);
          p += f.field;
          goto start_container;
        }
        break;
      case forms::kFormBin:
      case forms::kFormExt:
        break;
      default: __builtin_unreachable();  // the table holds no other form
    }
    if (f.field == 0) {
      // fixstr and fixext: only their payload is awaited.
      state = f.form == forms::kFormStr ? kStateStrData : kStateExtData;
      need = f.form == forms::kFormStr ? f.fixed : 1u + f.fixed;
    } else {
      state = b & 0x1F;
      need = f.field;
    }
    q = v;
  }

awaited:
  // The `need` bytes from q on, when they are all there.
  if (span(q, end) < need) {
    p = q;
    result = 0;
    goto out;
  }
  p = q + need - 1;
  switch (state) {
    case kStateBin8:
    case kStateBin16:
    case kStateBin32:
      count = forms::load_length(q, need);
      if (count == 0) {
        ctx->references_input = true;
        dst->kind = kind_bin;
        dst->payload.bin.size = 0;
        dst->payload.bin.bytes = reinterpret_cast<const char*>(q + need);
        goto finished;
      }
      state = kStateBinData;
      q += need;
      need = count;
      goto awaited;
    case kStateExt8:
    case kStateExt16:
    case kStateExt32:
      count = forms::load_length(q, need);
      // No input this machine reads can hold the type byte and the data.
      if (!forms::ext_length_fits(count)) {
        result = -1;
        goto out;
      }
      state = kStateExtData;
      q += need;
      need = count + 1;
      goto awaited;
    case kStateFloat32:
    case kStateFloat64: put_float(dst, forms::load_float(q, need)); goto finished;
    case kStateUint8:
    case kStateUint16:
    case kStateUint32:
    case kStateUint64: put_unsigned(dst, forms::load_unsigned(q, need)); goto finished;
    case kStateInt8:
    case kStateInt16:
    case kStateInt32:
    case kStateInt64: put_signed(dst, forms::load_signed(q, need)); goto finished;
    case kStateStr8:
    case kStateStr16:
    case kStateStr32:
      count = forms::load_length(q, need);
      if (count == 0) {
        ctx->references_input = true;
        dst->kind = kind_str;
        dst->payload.str.size = 0;
        dst->payload.str.bytes = reinterpret_cast<const char*>(q + need);
        goto finished;
      }
      state = kStateStrData;
      q += need;
      need = count;
      goto awaited;
    case kStateArray16:
    case kStateArray32:
      kind = kind_array;
      count = forms::load_length(q, need);
      goto start_container;
    case kStateMap16:
    case kStateMap32:
      kind = kind_map;
      count = forms::load_length(q, need);
      goto start_container;
    case kStateStrData:
      ctx->references_input = true;
      dst->kind = kind_str;
      dst->payload.str.size = need;
      dst->payload.str.bytes = reinterpret_cast<const char*>(q);
      goto finished;
    case kStateBinData:
      ctx->references_input = true;
      dst->kind = kind_bin;
      dst->payload.bin.size = need;
      dst->payload.bin.bytes = reinterpret_cast<const char*>(q);
      goto finished;
    case kStateExtData:
      ctx->references_input = true;
      dst->kind = kind_ext;
      dst->payload.ext.type = static_cast<int8_t>(q[0]);
      dst->payload.ext.size = need - 1;
      dst->payload.ext.bytes = reinterpret_cast<const char*>(q + 1);
      goto finished;
    default:
      // Unreachable with a context that only this machine has written.
      result = -1;
      goto out;
  }

start_container:
  // p is the header's last byte.
  {
    const bool is_map = kind == kind_map;
    if (forms::container_refusal(count, is_map, depth) != forms::Refusal::kNone) {
      result = -1;
      goto out;
    }
    const size_t record = forms::record_size(is_map);
    uint32_t reserved = count;
    if (ctx->whole_input) {
      // With the whole input at hand, a container that can't be completed by
      // the bytes that are left is incomplete now: nothing is reserved for a
      // count that a few bytes declare.
      if (forms::cannot_complete(count, is_map, span(p + 1, end),
                                 [&]() noexcept { return bytes_owed(stack, depth); })) {
        p = end;
        state = kStateHeader;
        result = 0;
        goto out;
      }
    } else {
      // A stream may still bring every element, but until they come the
      // header alone reserves no more than a first block.
      const uint32_t first = kind == kind_array ? kStreamFirstItems : kStreamFirstPairs;
      if (count > first) reserved = first;
    }
    void* storage = zone_alloc(ctx->zone, reserved * record);
    if (storage == nullptr) {
      result = -1;
      goto out;
    }
    if (count == 0) {
      dst->kind = kind;
      if (kind == kind_array) {
        dst->payload.array.size = 0;
        dst->payload.array.items = static_cast<msgpack_object*>(storage);
      } else {
        dst->payload.map.size = 0;
        dst->payload.map.pairs = static_cast<msgpack_object_pair*>(storage);
      }
      goto finished;
    }
    entry = &stack[depth];
    entry->container.kind = kind;
    if (kind == kind_array) {
      entry->container.payload.array.size = 0;
      entry->container.payload.array.items = static_cast<msgpack_object*>(storage);
      entry->awaiting = kAwaitingElement;
    } else {
      entry->container.payload.map.size = 0;
      entry->container.payload.map.pairs = static_cast<msgpack_object_pair*>(storage);
      entry->awaiting = kAwaitingKey;
    }
    entry->remaining = reserved;
    entry->unreserved = count - reserved;
    ++depth;
    dst = kind == kind_array ? entry->container.payload.array.items : &entry->container.payload.map.pairs[0].key;
    goto next;
  }

finished:
  // *dst is a whole value and p its last byte.
  while (depth != 0) {
    entry = &stack[depth - 1];
    // dst moves on to where the next value of this container goes.
    if (entry->awaiting == kAwaitingElement) {
      ++entry->container.payload.array.size;
      if (--entry->remaining != 0) {
        ++dst;
        goto next;
      }
      if (entry->unreserved != 0) {
        if (!grow_storage(ctx->zone, entry)) {
          result = -1;
          goto out;
        }
        dst = &entry->container.payload.array.items[entry->container.payload.array.size];
        goto next;
      }
    } else if (entry->awaiting == kAwaitingKey) {
      entry->awaiting = kAwaitingValue;
      dst = &entry->container.payload.map.pairs[entry->container.payload.map.size].value;
      goto next;
    } else {
      ++entry->container.payload.map.size;
      if (--entry->remaining != 0) {
        entry->awaiting = kAwaitingKey;
        dst = &entry->container.payload.map.pairs[entry->container.payload.map.size].key;
        goto next;
      }
      if (entry->unreserved != 0) {
        if (!grow_storage(ctx->zone, entry)) {
          result = -1;
          goto out;
        }
        entry->awaiting = kAwaitingKey;
        dst = &entry->container.payload.map.pairs[entry->container.payload.map.size].key;
        goto next;
      }
    }
    // The container is complete: it is the finished value of the level above.
    --depth;
    dst = value_slot(stack, depth);
    if (dst != &entry->container) {
      // Field by field: the size was just stored, and a wide copy of the
      // record would have to wait for that store.
      dst->kind = entry->container.kind;
      if (entry->container.kind == kind_array) {
        dst->payload.array.size = entry->container.payload.array.size;
        dst->payload.array.items = entry->container.payload.array.items;
      } else {
        dst->payload.map.size = entry->container.payload.map.size;
        dst->payload.map.pairs = entry->container.payload.map.pairs;
      }
    }
  }
  ++p;
  state = kStateHeader;
  result = 1;
  goto out;

next:
  ++p;
  state = kStateHeader;
  if (p != end) goto header;
  result = 0;

out:
  *off = span(data, p);
  ctx->state = state;
  ctx->need = need;
  ctx->depth = depth;
  return result;
}

}  // namespace korvel

extern "C" int msgpack_unpack(const uint8_t* data, uint32_t len, uint32_t* off, msgpack_zone* zone,
                              msgpack_object* result) noexcept {
  if (zone == nullptr || result == nullptr) return unpack_parse_error;
  uint32_t offset = off != nullptr ? *off : 0;
  if (len <= offset) return unpack_incomplete;
  if (data == nullptr) return unpack_parse_error;
  msgpack_unpack_context ctx;
  korvel::unpack_context_init(&ctx, zone, /*whole_input=*/true);
  const int status = korvel::unpack_execute(&ctx, data, len, &offset);
  if (status < 0) return unpack_parse_error;
  if (off != nullptr) *off = offset;
  if (status == 0) return unpack_incomplete;
  *result = ctx.stack[0].container;
  return offset < len ? unpack_extra_bytes : unpack_success;
}
