// SPDX-License-Identifier: Apache-2.0
// Packed message to JSON text, and the printer of object trees.
//
// msgpack_to_json reads the message and prints it in the same pass (no tree);
// msgpack_object_print prints trees that callers built.
//
// The printer walks the tree with an explicit stack, so a tree built by a
// caller may be nested arbitrarily deep without touching the call stack. The
// text (common/text_writer.h) keeps its length and capacity and grows
// geometrically: printing is linear in the size of the output, and the
// result is still one zero-terminated malloc block.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/byte_order.h"
#include "common/heap_block.h"
#include "common/inline_stack.h"
#include "common/text_writer.h"
#include "convert/decoder_internal.h"
#include "map/string_map_internal.h"
#include "korvel/convert.h"
#include "korvel/unpack.h"
#include "msgpack/forms.h"
#include "number/number_format.h"

// SSE2 on x86 (always there on x86-64); elsewhere, and with -DKORVEL_NO_SIMD
// (how the portable path is tested on x86), words of plain integers.
#if defined(__SSE2__) && !defined(KORVEL_NO_SIMD)
#define KORVEL_DECODER_SSE2 1
#include <emmintrin.h>
#endif

namespace korvel {
namespace {

// Strings up to this size are copied in 16-byte blocks that look for the zero
// byte on the way; longer ones go to the library's memchr and memcpy, whose
// calls cost more than the blocks below this.
constexpr uint32_t kBlockCopyMax = 256;

// Strings up to this size are written in room that the caller made.
constexpr uint32_t kShortStrMax = 64;

// Whether a write checks the room for its bytes (kCheck), or the caller made
// it (kMade). A caller that made room promises kValueTextMax bytes at at():
// what may need more checks for itself and leaves kCloseTextMax bytes free
// after it, for the brackets the value closes and the separator after them.
enum class Room { kCheck, kMade };

// The most that a value writes where the caller made its room: a short
// string (quotes, and the bytes in 16-byte blocks, the last of which may run
// past them). Numbers and literals take fewer: see the asserts below.
constexpr size_t kValueTextMax = 2 + kShortStrMax;

// A bracket for every container that may be open, and ", ".
constexpr size_t kCloseTextMax = KORVEL_UNPACK_MAX_DEPTH + 2;

// What a write with room of its own keeps free after it.
template <Room R>
inline constexpr size_t kKeptAfter = R == Room::kMade ? kCloseTextMax : 0;

template <Room R = Room::kCheck, size_t N>
[[gnu::always_inline]] inline void text_literal(Writer& w, const char (&literal)[N]) noexcept {
  static_assert(N - 1 <= kValueTextMax);
  if (R == Room::kCheck && !w.room(N - 1)) return;
  std::memcpy(w.at(), literal, N - 1);
  w.advance(N - 1);
}

template <typename Word>
inline Word load_word(const char* p) noexcept {
  Word w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Non-zero when a byte of w is zero. The lowest flagged byte is the first
// zero byte: a borrow only runs upwards from one.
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

// Copies the 16 bytes at `bytes` (all readable) to out (room for 16) and
// returns the offset of the first zero byte among the first `size` (at most
// 16), or `size`.
inline uint32_t copy_block16(char* out, const char* bytes, uint32_t size) noexcept {
#if defined(KORVEL_DECODER_SSE2)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
  // A stop bit at `size` ends the search there.
  const uint32_t zeros =
      static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128()))) | (uint32_t{1} << size);
  return static_cast<uint32_t>(__builtin_ctz(zeros));
#else
  std::memcpy(out, bytes, 16);
  const uint64_t low = zero_byte_in(load_le64(bytes));
  const uint64_t high = zero_byte_in(load_le64(bytes + 8));
  const uint32_t first = low != 0    ? static_cast<uint32_t>(__builtin_ctzll(low)) / 8
                         : high != 0 ? 8 + static_cast<uint32_t>(__builtin_ctzll(high)) / 8
                                     : 16;
  return first < size ? first : size;
#endif
}

// Copies size bytes (17 to kBlockCopyMax) cut at the first zero byte, in
// 16-byte blocks, the last one overlapping its predecessor so that nothing
// past the string is read. out has room for size rounded up to 16. Returns
// the bytes copied.
inline uint32_t copy_blocks(char* out, const char* bytes, uint32_t size) noexcept {
  uint32_t i = 0;
  for (; size - i >= 16; i += 16) {
    const uint32_t k = copy_block16(out + i, bytes + i, 16);
    if (k < 16) return i + k;
  }
  if (i == size) return size;
  // bytes[size - 16, i) have no zero: the block's first zero is at or past i.
  return size - 16 + copy_block16(out + size - 16, bytes + size - 16, 16);
}

// Copies the raw bytes cut at the first zero byte (the text is
// zero-terminated) and returns how many. Bytes up to `readable` may be read
// (at least to the end of the string): short strings then copy in one block,
// for which out has 16 bytes of room whatever the size.
inline uint32_t copy_cut(char* out, const char* bytes, uint32_t size, const char* readable) noexcept {
  if (size <= 16) {
    if (readable - bytes >= 16) return copy_block16(out, bytes, size);
    if (size >= 4 && copy_short(out, bytes, size)) return size;
    // One byte pass that copies and looks for the zero beats two library calls.
    uint32_t n = 0;
    for (; n < size && bytes[n] != '\0'; ++n) out[n] = bytes[n];
    return n;
  }
  if (size <= kBlockCopyMax) return copy_blocks(out, bytes, size);
  const void* zero = std::memchr(bytes, 0, size);
  const uint32_t n = zero == nullptr ? size
                                     : forms::span(reinterpret_cast<const uint8_t*>(bytes),
                                                   static_cast<const uint8_t*>(zero));
  std::memcpy(out, bytes, n);
  return n;
}

// Quote, the bytes cut at the first zero byte, quote. At least 2 + 16 bytes
// of room up to kBlockCopyMax, size + 2 beyond.
[[gnu::always_inline]] inline void put_quoted(Writer& w, const char* bytes, uint32_t size,
                                              const char* readable) noexcept {
  char* p = w.at();
  p[0] = '"';
  const uint32_t n = copy_cut(p + 1, bytes, size, readable);
  p[n + 1] = '"';
  w.advance(size_t{n} + 2);
}

[[gnu::always_inline]] inline size_t quoted_room(uint32_t size) noexcept {
  return size_t{size} + (size <= kBlockCopyMax ? 2 + 16 : 2);
}

// A string of any size, with room of its own and `after` bytes free after it.
// `source` is where it was read: its bytes, or the code that it is the text
// of (for Writer::room).
[[gnu::always_inline]] inline void text_quoted(Writer& w, const char* bytes, uint32_t size, const char* readable,
                                               size_t after, const char* source) noexcept {
  if (!w.room(quoted_room(size) + after, reinterpret_cast<const uint8_t*>(source))) return;
  put_quoted(w, bytes, size, readable);
}

// A map's text, quoted. A padded text (see IndexLookup) is copied in
// whole 16-byte blocks, with no look for a zero byte.
[[gnu::always_inline]] inline void text_mapped(Writer& w, const Bytes& text, bool padded, size_t after,
                                               const char* source) noexcept {
  if (!padded) {
    text_quoted(w, text.data, text.size, text.data + text.size, after, source);
    return;
  }
  if (!w.room(size_t{text.size} + 2 + 16 + after, reinterpret_cast<const uint8_t*>(source))) return;
  char* p = w.at();
  p[0] = '"';
  for (uint32_t i = 0; i < text.size; i += 16) std::memcpy(p + 1 + i, text.data + i, 16);
  p[text.size + 1] = '"';
  w.advance(size_t{text.size} + 2);
}

// The longest "%f" of a binary32 value ("-", 39 digits, the point, six
// digits) and the byte that the writer's last word store may leave after it.
constexpr size_t kSingleTextMax = 1 + 39 + 1 + 6 + 1;
static_assert(kSingleTextMax <= kValueTextMax);

// Always with room of its own: the longest text is long.
template <Room R = Room::kCheck>
[[gnu::always_inline]] inline void text_fixed6(Writer& w, double value) noexcept {
  if (!w.room(kFixedTextMax + kKeptAfter<R>)) return;
  w.advance(format_fixed6(value, w.at()));
}

template <Room R = Room::kCheck>
[[gnu::always_inline]] inline void text_fixed6_single(Writer& w, uint32_t bits) noexcept {
  if (R == Room::kCheck && !w.room(kSingleTextMax)) return;
  w.advance(format_fixed6_single(bits, w.at()));
}

// "%llu" and "%lli" write at most 20 and 21 bytes (format_u32's word store
// included).
static_assert(21 <= kValueTextMax);

template <Room R = Room::kCheck>
[[gnu::always_inline]] inline void text_u64(Writer& w, uint64_t value) noexcept {
  if (R == Room::kCheck && !w.room(20)) return;
  w.advance(format_u64(value, w.at()));
}

template <Room R = Room::kCheck>
[[gnu::always_inline]] inline void text_u32(Writer& w, uint32_t value) noexcept {
  if (R == Room::kCheck && !w.room(16)) return;
  w.advance(format_u32(value, w.at()));
}

// The text of 0 to 127, the positive fix forms, four bytes each: one store
// and a length from two comparisons.
struct SmallIntegers {
  char text[128][4];
  constexpr SmallIntegers() noexcept : text{} {
    for (int v = 0; v < 128; ++v) {
      const int digits = v >= 100 ? 3 : v >= 10 ? 2 : 1;
      for (int i = digits - 1, rest = v; i >= 0; --i, rest /= 10) text[v][i] = static_cast<char>('0' + rest % 10);
    }
  }
};
inline constexpr SmallIntegers kSmallIntegers{};

// 0 to 127, or with `negative` -1 to -127; out has room for five bytes.
[[gnu::always_inline]] inline size_t small_integer(uint32_t magnitude, bool negative, char* out) noexcept {
  out[0] = '-';
  const size_t k = negative ? 1 : 0;
  std::memcpy(out + k, kSmallIntegers.text[magnitude], 4);
  return k + 1 + (magnitude >= 10 ? 1 : 0) + (magnitude >= 100 ? 1 : 0);
}

template <Room R = Room::kCheck>
[[gnu::always_inline]] inline void text_small_integer(Writer& w, uint32_t magnitude, bool negative) noexcept {
  if (R == Room::kCheck && !w.room(5)) return;
  w.advance(small_integer(magnitude, negative, w.at()));
}

template <Room R = Room::kCheck>
[[gnu::always_inline]] inline void text_i64(Writer& w, int64_t value) noexcept {
  if (R == Room::kCheck && !w.room(21)) return;
  w.advance(format_i64(value, w.at()));
}

// ---- Per-kind text ----------------------------------------------------------------
// What each kind prints as, for the tree printer and the direct printer alike.

// One of two literals. A branch with two constant copies: cheaper here
// than choosing the bytes first.
template <Room R = Room::kCheck, size_t N, size_t M>
[[gnu::always_inline]] inline void text_literal_if(Writer& w, bool condition, const char (&yes)[N], const char (&no)[M]) noexcept {
  if (condition) {
    text_literal<R>(w, yes);
  } else {
    text_literal<R>(w, no);
  }
}

// A nil key stands for the key "null" or "nil" of the JSON text: quoted, it
// keeps the text valid JSON and encodes to nil again.
template <Room R = Room::kCheck>
[[gnu::always_inline]] inline void emit_nil(Writer& w, bool is_key) noexcept {
  text_literal_if<R>(w, is_key, "\"null\"", "null");
}

// Booleans print as quoted words.
template <Room R = Room::kCheck>
[[gnu::always_inline]] inline void emit_boolean(Writer& w, bool value) noexcept {
  text_literal_if<R>(w, value, "\"true\"", "\"false\"");
}

template <Room R = Room::kCheck>
[[gnu::always_inline]] inline void emit_empty_str(Writer& w) noexcept { text_literal<R>(w, "\"\""); }

// A str prints as the text of its code when the lookup knows it.
template <Room R = Room::kCheck, typename Lookup>
[[gnu::always_inline]] inline void emit_str(Writer& w, const char* bytes, uint32_t size, const char* readable, const Lookup& lookup) noexcept {
  Bytes mapped;
  if (lookup.find(bytes, size, &mapped)) {
    text_mapped(w, mapped, lookup.padded(), kKeptAfter<R>, bytes);
  } else if (R == Room::kMade && size <= kShortStrMax) {
    put_quoted(w, bytes, size, readable);
  } else {
    text_quoted(w, bytes, size, readable, kKeptAfter<R>, bytes);
  }
}

template <Room R = Room::kCheck>
[[gnu::always_inline]] inline void emit_bin(Writer& w, const char* bytes, uint32_t size, const char* readable) noexcept {
  text_quoted(w, bytes, size, readable, kKeptAfter<R>, bytes);
}

// The ext label, then the data quoted.
template <Room R = Room::kCheck>
[[gnu::always_inline]] inline void emit_ext(Writer& w, int8_t type, const char* bytes, uint32_t size, const char* readable) noexcept {
  text_literal(w, "(ext: ");
  text_i64(w, type);
  text_literal(w, ")");
  text_quoted(w, bytes, size, readable, kKeptAfter<R>, bytes);
}

template <Room R = Room::kCheck>
[[gnu::always_inline]] inline void emit_open(Writer& w, bool is_map) noexcept { text_literal_if<R>(w, is_map, "{", "["); }
template <Room R = Room::kCheck>
[[gnu::always_inline]] inline void emit_close(Writer& w, bool is_map) noexcept { text_literal_if<R>(w, is_map, "}", "]"); }
template <Room R = Room::kCheck>
[[gnu::always_inline]] inline void emit_empty_container(Writer& w, bool is_map) noexcept {
  text_literal_if<R>(w, is_map, "{}", "[]");
}
template <Room R = Room::kCheck>
[[gnu::always_inline]] inline void emit_item_separator(Writer& w) noexcept { text_literal<R>(w, ", "); }
template <Room R = Room::kCheck>
[[gnu::always_inline]] inline void emit_key_separator(Writer& w) noexcept { text_literal<R>(w, ":"); }

// ---- Code lookups ---------------------------------------------------------------

// A lookup finds the text of a code, and says whether its texts are padded:
// free of zero bytes, with kBlockSlack bytes readable after each.

// The installed map through its index, whose texts are padded.
struct IndexLookup {
  const MapSnapshot* map;
  bool find(const char* code, uint32_t size, Bytes* text) const noexcept {
    return map_index_text(map, code, size, text);
  }
  static constexpr bool padded() noexcept { return true; }
};

// The installed map without its index (memory was short): a walk of its
// entries.
struct SnapshotLookup {
  const MapSnapshot* map;
  bool find(const char* code, uint32_t size, Bytes* text) const noexcept {
    return map_find_text(map, code, size, text);
  }
  static constexpr bool padded() noexcept { return false; }
};

// No map: a decode without one prints through its own copy of the printer,
// with no look-up to test for each string and one register more.
struct NoLookup {
  bool find(const char*, uint32_t, Bytes*) const noexcept { return false; }
  static constexpr bool padded() noexcept { return false; }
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
  static constexpr bool padded() noexcept { return false; }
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
[[gnu::always_inline]] inline Visit visit(Writer& text, FrameStack* stack,
                                          const msgpack_object& object, bool is_key,
                                          const Lookup& lookup) noexcept {
  switch (object.kind) {
    case kind_nil: emit_nil(text, is_key); return Visit::kDone;
    case kind_boolean: emit_boolean(text, object.payload.boolean != 0); return Visit::kDone;
    case kind_positive_integer: text_u64(text, object.payload.unsigned_value); return Visit::kDone;
    case kind_negative_integer: text_i64(text, object.payload.signed_value); return Visit::kDone;
    case kind_float: text_fixed6(text, object.payload.float_value); return Visit::kDone;
    case kind_str:
      emit_str(text, object.payload.str.bytes, object.payload.str.size,
               object.payload.str.bytes + object.payload.str.size, lookup);
      return Visit::kDone;
    case kind_bin: emit_bin(text, object.payload.bin.bytes, object.payload.bin.size,
               object.payload.bin.bytes + object.payload.bin.size);
       return Visit::kDone;
    case kind_ext:
      emit_ext(text, object.payload.ext.type, object.payload.ext.bytes, object.payload.ext.size,
               object.payload.ext.bytes + object.payload.ext.size);
      return Visit::kDone;
    case kind_empty_str: emit_empty_str(text); return Visit::kDone;
    case kind_array:
      if (object.payload.array.size == 0) {
        emit_empty_container(text, false);
        return Visit::kDone;
      }
      emit_open(text, false);
      return stack->push(Frame{object.payload.array.items, nullptr, object.payload.array.size, 0,
                               false, false})
                 ? Visit::kOpened
                 : Visit::kNoMemory;
    case kind_map:
      if (object.payload.map.size == 0) {
        emit_empty_container(text, true);
        return Visit::kDone;
      }
      emit_open(text, true);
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
int print_tree(Text* out, const msgpack_object& root, const Lookup& lookup) noexcept {
  Spare spare;
  Writer text(*out, &spare);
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
          emit_close(text, false);
          stack.pop();
          continue;
        }
        if (f.next != 0) emit_item_separator(text);
        next = &f.items[f.next++];
        is_key = false;
      } else if (!f.key_printed) {
        if (f.next == f.size) {
          emit_close(text, true);
          stack.pop();
          continue;
        }
        if (f.next != 0) emit_item_separator(text);
        f.key_printed = true;
        next = &f.pairs[f.next].key;
        is_key = true;
      } else {
        emit_key_separator(text);
        f.key_printed = false;
        next = &f.pairs[f.next++].value;
        is_key = false;
      }
      break; // `f` may move when the next visit pushes a frame
    }
    if (next == nullptr) break;
  }
  if (v == Visit::kNoMemory) {
    // The walk can't go on; the caller sees the lost text, as after any
    // failed growth.
    text.lose();
  }
  *out = text.text();
  text_finish(out);
  return v == Visit::kUnknownKind ? 0 : 1;
}

// ---- Straight from the bytes --------------------------------------------------------
//
// msgpack_to_json prints the body as it reads it, with no tree in between:
// the text is exactly what unpacking into a zone and printing the tree gives.
// The forms and the refusal rules are the unpacker's own (msgpack/forms.h),
// so the verdict is the one msgpack_unpack gives for the same bytes. It needs
// no zone, so it touches half the memory.

// Header bytes that the fast paths below take without the table.
constexpr bool is_positive_fix(uint8_t b) noexcept { return b <= 0x7F; }
constexpr bool is_fixstr(uint8_t b) noexcept { return (b & 0xE0) == 0xA0; }
constexpr bool is_fix_container(uint8_t b) noexcept { return (b & 0xE0) == 0x80; }
constexpr bool is_fixmap(uint8_t b) noexcept { return b < 0x90; }  // of the fix containers

// The table says the same of every byte.
constexpr bool fast_paths_agree_with_the_table() noexcept {
  for (int i = 0; i < 256; ++i) {
    const uint8_t b = static_cast<uint8_t>(i);
    const forms::FormInfo& f = forms::form_of(b);
    const bool container = f.form == forms::kFormArray || f.form == forms::kFormMap;
    if (is_positive_fix(b) != (f.form == forms::kFormPositiveFix)) return false;
    if (is_fixstr(b) != (f.form == forms::kFormStr && f.field == 0)) return false;
    if (is_fix_container(b) != (container && f.field == 0)) return false;
    if (is_fixstr(b) && f.fixed != (b & 0x1F)) return false;
    if (is_fix_container(b) && (f.fixed != (b & 0x0F) || is_fixmap(b) != (f.form == forms::kFormMap))) return false;
  }
  return true;
}
static_assert(fast_paths_agree_with_the_table());

// Integers of up to 32 bits, of every form, in one path that doesn't branch
// on the form: the header byte and what follows it, read as one big-endian
// word, lose the header byte when a field follows it, and the value comes
// down from the top bits. A branch on the signedness would guess wrong as
// often as the signs change: the sign is the top bit of a signed form, and
// the magnitude of a negative value is that of ~value + 1, whose top bits
// shift down with no sign to extend.
struct IntegerForm {
  uint8_t field;      // bytes after the header byte
  uint8_t lead;       // bits dropped at the top first
  uint8_t shift;      // then the shift down to the value; 0: not one of these
  uint8_t is_signed;
};

struct IntegerForms {
  IntegerForm at[256];
  constexpr IntegerForms() noexcept : at{} {
    for (int i = 0; i < 256; ++i) {
      const forms::FormInfo& f = forms::form_of(static_cast<uint8_t>(i));
      const bool fix = f.form == forms::kFormPositiveFix || f.form == forms::kFormNegativeFix;
      const bool field = (f.form == forms::kFormUint || f.form == forms::kFormInt) && f.field <= 4;
      if (!fix && !field) continue;
      at[i].field = f.field;
      at[i].lead = fix ? 0 : 8;
      at[i].shift = static_cast<uint8_t>(fix ? 56 : 64 - 8 * f.field);
      at[i].is_signed = f.form == forms::kFormNegativeFix || f.form == forms::kFormInt;
    }
  }
};
inline constexpr IntegerForms kIntegerForms{};

// The word read from the header byte on.
constexpr uint32_t kIntegerWord = 8;
static_assert(1 + 4 <= kIntegerWord);

// "-" and the most that the 32-bit writers write.
static_assert(1 + 16 <= kValueTextMax);

// The text of an integer of form k whose header byte is at header, with
// kIntegerWord bytes readable from there, with no branch on the value; out
// has room for 11 bytes. Returns the length.
[[gnu::always_inline]] inline size_t put_integer(char* out, const IntegerForm& k, const uint8_t* header) noexcept {
  const uint64_t word = load_be64(header) << k.lead;
  const uint64_t negative = (word >> 63) & k.is_signed;
  const uint32_t magnitude = static_cast<uint32_t>(((word ^ (0 - negative)) >> k.shift) + negative);
  out[0] = '-';
  return negative + format_u32_unbranched(magnitude, out + negative);
}

// What one integer of a run writes at most: the separator before it, "-",
// and ten digits.
constexpr size_t kRunIntegerMax = 2 + 1 + 10;

// Integers a run prints with one check of its room and its bytes.
constexpr uint32_t kRunBatch = 24;

// The room a batch makes: its integers, and what the last one's value may
// close after it.
constexpr size_t kRunRoom = kRunBatch * kRunIntegerMax + kCloseTextMax;
static_assert(kRunRoom < kDiscardBytes, "a lost text writes it into the discard area");

// The longest integer form that a run takes: the header byte and 4 bytes.
constexpr uint32_t kRunFormMax = 1 + 4;

// The header byte of a binary32 value.
constexpr uint8_t kFloat32Header = 0xCA;
static_assert(forms::form_of(kFloat32Header).form == forms::kFormFloat && forms::form_of(kFloat32Header).field == 4);

// The header byte of a uint 32.
constexpr uint8_t kUint32Header = 0xCE;
static_assert(forms::form_of(kUint32Header).form == forms::kFormUint && forms::form_of(kUint32Header).field == 4);

// A fixstr key: the quotes and its colon around up to 31 bytes, copied in
// blocks of 16.
constexpr size_t kKeyTextMax = 2 + 32 + 1;

// The room made once for each item: a key, its value, and what follows.
constexpr size_t kItemRoom = kKeyTextMax + kValueTextMax + kCloseTextMax;
static_assert(kItemRoom < kDiscardBytes, "a lost text writes it into the discard area");

// A fixstr key and its colon in the room of its item; a mapped one makes room
// of its own, and keeps what its value may write free after it.
template <typename Lookup>
[[gnu::always_inline]] inline void put_key(Writer& w, const char* bytes, uint32_t size, const char* readable,
                                           const Lookup& lookup) noexcept {
  Bytes mapped;
  if (lookup.find(bytes, size, &mapped)) {
    text_mapped(w, mapped, lookup.padded(), 1 + kValueTextMax + kCloseTextMax, bytes);
    emit_key_separator<Room::kMade>(w);
    return;
  }
  char* o = w.at();
  o[0] = '"';
  const uint32_t n = copy_cut(o + 1, bytes, size, readable);
  // The closing quote and the colon in one store.
  std::memcpy(o + n + 1, "\":", 2);
  w.advance(size_t{n} + 3);
}

template <typename Lookup>
[[gnu::always_inline]] inline int print_packed_items(Writer& text, const uint8_t* p, const uint8_t* const end,
                                                     const Lookup& lookup) noexcept {
  constexpr Room kMade = Room::kMade;
  const char* const readable = reinterpret_cast<const char*>(end);
  // The innermost open container lives in locals; the ones around it wait
  // in `open`. A map counts its pairs, and is_key says which half of the
  // current one comes: a pair is counted off once, after its value, so that
  // the count's chain from one item to the next is one step a pair.
  struct Open {
    uint32_t items;  // elements or pairs still to come (the current one included)
    bool is_map;
    bool is_key;     // the container is the key of its pair
  };
  Open open[KORVEL_UNPACK_MAX_DEPTH];
  uint32_t depth = 0;  // open containers, the innermost included
  uint32_t items = 0;
  bool in_map = false;
  bool is_key = false;
  const auto owed_by = [](uint32_t left, bool is_map, bool at_key) noexcept {
    return forms::owed_after_current(left, is_map, is_map && !at_key);
  };
  const auto owed = [&]() noexcept {
    if (depth == 0) return uint64_t{0};
    uint64_t sum = owed_by(items, in_map, is_key);
    for (uint32_t i = 0; i + 1 < depth; ++i) {
      sum += owed_by(open[i].items, open[i].is_map, open[i].is_key);
    }
    return sum;
  };

  for (;;) {
    // One item starts at p: a value, or a key and its value. Whatever it
    // writes on the paths without a check of their own fits the room made
    // here, with the brackets it closes and the separator after them (see
    // Room). Bytes left are counted as unsigned 32-bit spans.
    text.room(kItemRoom, p);
    if (p == end) return unpack_incomplete;
    uint8_t b = *p++;
    if (is_key && is_fixstr(b)) {
      // Keys are mostly fixstr: the general path's steps for one, with no
      // dispatch on the form; its value follows in the same room. A key is
      // never the last item of its map, so its separator follows.
      const uint32_t size = b & 0x1Fu;
      // The key's bytes, and at least the header of its value.
      if (forms::span(p, end) <= size) return unpack_incomplete;
      put_key(text, reinterpret_cast<const char*>(p), size, readable, lookup);
      p += size;
      is_key = false;
      b = *p++;
    }

    uint32_t count;  // of the container that b opens
    bool is_map;
    if (is_positive_fix(b)) {
      text_small_integer<kMade>(text, b, false);
      goto integer_done;
    }
    if (is_fixstr(b)) {
      const uint32_t size = b & 0x1Fu;
      if (forms::span(p, end) < size) return unpack_incomplete;
      emit_str<kMade>(text, reinterpret_cast<const char*>(p), size, readable, lookup);
      p += size;
      goto value_done;
    }
    if (is_fix_container(b)) {
      // The same checks as below; with a count this small, only the depth
      // is left to check.
      count = b & 0x0Fu;
      is_map = is_fixmap(b);
      if (forms::container_refusal(count, is_map, depth) != forms::Refusal::kNone) return unpack_parse_error;
      if (forms::cannot_complete(count, is_map, forms::span(p, end), owed)) return unpack_incomplete;
      goto checked_container;
    }
    if (b == kUint32Header) {
      // Ids and counts from 65536 on, the integers that most objects
      // carry: their own path spares them the general one's branches on
      // the field's width, which a mix of forms guesses wrong.
      if (forms::span(p, end) < 4) return unpack_incomplete;
      text_u32<kMade>(text, load_be32(p));
      p += 4;
      goto integer_done;
    }
    {
      const forms::FormInfo f = forms::form_of(b);
      // The others' field is read where it is used, so that those need no
      // check of their own.
      const auto short_of_field = [&]() noexcept { return forms::span(p, end) < f.field; };
      // A length or count: false when its field is cut short.
      const auto read_length = [&](uint32_t* n) noexcept {
        if (f.field == 0) {
          *n = f.fixed;
          return true;
        }
        if (short_of_field()) return false;
        *n = forms::load_length(p, f.field);
        p += f.field;
        return true;
      };

      switch (f.form) {
        case forms::kFormNegativeFix:
          text_small_integer<kMade>(text, 256u - b, true);
          goto integer_done;
        case forms::kFormUint:
          if (short_of_field()) return unpack_incomplete;
          if (f.field == 8) {
            text_u64<kMade>(text, load_be64(p));
          } else {
            text_u32<kMade>(text, forms::load_length(p, f.field));
          }
          p += f.field;
          goto integer_done;
        case forms::kFormInt: {
          if (short_of_field()) return unpack_incomplete;
          const int64_t v = forms::load_signed(p, f.field);
          p += f.field;
          text_i64<kMade>(text, v);
          goto integer_done;
        }
        case forms::kFormNil: emit_nil<kMade>(text, is_key); break;
        case forms::kFormEmptyStr: emit_empty_str<kMade>(text); break;
        case forms::kFormFalse: emit_boolean<kMade>(text, false); break;
        case forms::kFormTrue: emit_boolean<kMade>(text, true); break;
        case forms::kFormFloat:
          if (short_of_field()) return unpack_incomplete;
          if (f.field == 4) {
            text_fixed6_single<kMade>(text, load_be32(p));
            p += 4;
            // A run of them in an array (coordinates, samples) goes on here.
            while (items >= 2 && !in_map && forms::span(p, end) >= 5 && *p == kFloat32Header) {
              --items;
              emit_item_separator<kMade>(text);
              text.room(kItemRoom, p);
              text_fixed6_single<kMade>(text, load_be32(p + 1));
              p += 5;
            }
          } else {
            text_fixed6<kMade>(text, forms::load_float(p, f.field));
            p += f.field;
          }
          break;
        case forms::kFormStr:
        case forms::kFormBin: {
          uint32_t size;
          if (!read_length(&size) || forms::span(p, end) < size) return unpack_incomplete;
          const char* bytes = reinterpret_cast<const char*>(p);
          p += size;
          if (f.form == forms::kFormStr) {
            emit_str<kMade>(text, bytes, size, readable, lookup);
          } else {
            emit_bin<kMade>(text, bytes, size, readable);
          }
          break;
        }
        case forms::kFormExt: {
          uint32_t size;
          if (!read_length(&size)) return unpack_incomplete;
          if (!forms::ext_length_fits(size)) return unpack_parse_error;
          // A type byte, then the data.
          if (forms::span(p, end) < size + 1) return unpack_incomplete;
          const int8_t type = static_cast<int8_t>(p[0]);
          const char* bytes = reinterpret_cast<const char*>(p + 1);
          p += size + 1;
          emit_ext<kMade>(text, type, bytes, size, readable);
          break;
        }
        case forms::kFormArray:
        case forms::kFormMap:
          if (!read_length(&count)) return unpack_incomplete;
          is_map = f.form == forms::kFormMap;
          goto container;
        default: __builtin_unreachable();  // the fix forms above, and the table holds no other
      }
      goto value_done;
    }

  container:
    if (forms::container_refusal(count, is_map, depth) != forms::Refusal::kNone) return unpack_parse_error;
    if (forms::cannot_complete(count, is_map, forms::span(p, end), owed)) return unpack_incomplete;
  checked_container:
    if (count == 0) {
      emit_empty_container<kMade>(text, is_map);
      goto value_done;
    }
    emit_open<kMade>(text, is_map);
    if (depth != 0) open[depth - 1] = Open{items, in_map, is_key};
    ++depth;
    items = count;
    in_map = is_map;
    is_key = is_map;
    continue;

  integer_done:
    // A run of integers in an array goes on here, every form in the one
    // path: a mix of forms and lengths leaves no branch to guess wrong. In
    // batches: n integers of at most kRunFormMax bytes each leave every
    // header with its word readable, and the room is made once for them.
    if (!in_map) {
      while (items >= 2 && forms::span(p, end) >= kIntegerWord && kIntegerForms.at[*p].shift != 0) {
        const uint32_t by_bytes = (forms::span(p, end) - kIntegerWord) / kRunFormMax + 1;
        uint32_t n = items - 1;
        n = n < by_bytes ? n : by_bytes;
        n = n < kRunBatch ? n : kRunBatch;
        text.room(kRunRoom, p);
        char* out = text.at();
        const uint8_t* q = p;
        uint32_t left = n;
        do {
          const IntegerForm& k = kIntegerForms.at[*q];
          if (k.shift == 0) break;
          std::memcpy(out, ", ", 2);
          out += 2 + put_integer(out + 2, k, q);
          q += 1 + k.field;
        } while (--left != 0);
        text.advance(static_cast<size_t>(out - text.at()));
        p = q;
        items -= n - left;
        if (left != 0) break;  // a form that the run doesn't take
      }
    }

  value_done:
    // A value is finished: close what it finishes, then find what comes next.
    for (;;) {
      if (depth == 0) return p == end ? unpack_success : unpack_extra_bytes;
      if (is_key) {
        // A key that the fixstr path did not take: its value is next. The
        // value's text writes over the byte after the colon.
        std::memcpy(text.at(), ": ", 2);
        text.advance(1);
        is_key = false;
        break;
      }
      if (--items != 0) {
        emit_item_separator<kMade>(text);
        is_key = in_map;
        break;
      }
      emit_close<kMade>(text, in_map);
      if (--depth != 0) {
        items = open[depth - 1].items;
        in_map = open[depth - 1].is_map;
        is_key = open[depth - 1].is_key;
      }
    }
  }
}

// The printing loop with its text in locals (see Writer).
template <typename Lookup>
int print_packed(Text* text, const uint8_t* p, const uint8_t* const end, const Lookup& lookup) noexcept {
  Spare spare;
  Writer w(*text, &spare, p, end);
  const int verdict = print_packed_items(w, p, end, lookup);
  *text = w.text();
  return verdict;
}

}  // namespace

// ---- Entries, top-down ------------------------------------------------------------

namespace detail {

char* decode_message(const uint8_t* data, uint32_t len, int use_map, size_t* length,
                     ResultBlock block) noexcept {
  *length = 0;
  if (data == nullptr || len < 3 || msgpack_is_valid(data) == 0) return nullptr;
  char* text;
  body_to_json(data + 2, len - 2, use_map, &text, length, block);
  return text;
}

int body_to_json(const uint8_t* body, uint32_t len, int use_map, char** text, size_t* length,
                 ResultBlock block) noexcept {
  size_t unused;
  if (length == nullptr) length = &unused;
  *text = nullptr;
  *length = 0;
  // JSON text mostly runs a little longer than its packed form. Once printed,
  // the text is shrunk in place when the guess was too large: it exceeds the
  // text by a fraction, so that (unlike the encoder's, common/heap_block.h)
  // shrinking leaves glibc's sizing of large blocks alone and the peak where
  // it was. A text that outgrows the guess grows to the size its bytes
  // foretell (grow_block), not to twice the block: doubling left it a block
  // that the end shrank, and glibc, taking the shrunk block's size once it
  // was freed for the size from which blocks get pages of their own, gave
  // the next call's growth fresh pages again, a fault each. Fitting by a copy
  // instead costs more than it saves on texts that fit. (The measurements:
  // docs/design-notes.md, "Returned blocks".)
  // The printer makes room for an item at a time (kItemRoom), the last one
  // included.
  // With the map, codes print as texts several times their size: a trained
  // map takes messages to about a sixth of their JSON (a third, on messages
  // it was not trained on), so a mapped message's guess is six times its
  // bytes, as far as the block stays below the size from which glibc maps
  // blocks of their own. On the heap a guess too large costs only the
  // shrink in place at the end; one too small, a copy as the text grows.
  const MapRef map(use_map != 0);
  const size_t plain = size_t{len} + len / 2;
  const size_t guess = map ? std::max(plain, std::min(size_t{len} * 6, kMappedFrom - 64 - kItemRoom)) : plain;
  const size_t first = guess + 16 + kItemRoom;
  Text out{static_cast<char*>(malloc(first)), 0, first};
  if (out.data == nullptr) out.capacity = 0;  // the verdict still comes
  // Without the map it asked for there is no text; the verdict still comes.
  if (map.failed()) text_lose(&out);
  const MapSnapshot* const held = map.get();
  const int verdict = held == nullptr                ? print_packed(&out, body, body + len, NoLookup{})
                      : held->index_block != nullptr ? print_packed(&out, body, body + len, IndexLookup{held})
                                                     : print_packed(&out, body, body + len, SnapshotLookup{held});
  if (verdict != unpack_success) {
    free(out.data);
    return verdict;
  }
  if (out.data == nullptr) return verdict;
  text_finish(&out);
  *length = out.length;
  *text = block == ResultBlock::kAsIs
              ? out.data
              : static_cast<char*>(fit_block(out.data, out.length + 1, out.capacity));
  return verdict;
}

int print_object(char** text, msgpack_object object, const string_map_entry* entries) noexcept {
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

}  // namespace detail
}  // namespace korvel
