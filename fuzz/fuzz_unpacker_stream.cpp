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
#include "oracle_stream.h"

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

  fuzz::Streamed in_pieces = fuzz::feed_in_pieces(stream, len, initial_size, order, pieces, want);
  fuzz::Streamed at_once = fuzz::feed_in_pieces(stream, len, initial_size, order ^ 7, {len + 1}, want);
  FUZZ_CHECK(in_pieces.values == at_once.values && in_pieces.end == at_once.end);
  FUZZ_CHECK(in_pieces.values == want.size());
  FUZZ_CHECK(in_pieces.end == want_end ||
             (want_end == unpack_incomplete && in_pieces.end == unpack_parse_error));
  return 0;
}
