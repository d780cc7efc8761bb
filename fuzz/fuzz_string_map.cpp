// SPDX-License-Identifier: Apache-2.0
// Map text -> set_string_map in the JSON form and in the line form.
//
// A plain reference reader of both forms (the JSON form walks the tokens of
// jtok_parse) gives the expected result and version; then the installed map
// is probed through the conversions: a JSON string equal to a text is written
// as the code of the first entry with that text, and a packed code prints as
// the text of the first entry with that code. free_string_map leaves version 0
// and no substitution.
#include "oracle_string_map.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* source = reinterpret_cast<const char*>(data);
  uint32_t length = static_cast<uint32_t>(size);
  fuzz::check(source, length, KORVEL_MAP_FORMAT_JSON, fuzz::read_json_form(source, length));
  fuzz::check(source, length, KORVEL_MAP_FORMAT_LINES, fuzz::read_line_form(source, length));
  return 0;
}
