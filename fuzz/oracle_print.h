// SPDX-License-Identifier: Apache-2.0
// The fuzz targets' reference printer: a decoded tree as msgpack_to_json
// prints it, with C-locale printf for numbers and codes looked up
// first-match-wins.
#pragma once

#include <cstdarg>

#include "fuzz_common.h"

namespace fuzz {

// Stops at the first zero byte even when size goes further, so the four bytes "ab\0c" add only
// "ab". Nothing is escaped.
inline void append_bytes(std::string& out, const char* bytes, uint32_t size) {
  for (uint32_t i = 0; i < size && bytes[i] != 0; ++i) out += bytes[i];
}

void append_format(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
inline void append_format(std::string& out, const char* format, ...) {
  // vsnprintf cuts off whatever doesn't fit. The longest %f text of a double is a sign, 309
  // digits, the point and 6 decimals, 317 characters, so 400 leaves room.
  char buffer[400];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  out += buffer;
}

// Appends to out without clearing it, so a caller that reuses the string must clear it first.
// Arrays and maps recurse with the same entries; key changes only how nil is written.
inline void reference_print(std::string& out, const msgpack_object& o, const string_map_entry* entries, bool key) {
  switch (o.kind) {
    case kind_nil: out += key ? "\"null\"" : "null"; break;
    case kind_boolean: out += o.payload.boolean ? "\"true\"" : "\"false\""; break;
    case kind_positive_integer:
      append_format(out, "%llu", static_cast<unsigned long long>(o.payload.unsigned_value));
      break;
    case kind_negative_integer:
      append_format(out, "%lli", static_cast<long long>(o.payload.signed_value));
      break;
    case kind_float: append_format(out, "%f", o.payload.float_value); break;
    case kind_str: {
      out += '"';
      const char* text = nullptr;
      for (const string_map_entry* e = entries; e && e->code && e->text; ++e) {
        // Comparing lengths first keeps memcmp within both buffers, and a string holding "a\0"
        // doesn't match the code "a".
        if (std::strlen(e->code) == o.payload.str.size &&
            std::memcmp(e->code, o.payload.str.bytes, o.payload.str.size) == 0) {
          text = e->text;
          break;
        }
      }
      if (text) out += text;
      else append_bytes(out, o.payload.str.bytes, o.payload.str.size);
      out += '"';
      break;
    }
    case kind_bin:
      out += '"';
      append_bytes(out, o.payload.bin.bytes, o.payload.bin.size);
      out += '"';
      break;
    case kind_ext:
      // The type stands outside the quotes: type 5 with bytes "ab" gives (ext: 5)"ab".
      append_format(out, "(ext: %i)", static_cast<int>(o.payload.ext.type));
      out += '"';
      append_bytes(out, o.payload.ext.bytes, o.payload.ext.size);
      out += '"';
      break;
    // Written without a lookup, so an entry with an empty code has no effect here.
    case kind_empty_str: out += "\"\""; break;
    case kind_array:
      out += '[';
      for (uint32_t i = 0; i < o.payload.array.size; ++i) {
        if (i) out += ", ";
        reference_print(out, o.payload.array.items[i], entries, false);
      }
      out += ']';
      break;
    case kind_map:
      out += '{';
      for (uint32_t i = 0; i < o.payload.map.size; ++i) {
        if (i) out += ", ";
        reference_print(out, o.payload.map.pairs[i].key, entries, true);
        out += ':';
        reference_print(out, o.payload.map.pairs[i].value, entries, false);
      }
      out += '}';
      break;
    default: FUZZ_CHECK(!"the unpacker made an object of no kind");
  }
}

}  // namespace fuzz
