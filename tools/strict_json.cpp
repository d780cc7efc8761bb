// SPDX-License-Identifier: Apache-2.0
#include "strict_json.h"

#include <cstring>
#include <vector>

namespace korvel::cli {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Shared by number(), for a malformed prefix, and run(), for characters left right after a good
// one. Both report the offset where the number starts.
const char* const kNumberRule =
    "not a JSON number (digits, an optional fraction and exponent; no leading zero, no hex, nothing after it)";

// Characters that may not directly follow a number or literal. They catch tails that the number
// grammar leaves unread: 0x1F stops after 0 with x next, and 1.2.3 stops after 1.2 with a dot
// next.
bool is_word(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '_'; }

// Bytes of the well-formed UTF-8 sequence at s[at] (no overlong forms, no
// surrogates, nothing past U+10FFFF), or 0.
size_t utf8_sequence(std::string_view s, size_t at) {
  // Past the end this yields 0, which lies below every tail minimum, so a sequence cut short by
  // the end of the text fails without a bounds check of its own.
  const auto byte = [&](size_t i) { return at + i < s.size() ? static_cast<unsigned char>(s[at + i]) : 0u; };
  const unsigned b0 = byte(0);
  const auto tail = [&](size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) { return byte(i) >= lo && byte(i) <= hi; };
  if (b0 >= 0xC2 && b0 <= 0xDF) return tail(1) ? 2 : 0;
  // The second byte's range is narrowed where the lead byte alone is not enough: E0 80 80 would be
  // overlong, ED A0 80 would be the surrogate U+D800, and F4 90 80 80 would be past U+10FFFF.
  if (b0 == 0xE0) return tail(1, 0xA0) && tail(2) ? 3 : 0;
  if (b0 == 0xED) return tail(1, 0x80, 0x9F) && tail(2) ? 3 : 0;
  if (b0 >= 0xE1 && b0 <= 0xEF) return tail(1) && tail(2) ? 3 : 0;
  if (b0 == 0xF0) return tail(1, 0x90) && tail(2) && tail(3) ? 4 : 0;
  if (b0 >= 0xF1 && b0 <= 0xF3) return tail(1) && tail(2) && tail(3) ? 4 : 0;
  if (b0 == 0xF4) return tail(1, 0x80, 0x8F) && tail(2) && tail(3) ? 4 : 0;
  return 0;
}

}  // namespace

// Always returns false, so a helper can record its fault and give up in one statement.
bool Checker::fail(size_t at, const char* rule) {
  fault_at_ = at;
  rule_ = rule;
  return false;
}

// Alternates between two states: a value is due, or one has just ended and a comma, a closing
// bracket or the end of the text must follow. Nesting is kept in a vector rather than by
// recursion, so deep input does not use up the call stack. In {"a":[1]}, key() consumes "a": and
// the loop then takes the array as a due value.
JsonInfo Checker::run() {
  JsonInfo info;
  std::vector<char> open;
  bool need_value = true;
  bool last_primitive = false;
  // A null rule means a helper has already called fail(); its offset and rule are kept and the
  // `at` argument is ignored.
  const auto refuse = [&](size_t at, const char* rule) {
    if (rule) fail(at, rule);
    info.offset = fault_at_;
    info.rule = rule_;
    return info;
  };
  for (;;) {
    skip_ws();
    if (need_value) {
      if (pos_ >= s_.size()) return refuse(pos_, open.empty() ? "no JSON value" : "the text ends where a value should be");
      char c = s_[pos_];
      last_primitive = false;
      if (c == '{' || c == '[') {
        open.push_back(c);
        if (open.size() > info.depth) info.depth = static_cast<uint32_t>(open.size());
        ++pos_;
        skip_ws();
        // An empty container has to be closed here, because a closing bracket met while a value is
        // due is refused as a missing value.
        if (pos_ < s_.size() && s_[pos_] == (c == '{' ? '}' : ']')) {
          ++pos_;
          open.pop_back();
          need_value = false;
        } else if (c == '{' && !key()) {
          return refuse(0, nullptr);
        }
        // After a non-empty opening a value is still due: the first element, or the first member's
        // value, whose key has been read.
        continue;
      }
      if (c == '"') {
        if (!string()) return refuse(0, nullptr);
      } else if (c == '-' || is_digit(c)) {
        const size_t start = pos_;
        if (!number()) return refuse(0, nullptr);
        if (pos_ < s_.size() && is_word(s_[pos_]))
          return refuse(start, kNumberRule);
        last_primitive = true;
      } else if (literal("true") || literal("false") || literal("null")) {
        if (pos_ < s_.size() && is_word(s_[pos_]))
          return refuse(pos_, "a literal is true, false or null, with nothing after it");
        last_primitive = true;
      } else if (c == ',' || c == ']' || c == '}') {
        return refuse(pos_, "a value is missing here");
      } else if (s_.substr(pos_, 3) == "\xEF\xBB\xBF") {
        return refuse(pos_, "a byte-order mark, which JSON text must not begin with");
      } else if (is_word(c)) {
        return refuse(pos_, "not a JSON value: a word that is not true, false or null (strings need quotes)");
      } else {
        return refuse(pos_, "not the start of a JSON value");
      }
      need_value = false;
      continue;
    }
    if (open.empty()) {
      if (pos_ != s_.size()) return refuse(pos_, "a second value after the first; JSON text is one value");
      info.valid = true;
      info.ends_in_primitive = last_primitive && !s_.empty() && !is_ws(s_.back());
      return info;
    }
    const bool in_object = open.back() == '{';
    if (pos_ >= s_.size())
      return refuse(pos_, in_object ? "the text ends inside an object" : "the text ends inside an array");
    const size_t at = pos_;
    char c = s_[pos_++];
    if (c == ',') {
      skip_ws();
      // Tested before key() or the next round, which would also refuse [1,] but with a less exact
      // reason.
      if (pos_ < s_.size() && s_[pos_] == (in_object ? '}' : ']'))
        return refuse(pos_, "a comma before the closing bracket (trailing commas are not JSON)");
      if (in_object && !key()) return refuse(0, nullptr);
      need_value = true;
    } else if (c == (in_object ? '}' : ']')) {
      open.pop_back();
    } else if (in_object && c == ':') {
      return refuse(at, "a second ':' in a member; an object member is one key and one value");
    } else if (!in_object && c == ':') {
      return refuse(at, "a ':' in an array; arrays hold values, not keys");
    } else {
      return refuse(at, in_object ? "expected ',' or '}' after a member" : "expected ',' or ']' after an element");
    }
  }
}

void Checker::skip_ws() {
  while (pos_ < s_.size() && is_ws(s_[pos_])) ++pos_;
}

// A key and its colon; leaves pos_ at the value.
bool Checker::key() {
  skip_ws();
  if (pos_ >= s_.size() || s_[pos_] != '"') return fail(pos_, "an object key must be a string in double quotes");
  if (!string()) return false;
  skip_ws();
  if (pos_ >= s_.size() || s_[pos_] != ':') return fail(pos_, "a key must be followed by ':' and a value");
  ++pos_;
  return true;
}

// Expects pos_ at the opening quote and leaves it after the closing one. Escapes are checked, not
// decoded.
bool Checker::string() {
  const size_t open_quote = pos_++;
  while (pos_ < s_.size()) {
    const size_t at = pos_;
    unsigned char c = static_cast<unsigned char>(s_[pos_++]);
    if (c == '"') return true;
    if (c < 0x20) return fail(at, "a raw control byte in a string (U+0000 to U+001F must be escaped)");
    if (c >= 0x80) {
      const size_t n = utf8_sequence(s_, at);
      if (!n) return fail(at, "a byte that is not part of a well-formed UTF-8 sequence");
      pos_ = at + n;
    } else if (c == '\\') {
      // A backslash as the last byte ends up as an unclosed string, reported at the opening quote.
      if (pos_ >= s_.size()) break;
      char e = s_[pos_++];
      if (e == 'u') {
        // Only the digits are checked; surrogate halves need not be paired.
        for (int i = 0; i < 4; ++i)
          if (pos_ >= s_.size() || !is_hex(s_[pos_++])) return fail(at, "\\u needs four hex digits");
      } else if (e == 0 || !std::strchr("\"\\/bfnrt", e)) {
        return fail(at, "an escape that JSON has not (only \\\" \\\\ \\/ \\b \\f \\n \\r \\t \\uXXXX)");
      }
    }
  }
  return fail(open_quote, "a string that is never closed");
}

// Records no fault on an empty run; number() does that with its own start offset.
bool Checker::digits() {
  size_t start = pos_;
  while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
  return pos_ > start;
}

// Takes the longest valid prefix and leaves what follows to run(). A leading 0 is taken alone, so
// 01 stops before the 1, which run() then refuses.
bool Checker::number() {
  const size_t start = pos_;
  if (s_[pos_] == '-') ++pos_;
  if (pos_ < s_.size() && s_[pos_] == '0') {
    ++pos_;
  } else if (!digits()) {
    return fail(start, kNumberRule);
  }
  if (pos_ < s_.size() && s_[pos_] == '.') {
    ++pos_;
    if (!digits()) return fail(start, kNumberRule);
  }
  if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
    if (!digits()) return fail(start, kNumberRule);
  }
  return true;
}

// Moves pos_ only on a match, so run() can try the three words in turn from the same place.
bool Checker::literal(const char* word) {
  size_t n = std::strlen(word);
  if (s_.substr(pos_, n) != word) return false;
  pos_ += n;
  return true;
}

}  // namespace korvel::cli
