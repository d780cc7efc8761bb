// SPDX-License-Identifier: Apache-2.0
// The C entry points of conversion (korvel/convert.h).
#include "korvel/convert.h"

extern "C" int msgpack_is_valid(const uint8_t* data) noexcept {
  // Byte 1 is read only after byte 0 matched, so a caller holding one byte
  // that isn't 0xFA is safe.
  return data != nullptr && data[0] == 0xFA && data[1] == 0x01 ? 1 : 0;
}
