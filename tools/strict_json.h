/* SPDX-License-Identifier: Apache-2.0 */
// Whether a text is JSON as RFC 8259 defines it, and where it stops being
// JSON: the encoder takes more (`[1,,2]`, `[tru]`, `12abc`, raw control bytes
// in strings) and changes such data, so those who need the strict grammar ask
// this checker. The walk is iterative: any depth is checked in constant stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace korvel::cli {

struct JsonInfo {
  bool valid = false;
  uint32_t depth = 0;              // deepest nesting of arrays and objects seen
  bool ends_in_primitive = false;  // the text's last byte is part of a number or literal
  size_t offset = 0;               // where the text breaks the grammar, when not valid
  const char* rule = "";           // which rule it breaks there
};

class Checker {
 public:
  explicit Checker(std::string_view text) : s_(text) {}
  JsonInfo run();

 private:
  void skip_ws();
  bool key();
  bool string();
  bool digits();
  bool number();
  bool literal(const char* word);
  bool fail(size_t at, const char* rule);

  std::string_view s_;
  size_t pos_ = 0;
  size_t fault_at_ = 0;
  const char* rule_ = "";
};

}  // namespace korvel::cli
