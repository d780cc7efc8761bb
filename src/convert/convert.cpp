// SPDX-License-Identifier: Apache-2.0
// The C entry points of conversion (korvel/convert.h), top-down: each checks
// its arguments and hands the rest to the encoder or the decoder.
#include <cstring>

#include "convert/decoder_internal.h"
#include "convert/encoder_internal.h"
#include "korvel/convert.h"

extern "C" uint8_t* json_to_msgpack(const char* json, uint32_t* size, int use_map) noexcept {
  using namespace korvel::detail;
  if (size != nullptr) *size = 0;
  if (json == nullptr || size == nullptr) return nullptr;
  return encode_json(json, strlen(json), use_map, TextEnd::kTerminated, false, size);
}

extern "C" uint8_t* json_to_msgpack_n(const char* json, uint32_t length, uint32_t* size, int use_map) noexcept {
  using namespace korvel::detail;
  if (size != nullptr) *size = 0;
  if (json == nullptr || size == nullptr) return nullptr;
  // The caller's bytes, read where they are: nothing past them, no copy.
  return encode_json(json, length, use_map, TextEnd::kBounded, true, size);
}

extern "C" char* msgpack_to_json(const uint8_t* data, uint32_t len, int use_map) noexcept {
  size_t length;
  return korvel::detail::decode_message(data, len, use_map, &length, korvel::detail::ResultBlock::kFitted);
}

extern "C" int msgpack_is_valid(const uint8_t* data) noexcept {
  // Byte 1 is read only after byte 0 matched, so a caller holding one byte
  // that isn't 0xFA is safe.
  return data != nullptr && data[0] == 0xFA && data[1] == 0x01 ? 1 : 0;
}

extern "C" int msgpack_object_print(char** text, msgpack_object object,
                                    const string_map_entry* entries) noexcept {
  return korvel::detail::print_object(text, object, entries);
}
