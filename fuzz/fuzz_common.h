/* SPDX-License-Identifier: Apache-2.0 */
// Helpers shared by the fuzz targets: a check that aborts with a message (so
// libFuzzer and the replay driver both report it), a reader that takes the
// fuzzer's choices from the front of the input, and small tree utilities.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "korvel/korvel.h"

#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: property violated: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

namespace fuzz {

// Takes choices from the front of the input; what is left is the payload.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t byte() {
    if (size_ == 0) return 0;
    --size_;
    return *data_++;
  }
  uint16_t u16() { return static_cast<uint16_t>(byte() | byte() << 8); }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  const uint8_t* data_;
  size_t size_;
};

inline int vector_write(void* data, const char* bytes, size_t count) {
  if (count != 0) {
    auto* out = static_cast<std::vector<uint8_t>*>(data);
    out->insert(out->end(), bytes, bytes + count);
  }
  return 0;
}

// The canonical bytes of a tree: what msgpack_pack_object writes. Two trees
// with the same bytes hold the same value (NaN payloads included), so this is
// the comparison where msgpack_object_equal's NaN rule gets in the way.
inline std::vector<uint8_t> pack(const msgpack_object& object) {
  std::vector<uint8_t> out;
  msgpack_packer packer{&out, vector_write};
  FUZZ_CHECK(msgpack_pack_object(&packer, object) >= 0);
  return out;
}

inline bool has_nan(const msgpack_object& o) {
  switch (o.kind) {
    case kind_float: return std::isnan(o.payload.float_value);
    case kind_array:
      for (uint32_t i = 0; i < o.payload.array.size; ++i)
        if (has_nan(o.payload.array.items[i])) return true;
      return false;
    case kind_map:
      for (uint32_t i = 0; i < o.payload.map.size; ++i)
        if (has_nan(o.payload.map.pairs[i].key) || has_nan(o.payload.map.pairs[i].value)) return true;
      return false;
    default: return false;
  }
}

}  // namespace fuzz
