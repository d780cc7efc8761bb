// SPDX-License-Identifier: Apache-2.0
// A plain reference reader of both string map forms, and the probes that
// hold an installed map to it through the conversions.
#pragma once

#include <strings.h>

#include <optional>

#include "fuzz_common.h"

namespace fuzz {

struct Pair {
  std::string code, text;
};

struct Expected {
  int result = -1;
  int32_t version = 0;
  std::vector<Pair> pairs;
};

// A copy of n bytes that ends early at a NUL byte.
inline std::string copy(const char* bytes, size_t n) {
  size_t k = 0;
  while (k < n && bytes[k] != 0) ++k;
  return std::string(bytes, k);
}

// atoi, saturating at the int range (where atoi itself is undefined).
inline int32_t read_int(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  int64_t value = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    value = value * 10 + (s[i] - '0');
    if (value > 2147483648LL) value = 2147483648LL;
  }
  if (negative) value = -value;
  if (value > INT32_MAX) value = INT32_MAX;
  return static_cast<int32_t>(value);
}

inline Expected read_json_form(const char* source, uint32_t length) {
  Expected e;
  jtok_state state;
  jtok_init(&state);
  jtok_token* tokens = nullptr;
  uint32_t capacity = 0;
  int count = jtok_parse(&state, source, length, &tokens, &capacity);
  std::optional<std::string> key;
  bool ok = count > 0;
  for (int i = 0; ok && i < count; ++i) {
    const jtok_token& t = tokens[i];
    std::string bytes = copy(source + t.start, static_cast<size_t>(t.end - t.start));
    if (t.type == JTOK_STRING) {
      if (!key) {
        key = bytes;
      } else if (*key == "version") {
        key.reset();
      } else if (*key == "type") {
        ok = std::string(source + t.start, static_cast<size_t>(t.end - t.start)) == "JsonStringMap";
        key.reset();
      } else {
        e.pairs.push_back({*key, bytes});
        key.reset();
      }
    } else if (t.type == JTOK_PRIMITIVE) {
      if (key && *key == "version") e.version = read_int(bytes);
      key.reset();
    } else {
      key.reset();
    }
  }
  std::free(tokens);
  if (!ok) return Expected{};
  e.result = static_cast<int>(e.pairs.size()) + 1;
  return e;
}

inline Expected read_line_form(const char* s, uint32_t length) {
  Expected e;
  uint32_t lf = 0;
  while (lf < length && s[lf] != '\n') ++lf;
  if (lf == length) {
    e.result = 1;
    return e;
  }
  uint32_t n = 0;
  for (uint32_t i = 0; i < lf; ++i)
    if (s[i] != '\r') ++n;
  if (n > 0) e.version = read_int(copy(s, n));
  std::optional<std::string> code;
  uint32_t start = 0, seg = 0;
  for (uint32_t i = lf + 1; i < length; ++i) {
    char c = s[i];
    if (c == '\r') continue;
    if (c == '\n') {
      if (seg != 0 && code) e.pairs.push_back({*code, copy(s + start, seg)});
      code.reset();
      seg = 0;
    } else if (c == '|') {
      if (seg != 0) {
        code = copy(s + start, seg);
        seg = 0;
      }
    } else {
      if (seg == 0) start = i;
      ++seg;
    }
  }
  e.result = static_cast<int>(e.pairs.size()) + 1;
  return e;
}

inline bool is_word(const std::string& s) {
  static const char* const words[] = {"null", "nil", "true", "false"};
  for (const char* w : words)
    if (s.size() == std::strlen(w) && strncasecmp(s.c_str(), w, s.size()) == 0) return true;
  return false;
}

// The byte a string spelling one of the four words is written as, whatever
// the map holds.
inline uint8_t word_byte(const std::string& s) {
  if (strncasecmp(s.c_str(), "true", 4) == 0) return 0xC3;
  return strncasecmp(s.c_str(), "false", 5) == 0 ? 0xC2 : 0xC0;
}

// A text that stands safely between quotes in a JSON document and that the
// encoder hands to the map or writes as a word (not empty).
inline bool probe_text(const std::string& t) {
  if (t.empty()) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    if (c == '"' || c == '\\' || c == 0) return false;
  }
  return true;
}

// FA 01 and a str of `s` in its shortest form.
inline std::vector<uint8_t> str_message(const std::string& s) {
  std::vector<uint8_t> out;
  out.push_back(0xFA);
  out.push_back(0x01);
  const size_t n = s.size();
  if (n <= 31) {
    out.push_back(static_cast<uint8_t>(0xA0 | n));
  } else if (n <= 255) {
    out.push_back(0xD9);
    out.push_back(static_cast<uint8_t>(n));
  } else if (n <= 65535) {
    out.push_back(0xDA);
    for (int shift = 8; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(n >> shift));
  } else {
    out.push_back(0xDB);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(n >> shift));
  }
  for (char c : s) out.push_back(static_cast<uint8_t>(c));
  return out;
}

// "text" in quotes (built by appending: g++ 12 warns falsely on operator+).
inline std::string quoted(const std::string& text, const char* after = "") {
  std::string out;
  out += '"';
  out += text;
  out += '"';
  out += after;
  return out;
}

inline void probe(const Expected& e) {
  size_t probes = 0;
  for (size_t i = 0; i < e.pairs.size() && probes < 12; ++i) {
    const Pair& p = e.pairs[i];
    if (probe_text(p.text)) {
      const Pair* first = nullptr;
      for (const Pair& q : e.pairs)
        if (q.text == p.text) {
          first = &q;
          break;
        }
      const std::vector<uint8_t> alone =
          is_word(p.text) ? std::vector<uint8_t>{0xFA, 0x01, word_byte(p.text)} : str_message(first->code);
      std::vector<uint8_t> in_array = alone;
      in_array.insert(in_array.begin() + 2, 0x91);
      // The string alone (the token walk), and in an array (the single pass)
      // at the end of the text and with room after it, where the look-ups
      // read a string's bytes differently.
      std::string last = "[", roomy = "[";
      last += quoted(p.text, "]");
      roomy += quoted(p.text, "                                        ]");
      for (const auto& [json, want] :
           {std::pair{quoted(p.text, " "), alone}, std::pair{last, in_array}, std::pair{roomy, in_array}}) {
        uint32_t size;
        uint8_t* mapped = json_to_msgpack(json.c_str(), &size, 1);
        if (mapped) {  // the text may not tokenize (an escape that is not one)
          FUZZ_CHECK(std::vector<uint8_t>(mapped, mapped + size) == want);
          std::free(mapped);
        }
      }
      ++probes;
    }
    const Pair* first = nullptr;
    for (const Pair& q : e.pairs)
      if (q.code == p.code) {
        first = &q;
        break;
      }
    std::vector<uint8_t> message = str_message(p.code);
    char* text = msgpack_to_json(message.data(), static_cast<uint32_t>(message.size()), 1);
    FUZZ_CHECK(text && std::string(text) == quoted(first->text));
    std::free(text);
    ++probes;
  }
}

inline void check(const char* source, uint32_t length, int format, const Expected& e) {
  int r = set_string_map(source, length, format);
  FUZZ_CHECK(r == e.result);
  if (r < 0) {
    FUZZ_CHECK(string_map_version() == 0);
  } else {
    FUZZ_CHECK(string_map_version() == e.version);
    probe(e);
  }
  free_string_map();
  FUZZ_CHECK(string_map_version() == 0);
  if (!e.pairs.empty()) {
    std::vector<uint8_t> message = str_message(e.pairs[0].code);
    char* text = msgpack_to_json(message.data(), static_cast<uint32_t>(message.size()), 1);
    FUZZ_CHECK(text && std::string(text) == quoted(e.pairs[0].code));
    std::free(text);
  }
}

}  // namespace fuzz
