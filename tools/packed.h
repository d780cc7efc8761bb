/* SPDX-License-Identifier: Apache-2.0 */
// The korvel tool's own walk over the bytes of a packed message: every item
// with its offset and form, for `dump`, and the place where a message that
// the library refuses goes wrong, for `check`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace korvel::cli {

enum class ItemKind { kScalar, kStr, kBin, kExt, kArray, kMap };

struct Item {
  size_t offset;       // in the message, header included
  size_t header_size;  // bytes before the payload (the whole item for fixed-size scalars)
  size_t size;         // header and payload
  ItemKind kind;
  const char* form;    // "fixstr", "uint 16", ...
  uint64_t count;      // elements of an array, pairs of a map, payload bytes of str/bin/ext
  std::string value;   // rendered scalar value (not for str/bin/ext/containers)
  const uint8_t* payload;
  int8_t ext_type;
};

// Role of an item inside its parent.
enum class Role { kTop, kElement, kKey, kValue };

struct WalkResult {
  enum Status { kOk, kShort, kBadHeader, kNoValue, kTrailing, kTruncated, kTooDeep, kTooLarge } status = kOk;
  size_t offset = 0;  // where the fault is
  std::string detail;
};

// Walks message[0 .. size), header included, calling `visit` for every item
// in document order with its nesting depth (0 for the top value). Stops at
// the first fault. Accepts what the library's reader accepts: containers
// nested at most `max_depth` deep.
WalkResult walk_packed(const uint8_t* message, size_t size,
                       const std::function<void(const Item&, int depth, Role role)>& visit,
                       int max_depth = 32);

}  // namespace korvel::cli
