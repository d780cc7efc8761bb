// SPDX-License-Identifier: Apache-2.0
// JSON text to packed message.
//
// Two ways, one result. The single pass reads a well-formed text once and
// writes each item as it meets it: a container's header is written as one
// byte and widened at the end when the container turned out to have more than
// 15 members, so nothing is kept per token and no token array is ever
// touched, which on large texts is most of the memory traffic. Anything else
// (every text that fails, and the odd texts the tokenizer still accepts) goes
// to the token walk: the tokenizer has counted every container's members, so
// one walk over the flat token array writes each item in its final place.
// Either way nothing is allocated per token: strings and numbers are compared
// and read where they stand in the JSON text, by length.
#include <cstdio>
#include <cstddef>
#include <cstring>
#include <cstdlib>

#include "common/byte_order.h"
#include "common/heap_block.h"
#include "common/inline_stack.h"
#include "common/pack_buffer.h"
#include "common/words.h"
#include "convert/diagnostic_internal.h"
#include "convert/encoder_internal.h"
#include "map/string_map_internal.h"
#include "korvel/convert.h"
#include "korvel/unpack.h"
#include "msgpack/forms.h"
#include "number/digit_chunks.h"
#include "number/number_parse.h"
#include "tokenizer/scan.h"
#include "tokenizer/tokenizer_internal.h"

namespace korvel {
namespace {

using words::kFalse;
using words::kNil;
using words::kNotWord;
using words::kTrue;
using words::primitive_word;
using words::string_word;

// ---- Items ----------------------------------------------------------------------
// Each writer reserves its item's full size first, then stores it.

inline bool write_byte(PackBuffer* out, uint8_t byte) noexcept {
  if (!reserve(out, 1)) return false;
  out->data[out->used++] = byte;
  return true;
}

// fix form (fix + n) up to 15, then the 16-bit form, then the 32-bit form.
inline bool write_container(PackBuffer* out, uint32_t n, uint8_t fix, uint8_t form16,
                            uint8_t form32) noexcept {
  if (!reserve(out, 5)) return false;
  uint8_t* p = out->data + out->used;
  if (n <= 15) {
    p[0] = static_cast<uint8_t>(fix + n);
    out->used += 1;
  } else if (n <= 0xFFFF) {
    p[0] = form16;
    store_be16(p + 1, static_cast<uint16_t>(n));
    out->used += 3;
  } else {
    p[0] = form32;
    store_be32(p + 1, n);
    out->used += 5;
  }
  return true;
}

// A long string's bytes copied in pieces of at most 2 KiB, of equal size:
// from about that size on, C libraries copy with a string instruction (rep
// movsb on x86), which on the fresh pages of a large message ran at a third
// of the speed of the vector moves they use below it.
constexpr uint32_t kCopyPiece = 2048;

[[gnu::noinline]] void copy_in_pieces(uint8_t* to, const char* from, uint32_t size) noexcept {
  const uint32_t pieces = (size + kCopyPiece - 1) / kCopyPiece;
  const uint32_t piece = (size + pieces - 1) / pieces;
  for (; size > piece; size -= piece, to += piece, from += piece) std::memcpy(to, from, piece);
  std::memcpy(to, from, size);
}

inline void copy_bytes(uint8_t* to, const char* from, uint32_t size) noexcept {
  if (size > kCopyPiece) [[unlikely]] {
    copy_in_pieces(to, from, size);
  } else {
    std::memcpy(to, from, size);
  }
}

// A str whose bytes lie in the JSON text, which can be read up to `limit`:
// short ones (most keys and values) are copied as one fixed 32-byte block,
// which the compiler inlines, instead of a library call per string. The bytes
// past the string land in spare room of the buffer and are overwritten by
// whatever comes next; `used` counts only the string.
inline bool write_text_str(PackBuffer* out, const char* bytes, uint32_t size,
                           const char* limit) noexcept;

inline bool write_str(PackBuffer* out, const char* bytes, uint32_t size) noexcept {
  if (!reserve(out, size_t{size} + 5)) return false;
  uint8_t* p = out->data + out->used;
  size_t header;
  if (size <= 31) {
    p[0] = static_cast<uint8_t>(0xA0 + size);
    header = 1;
  } else if (size <= 0xFF) {
    p[0] = 0xD9;
    p[1] = static_cast<uint8_t>(size);
    header = 2;
  } else if (size <= 0xFFFF) {
    p[0] = 0xDA;
    store_be16(p + 1, static_cast<uint16_t>(size));
    header = 3;
  } else {
    p[0] = 0xDB;
    store_be32(p + 1, size);
    header = 5;
  }
  copy_bytes(p + header, bytes, size);
  out->used += static_cast<uint32_t>(header + size);
  return true;
}

inline bool write_text_str(PackBuffer* out, const char* bytes, uint32_t size, const char* limit) noexcept {
  constexpr uint32_t kBlock = 32;
  // Only where the room is already there: the buffer grows exactly when the
  // item itself needs it, as without this path.
  if (size < kBlock && limit - bytes >= static_cast<ptrdiff_t>(kBlock) &&
      out->capacity - out->used > kBlock) [[likely]] {
    uint8_t* p = out->data + out->used;
    p[0] = static_cast<uint8_t>(0xA0 + size);  // fixstr: size <= 31
    std::memcpy(p + 1, bytes, kBlock);
    out->used += 1 + size;
    return true;
  }
  return write_str(out, bytes, size);
}

inline bool write_unsigned(PackBuffer* out, uint64_t v) noexcept {
  if (!reserve(out, 9)) return false;
  uint8_t* p = out->data + out->used;
  if (v <= 0x7F) {
    p[0] = static_cast<uint8_t>(v);
    out->used += 1;
  } else if (v <= 0xFF) {
    p[0] = 0xCC;
    p[1] = static_cast<uint8_t>(v);
    out->used += 2;
  } else if (v <= 0xFFFF) {
    p[0] = 0xCD;
    store_be16(p + 1, static_cast<uint16_t>(v));
    out->used += 3;
  } else if (v <= 0xFFFFFFFFu) {
    p[0] = 0xCE;
    store_be32(p + 1, static_cast<uint32_t>(v));
    out->used += 5;
  } else {
    p[0] = 0xCF;
    store_be64(p + 1, v);
    out->used += 9;
  }
  return true;
}

// magnitude: 1 up to 2^63.
inline bool write_negative(PackBuffer* out, uint64_t magnitude) noexcept {
  if (!reserve(out, 9)) return false;
  // Two's complement of the magnitude, well defined for 2^63 as well.
  const int64_t v = static_cast<int64_t>(uint64_t{0} - magnitude);
  uint8_t* p = out->data + out->used;
  if (v >= -32) {
    p[0] = static_cast<uint8_t>(v);
    out->used += 1;
  } else if (v >= -128) {
    p[0] = 0xD0;
    p[1] = static_cast<uint8_t>(v);
    out->used += 2;
  } else if (v >= -32768) {
    p[0] = 0xD1;
    store_be16(p + 1, static_cast<uint16_t>(v));
    out->used += 3;
  } else if (v >= INT32_MIN) {
    p[0] = 0xD2;
    store_be32(p + 1, static_cast<uint32_t>(v));
    out->used += 5;
  } else {
    p[0] = 0xD3;
    store_be64(p + 1, static_cast<uint64_t>(v));
    out->used += 9;
  }
  return true;
}

inline bool write_float32(PackBuffer* out, float single) noexcept {
  if (!reserve(out, 5)) return false;
  uint32_t bits;
  std::memcpy(&bits, &single, sizeof bits);
  uint8_t* p = out->data + out->used;
  p[0] = 0xCA;
  store_be32(p + 1, bits);
  out->used += 5;
  return true;
}

inline uint32_t load4(const char* p) noexcept {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// ---- Tokens ---------------------------------------------------------------------

// ---- Strings --------------------------------------------------------------------
// A string is written as the first of these that applies: the empty string's
// byte, a word's, the map's code for it, the text itself. Each way of
// writing is a type of its own, so that every pass is compiled for one and
// a conversion without the map carries no look-up.

// A string with no code: a word's byte, or the text itself.
[[gnu::always_inline]] inline bool write_word_or_text(PackBuffer* out, const char* p, uint32_t size,
                                                      const char* limit) noexcept {
  if (size <= 5) {
    const uint8_t word = string_word(p, size);
    if (word != kNotWord) return write_byte(out, word);
  }
  return write_text_str(out, p, size, limit);
}

// Without the map.
struct PlainStrings {
  [[gnu::always_inline]] bool write(PackBuffer* out, const char* p, uint32_t size, const char* limit) const noexcept {
    if (size == 0) return write_byte(out, 0xC1);
    return write_word_or_text(out, p, size, limit);
  }
};

// With a map's index. A text of the map that spells a word has the word's
// byte in its slot, so that a hit needs no test for words; only a miss
// looks for one.
struct IndexedStrings {
  explicit IndexedStrings(const MapSnapshot* map) noexcept : index(map_text_index(map)) {}

  [[gnu::always_inline]] bool write(PackBuffer* out, const char* p, uint32_t size, const char* limit) const noexcept {
    if (size == 0) return write_byte(out, 0xC1);
    const TextSlot* s = map_detail::find_text(index, p, size, static_cast<size_t>(limit - p));
    if (s == nullptr) return write_word_or_text(out, p, size, limit);
    // A short code or a word is copied from its slot in one fixed 8-byte
    // move, whose last byte is the size of what it holds.
    static_assert(offsetof(TextSlot, packed_size) == offsetof(TextSlot, packed) + 7);
    uint64_t packed;
    std::memcpy(&packed, s->packed, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    const auto packed_size = static_cast<uint32_t>(packed >> 56);
#else
    const uint32_t packed_size = s->packed_size;
#endif
    if (packed_size != 0 && out->capacity - out->used >= 8) [[likely]] {
      std::memcpy(out->data + out->used, &packed, 8);
      out->used += packed_size;
      return true;
    }
    if (packed_size != 0) {
      if (!reserve(out, packed_size)) return false;
      std::memcpy(out->data + out->used, s->packed, packed_size);
      out->used += packed_size;
      return true;
    }
    const char* code = map_detail::entry_code(index, s);
    return write_str(out, code, static_cast<uint32_t>(std::strlen(code)));
  }

  map_detail::TextIndex index;
};

// With a map that has no index (memory was short when it was installed):
// its entries are walked.
struct WalkedStrings {
  bool write(PackBuffer* out, const char* p, uint32_t size, const char* limit) const noexcept {
    if (size == 0) return write_byte(out, 0xC1);
    // Words come before the map.
    if (Bytes code; string_word(p, size) == kNotWord && map_find_code(map, p, size, &code))
      return write_str(out, code.data, code.size);
    return write_word_or_text(out, p, size, limit);
  }

  const MapSnapshot* map;
};

// A number as parse_number reads it (never kNotNumber).
inline bool write_number(PackBuffer* out, NumberText kind, uint64_t magnitude, float value) noexcept {
  switch (kind) {
    case NumberText::kNonNegative:
      return write_unsigned(out, magnitude);
    case NumberText::kNegative:
      return write_negative(out, magnitude);
    default:
      return write_float32(out, value);
  }
}

inline bool write_primitive(PackBuffer* out, const char* p, uint32_t size, const char* limit) noexcept {
  const unsigned char first = static_cast<unsigned char>(p[0]);
  if (first >= 'A') {
    const uint8_t word = primitive_word(p, size);
    if (word != kNotWord) return write_byte(out, word);
  }
  // The byte after a primitive is always its delimiter, as the reader needs.
  uint64_t magnitude;
  float value;
  const NumberText kind = parse_number(p, size, &magnitude, &value, limit);
  if (kind == NumberText::kNotNumber) return write_str(out, p, size);
  return write_number(out, kind, magnitude, value);
}

// ---- What the decoder reads ---------------------------------------------------
// A message is returned only when msgpack_to_json takes it: one complete
// value, and no container that the readers' refusal rules (msgpack/forms.h)
// turn down: a header while 32 are open, or storage past 32 bits.
//
// The token walk writes one item per token, and the tokenizer lets through
// texts whose containers don't get the items their counts declare (`{"a":}`,
// `["": 1]`), nothing at all, or more than one value. The walk follows the
// items as the decoder will read them, so such a text fails as it goes.
class ItemCheck {
 public:
  // False when an item with this header can't come next in a message that
  // decodes. `count` is the container's elements or pairs.
  bool container(uint32_t count, bool is_map) noexcept {
    if (forms::container_refusal(count, is_map, depth_) != forms::Refusal::kNone) return false;
    const uint64_t items = is_map ? uint64_t{count} * 2 : count;
    if (items == 0) return value_done();
    if (complete_) return false;
    owed_[depth_++] = items;
    return true;
  }
  bool scalar() noexcept { return value_done(); }
  // The one value is there, whole.
  bool complete() const noexcept { return complete_; }

 private:
  bool value_done() noexcept {
    if (complete_) return false;  // a second value: bytes after the message's
    while (depth_ > 0) {
      if (--owed_[depth_ - 1] != 0) return true;
      --depth_;
    }
    complete_ = true;
    return true;
  }

  uint64_t owed_[KORVEL_UNPACK_MAX_DEPTH];
  uint32_t depth_ = 0;
  bool complete_ = false;
};

// ---- The single pass ----------------------------------------------------------

constexpr uint8_t kObject = 0x80, kArray = 0x90;

struct OpenContainer {
  uint32_t header;       // offset of its one-byte header in the message
  uint32_t count;        // members so far: keys of an object, elements of an array
  uint32_t wide_before;  // wide headers recorded before it opened
  uint8_t kind;          // kObject or kArray
};

// A container of more than 15 members, whose header needs 3 or 5 bytes.
struct WideHeader {
  uint32_t header;
  uint32_t count;
  uint32_t descendants;  // wide containers inside it (recorded just before it)
  uint8_t kind;
};

inline uint32_t extra_bytes(uint32_t count) noexcept { return count <= 0xFFFF ? 2 : 4; }

// Makes room for the wide headers in one pass from the end: every byte moves
// once, right by the room taken by the wide headers before it. That pass
// needs the headers from the last in the message to the first. They were
// recorded as containers closed, each right after its wide descendants,
// whose headers lie after its own: taken from the last recorded on, each
// container is held back until its descendants are done, which gives that
// order without sorting.
//
// A message whose block will be fitted by a copy (fit_block) moves into its
// fitted block here instead, so that its bytes are moved once, not twice.
// Inline: each form of the single pass takes it in, which spares both a call.
inline bool widen_headers(PackBuffer* out, const WideHeader* wide, size_t count,
                          detail::ResultBlock block) noexcept {
  uint64_t extra = 0;
  for (size_t i = 0; i < count; ++i) extra += extra_bytes(wide[i].count);
  uint8_t* to = nullptr;
  const uint64_t widened = out->used + extra;
  if (block == detail::ResultBlock::kFitted && widened <= UINT32_MAX && fits_by_copy(out->data, widened, out->block)) {
    to = static_cast<uint8_t*>(malloc(static_cast<size_t>(widened)));
  }
  if (to == nullptr) {
    if (!reserve(out, static_cast<size_t>(extra))) return false;
    to = out->data;
  }
  const uint8_t* const from = out->data;
  uint32_t shift = static_cast<uint32_t>(extra);
  uint32_t tail_end = out->used;
  size_t done = 0;
  const auto widen = [&](const WideHeader& w) noexcept {
    std::memmove(to + w.header + 1 + shift, from + w.header + 1, tail_end - w.header - 1);
    shift -= extra_bytes(w.count);
    uint8_t* p = to + w.header + shift;
    if (w.count <= 0xFFFF) {
      p[0] = w.kind == kObject ? 0xDE : 0xDC;
      store_be16(p + 1, static_cast<uint16_t>(w.count));
    } else {
      p[0] = w.kind == kObject ? 0xDF : 0xDD;
      store_be32(p + 1, w.count);
    }
    tail_end = w.header;
    ++done;
  };
  struct Held {
    size_t index;
    size_t done_at;  // when this many headers are done, its descendants are
  };
  InlineStack<Held, 32> held;
  for (size_t i = count; i-- > 0;) {
    if (wide[i].descendants == 0) {
      widen(wide[i]);
    } else if (!held.push(Held{i, done + wide[i].descendants})) {
      if (to != from) free(to);
      return false;
    }
    while (!held.empty() && held.top().done_at == done) {
      const size_t index = held.top().index;
      held.pop();
      widen(wide[index]);
    }
  }
  if (to != from) {
    std::memcpy(to, from, tail_end);
    free(out->data);
    out->data = to;
    out->capacity = out->block = static_cast<uint32_t>(widened);
  }
  out->used += static_cast<uint32_t>(extra);
  return true;
}

// White space, skipped by the tokenizer's rules. Most separators are followed
// directly by a value: one compare lets every byte that can't be white space
// through (text[length] is the NUL, which goes to the full skip and stops it;
// without a terminator, the pass never asks at the end, see single_pass).
//
// indents[depth] is the indentation last met at the depth the caller
// expects next: writers lay the members of a container out one a line,
// indented by the same run of spaces for every container at that depth, and
// its closer by the run of the depth around it.
struct Indent {
  uint32_t spaces = 0;  // 0 to 31
  uint32_t lanes = 0;   // its lanes in a mask of spaces: (1 << spaces) - 1
};

inline uint32_t skip(const unsigned char* text, uint32_t pos, uint32_t length, Indent* indents,
                     uint32_t depth) noexcept {
  if (text[pos] > ' ') return pos;
  // One space, as most writers put after ':' (text[pos + 1] is readable:
  // at worst it is the NUL, or the text's last closer).
  if (text[pos] == ' ' && text[pos + 1] > ' ') return pos + 1;
#if defined(KORVEL_TOKENIZER_SSE2)
  // A newline and an indentation of spaces: the 32 bytes after the newline
  // lie before the text's end.
  if (text[pos] == '\n' && length - pos > 32) {
    const __m128i space = _mm_set1_epi8(' ');
    const auto spaces_at = [&](uint32_t at) noexcept {
      return static_cast<uint32_t>(
          _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at)), space)));
    };
    const uint32_t end = pos + 1;
    // Where the indentation is the expected one, the next step starts from
    // an offset known in advance: the spaces only confirm it, and the steps
    // after it need not wait for their count. The test takes its lanes and
    // the one after them, which must not be a space; the second block only
    // for a run that reaches it.
    Indent* const indent = &indents[depth];
    const Indent guess = *indent;
    uint32_t spaces = spaces_at(end);
    const bool both = guess.spaces >= 16;
    if (both) spaces |= spaces_at(end + 16) << 16;
    if ((spaces & (guess.lanes * 2 + 1)) == guess.lanes && text[end + guess.spaces] > ' ') {
      return end + guess.spaces;
    }
    if (!both && spaces == 0xFFFF) spaces |= spaces_at(end + 16) << 16;
    if (spaces != 0xFFFFFFFFu) {
      const uint32_t run = static_cast<uint32_t>(__builtin_ctz(~spaces));
      indent->spaces = run;
      indent->lanes = (1u << run) - 1;
      if (text[end + run] > ' ') return end + run;
      return scan::skip_space(text, end + run, length);
    }
    return scan::skip_space(text, end + 32, length);
  }
#else
  (void)indents;
  (void)depth;
#endif
  return scan::skip_space(text, pos, length);
}

// Whether text[pos] on spells `first4` and, for a word of 5 letters, 'e'
// after it, delimited as a primitive ends. The text holds at least 5 bytes
// from pos on, so the byte after a word of 5 is at most its NUL (without a
// terminator, a letter lies before the text's last closer).
inline bool spelled_word(const unsigned char* text, uint32_t pos, uint32_t length, const char* first4,
                         uint32_t size) noexcept {
  return length - pos >= 5 && load4(reinterpret_cast<const char*>(text) + pos) == load4(first4) &&
         (size == 4 || text[pos + 4] == 'e') && chunks::ends_primitive(static_cast<char>(text[pos + size]));
}

// Whether the string at text[open] ends before the text does, and where.
inline bool string_closes(const unsigned char* text, uint32_t open, uint32_t length, uint32_t* close) noexcept {
  uint32_t resume;
  return scan::find_string_close(text, open, length, close, &resume) ||
         scan::scan_string_from(text, resume, length, close) == scan::ValueEnd::kComplete;
}

// Texts of these sizes start with a token array sized from their length
// (below, the tokenizer's first array of 50 is as good).
constexpr size_t kGuessFrom = 64;
constexpr size_t kSmallText = 64 * 1024;

// Unused tokens (16 bytes each) worth a realloc to give back.
constexpr uint32_t kShrinkSlack = 4096;

// Texts from 2 GiB on can't be addressed by the tokens' signed 32-bit offsets.
constexpr size_t kMaxJson = size_t{0x7FFFFFFF};

// The single pass, one body for either end of the text. The scanners it
// calls stop at `length` by themselves; the pass itself reads the byte after
// each value, separator and white space without asking whether there is one,
// which the terminator answers at the end. Without a terminator the text's
// last closer does: a text the pass takes ends in '}' or ']' and white space,
// and until that closer is read every such byte lies at or before it (each
// step moves on from a byte before it, and stops at the latest on it, since
// it is neither white space nor part of a string or primitive). Once it is
// read, what follows is white space, and the value is whole exactly when no
// container is left open. Any other text is declined before it is read: the
// token walk takes it.
template <detail::TextEnd kEnd, class Strings>
detail::DirectResult single_pass(const char* json, uint32_t length, const Strings strings, uint8_t** data,
                                 uint32_t* size, detail::ResultBlock block) noexcept {
  using detail::DirectResult;
  const unsigned char* const text = reinterpret_cast<const unsigned char*>(json);
  if constexpr (kEnd == detail::TextEnd::kBounded) {
    // The white space after the last closer changes nothing: the text is
    // read up to that closer, which ends it.
    while (length > 0 && scan::is_space(text[length - 1])) --length;
    if (length == 0 || (text[length - 1] != '}' && text[length - 1] != ']')) return DirectResult::kDeclined;
  }
  const char* const json_end = json + length;
  PackBuffer out{};
  // Room for a message as long as the text and a little more: most messages
  // are shorter, and by less than the slack that fit_block keeps, so most
  // blocks neither grow nor shrink. Large ones above all: a large block that
  // doubled and then shrank leaves the allocator sizing its next large
  // blocks by the smaller one, and every call pays for fresh pages.
  if (!start_message(&out, length + 32)) return DirectResult::kNoMemory;
  // The innermost open container lives in `top`; the ones around it, from
  // the outermost on, in `outer`. A text nested deeper than the decoder reads
  // is declined, so the stack never needs more.
  OpenContainer top{};
  uint32_t depth = 0;
  OpenContainer outer[KORVEL_UNPACK_MAX_DEPTH - 1];
  InlineStack<WideHeader, 256> wide;
  DirectResult result = DirectResult::kDeclined;
  // The indentation of each depth's members, the closer of a container one
  // deeper taking that of the depth around it.
  Indent indents[KORVEL_UNPACK_MAX_DEPTH + 1];
  uint32_t pos = skip(text, 0, length, indents, 0);
  uint32_t close = 0;

value:
  // The NUL at the end too: a value is missing there. '-' is switched on
  // as a digit: a switch that told it from the digits would do so by a
  // branch, which in a run of signed numbers is a guess lost every other
  // time.
  switch (text[pos] == '-' ? '0' : text[pos]) {
    case '{':
    case '[': {
      // A container inside 32 open ones can't be decoded: the token walk
      // gives this text's failure.
      if (depth == KORVEL_UNPACK_MAX_DEPTH) goto declined;
      const uint8_t kind = text[pos] == '{' ? kObject : kArray;
      if (!write_byte(&out, kind)) goto no_memory;
      if (depth > 0) outer[depth - 1] = top;
      top = OpenContainer{out.used - 1, 0, static_cast<uint32_t>(wide.size()), kind};
      ++depth;
      pos = skip(text, pos + 1, length, indents, depth);
      if (text[pos] == (kind == kObject ? '}' : ']')) {
        ++pos;
        goto closed;
      }
      if (kind == kObject) goto key;
      top.count = 1;
      goto value;
    }
    case '"':
      if (!string_closes(text, pos, length, &close)) goto declined;
      if (!strings.write(&out, json + pos + 1, close - pos - 1, json_end)) goto no_memory;
      pos = close + 1;
      goto after_value;
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8':
    case '9': {
      // Most literals are read and delimited in one go; the rest as below.
      uint32_t literal;
      NumberText kind;
      uint64_t magnitude;
      float value;
      if (read_number_literal(json + pos, json_end, &literal, &kind, &magnitude, &value)) {
        if (!write_number(&out, kind, magnitude, value)) goto no_memory;
        pos += literal;
        goto after_value;
      }
      goto primitive;
    }
    // The words as writers spell them; any other spelling, and a word at the
    // very end, goes the general way.
    case 't':
      if (!spelled_word(text, pos, length, "true", 4)) goto primitive;
      if (!write_byte(&out, kTrue)) goto no_memory;
      pos += 4;
      goto after_value;
    case 'n':
      if (!spelled_word(text, pos, length, "null", 4)) goto primitive;
      if (!write_byte(&out, kNil)) goto no_memory;
      pos += 4;
      goto after_value;
    case 'f':
      if (!spelled_word(text, pos, length, "fals", 5)) goto primitive;
      if (!write_byte(&out, kFalse)) goto no_memory;
      pos += 5;
      goto after_value;
    default:
      goto declined;
  }

primitive: {
  uint32_t stop;
  if (scan::scan_primitive(text, pos, length, &stop) != scan::ValueEnd::kComplete) goto declined;
  if (!write_primitive(&out, json + pos, stop - pos, json_end)) goto no_memory;
  pos = stop;
  goto after_value;
}

key:
  if (text[pos] != '"' || !string_closes(text, pos, length, &close)) goto declined;
  // Keys follow the string rules too: words, then the map.
  if (!strings.write(&out, json + pos + 1, close - pos - 1, json_end)) goto no_memory;
  ++top.count;
  // Writers put ": " or ':' alone between a key and its value (each byte
  // read only when the one before it, a quote, ':' or space, lies before the
  // NUL or the text's last closer).
  if (text[close + 1] == ':') {
    if (text[close + 2] == ' ' && text[close + 3] > ' ') {
      pos = close + 3;
      goto value;
    }
    if (text[close + 2] > ' ') {
      pos = close + 2;
      goto value;
    }
  }
  pos = skip(text, close + 1, length, indents, depth);
  if (text[pos] != ':') goto declined;
  pos = skip(text, pos + 1, length, indents, depth);
  goto value;

after_value:
  if (depth == 0) goto finish;
  // Most values are followed directly by their separator; the others mostly
  // by a newline before their container's closer, indented as the depth
  // around it.
  if (text[pos] != ',') pos = skip(text, pos, length, indents, depth - 1);
  if (text[pos] == ',') {
    pos = skip(text, pos + 1, length, indents, depth);
    if (top.kind == kObject) goto key;
    ++top.count;
    goto value;
  }
  if (text[pos] != (top.kind == kObject ? '}' : ']')) goto declined;
  ++pos;

closed: {
  const OpenContainer c = top;
  if (--depth > 0) top = outer[depth - 1];
  if (c.count <= 15) {
    out.data[c.header] = static_cast<uint8_t>(c.kind + c.count);
  } else if (!forms::storage_fits(c.count, c.kind == kObject)) {
    goto declined;
  } else if (!wide.push(WideHeader{c.header, c.count, static_cast<uint32_t>(wide.size()) - c.wide_before,
                                    c.kind})) {
    goto no_memory;
  }
  if constexpr (kEnd == detail::TextEnd::kBounded) {
    // The text's last closer with containers still open: the text ends first.
    if (pos == length && depth != 0) goto declined;
  }
  goto after_value;
}

finish:
  // One value and nothing after it but white space: without a terminator,
  // that is when the value's last closer is the text's.
  if constexpr (kEnd == detail::TextEnd::kTerminated) {
    if (skip(text, pos, length, indents, 0) != length) goto declined;
  } else if (pos != length) {
    goto declined;
  }
  if (!wide.empty() && !widen_headers(&out, &wide[0], wide.size(), block)) goto no_memory;
  *data = finish_message(&out, block);
  *size = out.used;
  return DirectResult::kDone;

no_memory:
  result = DirectResult::kNoMemory;
declined:
  free(out.data);
  return result;
}

// The tokenizer leaves a number or word that runs into the end of its text
// unread: in a chunk, more of it could follow. The encoder's text is whole,
// so the end delimits it: it becomes the last token, under the parent the
// tokenizer had for it, and the text is whole when no container is left
// open, just as with white space after it. The count of tokens then, or
// JTOK_ERROR_PART as before.
int take_final_primitive(const jtok_state& state, const char* json, uint32_t length, jtok_token** tokens,
                         uint32_t* capacity) noexcept {
  const auto* text = reinterpret_cast<const unsigned char*>(json);
  const uint32_t first = state.position;
  if (first >= length) return JTOK_ERROR_PART;
  const unsigned char c = text[first];
  const bool starts_primitive = c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n';
  if (!starts_primitive || scan::find_primitive_stop(text, first, length) != length) return JTOK_ERROR_PART;
  const uint32_t next = state.next_token;
  for (uint32_t i = 0; i < next; ++i) {
    const jtok_token& t = (*tokens)[i];
    if ((t.type == JTOK_OBJECT || t.type == JTOK_ARRAY) && t.end == -1) return JTOK_ERROR_PART;
  }
  if (next >= *capacity) {
    void* grown = realloc(*tokens, (size_t{next} + 1) * sizeof(jtok_token));
    if (grown == nullptr) return JTOK_ERROR_NOMEM;
    *tokens = static_cast<jtok_token*>(grown);
    *capacity = next + 1;
  }
  (*tokens)[next] = jtok_token{JTOK_PRIMITIVE, static_cast<int32_t>(first), static_cast<int32_t>(length), 0};
  if (state.parent != -1) ++(*tokens)[state.parent].size;
  return static_cast<int>(next + 1);
}

// A primitive that ends the text, read from a terminated copy: the number
// readers need a delimiter after it, and there may be no byte to read there.
bool write_final_primitive(PackBuffer* out, const char* p, uint32_t size) noexcept {
  char* copy = static_cast<char*>(malloc(size_t{size} + 1));
  if (copy == nullptr) return false;
  std::memcpy(copy, p, size);
  copy[size] = '\0';
  const bool ok = write_primitive(out, copy, size, copy + size + 1);
  free(copy);
  return ok;
}

}  // namespace

// ---- Entries, top-down ------------------------------------------------------------

namespace detail {

uint8_t* encode_json(const char* json, size_t length, int use_map, TextEnd end, bool may_hold_zero,
                     uint32_t* size, ResultBlock block) noexcept {
  *size = 0;
  if (length > kMaxJson) return nullptr;

  // The map is held, whole, until the conversion is over, whatever installs
  // or frees maps meanwhile.
  const MapRef map(use_map != 0);
  if (map.failed()) return nullptr;
  uint8_t* data = nullptr;
  switch (encode_direct(json, static_cast<uint32_t>(length), map.get(), &data, size, block, end)) {
    case DirectResult::kDone:
      return data;
    case DirectResult::kNoMemory:
      return nullptr;
    case DirectResult::kDeclined:
      break;
  }
  // The single pass declines every text with a zero byte; the token walk
  // would stop there and take the text before it.
  if (may_hold_zero && memchr(json, 0, length) != nullptr) return nullptr;
  return encode_by_tokens(json, static_cast<uint32_t>(length), map.get(), size, block);
}

uint8_t* encode_terminated(const char* json, size_t length, int use_map, bool may_hold_zero,
                           uint32_t* size, ResultBlock block) noexcept {
  return encode_json(json, length, use_map, TextEnd::kTerminated, may_hold_zero, size, block);
}

DirectResult encode_direct(const char* json, uint32_t length, const MapSnapshot* map, uint8_t** data,
                           uint32_t* size, ResultBlock block, TextEnd end) noexcept {
  // A conversion with the map and one without run separate instances of the
  // pass, so the one without carries no look-up at all. A map without its
  // index, which only a shortage of memory leaves, is walked by the token
  // path.
  if (map != nullptr) {
    if (!map_has_index(map)) return DirectResult::kDeclined;
    const IndexedStrings strings(map);
    return end == TextEnd::kTerminated ? single_pass<TextEnd::kTerminated>(json, length, strings, data, size, block)
                                       : single_pass<TextEnd::kBounded>(json, length, strings, data, size, block);
  }
  return end == TextEnd::kTerminated
             ? single_pass<TextEnd::kTerminated>(json, length, PlainStrings{}, data, size, block)
             : single_pass<TextEnd::kBounded>(json, length, PlainStrings{}, data, size, block);
}

uint8_t* encode_by_tokens(const char* json, uint32_t length, const MapSnapshot* map, uint32_t* size,
                          ResultBlock block) noexcept {
  *size = 0;
  jtok_state state;
  jtok_init(&state);
  jtok_token* tokens = nullptr;
  uint32_t capacity = 0;
  if (length >= kGuessFrom * 16 && length <= kSmallText) {
    // JSON text mostly takes a token per 8 to 16 bytes: starting the array at
    // one per 16 spares the tokenizer its first growth steps (a copy each)
    // and holds no more than the steps would have. Without it the tokenizer
    // makes its own.
    const uint32_t guess = length / 16;
    tokens = static_cast<jtok_token*>(malloc(size_t{guess} * sizeof(jtok_token)));
    if (tokens != nullptr) capacity = guess;
  }
  int count = tokenize(&state, json, length, &tokens, &capacity, TokenGrowth::kGeometric);
  if (count == JTOK_ERROR_PART) count = take_final_primitive(state, json, length, &tokens, &capacity);
  if (count < 0) {
    free(tokens);
    report_parse_failure(count);
    return nullptr;
  }
  // Doubling leaves up to half the token array unused, and the output grows
  // beside it from here on: give the spare part back first, which keeps the
  // peak heap of a conversion near the input's size plus the output's. Small
  // messages keep their array; a failed shrink keeps the whole one.
  if (capacity - static_cast<uint32_t>(count) > kShrinkSlack) {
    const size_t keep = (count > 0 ? static_cast<size_t>(count) : 1) * sizeof(jtok_token);
    void* smaller = realloc(tokens, keep);
    if (smaller != nullptr) tokens = static_cast<jtok_token*>(smaller);
  }

  PackBuffer out{};
  // Beside the token array, at most kFirstCapacity to begin with.
  if (!start_message(&out, length < kFirstCapacity - 32 ? length + 32 : kFirstCapacity)) {
    free(tokens);
    return nullptr;
  }
  const char* const json_end = json + length;
  // The way strings are written, chosen once.
  const bool indexed = map != nullptr && map_has_index(map);
  const auto write_string = [map, indexed](PackBuffer* buffer, const char* p, uint32_t n, const char* limit) {
    if (map == nullptr) return PlainStrings{}.write(buffer, p, n, limit);
    return indexed ? IndexedStrings(map).write(buffer, p, n, limit) : WalkedStrings{map}.write(buffer, p, n, limit);
  };
  ItemCheck check;
  bool sound = true;
  bool ok = true;
  for (int i = 0; i < count && ok; ++i) {
    const jtok_token& token = tokens[i];
    const char* text = json + token.start;
    const uint32_t text_size = static_cast<uint32_t>(token.end - token.start);
    const uint32_t members = static_cast<uint32_t>(token.size);
    switch (token.type) {
      case JTOK_OBJECT:
        sound = check.container(members, true);
        ok = sound && write_container(&out, members, 0x80, 0xDE, 0xDF);
        break;
      case JTOK_ARRAY:
        sound = check.container(members, false);
        ok = sound && write_container(&out, members, 0x90, 0xDC, 0xDD);
        break;
      case JTOK_STRING:
        sound = check.scalar();
        ok = sound && write_string(&out, text, text_size, json_end);
        break;
      default:
        sound = check.scalar();
        ok = sound && (text + text_size == json_end ? write_final_primitive(&out, text, text_size)
                                                    : write_primitive(&out, text, text_size, json_end));
        break;
    }
  }
  free(tokens);
  if (ok && !check.complete()) sound = false;
  if (!ok || !sound) {
    free(out.data);
    if (!sound) report_parse_failure(JTOK_ERROR_INVAL);
    return nullptr;
  }
  *size = out.used;
  return finish_message(&out, block);
}

}  // namespace detail
}  // namespace korvel
