// SPDX-License-Identifier: Apache-2.0
// Bytes -> msgpack_unpack -> msgpack_pack_object -> msgpack_unpack.
//
// Properties, for every value in the input (decoded one after another from
// the offset that the previous call left):
// - the result and the offset agree (success ends at len, extra bytes before);
// - msgpack_unpack_next decodes the same value with the same offset;
// - the packed bytes unpack to exactly one value, equal to the first tree
//   (msgpack_object_equal; for trees with a NaN, equal packed bytes instead);
// - packing is canonical: packing the second tree gives the same bytes.
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint32_t len = static_cast<uint32_t>(size);
  uint32_t off = 0;
  msgpack_unpacked next{nullptr, {}};
  for (int values = 0; values < 64; ++values) {
    msgpack_zone zone;
    FUZZ_CHECK(msgpack_zone_init(&zone, 2048));
    msgpack_object tree;
    uint32_t before = off;
    int r = msgpack_unpack(data, len, &off, &zone, &tree);

    uint32_t next_off = before;
    int rn = msgpack_unpack_next(&next, data, len, &next_off);
    if (r == unpack_success || r == unpack_extra_bytes) {
      FUZZ_CHECK(off > before && (r == unpack_success ? off == len : off < len));
      FUZZ_CHECK(rn == unpack_success && next_off == off && next.zone);
      FUZZ_CHECK(fuzz::pack(next.object) == fuzz::pack(tree));
    } else {
      FUZZ_CHECK(r == unpack_incomplete || r == unpack_parse_error);
      FUZZ_CHECK(r != unpack_incomplete || off >= before);
      FUZZ_CHECK(rn == r);
      FUZZ_CHECK(r != unpack_parse_error || (off == before && !next.zone));
      msgpack_zone_destroy(&zone);
      break;
    }

    std::vector<uint8_t> packed = fuzz::pack(tree);
    msgpack_object again;
    uint32_t packed_off = 0;
    FUZZ_CHECK(msgpack_unpack(packed.data(), static_cast<uint32_t>(packed.size()), &packed_off, &zone,
                              &again) == unpack_success);
    FUZZ_CHECK(packed_off == packed.size());
    if (fuzz::has_nan(tree)) FUZZ_CHECK(!msgpack_object_equal(tree, again));
    else FUZZ_CHECK(msgpack_object_equal(tree, again) && msgpack_object_equal(again, tree));
    FUZZ_CHECK(fuzz::pack(again) == packed);
    msgpack_zone_destroy(&zone);
    if (r == unpack_success) break;
  }
  msgpack_unpack_next(&next, nullptr, 0, nullptr);  // frees the last zone
  FUZZ_CHECK(next.zone == nullptr);
  return 0;
}
