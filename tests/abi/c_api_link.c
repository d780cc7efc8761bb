/* SPDX-License-Identifier: Apache-2.0 */
/* A C program links against libKorvel.so and makes a round trip. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "korvel/korvel.h"

int main(void) {
  uint32_t size = 0;
  uint8_t *packed = json_to_msgpack("{\"a\":[1,\"x\"]}", &size, 0);
  char *text;
  int ok;
  if (!packed) return 1;
  text = msgpack_to_json(packed, size, 0);
  ok = text && strcmp(text, "{\"a\":[1, \"x\"]}") == 0;
  if (!ok) fprintf(stderr, "round trip gave %s\n", text ? text : "(null)");
  free(text);
  free(packed);
  return ok ? 0 : 1;
}
