/* SPDX-License-Identifier: Apache-2.0 */
// The text that decoding a message gives back for a strict JSON text, as the
// README's "What a round trip changes" describes it, worked out without the
// library: both texts are parsed here into trees of their own, the first is
// changed by those rules, and the two trees must be the same.
//
// The rules: the literals true and false come back as the strings "true" and
// "false", null as null; a string that equals null or nil in any case comes
// back as null (as a key, as the string "null"), one that equals true or false
// in any case as that word in lower case, any other string byte for byte,
// escapes as written. With the string map, a string that equals an entry's
// text or its code comes back as the entry's text. An integer literal within
// 64 bits (from -2^63 to 2^64 - 1) comes back as that integer; every other
// number as its double rounded to single precision, printed as "%f" prints it
// (inf and -inf past the float range).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fuzz::oracle {

struct Value {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  std::string text;  // "true" or "false", a number's text, a string's bytes between the quotes
  std::vector<Value> items;        // an array's elements, an object's values
  std::vector<std::string> keys;   // an object's keys, as strings are kept

  bool operator==(const Value& other) const {
    return kind == other.kind && text == other.text && items == other.items && keys == other.keys;
  }
};

// JSON's structure, strings and numbers kept as written. `printed` also
// takes the number words that "%f" prints (inf, -inf, nan, -nan): the
// decoded side. Recursive: callers hand it texts nested at most 33 deep.
class Parser {
 public:
  Parser(const std::string& text, bool printed) : s_(text), printed_(printed) {}

  std::optional<Value> document() {
    Value v;
    if (!value(&v, 0)) return std::nullopt;
    skip();
    if (pos_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  static constexpr int kMaxDepth = 40;

  void skip() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  bool eat(char c) {
    skip();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool word(const char* w) {
    const size_t n = std::strlen(w);
    if (s_.compare(pos_, n, w) != 0) return false;
    pos_ += n;
    return true;
  }

  bool string(std::string* out) {
    if (pos_ >= s_.size() || s_[pos_] != '"') return false;
    const size_t from = ++pos_;
    while (pos_ < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        *out = s_.substr(from, pos_ - from);
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      ++pos_;
      if (c != '\\') continue;
      if (pos_ >= s_.size()) return false;
      const char e = s_[pos_++];
      if (e == 'u') {
        for (int i = 0; i < 4; ++i, ++pos_) {
          if (pos_ >= s_.size() || !std::strchr("0123456789abcdefABCDEF", s_[pos_]) || s_[pos_] == 0) return false;
        }
      } else if (e == 0 || !std::strchr("\"\\/bfnrt", e)) {
        return false;
      }
    }
    return false;
  }

  // Numbers are compared by their text, so a run of the bytes that numbers
  // are written with will do: the original is strict JSON already, and a
  // decoded number must be the expected text.
  bool number(std::string* out) {
    const char* const bytes = printed_ ? "0123456789+-.eEinfa" : "0123456789+-.eE";
    const size_t from = pos_;
    while (pos_ < s_.size() && s_[pos_] != 0 && std::strchr(bytes, s_[pos_])) ++pos_;
    if (pos_ == from) return false;
    *out = s_.substr(from, pos_ - from);
    return true;
  }

  bool value(Value* v, int depth) {
    if (depth > kMaxDepth) return false;
    skip();
    if (pos_ >= s_.size()) return false;
    const char c = s_[pos_];
    if (c == '{' || c == '[') {
      ++pos_;
      const bool object = c == '{';
      v->kind = object ? Value::kObject : Value::kArray;
      if (eat(object ? '}' : ']')) return true;
      do {
        if (object) {
          std::string key;
          skip();
          if (!string(&key) || !eat(':')) return false;
          v->keys.push_back(std::move(key));
        }
        v->items.emplace_back();
        if (!value(&v->items.back(), depth + 1)) return false;
      } while (eat(','));
      return eat(object ? '}' : ']');
    }
    if (c == '"') {
      v->kind = Value::kString;
      return string(&v->text);
    }
    for (const char* w : {"true", "false"}) {
      if (word(w)) {
        v->kind = Value::kBool;
        v->text = w;
        return true;
      }
    }
    if (word("null")) {
      v->kind = Value::kNull;
      return true;
    }
    v->kind = Value::kNumber;
    return number(&v->text);
  }

  const std::string& s_;
  bool printed_;
  size_t pos_ = 0;
};

struct MapEntry {
  const char* code;
  const char* text;
};

class RoundTrip {
 public:
  // `map`: the entries in use (codes and texts all distinct), empty without the map.
  explicit RoundTrip(std::vector<MapEntry> map) : map_(std::move(map)) {}

  // What decoding the message of `original` (a parsed strict JSON text) gives.
  Value expected(const Value& original) const {
    Value out;
    switch (original.kind) {
      case Value::kNull:
        return out;
      case Value::kBool:
        out.kind = Value::kString;
        out.text = original.text;
        return out;
      case Value::kNumber:
        out.kind = Value::kNumber;
        out.text = number(original.text);
        return out;
      case Value::kString:
        return string(original.text);
      case Value::kArray:
        out.kind = Value::kArray;
        for (const Value& item : original.items) out.items.push_back(expected(item));
        return out;
      case Value::kObject:
        out.kind = Value::kObject;
        for (const std::string& key : original.keys) {
          const Value k = string(key);
          out.keys.push_back(k.kind == Value::kNull ? "null" : k.text);
        }
        for (const Value& item : original.items) out.items.push_back(expected(item));
        return out;
    }
    return out;
  }

 private:
  static bool equals_ignoring_case(const std::string& s, const char* word) {
    const size_t n = std::strlen(word);
    if (s.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
      char c = s[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != word[i]) return false;
    }
    return true;
  }

  Value string(const std::string& s) const {
    Value out;
    out.kind = Value::kString;
    if (equals_ignoring_case(s, "null") || equals_ignoring_case(s, "nil")) {
      out.kind = Value::kNull;
      return out;
    }
    for (const char* w : {"true", "false"}) {
      if (equals_ignoring_case(s, w)) {
        out.text = w;
        return out;
      }
    }
    out.text = s;
    for (const MapEntry& e : map_) {
      if (s == e.text || s == e.code) out.text = e.text;
    }
    return out;
  }

  static std::string number(const std::string& text) {
    const bool negative = text[0] == '-';
    const std::string digits = text.substr(negative ? 1 : 0);
    if (digits.find_first_not_of("0123456789") == std::string::npos) {
      // Strict JSON digits have no leading zero but in "0": the longer text is the larger number.
      const std::string limit = negative ? "9223372036854775808" : "18446744073709551615";
      if (digits.size() < limit.size() || (digits.size() == limit.size() && digits <= limit)) {
        if (digits == "0") return "0";
        return (negative ? "-" : "") + digits;
      }
    }
    const float single = static_cast<float>(std::strtod(text.c_str(), nullptr));
    char printed[400];
    std::snprintf(printed, sizeof printed, "%f", static_cast<double>(single));
    return printed;
  }

  std::vector<MapEntry> map_;
};

// Whether decoding gave `decoded` for the strict JSON text `original`. False
// with the two trees described in *why otherwise.
inline bool round_trip_holds(const std::string& original, const std::string& decoded,
                             const std::vector<MapEntry>& map, std::string* why) {
  const std::optional<Value> before = Parser(original, false).document();
  const std::optional<Value> after = Parser(decoded, true).document();
  if (!before) {
    *why = "the original text does not parse";
    return false;
  }
  if (!after) {
    *why = "the decoded text does not parse: " + decoded.substr(0, 200);
    return false;
  }
  if (RoundTrip(map).expected(*before) == *after) return true;
  *why = "decoded as " + decoded.substr(0, 200);
  return false;
}

}  // namespace fuzz::oracle
