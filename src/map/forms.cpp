// SPDX-License-Identifier: Apache-2.0
// Korvel: the readers of the string map's two text forms, the JSON form and
// the line form, into a table of entries.

#include "map/forms.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tokenizer/tokenizer_internal.h"

namespace korvel {

namespace {

// A NUL-terminated copy of data[0..size), ending early at a NUL byte; null
// when memory is short.
char* copy_bytes(const char* data, size_t size) noexcept {
  const void* nul = memchr(data, 0, size);
  if (nul != nullptr) size = static_cast<size_t>(static_cast<const char*>(nul) - data);
  char* out = static_cast<char*>(malloc(size + 1));
  if (out == nullptr) return nullptr;
  memcpy(out, data, size);
  out[size] = 0;
  return out;
}

// The C library's atoi over data[0..size), stopping at a NUL byte, with the
// one difference that out-of-range values saturate instead of being undefined.
int32_t atoi_bytes(const char* data, size_t size) noexcept {
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
  while (i < size && (at(i) == ' ' || (at(i) >= '\t' && at(i) <= '\r'))) ++i;
  bool negative = false;
  if (i < size && (at(i) == '+' || at(i) == '-')) negative = at(i++) == '-';
  int64_t value = 0;
  for (; i < size && at(i) >= '0' && at(i) <= '9'; ++i) {
    value = value * 10 + (at(i) - '0');
    if (value > static_cast<int64_t>(INT32_MAX) + 1) {
      value = static_cast<int64_t>(INT32_MAX) + 1;
    }
  }
  if (negative) value = -value;
  if (value > INT32_MAX) value = INT32_MAX;
  return static_cast<int32_t>(value);
}

bool token_is(const char* source, const jtok_token& t, const char* word) noexcept {
  const size_t n = strlen(word);
  return static_cast<size_t>(t.end - t.start) == n && memcmp(source + t.start, word, n) == 0;
}

}  // namespace

// Reads the pairs of a JSON-form map. -1 on failure, 1 otherwise.
int read_json_form(Table& table, const char* source, uint32_t length) noexcept {
  jtok_state state;
  jtok_init(&state);
  jtok_token* tokens = nullptr;
  uint32_t capacity = 0;
  const int n = tokenize(&state, source, length, &tokens, &capacity, TokenGrowth::kGeometric);
  int result = n > 0 ? 1 : -1;
  // The pending key is a stretch of the source: copied only when it becomes a
  // code, so a key that is dropped never costs an allocation.
  const jtok_token* pending = nullptr;
  for (int i = 0; result == 1 && i < n; ++i) {
    const jtok_token& t = tokens[i];
    if (t.type == JTOK_STRING) {
      if (pending == nullptr) {
        pending = &t;
      } else if (token_is(source, *pending, "version")) {
        pending = nullptr;
      } else if (token_is(source, *pending, "type")) {
        if (!token_is(source, t, "JsonStringMap")) result = -1;
        pending = nullptr;
      } else {
        char* code = copy_bytes(source + pending->start, static_cast<size_t>(pending->end - pending->start));
        char* text = copy_bytes(source + t.start, static_cast<size_t>(t.end - t.start));
        pending = nullptr;
        if (code == nullptr || text == nullptr || table.append(text, code) == 0) {
          free(code);
          free(text);
          result = -1;
        }
      }
    } else if (t.type == JTOK_PRIMITIVE) {
      if (pending != nullptr && token_is(source, *pending, "version")) {
        table.version = atoi_bytes(source + t.start, static_cast<size_t>(t.end - t.start));
      }
      pending = nullptr;
    } else {
      pending = nullptr;
    }
  }
  free(tokens);
  return result;
}

// Reads the pairs of a line-form map. -1 when a pair can't be copied or the
// table can't grow (a map without that pair would decode its code raw), else 1.
int read_line_form(Table& table, const char* source, uint32_t length) noexcept {
  if (length == 0) return 1;
  const void* first_lf = memchr(source, '\n', length);
  if (first_lf == nullptr) return 1;
  const uint32_t lf = static_cast<uint32_t>(static_cast<const char*>(first_lf) - source);
  uint32_t n = 0;
  for (uint32_t i = 0; i < lf; ++i) {
    if (source[i] != '\r') ++n;
  }
  if (n > 0) table.version = atoi_bytes(source, n);

  // The pending code is a stretch of the source, copied only once its line
  // gives it a text: a code that is replaced or dropped costs nothing.
  bool has_code = false;
  uint32_t code_start = 0;
  uint32_t code_len = 0;
  uint32_t seg_start = 0;
  uint32_t seg_len = 0;
  for (uint32_t i = lf + 1; i < length; ++i) {
    const char c = source[i];
    if (c == '\r') continue;
    if (c == '\n') {
      if (seg_len != 0 && has_code) {
        char* code = copy_bytes(source + code_start, code_len);
        char* text = copy_bytes(source + seg_start, seg_len);
        if (code == nullptr || text == nullptr || table.append(text, code) == 0) {
          free(code);
          free(text);
          return -1;
        }
      }
      has_code = false;
      seg_len = 0;
    } else if (c == '|') {
      if (seg_len != 0) {
        has_code = true;
        code_start = seg_start;
        code_len = seg_len;
        seg_len = 0;
      }
    } else {
      if (seg_len == 0) seg_start = i;
      ++seg_len;
    }
  }
  return 1;
}

}  // namespace korvel
