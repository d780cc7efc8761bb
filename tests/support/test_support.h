/* SPDX-License-Identifier: Apache-2.0 */
// Helpers shared by the test programs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::test {

// "FA 01 C0" -> {0xFA, 0x01, 0xC0}; spaces are ignored.
std::vector<uint8_t> hex(std::string_view text);
// {0xFA, 0x01} -> "FA 01".
std::string to_hex(const uint8_t* data, size_t size);
inline std::string to_hex(const std::vector<uint8_t>& bytes) { return to_hex(bytes.data(), bytes.size()); }

// The public corpus directory (environment KORVEL_CORPUS, else the build's
// default); empty when it does not exist.
std::string corpus_dir();
// The contents of corpus file `name`, or nullopt when it is absent. Tests that
// need it call GTEST_SKIP() with the reason when it is absent.
std::optional<std::string> read_corpus(const std::string& name);
// Reads a whole file; nullopt when it can't be read.
std::optional<std::string> read_file(const std::string& path);
// The paths of the corpus's JSON parsing suite files (jsontestsuite/
// test_parsing) whose names start with `prefix`, sorted; empty when the suite
// is absent. Tests that need it call GTEST_SKIP() with the reason then.
std::vector<std::string> suite_files(const std::string& prefix = "");

// `depth` copies of `open`, then `inner`, then `depth` copies of `close`.
std::string nested(int depth, const std::string& open, const std::string& inner, const std::string& close);

// Sends standard output to /dev/null while in scope: the encoder's diagnostic
// line for each refused text stays out of the log.
class QuietStdout {
 public:
  QuietStdout();
  ~QuietStdout();
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  int saved_;
};

}  // namespace korvel::test

// Skips the current test, with the reason, when corpus file `name` is absent.
#define KORVEL_REQUIRE_CORPUS(var, name)                                              \
  auto var##_opt = ::korvel::test::read_corpus(name);                                 \
  if (!var##_opt) GTEST_SKIP() << "corpus file " << (name) << " is absent (set KORVEL_CORPUS)"; \
  const std::string& var = *var##_opt
