/* SPDX-License-Identifier: Apache-2.0 */
// Korvel internals: the codes of a map text, and the codes no Java String should carry.
//
// `korvel map train` writes codes of control bytes and, as codes of one byte, bytes of 0x80
// and above. A Java String holds characters, not bytes: a map file read into one as
// ISO-8859-1 turns each such byte into U+0080..U+00FF, read as UTF-8 into U+FFFD, and through
// Modified UTF-8 the library then gets two or three bytes where the file has one. The map
// installs without a fault and every message packed with it is wrong. No code that the tool
// writes holds one of those characters, and only those two decodings of its bytes make them,
// so a code holding one marks a map mangled on its way into the String: setStringMap refuses
// it. ASCII codes, control-byte codes and codes in other scripts pass.
//
// Nothing here knows about JNI: the tool asks the same question of the maps it writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "jni/java_text.h"
#include "korvel/jtok.h"
#include "korvel/string_map.h"
#include "tokenizer/tokenizer_internal.h"

namespace korvel {
namespace java_map {

// Whether code[0 .. n) holds a character of U+0080..U+00FF (C2 80 .. C3 BF) or U+FFFD
// (EF BF BD). Lead bytes C2, C3 and EF never stand inside a UTF-8 sequence, so a plain scan
// finds them.
inline bool is_mangled_code(const uint8_t* code, size_t n) noexcept {
  for (size_t i = 0; i + 1 < n; ++i) {
    const uint8_t b = code[i], next = code[i + 1];
    if ((b == 0xC2 || b == 0xC3) && (next & 0xC0) == 0x80) return true;
    if (b == 0xEF && next == 0xBF && i + 2 < n && code[i + 2] == 0xBD) return true;
  }
  return false;
}

// Whether a code, as a map file holds it, reaches the library as it stands through a String
// read from the file as UTF-8, and setStringMap takes it: UTF-8 with no character beyond U+FFFF
// (the String would hold it as two surrogates) and not mangled-looking. A byte of 0x80 and above
// alone, the tool's one-byte codes, is no UTF-8.
inline bool string_carries_code(const uint8_t* code, size_t n) noexcept {
  if (!java_text::is_utf8<false>(code, n)) return false;
  for (size_t i = 0; i < n; ++i) {
    if (code[i] >= 0xF0) return false;
  }
  return !is_mangled_code(code, n);
}

namespace detail {

inline bool token_is(const char* text, const jtok_token& t, const char* word) noexcept {
  const size_t n = std::strlen(word);
  return static_cast<size_t>(t.end - t.start) == n && std::memcmp(text + t.start, word, n) == 0;
}

// The JSON form: a string directly followed by a string is a pair, the keys "version" and
// "type" excepted; a wrong "type" ends the reading (the loader refuses the whole text).
template <typename Visit>
bool any_json_code(const char* text, uint32_t length, Visit visit) noexcept {
  jtok_state state;
  jtok_init(&state);
  jtok_token* tokens = nullptr;
  uint32_t capacity = 0;
  const int n = tokenize(&state, text, length, &tokens, &capacity, TokenGrowth::kGeometric);
  bool found = false;
  const jtok_token* key = nullptr;
  for (int i = 0; !found && i < n; ++i) {
    const jtok_token& t = tokens[i];
    if (t.type != JTOK_STRING) {
      key = nullptr;
    } else if (key == nullptr) {
      key = &t;
    } else {
      const bool type = token_is(text, *key, "type");
      if (type && !token_is(text, t, "JsonStringMap")) break;
      if (!type && !token_is(text, *key, "version")) {
        found = visit(text + key->start, static_cast<size_t>(key->end - key->start));
      }
      key = nullptr;
    }
  }
  std::free(tokens);
  return found;
}

// The line form: after the version line, "code|text" lines; carriage returns are not counted,
// and a code is the bytes its count covers from its first byte, as the loader copies it.
template <typename Visit>
bool any_line_code(const char* text, uint32_t length, Visit visit) noexcept {
  const void* first_lf = length == 0 ? nullptr : std::memchr(text, '\n', length);
  if (first_lf == nullptr) return false;
  bool has_code = false;
  uint32_t code_start = 0, code_len = 0, seg_start = 0, seg_len = 0;
  for (uint32_t i = static_cast<uint32_t>(static_cast<const char*>(first_lf) - text) + 1; i < length; ++i) {
    switch (text[i]) {
      case '\r':
        break;
      case '\n':
        if (seg_len != 0 && has_code && visit(text + code_start, static_cast<size_t>(code_len))) return true;
        has_code = false;
        seg_len = 0;
        break;
      case '|':
        if (seg_len != 0) {
          has_code = true;
          code_start = seg_start;
          code_len = seg_len;
          seg_len = 0;
        }
        break;
      default:
        if (seg_len++ == 0) seg_start = i;
    }
  }
  return false;
}

}  // namespace detail

// Whether some pair that set_string_map reads from text[0 .. length) in `format` has a code
// for which visit(code, size) is true. Text the loader refuses may stop the search early.
template <typename Visit>
bool any_code(const char* text, uint32_t length, int format, Visit visit) noexcept {
  return format == KORVEL_MAP_FORMAT_JSON ? detail::any_json_code(text, length, visit)
                                          : detail::any_line_code(text, length, visit);
}

// Whether the map text, as a Java String hands it over, holds a code that only a mangled
// decoding of a trained map makes.
inline bool holds_mangled_code(const char* text, uint32_t length, int format) noexcept {
  return any_code(text, length, format, [](const char* code, size_t size) {
    return is_mangled_code(reinterpret_cast<const uint8_t*>(code), size);
  });
}

}  // namespace java_map
}  // namespace korvel
