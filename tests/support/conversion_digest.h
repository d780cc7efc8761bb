/* SPDX-License-Identifier: Apache-2.0 */
// Digests of conversions: every message packed from a list of texts, and
// every text decoded back from those messages, so that a table of digests
// holds a whole corpus's results.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "korvel/convert.h"

namespace korvel::test {

struct ConversionDigests {
  uint64_t packed = 0;
  uint64_t text = 0;
};

// FNV-1a over each result's size (UINT32_MAX for none) and bytes.
inline void add_to_digest(uint64_t* digest, const void* data, uint32_t size, bool present) {
  const uint32_t mark = present ? size : UINT32_MAX;
  const auto* p = static_cast<const unsigned char*>(data);
  for (int i = 0; i < 4; ++i) *digest = (*digest ^ (mark >> (8 * i) & 0xFF)) * 0x100000001B3ull;
  for (uint32_t i = 0; present && i < size; ++i) *digest = (*digest ^ p[i]) * 0x100000001B3ull;
}

inline ConversionDigests conversion_digests(const std::vector<std::string>& texts, int use_map) {
  ConversionDigests d{0xCBF29CE484222325ull, 0xCBF29CE484222325ull};
  for (const std::string& json : texts) {
    uint32_t size = 0;
    uint8_t* message = json_to_msgpack_n(json.data(), static_cast<uint32_t>(json.size()), &size, use_map);
    add_to_digest(&d.packed, message, size, message != nullptr);
    if (message == nullptr) continue;
    char* text = msgpack_to_json(message, size, use_map);
    add_to_digest(&d.text, text, text != nullptr ? static_cast<uint32_t>(strlen(text)) : 0, text != nullptr);
    free(text);
    free(message);
  }
  return d;
}

}  // namespace korvel::test
