// SPDX-License-Identifier: Apache-2.0
// The streaming unpacker fed a stream in pieces, each value it hands out
// checked against the one-shot reader's, its zones kept and freed out of
// order.
#pragma once

#include "fuzz_common.h"

namespace fuzz {

struct Kept {
  msgpack_zone* zone;
  msgpack_object object;
  std::vector<uint8_t> bytes;
};

inline void release(std::vector<Kept>& kept, size_t index) {
  FUZZ_CHECK(fuzz::pack(kept[index].object) == kept[index].bytes);
  msgpack_zone_free(kept[index].zone);
  kept.erase(kept.begin() + static_cast<long>(index));
}


struct Streamed {
  size_t values = 0;
  int end = unpack_incomplete;
};

// Feeds `stream` in the pieces given (cycled), checking each value against
// `want` as it comes, keeping some zones and freeing them out of order.
inline Streamed feed_in_pieces(const uint8_t* stream, uint32_t len, uint32_t initial_size, uint8_t order,
                              const std::vector<uint32_t>& pieces, const std::vector<std::vector<uint8_t>>& want) {
  msgpack_unpacker* unpacker = msgpack_unpacker_new(initial_size);
  FUZZ_CHECK(unpacker);
  msgpack_unpacked result{nullptr, {}};
  std::vector<Kept> kept;
  Streamed out;
  uint32_t fed = 0;
  for (size_t piece = 0; fed < len && out.end == unpack_incomplete; ++piece) {
    uint32_t n = pieces[piece % pieces.size()];
    if (n > len - fed) n = len - fed;
    FUZZ_CHECK(msgpack_unpacker_reserve_buffer(unpacker, n));
    FUZZ_CHECK(msgpack_unpacker_buffer_capacity(unpacker) >= n);
    std::memcpy(msgpack_unpacker_buffer(unpacker), stream + fed, n);
    msgpack_unpacker_buffer_consumed(unpacker, n);
    fed += n;
    int r;
    while ((r = msgpack_unpacker_next(unpacker, &result)) == unpack_success) {
      FUZZ_CHECK(out.values < want.size());
      FUZZ_CHECK(result.zone);
      std::vector<uint8_t> bytes = fuzz::pack(result.object);
      FUZZ_CHECK(bytes == want[out.values]);
      ++out.values;
      if (order & 1) {  // keep this value's zone; the next call must not free it
        kept.push_back({result.zone, result.object, std::move(bytes)});
        result.zone = nullptr;
        if (kept.size() > 8) release(kept, (order >> 1) % kept.size());
      }
    }
    FUZZ_CHECK(r == unpack_incomplete || r == unpack_parse_error);
    if (r == unpack_parse_error) {
      FUZZ_CHECK(result.zone == nullptr);
      out.end = r;
    }
  }
  if (order & 2) {
    msgpack_unpacker_free(unpacker);
    unpacker = nullptr;
  }
  while (!kept.empty()) release(kept, (order & 4) ? kept.size() - 1 : 0);
  msgpack_zone_free(result.zone);
  msgpack_unpacker_free(unpacker);
  return out;
}

}  // namespace fuzz
