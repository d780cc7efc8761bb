// SPDX-License-Identifier: Apache-2.0
// Packed message to JSON text, and the printer of object trees.
//
// msgpack_to_json reads the message and prints it in the same pass (no tree);
// msgpack_object_print prints trees that callers built.
//
// The printer walks the tree with an explicit stack, so a tree built by a
// caller may be nested arbitrarily deep without touching the call stack. The
// text keeps its length and capacity and grows geometrically: printing is
// linear in the size of the output, and the result is still one
// zero-terminated malloc block.
#include <cstdlib>
#include <cstring>

#include "common/byte_order.h"
#include "common/inline_stack.h"
#include "convert/number_format.h"
#include "convert/string_map_internal.h"
#include "korvel/convert.h"
#include "korvel/unpack.h"

namespace korvel {
namespace {

// ---- Text -----------------------------------------------------------------------

// A growing text, zero-terminated once printing ends (text_finish). `data`
// null means that growing failed once (the block is released then) or that
// there never was a text: every later append does nothing.
struct Text {
  char* data;
  size_t length;   // bytes of text
  size_t capacity; // bytes allocated; always room for the terminating zero
};

// Releases the block: every later append does nothing.
void text_lose(Text* text) noexcept {
  free(text->data);
  *text = Text{nullptr, 0, 0};
}

// A text without a block (none given, or growing failed) keeps capacity 0,
// so the fast path needs one comparison and this is where it is refused.
[[gnu::noinline]] bool text_grow(Text* text, size_t extra) noexcept {
  if (text->data == nullptr) return false;
  size_t capacity = text->capacity < 64 ? 64 : text->capacity;
  const size_t needed = text->length + extra + 1;
  if (needed < text->length) {
    text_lose(text);
    return false;
  }
  while (capacity < needed) {
    const size_t doubled = capacity * 2;
    capacity = doubled > capacity ? doubled : needed;
  }
  void* data = realloc(text->data, capacity);
  if (data == nullptr) {
    text_lose(text);
    return false;
  }
  text->data = static_cast<char*>(data);
  text->capacity = capacity;
  return true;
}

// Room for `extra` more bytes and the terminating zero; false when there is
// no text (any more).
inline bool text_reserve(Text* text, size_t extra) noexcept {
  return text->capacity - text->length > extra || text_grow(text, extra);
}

inline void text_finish(Text* text) noexcept {
  if (text->data != nullptr) text->data[text->length] = '\0';
}

template <size_t N>
inline void text_literal(Text* text, const char (&literal)[N]) noexcept {
  if (!text_reserve(text, N - 1)) return;
  std::memcpy(text->data + text->length, literal, N - 1);
  text->length += N - 1;
}

template <typename Word>
inline Word load_word(const char* p) noexcept {
  Word w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Non-zero when a byte of w is zero.
template <typename Word>
inline Word zero_byte_in(Word w) noexcept {
  constexpr Word kOnes = static_cast<Word>(~Word{0}) / 0xFF;
  return (w - kOnes) & ~w & (kOnes << 7);
}

// Copies 4 to 16 bytes with two overlapping word loads and stores, reading
// nothing outside the source; false, copying nothing, when a zero byte is
// among them.
inline bool copy_short(char* out, const char* bytes, uint32_t size) noexcept {
  if (size >= 8) {
    const uint64_t head = load_word<uint64_t>(bytes);
    const uint64_t tail = load_word<uint64_t>(bytes + size - 8);
    if ((zero_byte_in(head) | zero_byte_in(tail)) != 0) return false;
    std::memcpy(out, &head, 8);
    std::memcpy(out + size - 8, &tail, 8);
    return true;
  }
  const uint32_t head = load_word<uint32_t>(bytes);
  const uint32_t tail = load_word<uint32_t>(bytes + size - 4);
  if ((zero_byte_in(head) | zero_byte_in(tail)) != 0) return false;
  std::memcpy(out, &head, 4);
  std::memcpy(out + size - 4, &tail, 4);
  return true;
}

// Quote, the raw bytes cut at the first zero byte (the text is
// zero-terminated), quote.
inline void text_quoted(Text* text, const char* bytes, uint32_t size) noexcept {
  if (!text_reserve(text, size_t{size} + 2)) return;
  char* p = text->data + text->length;
  p[0] = '"';
  size_t n;
  if (size <= 16) {
    // Most strings are short: word copies, or one byte pass that copies and
    // looks for the zero, beat two library calls.
    if (size >= 4 && copy_short(p + 1, bytes, size)) {
      n = size;
    } else {
      for (n = 0; n < size && bytes[n] != '\0'; ++n) p[1 + n] = bytes[n];
    }
  } else {
    const void* zero = std::memchr(bytes, 0, size);
    n = zero == nullptr ? size : static_cast<size_t>(static_cast<const char*>(zero) - bytes);
    std::memcpy(p + 1, bytes, n);
  }
  p[n + 1] = '"';
  text->length += n + 2;
}

inline void text_fixed6(Text* text, double value) noexcept {
  if (!text_reserve(text, kFixedTextMax)) return;
  text->length += format_fixed6(value, text->data + text->length);
}

inline void text_u64(Text* text, uint64_t value) noexcept {
  if (!text_reserve(text, 20)) return;
  text->length += format_u64(value, text->data + text->length);
}

inline void text_i64(Text* text, int64_t value) noexcept {
  if (!text_reserve(text, 20)) return;
  text->length += format_i64(value, text->data + text->length);
}

// ---- Code lookups ---------------------------------------------------------------

// The installed map, through its index.
struct SnapshotLookup {
  const MapSnapshot* map;
  bool find(const char* code, uint32_t size, Bytes* text) const noexcept {
    return map != nullptr && map_find_text(map, code, size, text);
  }
};

// A caller's entries array, walked in order up to the first entry with a null
// code or text; the first entry whose code has the same bytes wins.
struct EntriesLookup {
  const string_map_entry* entries;
  bool find(const char* code, uint32_t size, Bytes* text) const noexcept {
    if (entries == nullptr) return false;
    for (const string_map_entry* e = entries; e->code != nullptr && e->text != nullptr; ++e) {
      // A str of size 0 may carry no bytes pointer at all: compare nothing.
      if (strlen(e->code) == size && (size == 0 || std::memcmp(e->code, code, size) == 0)) {
        *text = Bytes{e->text, static_cast<uint32_t>(strlen(e->text))};
        return true;
      }
    }
    return false;
  }
};

// ---- Printer --------------------------------------------------------------------

// One open array or map.
struct Frame {
  const msgpack_object* items;     // arrays
  const msgpack_object_pair* pairs; // maps
  uint32_t size;
  uint32_t next;     // index of the next element or pair
  bool is_map;
  bool key_printed;  // maps: the key of pair `next` is out, ':' and its value follow
};

// Past the unpacker's nesting limit, the walk moves its stack to the heap.
using FrameStack = InlineStack<Frame, 40>;

enum class Visit { kDone, kOpened, kUnknownKind, kNoMemory };

// Prints a scalar whole, or opens a container (its first bracket printed, a
// frame pushed for the rest).
template <typename Lookup>
[[gnu::always_inline]] inline Visit visit(Text* text, FrameStack* stack,
                                          const msgpack_object& object, bool is_key,
                                          const Lookup& lookup) noexcept {
  switch (object.kind) {
    case kind_nil:
      // A nil key stands for the key "null" or "nil" of the JSON text: quoted,
      // it keeps the text valid JSON and encodes to nil again.
      if (is_key) {
        text_literal(text, "\"null\"");
      } else {
        text_literal(text, "null");
      }
      return Visit::kDone;
    case kind_boolean:
      if (object.payload.boolean != 0) {
        text_literal(text, "\"true\"");
      } else {
        text_literal(text, "\"false\"");
      }
      return Visit::kDone;
    case kind_positive_integer:
      text_u64(text, object.payload.unsigned_value);
      return Visit::kDone;
    case kind_negative_integer:
      text_i64(text, object.payload.signed_value);
      return Visit::kDone;
    case kind_float:
      text_fixed6(text, object.payload.float_value);
      return Visit::kDone;
    case kind_str: {
      Bytes mapped;
      if (lookup.find(object.payload.str.bytes, object.payload.str.size, &mapped)) {
        text_quoted(text, mapped.data, mapped.size);
      } else {
        text_quoted(text, object.payload.str.bytes, object.payload.str.size);
      }
      return Visit::kDone;
    }
    case kind_bin:
      text_quoted(text, object.payload.bin.bytes, object.payload.bin.size);
      return Visit::kDone;
    case kind_ext:
      text_literal(text, "(ext: ");
      text_i64(text, object.payload.ext.type);
      text_literal(text, ")");
      text_quoted(text, object.payload.ext.bytes, object.payload.ext.size);
      return Visit::kDone;
    case kind_empty_str:
      text_literal(text, "\"\"");
      return Visit::kDone;
    case kind_array:
      if (object.payload.array.size == 0) {
        text_literal(text, "[]");
        return Visit::kDone;
      }
      text_literal(text, "[");
      return stack->push(Frame{object.payload.array.items, nullptr, object.payload.array.size, 0,
                               false, false})
                 ? Visit::kOpened
                 : Visit::kNoMemory;
    case kind_map:
      if (object.payload.map.size == 0) {
        text_literal(text, "{}");
        return Visit::kDone;
      }
      text_literal(text, "{");
      return stack->push(Frame{nullptr, object.payload.map.pairs, object.payload.map.size, 0, true,
                               false})
                 ? Visit::kOpened
                 : Visit::kNoMemory;
    default:
      return Visit::kUnknownKind;
  }
}

// 1 when the whole tree was printed (the text may have become null on the
// way: growing failed), 0 at a kind code that is not a kind.
template <typename Lookup>
int print_tree(Text* text, const msgpack_object& root, const Lookup& lookup) noexcept {
  FrameStack stack;
  const msgpack_object* next = &root;
  bool is_key = false;
  Visit v;
  for (;;) {
    v = visit(text, &stack, *next, is_key, lookup);
    if (v == Visit::kUnknownKind || v == Visit::kNoMemory) break;
    // Close what is finished and find the next object to print.
    next = nullptr;
    while (!stack.empty()) {
      Frame& f = stack.top();
      if (!f.is_map) {
        if (f.next == f.size) {
          text_literal(text, "]");
          stack.pop();
          continue;
        }
        if (f.next != 0) text_literal(text, ", ");
        next = &f.items[f.next++];
        is_key = false;
      } else if (!f.key_printed) {
        if (f.next == f.size) {
          text_literal(text, "}");
          stack.pop();
          continue;
        }
        if (f.next != 0) text_literal(text, ", ");
        f.key_printed = true;
        next = &f.pairs[f.next].key;
        is_key = true;
      } else {
        text_literal(text, ":");
        f.key_printed = false;
        next = &f.pairs[f.next++].value;
        is_key = false;
      }
      break; // `f` may move when the next visit pushes a frame
    }
    if (next == nullptr) break;
  }
  text_finish(text);
  if (v == Visit::kUnknownKind) return 0;
  if (v == Visit::kNoMemory) {
    // The walk can't go on; the caller sees the lost text, as after any
    // failed growth.
    text_lose(text);
  }
  return 1;
}

// ---- Straight from the bytes --------------------------------------------------------
//
// msgpack_to_json prints the body as it reads it, with no tree in between:
// the text is exactly what unpacking into a zone and printing the tree gives,
// and the message is refused exactly when msgpack_unpack would not give
// unpack_success (truncated, bytes after the value, a container header while
// 32 are open, a count whose storage would not fit the size type). It needs
// no zone, so it touches half the memory.

template <typename Lookup>
bool print_message(Text* text, const uint8_t* p, const uint8_t* const end,
                   const Lookup& lookup) noexcept {
  struct Open {
    uint32_t remaining;  // elements, or pairs, still to come
    bool is_map;
    bool at_value;       // maps: the key of the current pair is out
  };
  Open open[KORVEL_UNPACK_MAX_DEPTH];
  uint32_t depth = 0;
  bool is_key = false;
  const auto left = [&]() noexcept { return static_cast<uint64_t>(end - p); };

  for (;;) {
    // One value starts at p.
    if (p == end) return false;
    const uint8_t b = *p++;
    uint64_t count = 0;  // containers: declared count
    bool container = false, is_map = false;
    const char* bytes = nullptr;  // str, bin, ext: payload
    uint64_t size = 0;
    enum { kScalarDone, kStr, kBin, kExt } payload = kScalarDone;
    int ext_type = 0;

    if (b <= 0x7F) {
      text_u64(text, b);
    } else if (b <= 0x8F) {
      container = true, is_map = true, count = b & 0x0F;
    } else if (b <= 0x9F) {
      container = true, count = b & 0x0F;
    } else if (b <= 0xBF) {
      payload = kStr, size = b & 0x1F;
    } else if (b >= 0xE0) {
      text_i64(text, static_cast<int8_t>(b));
    } else {
      switch (b) {
        case 0xC0:
          if (is_key) {
            text_literal(text, "\"null\"");
          } else {
            text_literal(text, "null");
          }
          break;
        case 0xC1: text_literal(text, "\"\""); break;
        case 0xC2: text_literal(text, "\"false\""); break;
        case 0xC3: text_literal(text, "\"true\""); break;
        case 0xC4: case 0xD9:
          if (left() < 1) return false;
          size = p[0], p += 1, payload = b == 0xC4 ? kBin : kStr;
          break;
        case 0xC5: case 0xDA:
          if (left() < 2) return false;
          size = load_be16(p), p += 2, payload = b == 0xC5 ? kBin : kStr;
          break;
        case 0xC6: case 0xDB:
          if (left() < 4) return false;
          size = load_be32(p), p += 4, payload = b == 0xC6 ? kBin : kStr;
          break;
        case 0xC7:
          if (left() < 1) return false;
          size = p[0], p += 1, payload = kExt;
          break;
        case 0xC8:
          if (left() < 2) return false;
          size = load_be16(p), p += 2, payload = kExt;
          break;
        case 0xC9:
          if (left() < 4) return false;
          size = load_be32(p), p += 4, payload = kExt;
          break;
        case 0xD4: size = 1, payload = kExt; break;
        case 0xD5: size = 2, payload = kExt; break;
        case 0xD6: size = 4, payload = kExt; break;
        case 0xD7: size = 8, payload = kExt; break;
        case 0xD8: size = 16, payload = kExt; break;
        case 0xCA: {
          if (left() < 4) return false;
          const uint32_t bits = load_be32(p);
          float f;
          std::memcpy(&f, &bits, 4);
          p += 4;
          text_fixed6(text, static_cast<double>(f));
          break;
        }
        case 0xCB: {
          if (left() < 8) return false;
          const uint64_t bits = load_be64(p);
          double d;
          std::memcpy(&d, &bits, 8);
          p += 8;
          text_fixed6(text, d);
          break;
        }
        case 0xCC:
          if (left() < 1) return false;
          text_u64(text, p[0]), p += 1;
          break;
        case 0xCD:
          if (left() < 2) return false;
          text_u64(text, load_be16(p)), p += 2;
          break;
        case 0xCE:
          if (left() < 4) return false;
          text_u64(text, load_be32(p)), p += 4;
          break;
        case 0xCF:
          if (left() < 8) return false;
          text_u64(text, load_be64(p)), p += 8;
          break;
        case 0xD0: case 0xD1: case 0xD2: case 0xD3: {
          const unsigned n = 1u << (b - 0xD0);
          if (left() < n) return false;
          const int64_t v = n == 1   ? static_cast<int8_t>(p[0])
                            : n == 2 ? static_cast<int16_t>(load_be16(p))
                            : n == 4 ? static_cast<int32_t>(load_be32(p))
                                     : static_cast<int64_t>(load_be64(p));
          p += n;
          if (v >= 0) {
            text_u64(text, static_cast<uint64_t>(v));
          } else {
            text_i64(text, v);
          }
          break;
        }
        case 0xDC: case 0xDE:
          if (left() < 2) return false;
          container = true, is_map = b == 0xDE, count = load_be16(p), p += 2;
          break;
        default:  // 0xDD, 0xDF
          if (left() < 4) return false;
          container = true, is_map = b == 0xDF, count = load_be32(p), p += 4;
          break;
      }
    }

    if (payload == kExt) {
      // A type byte, then the data.
      if (left() < 1 + size) return false;
      ext_type = static_cast<int8_t>(p[0]);
      bytes = reinterpret_cast<const char*>(p + 1);
      p += 1 + size;
      text_literal(text, "(ext: ");
      text_i64(text, ext_type);
      text_literal(text, ")");
      text_quoted(text, bytes, static_cast<uint32_t>(size));
    } else if (payload != kScalarDone) {
      if (left() < size) return false;
      bytes = reinterpret_cast<const char*>(p);
      p += size;
      Bytes mapped;
      if (payload == kStr && lookup.find(bytes, static_cast<uint32_t>(size), &mapped)) {
        text_quoted(text, mapped.data, mapped.size);
      } else {
        text_quoted(text, bytes, static_cast<uint32_t>(size));
      }
    } else if (container) {
      if (depth == KORVEL_UNPACK_MAX_DEPTH) return false;
      // What the tree's storage for the count would need, as unpacking checks.
      if (count > SIZE_MAX / (is_map ? sizeof(msgpack_object_pair) : sizeof(msgpack_object))) return false;
      if (count == 0) {
        if (is_map) {
          text_literal(text, "{}");
        } else {
          text_literal(text, "[]");
        }
      } else {
        if (is_map) {
          text_literal(text, "{");
        } else {
          text_literal(text, "[");
        }
        open[depth++] = Open{static_cast<uint32_t>(count), is_map, false};
        is_key = is_map;
        continue;
      }
    }

    // A value is finished: close what it finishes, then find what comes next.
    for (;;) {
      if (depth == 0) return p == end;
      Open& o = open[depth - 1];
      if (o.is_map && !o.at_value) {
        text_literal(text, ":");
        o.at_value = true;
        is_key = false;
        break;
      }
      if (--o.remaining == 0) {
        if (o.is_map) {
          text_literal(text, "}");
        } else {
          text_literal(text, "]");
        }
        --depth;
        continue;
      }
      text_literal(text, ", ");
      o.at_value = false;
      is_key = o.is_map;
      break;
    }
  }
}

}  // namespace
}  // namespace korvel

extern "C" int msgpack_object_print(char** text, msgpack_object object,
                                    const string_map_entry* entries) noexcept {
  using namespace korvel;
  Text out{nullptr, 0, 0};
  if (text != nullptr && *text != nullptr) {
    out.data = *text;
    out.length = strlen(*text);
    out.capacity = out.length + 1; // all that is known of the caller's block
  }
  const int result = print_tree(&out, object, EntriesLookup{entries});
  if (text != nullptr) *text = out.data;
  return result;
}

extern "C" char* msgpack_to_json(const uint8_t* data, uint32_t len, int use_map) noexcept {
  using namespace korvel;
  if (data == nullptr || len < 3 || msgpack_is_valid(data) == 0) return nullptr;

  // JSON text mostly runs a little longer than its packed form.
  const size_t first = size_t{len} + len / 2 + 16;
  Text out{static_cast<char*>(malloc(first)), 0, first};
  if (out.data == nullptr) return nullptr;
  const MapRef map(use_map != 0);
  if (!print_message(&out, data + 2, data + len, SnapshotLookup{map.get()}) || out.data == nullptr) {
    free(out.data);
    return nullptr;
  }
  text_finish(&out);
  return out.data;
}
