/* SPDX-License-Identifier: Apache-2.0 */
// Korvel internals: the direct printer behind msgpack_to_json, with its verdict.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/heap_block.h"

namespace korvel {

// Prints the body of a packed message (the bytes after FA 01) as
// msgpack_to_json does. Returns what msgpack_unpack returns for the same
// bytes (unpack_success, unpack_extra_bytes, unpack_incomplete or
// unpack_parse_error: the readers share their rules). *text is the text on
// unpack_success, null otherwise and when memory ran out.
int body_to_json(const uint8_t* body, uint32_t len, int use_map, char** text) noexcept;

namespace detail {

// msgpack_to_json on data[0 .. len), with the text's length in *length (0
// when there is no text) and its block handed back as `block` says (kAsIs:
// not shrunk, for a caller that copies the text out and frees it at once).
char* decode_message(const uint8_t* data, uint32_t len, int use_map, size_t* length,
                     ResultBlock block) noexcept;

}  // namespace detail

}  // namespace korvel
