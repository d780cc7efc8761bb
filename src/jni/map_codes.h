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
// Nothing here knows about JNI: the tool asks the same question of the maps it writes, and
// setStringMap asks it of the pairs that the loader reads, before they are installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "jni/java_text.h"
#include "korvel/string_map.h"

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

// Whether a code among the pairs the loader read, entries[0 .. count), holds a character that
// only a mangled decoding of a trained map makes.
inline bool any_mangled_code(const string_map_entry* entries, uint32_t count) noexcept {
  for (uint32_t i = 0; i < count; ++i) {
    const char* code = entries[i].code;
    if (code != nullptr && is_mangled_code(reinterpret_cast<const uint8_t*>(code), std::strlen(code))) return true;
  }
  return false;
}

}  // namespace java_map
}  // namespace korvel
