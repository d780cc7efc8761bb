// SPDX-License-Identifier: Apache-2.0
// A C++ program built from an installed Korvel alone, through find_package(Korvel) and the
// imported target Korvel::Korvel. Exits 1 when the round trip gives other text.
#include <korvel/korvel.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main() {
  const char json[] = "[\"FALSE\", \"Nil\", 1e-7, 1e39, \"caf\\u00e9\"]";
  // Literal words in any case come back as literals, floats are 32-bit with six decimals (inf
  // past their range), escapes stay as written.
  const char expected[] = "[\"false\", null, 0.000000, inf, \"caf\\u00e9\"]";
  uint32_t size = 0;
  uint8_t *packed = json_to_msgpack(json, &size, 0);
  char *back = packed ? msgpack_to_json(packed, size, 0) : nullptr;
  const bool ok = back && std::strcmp(back, expected) == 0;
  std::printf("find_package consumer: %s\n", back ? back : "(null)");
  if (!ok)
    std::fprintf(stderr, "expected %s\n", expected);
  std::free(back);
  std::free(packed);
  return ok ? 0 : 1;
}
