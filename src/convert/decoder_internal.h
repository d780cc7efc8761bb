/* SPDX-License-Identifier: Apache-2.0 */
// Korvel internals: the decoder's entries, top-down. msgpack_to_json goes
// through decode_message (the header) and body_to_json (the text's block, the
// string map, the verdict); msgpack_object_print through print_object.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/heap_block.h"
#include "korvel/object.h"
#include "korvel/string_map.h"

namespace korvel {
namespace detail {

// msgpack_to_json on data[0 .. len), with the text's length in *length (0
// when there is no text) and its block handed back as `block` says (kAsIs:
// not shrunk, for a caller that copies the text out and frees it at once).
char* decode_message(const uint8_t* data, uint32_t len, int use_map, size_t* length,
                     ResultBlock block) noexcept;

// Prints the body of a packed message (the bytes after FA 01) as
// msgpack_to_json does. Returns what msgpack_unpack returns for the same
// bytes (unpack_success, unpack_extra_bytes, unpack_incomplete or
// unpack_parse_error: the readers share their rules). *text is the text on
// unpack_success, null otherwise and when memory ran out; *length, where
// given, its length (0 without a text), and its block as decode_message's.
int body_to_json(const uint8_t* body, uint32_t len, int use_map, char** text, size_t* length = nullptr,
                 ResultBlock block = ResultBlock::kFitted) noexcept;

// msgpack_object_print.
int print_object(char** text, msgpack_object object, const string_map_entry* entries) noexcept;

}  // namespace detail
}  // namespace korvel
