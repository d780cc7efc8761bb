/* SPDX-License-Identifier: Apache-2.0 */
/* The public headers compile as strict C99 on their own. */
#include "korvel/korvel.h"

int korvel_c_api_check(void);
int korvel_c_api_check(void) {
  msgpack_object object;
  jtok_state state;
  object.kind = kind_empty_str;
  jtok_init(&state);
  return (int)object.kind + (int)state.position;
}
