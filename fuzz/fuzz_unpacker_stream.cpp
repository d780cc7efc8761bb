// SPDX-License-Identifier: Apache-2.0
// The streaming unpacker fed the same bytes in fuzzer-chosen pieces gives the
// values that msgpack_unpack_next gives over the whole buffer, in order, and
// ends as a streaming unpacker fed everything at once does. Against the
// one-shot end there is one allowed difference: with the whole input at hand
// a container that can't be completed is incomplete at once, where the
// streaming unpacker reads on and may meet nesting beyond 32 first.
//
// Input: one byte for the initial buffer size, one byte of choices for the
// order in which handed-out zones are freed, one byte n (mod 16) and n bytes
// of piece lengths used in a cycle, then the stream. Handed-out zones are kept
// for a while and freed out of order, some after the unpacker is gone, and
// their values are packed again just before: their bytes must still be there.
#include "fuzz_common.h"

namespace {

struct Kept {
  msgpack_zone* zone;
  msgpack_object object;
  std::vector<uint8_t> bytes;
};

void release(std::vector<Kept>& kept, size_t index) {
  FUZZ_CHECK(fuzz::pack(kept[index].object) == kept[index].bytes);
  msgpack_zone_free(kept[index].zone);
  kept.erase(kept.begin() + static_cast<long>(index));
}

}  // namespace

namespace {

struct Streamed {
  size_t values = 0;
  int end = unpack_incomplete;
};

// Feeds `stream` in the pieces given (cycled), checking each value against
// `want` as it comes, keeping some zones and freeing them out of order.
Streamed run(const uint8_t* stream, uint32_t len, uint32_t initial_size, uint8_t order,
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  uint32_t initial_size = in.byte();
  uint8_t order = in.byte();
  std::vector<uint32_t> pieces;
  for (int n = in.byte() % 16; n > 0; --n) pieces.push_back(1 + in.byte());
  if (pieces.empty()) pieces.push_back(static_cast<uint32_t>(in.size()) + 1);
  const uint8_t* stream = in.data();
  const uint32_t len = static_cast<uint32_t>(in.size());

  // One-shot reference.
  std::vector<std::vector<uint8_t>> want;
  int want_end;
  {
    msgpack_unpacked result{nullptr, {}};
    uint32_t off = 0;
    while ((want_end = msgpack_unpack_next(&result, stream, len, &off)) == unpack_success)
      want.push_back(fuzz::pack(result.object));
    msgpack_unpack_next(&result, nullptr, 0, nullptr);
    FUZZ_CHECK(want_end == unpack_incomplete || want_end == unpack_parse_error);
  }

  Streamed in_pieces = run(stream, len, initial_size, order, pieces, want);
  Streamed at_once = run(stream, len, initial_size, order ^ 7, {len + 1}, want);
  FUZZ_CHECK(in_pieces.values == at_once.values && in_pieces.end == at_once.end);
  FUZZ_CHECK(in_pieces.values == want.size());
  FUZZ_CHECK(in_pieces.end == want_end ||
             (want_end == unpack_incomplete && in_pieces.end == unpack_parse_error));
  return 0;
}
