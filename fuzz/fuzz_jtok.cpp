// SPDX-License-Identifier: Apache-2.0
// jtok_parse over a prefix and then over the whole text gives exactly what one
// call over the whole text gives: result, position, parent, tokens. The first
// two input bytes choose the prefix length.
#include "fuzz_common.h"

namespace {

struct Run {
  int result;
  jtok_state state;
  jtok_token* tokens = nullptr;
  uint32_t capacity = 0;
  ~Run() { std::free(tokens); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  uint16_t cut = in.u16();
  const char* json = reinterpret_cast<const char*>(in.data());
  uint32_t length = static_cast<uint32_t>(in.size());
  uint32_t prefix = length == 0 ? 0 : cut % (length + 1);

  Run whole;
  jtok_init(&whole.state);
  whole.result = jtok_parse(&whole.state, json, length, &whole.tokens, &whole.capacity);

  Run pieces;
  jtok_init(&pieces.state);
  int first = jtok_parse(&pieces.state, json, prefix, &pieces.tokens, &pieces.capacity);
  FUZZ_CHECK(first >= -3);
  pieces.result = jtok_parse(&pieces.state, json, length, &pieces.tokens, &pieces.capacity);

  FUZZ_CHECK(whole.result == pieces.result);
  FUZZ_CHECK(whole.state.position == pieces.state.position);
  FUZZ_CHECK(whole.state.next_token == pieces.state.next_token);
  FUZZ_CHECK(whole.result < 0 || whole.state.parent == pieces.state.parent);
  FUZZ_CHECK(whole.result != -1);  // no memory limit is hit here
  FUZZ_CHECK(whole.result >= 0 ? static_cast<uint32_t>(whole.result) == whole.state.next_token
                               : whole.result >= -3);
  // The exported function grows the array in steps of 50 tokens.
  uint32_t n = whole.state.next_token;
  uint32_t steps = n <= 50 ? 50 : (n + 49) / 50 * 50;
  FUZZ_CHECK(whole.capacity == steps);
  for (uint32_t i = 0; i < n; ++i) {
    const jtok_token& a = whole.tokens[i];
    const jtok_token& b = pieces.tokens[i];
    FUZZ_CHECK(a.type == b.type && a.start == b.start && a.end == b.end && a.size == b.size);
    FUZZ_CHECK(a.type >= 1 && a.type <= 4);
    FUZZ_CHECK(a.start >= 0 && static_cast<uint32_t>(a.start) <= length);
    FUZZ_CHECK(a.end == -1 || (a.end >= a.start && static_cast<uint32_t>(a.end) <= length));
    if (whole.result >= 0) FUZZ_CHECK(a.end != -1);  // nothing left open on success
  }
  return 0;
}
