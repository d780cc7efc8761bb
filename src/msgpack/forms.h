/* SPDX-License-Identifier: Apache-2.0 */
// Korvel internals: the packed forms, described once for every reader (the
// unpacker, the direct JSON printer and the tool's walk), with the rules by
// which all of them refuse a value.
//
// A value starts with a header byte. Its form says what follows it:
//
//   header byte | field (0, 1, 2, 4 or 8 bytes, big-endian) | payload
//
//   scalars     the field is the value itself (uint, int, float); fix forms
//               carry it in the header byte
//   str, bin    the field is the payload length; fixstr carries it in the byte
//   ext         the field is the data length, then a type byte and the data;
//               fixext has no field and a fixed data length
//   array, map  the field is the count of elements or pairs, which follow as
//               values of their own; the fix forms carry it in the byte
//
// Refusals, the same wherever the bytes are read:
//   - a container header while KORVEL_UNPACK_MAX_DEPTH containers are open
//     (empty containers included), checked once its count field is there;
//   - a container whose element storage (count x record size) would pass 32
//     bits: msgpack_unpack could never build it, so nobody prints it either;
//   - an ext whose 32-bit data length is 2^32 - 1 (with its type byte it
//     can't be counted in 32 bits);
//   - with the whole input at hand: a container that the bytes left can't
//     complete is incomplete at its header, before anything inside it is
//     read (so that verdict wins over a nesting error further in).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/byte_order.h"
#include "korvel/object.h"
#include "korvel/unpack.h"

namespace korvel::forms {

enum Form : uint8_t {
  kFormPositiveFix,  // 0x00..0x7F: the value is the byte
  kFormNegativeFix,  // 0xE0..0xFF: the value is the byte as int8
  kFormNil,
  kFormEmptyStr,     // 0xC1: the empty string, no payload
  kFormFalse,
  kFormTrue,
  kFormUint,          // field: the value
  kFormInt,           // field: the value, two's complement
  kFormFloat,         // field: IEEE binary32 (4) or binary64 (8)
  kFormStr,           // field: the length (none for fixstr)
  kFormBin,           // field: the length
  kFormExt,           // field: the data length (none for fixext); type byte, data
  kFormArray,         // field: the element count (none for fixarray)
  kFormMap,           // field: the pair count (none for fixmap)
};

// Four bytes, so that a reader fetches an entry with one load.
struct alignas(4) FormInfo {
  Form form;
  uint8_t field;  // bytes after the header byte before the payload or items
  uint8_t fixed;  // fix forms: the length or count in the byte; fixext: its data length
};
static_assert(sizeof(FormInfo) == 4, "one word per header byte");

namespace detail {

constexpr FormInfo describe(uint8_t b) noexcept {
  if (b <= 0x7F) return {kFormPositiveFix, 0, 0};
  if (b <= 0x8F) return {kFormMap, 0, static_cast<uint8_t>(b & 0x0F)};
  if (b <= 0x9F) return {kFormArray, 0, static_cast<uint8_t>(b & 0x0F)};
  if (b <= 0xBF) return {kFormStr, 0, static_cast<uint8_t>(b & 0x1F)};
  if (b >= 0xE0) return {kFormNegativeFix, 0, 0};
  switch (b) {
    case 0xC0: return {kFormNil, 0, 0};
    case 0xC1: return {kFormEmptyStr, 0, 0};
    case 0xC2: return {kFormFalse, 0, 0};
    case 0xC3: return {kFormTrue, 0, 0};
    case 0xC4: return {kFormBin, 1, 0};
    case 0xC5: return {kFormBin, 2, 0};
    case 0xC6: return {kFormBin, 4, 0};
    case 0xC7: return {kFormExt, 1, 0};
    case 0xC8: return {kFormExt, 2, 0};
    case 0xC9: return {kFormExt, 4, 0};
    case 0xCA: return {kFormFloat, 4, 0};
    case 0xCB: return {kFormFloat, 8, 0};
    case 0xCC: return {kFormUint, 1, 0};
    case 0xCD: return {kFormUint, 2, 0};
    case 0xCE: return {kFormUint, 4, 0};
    case 0xCF: return {kFormUint, 8, 0};
    case 0xD0: return {kFormInt, 1, 0};
    case 0xD1: return {kFormInt, 2, 0};
    case 0xD2: return {kFormInt, 4, 0};
    case 0xD3: return {kFormInt, 8, 0};
    case 0xD4: return {kFormExt, 0, 1};
    case 0xD5: return {kFormExt, 0, 2};
    case 0xD6: return {kFormExt, 0, 4};
    case 0xD7: return {kFormExt, 0, 8};
    case 0xD8: return {kFormExt, 0, 16};
    case 0xD9: return {kFormStr, 1, 0};
    case 0xDA: return {kFormStr, 2, 0};
    case 0xDB: return {kFormStr, 4, 0};
    case 0xDC: return {kFormArray, 2, 0};
    case 0xDD: return {kFormArray, 4, 0};
    case 0xDE: return {kFormMap, 2, 0};
    default: return {kFormMap, 4, 0};  // 0xDF
  }
}

struct Table {
  FormInfo at[256];
  constexpr Table() noexcept : at{} {
    for (int b = 0; b < 256; ++b) at[b] = describe(static_cast<uint8_t>(b));
  }
};

inline constexpr Table kTable{};

}  // namespace detail

// The form of the value that header byte `b` starts.
inline constexpr const FormInfo& form_of(uint8_t b) noexcept { return detail::kTable.at[b]; }

// A length or count field of 1, 2 or 4 bytes.
inline uint32_t load_length(const uint8_t* p, uint32_t width) noexcept {
  return width == 1 ? p[0] : width == 2 ? load_be16(p) : load_be32(p);
}

// A scalar field of 1, 2, 4 or 8 bytes, unsigned.
inline uint64_t load_unsigned(const uint8_t* p, uint32_t width) noexcept {
  return width == 8 ? load_be64(p) : load_length(p, width);
}

// A scalar field of 1, 2, 4 or 8 bytes, sign-extended.
inline int64_t load_signed(const uint8_t* p, uint32_t width) noexcept {
  return width == 1   ? static_cast<int8_t>(p[0])
         : width == 2 ? static_cast<int16_t>(load_be16(p))
         : width == 4 ? static_cast<int32_t>(load_be32(p))
                      : static_cast<int64_t>(load_be64(p));
}

// A float field: binary32 widened, or binary64.
inline double load_float(const uint8_t* p, uint32_t width) noexcept {
  if (width == 4) {
    const uint32_t bits = load_be32(p);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
  }
  const uint64_t bits = load_be64(p);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// Bytes from `from` to `to` within one input, as an unsigned 32-bit count:
// inputs are at most 2^32 - 1 bytes, and a pointer difference (signed, as
// wide as a pointer) would overflow past 2 GiB on 32-bit targets.
inline uint32_t span(const uint8_t* from, const uint8_t* to) noexcept {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(to) - reinterpret_cast<uintptr_t>(from));
}

// ---- Refusal rules ------------------------------------------------------------------

// Bytes of element storage a reader builds for one element (array) or pair (map).
inline constexpr size_t record_size(bool is_map) noexcept {
  return is_map ? sizeof(msgpack_object_pair) : sizeof(msgpack_object);
}

// Whether the storage for `count` elements or pairs fits 32 bits. On every
// target: 64-bit builds give the answer that the 32-bit target must give.
inline constexpr bool storage_fits(uint64_t count, bool is_map) noexcept {
  return count <= UINT32_MAX / record_size(is_map);
}

// Whether an ext's data length can be counted with its type byte in 32 bits.
inline constexpr bool ext_length_fits(uint32_t length) noexcept { return length != UINT32_MAX; }

enum class Refusal { kNone, kTooDeep, kTooLarge };

// The rules for every container header, whole input or stream: the depth
// first (for empty containers too), then the storage.
inline constexpr Refusal container_refusal(uint64_t count, bool is_map, uint32_t open) noexcept {
  if (open >= KORVEL_UNPACK_MAX_DEPTH) return Refusal::kTooDeep;
  if (!storage_fits(count, is_map)) return Refusal::kTooLarge;
  return Refusal::kNone;
}

// Bytes that one open container still needs after the value now being read
// inside it: one per element, one for the value of a pair whose key is being
// read, two per further pair. `remaining` counts the element or pair being
// read.
inline constexpr uint64_t owed_after_current(uint64_t remaining, bool is_map, bool at_value) noexcept {
  if (!is_map) return remaining - 1;
  return at_value ? 2 * (remaining - 1) : 2 * remaining - 1;
}

// Declared counts below this are not checked against the open containers:
// their storage is small however deep they nest.
inline constexpr uint32_t kOwedCheckMin = 16;

// Whole input only: whether `count` elements or pairs can't be completed by
// the `left` bytes after the header (one per element, two per pair), together
// with what the open containers still need. `owed()` sums
// owed_after_current over the open containers; it is asked only for large
// counts.
template <typename Owed>
inline bool cannot_complete(uint64_t count, bool is_map, uint64_t left, const Owed& owed) noexcept {
  if (count == 0) return false;
  uint64_t wanted = is_map ? 2 * count : count;
  if (count >= kOwedCheckMin) wanted += owed();
  return wanted > left;
}

// ---- Names ---------------------------------------------------------------------------

// The form's name for people ("fixstr", "uint 16", ...).
inline const char* form_name(uint8_t b) noexcept {
  const FormInfo& f = form_of(b);
  const unsigned w = f.field;
  switch (f.form) {
    case kFormPositiveFix: return "positive fixint";
    case kFormNegativeFix: return "negative fixint";
    case kFormNil: return "nil";
    case kFormEmptyStr: return "empty str";
    case kFormFalse: return "false";
    case kFormTrue: return "true";
    case kFormUint: return w == 1 ? "uint 8" : w == 2 ? "uint 16" : w == 4 ? "uint 32" : "uint 64";
    case kFormInt: return w == 1 ? "int 8" : w == 2 ? "int 16" : w == 4 ? "int 32" : "int 64";
    case kFormFloat: return w == 4 ? "float 32" : "float 64";
    case kFormStr: return w == 0 ? "fixstr" : w == 1 ? "str 8" : w == 2 ? "str 16" : "str 32";
    case kFormBin: return w == 1 ? "bin 8" : w == 2 ? "bin 16" : "bin 32";
    case kFormExt:
      if (w != 0) return w == 1 ? "ext 8" : w == 2 ? "ext 16" : "ext 32";
      switch (f.fixed) {
        case 1: return "fixext 1";
        case 2: return "fixext 2";
        case 4: return "fixext 4";
        case 8: return "fixext 8";
        default: return "fixext 16";
      }
    case kFormArray: return w == 0 ? "fixarray" : w == 2 ? "array 16" : "array 32";
    case kFormMap: return w == 0 ? "fixmap" : w == 2 ? "map 16" : "map 32";
  }
  return "?";
}

}  // namespace korvel::forms
