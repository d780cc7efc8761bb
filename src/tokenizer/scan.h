/* SPDX-License-Identifier: Apache-2.0 */
// Korvel internals: the byte scanners of the JSON tokenizer, shared with the
// encoder's single pass so that both read strings, primitives and white space
// by exactly the same rules.
#pragma once

#include <cstdint>
#include <cstring>

// SSE2 on x86 (always there on x86-64); elsewhere, and with
// -DKORVEL_NO_SIMD (how the portable path is tested on x86), eight bytes at a
// time in plain integers.
#if defined(__SSE2__) && !defined(KORVEL_NO_SIMD)
#define KORVEL_TOKENIZER_SSE2 1
#include <emmintrin.h>
#endif

namespace korvel {
namespace scan {

inline bool is_space(unsigned char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
inline bool is_hex(unsigned char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// What a byte does inside a primitive: one table load instead of a chain of
// comparisons on the hottest loop after strings.
enum : uint8_t { kPrimMore = 0, kPrimEnd = 1, kPrimBad = 2, kPrimNul = 3 };
struct PrimitiveClasses {
  uint8_t of[256];
  constexpr PrimitiveClasses() noexcept : of() {
    for (int c = 0; c < 256; ++c) of[c] = (c < 0x20 || c > 0x7E) ? kPrimBad : kPrimMore;
    of[0] = kPrimNul;
    of[static_cast<unsigned char>(' ')] = kPrimEnd;
    of[static_cast<unsigned char>('\t')] = kPrimEnd;
    of[static_cast<unsigned char>('\n')] = kPrimEnd;
    of[static_cast<unsigned char>('\r')] = kPrimEnd;
    of[static_cast<unsigned char>(',')] = kPrimEnd;
    of[static_cast<unsigned char>(']')] = kPrimEnd;
    of[static_cast<unsigned char>('}')] = kPrimEnd;
  }
};
constexpr PrimitiveClasses kPrimitive;

// Offset of the first byte in text[from, length) that ends a primitive or
// is refused in one (kPrimitive says which), or `length`.
inline uint32_t find_primitive_stop(const unsigned char* text, uint32_t from, uint32_t length) noexcept {
  uint32_t i = from;
#if defined(KORVEL_TOKENIZER_SSE2)
  // Printable 0x21..0x7E moved to -128..-35 by a wrapping add: one signed
  // compare tells them from the rest (space, controls, NUL, 0x7F and up).
  const __m128i shift = _mm_set1_epi8(0x5F);
  const __m128i printable_below = _mm_set1_epi8(static_cast<char>(0xDE));
  const __m128i comma = _mm_set1_epi8(','), bracket = _mm_set1_epi8(']'), brace = _mm_set1_epi8('}');
  for (; length - i >= 16; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
    const __m128i printable = _mm_cmplt_epi8(_mm_add_epi8(v, shift), printable_below);
    const __m128i closer = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, comma), _mm_cmpeq_epi8(v, bracket)),
                                        _mm_cmpeq_epi8(v, brace));
    const unsigned go_on = static_cast<unsigned>(_mm_movemask_epi8(_mm_andnot_si128(closer, printable)));
    const unsigned stop = ~go_on & 0xFFFFu;
    if (stop != 0) return i + static_cast<uint32_t>(__builtin_ctz(stop));
  }
#endif
  while (i < length && kPrimitive.of[text[i]] == kPrimMore) ++i;
  return i;
}

// Offset of the first byte in text[from, length) that is not JSON white
// space, or `length`. Reads nothing at or past `length`.
inline uint32_t skip_space(const unsigned char* text, uint32_t from, uint32_t length) noexcept {
  uint32_t i = from;
#if defined(KORVEL_TOKENIZER_SSE2)
  const __m128i space = _mm_set1_epi8(' '), tab = _mm_set1_epi8('\t');
  const __m128i lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r');
  for (; length - i >= 16; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
    const __m128i ws = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, space), _mm_cmpeq_epi8(v, tab)),
                                    _mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr)));
    const unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(ws)) & 0xFFFFu;
    if (other != 0) return i + static_cast<uint32_t>(__builtin_ctz(other));
  }
#else
  // Runs of indentation are mostly spaces: eight at a time while they last.
  constexpr uint64_t kSpaces = 0x2020202020202020ull;
  for (; length - i >= 8; i += 8) {
    uint64_t v;
    memcpy(&v, text + i, 8);
    if (v != kSpaces) break;
  }
#endif
  while (i < length && is_space(text[i])) ++i;
  return i;
}

#if defined(KORVEL_TOKENIZER_SSE2)
// The bytes of the 16 at p that a string scan must stop at (quote, backslash,
// NUL), as a lane mask.
inline __m128i string_stop_lanes(const unsigned char* p) noexcept {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                      _mm_cmpeq_epi8(v, _mm_setzero_si128()));
}
#endif

// Offset of the first quote, backslash or NUL byte in text[from, length), or
// `length` when there is none: the only bytes a string scan must stop at.
// Reads nothing at or past `length`.
inline uint32_t find_string_stop(const unsigned char* text, uint32_t from, uint32_t length) noexcept {
  uint32_t i = from;
#if defined(KORVEL_TOKENIZER_SSE2)
  for (; length - i >= 16; i += 16) {
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(string_stop_lanes(text + i)));
    if (mask != 0) return i + static_cast<uint32_t>(__builtin_ctz(mask));
  }
#else
  // Eight bytes at a time: XOR makes a byte zero where the text has a byte
  // looked for, and (x - 0x01..) & ~x sets the high bit of every zero byte
  // (and maybe of bytes after it); the block is then read byte by byte.
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  for (; length - i >= 8; i += 8) {
    uint64_t v;
    memcpy(&v, text + i, 8);
    const uint64_t q = v ^ (kOnes * '"'), b = v ^ (kOnes * '\\');
    const uint64_t hit = ((q - kOnes) & ~q) | ((b - kOnes) & ~b) | ((v - kOnes) & ~v);
    if ((hit & kHighs) != 0) {
      for (uint32_t k = 0; k < 8; ++k) {
        const unsigned char c = text[i + k];
        if (c == '"' || c == '\\' || c == 0) return i + k;
      }
    }
  }
#endif
  for (; i < length; ++i) {
    const unsigned char c = text[i];
    if (c == '"' || c == '\\' || c == 0) return i;
  }
  return length;
}

// How a string or primitive that starts at text[first] ends.
enum class ValueEnd : uint8_t {
  kComplete,  // *end is where it ends: the closing quote, or the delimiter
  kInvalid,   // a refused byte: an escape other than \" \/ \\ \b \f \n \r \t
              // \uXXXX in a string, a control or non-ASCII byte in a primitive
  kPartial,   // the text (or a NUL byte) ends first
};

// scan_string from text[from] on, where `from` lies inside the string and
// outside any escape, and nothing before it stops the scan: the same answer.
inline ValueEnd scan_string_from(const unsigned char* text, uint32_t from, uint32_t length,
                                 uint32_t* close) noexcept {
  for (uint32_t pos = from;; ++pos) {
    pos = find_string_stop(text, pos, length);
    if (pos >= length || text[pos] == 0) return ValueEnd::kPartial;
    if (text[pos] == '"') {
      *close = pos;
      return ValueEnd::kComplete;
    }
    // A backslash: with nothing after it, the next step finds the end.
    if (pos + 1 < length) {
      ++pos;
      switch (text[pos]) {
        case '"': case '/': case '\\': case 'b': case 'f': case 'n': case 'r': case 't':
          break;
        case 'u': {
          ++pos;
          for (int k = 0; k < 4 && pos < length && text[pos] != 0; ++k, ++pos) {
            if (!is_hex(text[pos])) return ValueEnd::kInvalid;
          }
          --pos;
          break;
        }
        default:
          return ValueEnd::kInvalid;
      }
    }
  }
}

// Bytes between the quotes are taken as they are, escapes undecoded; only the
// escapes themselves are checked.
inline ValueEnd scan_string(const unsigned char* text, uint32_t open, uint32_t length,
                            uint32_t* close) noexcept {
  return scan_string_from(text, open + 1, length, close);
}

#if defined(KORVEL_TOKENIZER_SSE2)
// find_string_close from the block at text[pos] on, which holds the string's
// first backslash: the escapes of each block are told apart from the
// backslashes they escape with a few bit operations, instead of restarting
// the scan after every one. Out of line, so that the constants it needs are
// not set up for every string.
[[gnu::noinline]] inline bool find_escaped_string_close(const unsigned char* text, uint32_t pos,
                                                        uint32_t length, uint32_t* close,
                                                        uint32_t* resume) noexcept {
  // A string refused here is read again from this block on, which it was
  // entered with no escape open.
  const uint32_t first = pos;
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  uint32_t escaped = 0;  // bit 0: the block's first byte is an escape's follower
  uint32_t need_hex = 0; // bytes of the block that a \u before it makes hex digits
  for (; length - pos >= 16; pos += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + pos));
    const uint32_t quotes = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote)));
    const uint32_t backslashes = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, backslash)));
    const uint32_t nuls = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())));
    // Each backslash that is not itself escaped escapes the byte after it,
    // so a run of backslashes escapes the byte after it when its length is
    // odd (the backslashes inside a run escape one another, and need no
    // check). Adding a run's first bit to it carries to the byte after it:
    // a run from an even offset to an odd one, or from an odd one to an
    // even one, is odd. The follower of a backslash in the block's last
    // byte is bit 16, which the next block takes.
    // Backslashes that stand apart, as most do, each escape the next byte.
    constexpr uint32_t kEven = 0x55555555u, kOdd = 0xAAAAAAAAu;
    const uint32_t runs = backslashes & ~escaped;
    uint32_t followers = escaped | (runs << 1);
    if ((runs & (runs << 1)) != 0) {
      const uint32_t starts = runs & ~(runs << 1);
      const uint32_t after_even_starts = (runs + (starts & kEven)) & ~runs;
      const uint32_t after_odd_starts = (runs + (starts & kOdd)) & ~runs;
      followers = escaped | (after_even_starts & kOdd) | (after_odd_starts & kEven);
    }
    const uint32_t closing = quotes & ~followers & 0xFFFFu;
    const uint32_t before = closing != 0 ? (closing & (0u - closing)) - 1 : 0xFFFFu;
    if ((nuls & before) != 0) {
      *resume = first;
      return false;
    }
    const uint32_t inside = followers & before;
    if (inside != 0) {
      // Followers: one of " / \ b f n r t u, and four hex digits after a u.
      __m128i sound = _mm_cmpeq_epi8(v, quote);
      sound = _mm_or_si128(sound, _mm_cmpeq_epi8(v, backslash));
      sound = _mm_or_si128(sound, _mm_cmpeq_epi8(v, _mm_set1_epi8('/')));
      sound = _mm_or_si128(sound, _mm_cmpeq_epi8(v, _mm_set1_epi8('b')));
      sound = _mm_or_si128(sound, _mm_cmpeq_epi8(v, _mm_set1_epi8('f')));
      sound = _mm_or_si128(sound, _mm_cmpeq_epi8(v, _mm_set1_epi8('n')));
      sound = _mm_or_si128(sound, _mm_cmpeq_epi8(v, _mm_set1_epi8('r')));
      sound = _mm_or_si128(sound, _mm_cmpeq_epi8(v, _mm_set1_epi8('t')));
      const __m128i is_u = _mm_cmpeq_epi8(v, _mm_set1_epi8('u'));
      const uint32_t u = static_cast<uint32_t>(_mm_movemask_epi8(is_u)) & inside;
      sound = _mm_or_si128(sound, is_u);
      if ((inside & ~static_cast<uint32_t>(_mm_movemask_epi8(sound))) != 0) {
        *resume = first;
        return false;
      }
      const uint32_t u_and_next = u | (u << 1);
      need_hex |= (u_and_next << 1) | (u_and_next << 3);
    }
    if (need_hex != 0) {
      const __m128i nine = _mm_set1_epi8(9), five = _mm_set1_epi8(5);
      const __m128i digit = _mm_sub_epi8(v, _mm_set1_epi8('0'));
      const __m128i letter = _mm_sub_epi8(_mm_or_si128(v, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
      const __m128i hex = _mm_or_si128(_mm_cmpeq_epi8(_mm_max_epu8(digit, nine), nine),
                                       _mm_cmpeq_epi8(_mm_max_epu8(letter, five), five));
      if ((need_hex & 0xFFFFu & ~static_cast<uint32_t>(_mm_movemask_epi8(hex))) != 0) {
        *resume = first;
        return false;
      }
    }
    if (closing != 0) {
      *close = pos + static_cast<uint32_t>(__builtin_ctz(closing));
      return true;
    }
    escaped = followers >> 16;
    need_hex >>= 16;
  }
  // The last bytes of the text: scan_string_from reads them, from the
  // backslash of an escape that runs into them (a \u's hex digits lie right
  // after it, 5 bytes on from its backslash), else from the first of them.
  if (need_hex != 0) {
    *resume = pos + static_cast<uint32_t>(__builtin_popcount(need_hex)) - 6;
  } else {
    *resume = pos - (escaped & 1u);
  }
  return false;
}

// For find_string_close, past a long string's first bytes: the offset of the
// first 64 bytes from text[from] on that hold a quote, backslash or NUL, or of
// the text's last bytes (fewer than 64). Four blocks take one test there, and
// the blocks of the 64 bytes returned are read again one at a time. Out of
// line, as few strings are this long.
[[gnu::noinline]] inline uint32_t skip_plain_64(const unsigned char* text, uint32_t from,
                                                uint32_t length) noexcept {
  uint32_t i = from;
  for (; length - i >= 64; i += 64) {
    const __m128i any =
        _mm_or_si128(_mm_or_si128(string_stop_lanes(text + i), string_stop_lanes(text + i + 16)),
                     _mm_or_si128(string_stop_lanes(text + i + 32), string_stop_lanes(text + i + 48)));
    if (_mm_movemask_epi8(any) != 0) break;
  }
  return i;
}

// find_string_close's blocks from text[i] on, a block's start in the string
// at text[open] with no stop before it. The first call, from the string's
// first byte, hands a string with no stop in its first 64 bytes, mostly a
// long one, over to find_long_string_close.
template <bool kFirst>
inline bool string_close_blocks(const unsigned char* text, uint32_t open, uint32_t i, uint32_t length,
                                uint32_t* close, uint32_t* resume) noexcept;

// The rest of a long string: the 64-byte steps, then its last blocks.
[[gnu::noinline]] inline bool find_long_string_close(const unsigned char* text, uint32_t open, uint32_t from,
                                                     uint32_t length, uint32_t* close, uint32_t* resume) noexcept {
  return string_close_blocks<false>(text, open, skip_plain_64(text, from, length), length, close, resume);
}

template <bool kFirst>
inline bool string_close_blocks(const unsigned char* text, uint32_t open, uint32_t i, uint32_t length,
                                uint32_t* close, uint32_t* resume) noexcept {
  // Quotes apart from the other stops: whether the first stop closes the
  // string is told from the masks, not by reading the byte again once its
  // offset is known, which every later step of the caller waits for.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i zero = _mm_setzero_si128();
  for (; length - i >= 16; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
    const uint32_t quotes = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote)));
    const uint32_t others = static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, backslash), _mm_cmpeq_epi8(v, zero))));
    // Most strings end in their first block: that way is laid out straight.
    if (__builtin_expect((quotes | others) == 0, !kFirst)) {
      if constexpr (kFirst) {
        if (i - open == 49) return find_long_string_close(text, open, i + 16, length, close, resume);
      }
      continue;
    }
    // Bits up to the first quote, all of them when there is none.
    if (__builtin_expect((others & (quotes ^ (quotes - 1))) == 0, 1)) {
      *close = i + static_cast<uint32_t>(__builtin_ctz(quotes));
      return true;
    }
    // A backslash or a NUL first, in this block, and none before it.
    return find_escaped_string_close(text, i, length, close, resume);
  }
  *resume = i;  // the last bytes of the text: scan_string_from reads them
  return false;
}
#endif

// The encoder's string scan: true with *close the closing quote, exactly as
// scan_string finds it, for strings whose escapes are all sound and which end
// before text[length] and any NUL; false when it can't tell, with *resume
// where scan_string_from goes on to give scan_string's answer (a string that
// runs into the text's last 16 bytes is then read once, not twice). Escapes
// are only found here, never decoded: the message carries the bytes as
// written. Without SSE2 this is scan_string.
inline bool find_string_close(const unsigned char* text, uint32_t open, uint32_t length, uint32_t* close,
                              uint32_t* resume) noexcept {
#if defined(KORVEL_TOKENIZER_SSE2)
  return string_close_blocks<true>(text, open, open + 1, length, close, resume);
#else
  *resume = open + 1;
  return scan_string(text, open, length, close) == ValueEnd::kComplete;
#endif
}

// A primitive runs to the first white space, ',', ']' or '}'; the end of the
// text is not a delimiter, since more of the primitive could follow there.
inline ValueEnd scan_primitive(const unsigned char* text, uint32_t first, uint32_t length,
                               uint32_t* stop) noexcept {
  const uint32_t at = find_primitive_stop(text, first, length);
  if (at < length) {
    const uint8_t kind = kPrimitive.of[text[at]];
    if (kind == kPrimEnd) {
      *stop = at;
      return ValueEnd::kComplete;
    }
    if (kind == kPrimBad) return ValueEnd::kInvalid;
  }
  return ValueEnd::kPartial;
}

}  // namespace scan
}  // namespace korvel
