/* SPDX-License-Identifier: Apache-2.0 */
// Korvel internals: the words a string or primitive may spell, which the
// encoder writes as nil or a boolean instead. The encoder reads them; the
// string map's index marks the texts that spell one, since a word is written
// as its byte even where the map has a code for it.
#pragma once

#include <cstdint>
#include <cstring>

namespace korvel {
namespace words {

// ASCII case is ignored by setting bit 0x20 of every byte: for letters that
// maps exactly the two cases of one letter together, and the words are all
// letters.

inline uint32_t load4(const char* p) noexcept {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline bool is_word4(const char* p, const char* word) noexcept {
  return (load4(p) | 0x20202020u) == load4(word);
}

enum : uint8_t { kNotWord = 0, kNil = 0xC0, kFalse = 0xC2, kTrue = 0xC3 };

// A string's word: "null" and "nil" are nil, "true" and "false" booleans.
inline uint8_t string_word(const char* p, uint32_t size) noexcept {
  switch (size) {
    case 3:
      return (p[0] | 0x20) == 'n' && (p[1] | 0x20) == 'i' && (p[2] | 0x20) == 'l' ? kNil : kNotWord;
    case 4:
      if (is_word4(p, "null")) return kNil;
      return is_word4(p, "true") ? kTrue : kNotWord;
    case 5:
      return is_word4(p, "fals") && (p[4] | 0x20) == 'e' ? kFalse : kNotWord;
    default:
      return kNotWord;
  }
}

// A primitive's word: the same without "nil", which a primitive spells as a str.
inline uint8_t primitive_word(const char* p, uint32_t size) noexcept {
  if (size == 4) {
    if (is_word4(p, "null")) return kNil;
    return is_word4(p, "true") ? kTrue : kNotWord;
  }
  if (size == 5) return is_word4(p, "fals") && (p[4] | 0x20) == 'e' ? kFalse : kNotWord;
  return kNotWord;
}

}  // namespace words
}  // namespace korvel
