/* SPDX-License-Identifier: Apache-2.0 */
// Korvel internals: the text that the decoder and the tree printer write,
// and how it grows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/heap_block.h"

namespace korvel {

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
inline void text_lose(Text* text) noexcept {
  free(text->data);
  *text = Text{nullptr, 0, 0};
}

// A larger block for a text of `used` bytes in `capacity`, with room for
// `extra` more and the terminating zero; {null, 0} when growing failed (the
// old block is released then). Values in, values out: the printing loops
// keep their text in locals.
struct Block {
  char* data;
  size_t capacity;
};

// `expected` is the printer's guess of the whole text's size, 0 when it has
// none. Without a guess the block doubles. With one it takes the guess, held
// between an eighth more and twice the block: growing stays geometric, the
// peak no higher than by doubling, and a guess that comes true leaves the
// text less slack than fit_block takes back, so the block that the caller
// frees is the largest that the call made (see body_to_json).
[[gnu::noinline]] inline Block grow_block(char* data, size_t used, size_t capacity, size_t extra,
                                   size_t expected) noexcept {
  const size_t needed = used + extra + 1;
  if (needed < used) {
    free(data);
    return Block{nullptr, 0};
  }
  if (capacity < 64) capacity = 64;
  if (expected != 0) {
    // The guess is of the text; the printer asks for room beyond it up to
    // the end (an item's, or a run's), and a small text would grow twice.
    const size_t wanted = expected + extra > expected ? expected + extra : SIZE_MAX;
    const size_t least = capacity + capacity / 8;
    const size_t most = capacity * 2 > capacity ? capacity * 2 : SIZE_MAX;
    capacity = wanted < least ? least : wanted > most ? most : wanted;
  }
  while (capacity < needed) {
    const size_t doubled = capacity * 2;
    capacity = doubled > capacity ? doubled : needed;
  }
  void* grown = realloc(data, capacity);
  if (grown == nullptr) {
    free(data);
    return Block{nullptr, 0};
  }
  return Block{static_cast<char*>(grown), capacity};
}

// The size of a whole text of which `used` bytes were printed from the first
// `read` of `size` packed bytes, if the rest prints as densely, with an
// eighth more for the error of that guess; 0 when nothing was read yet.
// Figured in floating point: `used` times the bytes left may exceed 64 bits
// (a string map's codes print many times their size).
[[gnu::noinline]] inline size_t expected_text(size_t used, size_t read, size_t size) noexcept {
  if (read == 0 || read > size) return 0;
  const double whole = static_cast<double>(used) / static_cast<double>(read) * static_cast<double>(size);
  const double with_margin = whole + whole / 8;
  // Past this grow_block takes twice the block anyway.
  constexpr double kFar = static_cast<double>(SIZE_MAX / 4);
  return with_margin < kFar ? static_cast<size_t>(with_margin) : SIZE_MAX / 4;
}

// What a lost text still writes into: the printers go on to the verdict, and
// the paths that write without a check of their own need somewhere to write.
constexpr size_t kDiscardBytes = 512;

// What a printer keeps beside its Writer, in memory: the discard area, and
// the end of the text's block (less the byte for the terminating zero),
// which only the slow path reads. In a block of kFaultAheadFrom bytes or
// more, the Writer's limit stops a step of pages short of it, and the pages
// of each step are asked for as the text reaches them (fault_in).
struct Spare {
  char discard[kDiscardBytes];
  char* end;
};

// The Writer's pointers, passed by value to its out-of-line slow path so
// that their address is never taken.
struct Pen {
  char* data;
  char* at;
  char* limit;
};

// In a large block: room for n bytes and a step of pages beyond them, the
// pages from `asked` on (those before it are there) asked for; elsewhere the
// whole block is room. The block has room for the n bytes.
inline Pen step_ahead(Pen pen, char* end, char* asked, size_t n) noexcept {
  if (static_cast<size_t>(end - pen.data) + 1 < kFaultAheadFrom) {
    pen.limit = end;
    return pen;
  }
  pen.limit = static_cast<size_t>(end - pen.at) - n > kFaultAheadStep ? pen.at + n + kFaultAheadStep : end;
  if (pen.limit > asked) fault_in(reinterpret_cast<uint8_t*>(asked), static_cast<size_t>(pen.limit - asked));
  return pen;
}

[[gnu::noinline]] inline Pen first_step(Pen pen, char* end) noexcept { return step_ahead(pen, end, pen.at, 0); }

// Where the packed bytes printed lie, for the guess of a growing text (null
// when a tree is printed), and the printer's Spare.
struct Source {
  const uint8_t* input;
  const uint8_t* input_end;
  Spare* spare;
};

// Blocks from this size on grow to the size that their text's bytes
// foretell (grow_block); glibc maps blocks of its own from 128 KiB on at
// first.
constexpr size_t kGuessFrom = size_t{64} << 10;

struct Grown {
  Pen pen;
  bool ok;  // false when n bytes don't fit (see Writer::room)
};

// Writer::room's slow path: the next step of a large block, or a larger
// block, or else the discard area.
[[gnu::noinline]] inline Grown grow_pen(Pen pen, size_t n, const uint8_t* read_to, Source source) noexcept {
  Spare& spare = *source.spare;
  if (pen.data != nullptr) {
    if (static_cast<size_t>(spare.end - pen.at) >= n) return Grown{step_ahead(pen, spare.end, pen.limit, n), true};
    const size_t used = static_cast<size_t>(pen.at - pen.data);
    const size_t capacity = static_cast<size_t>(spare.end - pen.data) + 1;
    // A tree's strings lie anywhere: only a position among the packed
    // bytes tells how far they are read. A small block doubles: the
    // allocator keeps it on its heap, whatever sizes the call asks for.
    const uintptr_t read = reinterpret_cast<uintptr_t>(read_to), from = reinterpret_cast<uintptr_t>(source.input);
    const size_t expected =
        capacity < kGuessFrom || source.input == nullptr || read < from ||
                read > reinterpret_cast<uintptr_t>(source.input_end)
            ? 0
            : expected_text(used, read - from, static_cast<size_t>(source.input_end - source.input));
    const Block b = grow_block(pen.data, used, capacity, n, expected);
    if (b.data != nullptr) {
      spare.end = b.data + b.capacity - 1;
      return Grown{step_ahead(Pen{b.data, b.data + used, nullptr}, spare.end, b.data + used, n), true};
    }
  }
  spare.end = spare.discard + kDiscardBytes - 1;
  return Grown{Pen{nullptr, spare.discard, spare.end}, n < kDiscardBytes};
}

// The text while a printer writes it. Every byte goes out through a char
// pointer, which may alias anything whose address is known elsewhere: a
// Writer lives in the printing function's locals, whose address nothing
// takes, so its pointers stay in registers. `limit` keeps one byte for the
// terminating zero. Once there is no text (none given, or growing failed),
// `data` is null and the other two point into the discard area, where
// every write lands from then on. A Writer that prints packed bytes knows
// their span, so that a room check told how far the reading got grows the
// text to the size that the bytes read so far foretell (grow_block).
class Writer {
 public:
  Writer(const Text& text, Spare* spare, const uint8_t* input = nullptr, const uint8_t* input_end = nullptr) noexcept
      : data_(text.data),
        at_(text.data == nullptr ? spare->discard : text.data + text.length),
        limit_(text.data == nullptr ? spare->discard : text.data + text.capacity - 1),
        source_{input, input_end, spare} {
    spare->end = limit_;
    if (text.data != nullptr && text.capacity >= kFaultAheadFrom) set(first_step(pen(), spare->end));
  }

  Text text() const noexcept {
    if (data_ == nullptr) return Text{nullptr, 0, 0};
    return Text{data_, static_cast<size_t>(at_ - data_), static_cast<size_t>(source_.spare->end - data_) + 1};
  }

  // Room for n more bytes at at(). A lost text has its room in the discard
  // area: false when n bytes don't fit there. `read_to`, where given, is how
  // far the packed bytes have been read (bytes before it are printed); it
  // may point elsewhere, and then tells nothing.
  [[gnu::always_inline]] bool room(size_t n, const uint8_t* read_to = nullptr) noexcept {
    if (static_cast<size_t>(limit_ - at_) >= n) return true;
    // Values in, values out: a call with `this` would put the pointers
    // back in memory.
    const Grown g = grow_pen(pen(), n, read_to, source_);
    set(g.pen);
    return g.ok;
  }
  char* at() const noexcept { return at_; }
  void advance(size_t n) noexcept { at_ += n; }

  void lose() noexcept {
    free(data_);
    data_ = nullptr;
    at_ = source_.spare->discard;
    limit_ = source_.spare->end = source_.spare->discard + kDiscardBytes - 1;
  }

 private:
  Pen pen() const noexcept { return Pen{data_, at_, limit_}; }
  void set(const Pen& p) noexcept {
    data_ = p.data;
    at_ = p.at;
    limit_ = p.limit;
  }

  char* data_;
  char* at_;
  char* limit_;
  Source source_;
};

inline void text_finish(Text* text) noexcept {
  if (text->data != nullptr) text->data[text->length] = '\0';
}

}  // namespace korvel
