/* SPDX-License-Identifier: Apache-2.0 */
// Korvel internals: the two ways json_to_msgpack converts a text, exposed so
// that tests and fuzz targets can hold them against each other.
//
// json_to_msgpack first tries the single pass, which reads the text once and
// writes the message as it goes, with no token array. It takes only texts of
// one well-formed value (objects of string keys, arrays without a trailing
// comma, nothing but white space after the value, nesting at most 32 deep,
// no container too large for the decoder's tree), reading strings,
// primitives and white space by the tokenizer's own rules; everything else,
// including every text that fails, it declines, and the token walk, which
// gives the results for any text, runs instead. On a text the single pass
// takes, both give the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/heap_block.h"
#include "map/string_map_internal.h"

namespace korvel {
namespace detail {

enum class DirectResult : uint8_t {
  kDone,      // *data (malloc'd, the caller frees it) and *size hold the message
  kDeclined,  // not a text the single pass takes; nothing allocated
  kNoMemory,  // a buffer couldn't be had; nothing left allocated
};

// ResultBlock (common/heap_block.h): kAsIs spares the fitting copy of a large
// message.

// How the single pass meets the end of the text.
enum class TextEnd : uint8_t {
  kTerminated,  // json[length] is a NUL that may be read, and ends the text
  kBounded,     // nothing from json[length] on is read: the text's last closer
                // ends it, and a text that does not end in '}' or ']' (and
                // white space) is declined
};

// json_to_msgpack (end kTerminated) and json_to_msgpack_n (kBounded) on
// json[0 .. length): the single pass, and the token walk where it declines.
// `may_hold_zero`: whether a zero byte can lie within the text, which then
// gives null, as json_to_msgpack_n's does.
uint8_t* encode_json(const char* json, size_t length, int use_map, TextEnd end, bool may_hold_zero,
                     uint32_t* size, ResultBlock block = ResultBlock::kFitted) noexcept;

// The binding's entry: encode_json on json[0 .. length) with json[length] a
// NUL that the caller provides (so for the Java binding's own buffers no
// copy is made and no terminator looked for).
uint8_t* encode_terminated(const char* json, size_t length, int use_map, bool may_hold_zero,
                           uint32_t* size, ResultBlock block = ResultBlock::kFitted) noexcept;

// The single pass over json[0 .. length). `map` is the snapshot to substitute
// with, or null. Where both ends take a text, they give the same bytes.
DirectResult encode_direct(const char* json, uint32_t length, const MapSnapshot* map, uint8_t** data,
                           uint32_t* size, ResultBlock block = ResultBlock::kFitted,
                           TextEnd end = TextEnd::kTerminated) noexcept;

// The token walk: json_to_msgpack's results for any text of that form,
// including the "Failed to parse JSON" line on standard output and null with
// *size 0 on failure. Reads nothing from json[length] on: the tokenizer ends
// every primitive at a delimiter within the text, which is where the number
// readers stop.
uint8_t* encode_by_tokens(const char* json, uint32_t length, const MapSnapshot* map, uint32_t* size,
                          ResultBlock block = ResultBlock::kFitted) noexcept;

}  // namespace detail
}  // namespace korvel
