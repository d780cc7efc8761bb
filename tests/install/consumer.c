/* SPDX-License-Identifier: Apache-2.0 */
/* A program built from an installed Korvel alone (headers and flags from pkg-config): a message
 * taken to packed bytes and back, with and without a string map. Exits 1 on the first mismatch. */
#include <korvel/korvel.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char message[] =
    "{\"url\":\"https://example.com/a/long/path\",\"a\":[1,\"x\"],\"ok\":false,\"n\":1234567.89}";

/* Decoded back: ", " between items, false as a string, the float with six decimals. */
static const char expected[] =
    "{\"url\":\"https://example.com/a/long/path\", \"a\":[1, \"x\"], \"ok\":\"false\", \"n\":1234567.875000}";

static int round_trip(int use_map, uint32_t *size) {
  uint8_t *packed = json_to_msgpack(message, size, use_map);
  if (!packed) {
    fprintf(stderr, "encode failed (use_map %d)\n", use_map);
    return 0;
  }
  char *json = msgpack_to_json(packed, *size, use_map);
  int ok = json && strcmp(json, expected) == 0;
  if (!ok)
    fprintf(stderr, "use_map %d: got %s\n      expected %s\n", use_map, json ? json : "(null)", expected);
  free(json);
  free(packed);
  return ok;
}

int main(void) {
  uint32_t plain = 0, mapped = 0;
  if (!round_trip(0, &plain))
    return 1;
  static const char map[] = "3\n\001|https://example.com/a/long/path\n";
  if (set_string_map(map, (uint32_t)strlen(map), 0) != 2 || string_map_version() != 3) {
    fprintf(stderr, "the line-form map was not installed\n");
    return 1;
  }
  if (!round_trip(1, &mapped))
    return 1;
  free_string_map();
  if (mapped >= plain) {
    fprintf(stderr, "the map saved nothing: %u bytes with it, %u without\n", mapped, plain);
    return 1;
  }
  printf("pkg-config consumer: %u bytes packed, %u with the map\n", plain, mapped);
  return 0;
}
