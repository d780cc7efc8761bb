// SPDX-License-Identifier: Apache-2.0
// The heap blocks that the conversions return hold little more than their
// bytes: an app may keep thousands of messages, and each block's slack is
// kept with it. Checked on small and 1 KB messages, on messages that outgrow
// their first block, and on every corpus file.
#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "korvel/convert.h"
#include "support/corpus_files.h"
#include "support/fail_alloc.h"
#include "support/test_support.h"

namespace {

// The most a returned block may hold: its bytes, a quarter more, and 64.
size_t allowed(size_t bytes) { return bytes + bytes / 4 + 64; }

// Encodes `json`, then decodes the message, checking both blocks; false when
// either conversion fails.
bool check_blocks(const std::string& json, const std::string& where) {
  uint32_t size = 0;
  uint8_t* message = json_to_msgpack(json.c_str(), &size, 0);
  if (message == nullptr) return false;
  EXPECT_LE(malloc_usable_size(message), allowed(size)) << where << ": message of " << size << " bytes";
  char* text = msgpack_to_json(message, size, 0);
  free(message);
  if (text == nullptr) return false;
  const size_t length = strlen(text) + 1;
  EXPECT_LE(malloc_usable_size(text), allowed(length)) << where << ": text of " << length << " bytes";
  free(text);
  return true;
}

std::string repeated(const std::string& item, int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + item;
  return out + "]";
}

TEST(ReturnedBlocks, HoldLittleMoreThanTheirBytes) {
  const struct {
    const char* what;
    std::string json;
  } rows[] = {
      // what the text is, the text
      {"a one-item array", "[1]"},
      {"an empty object", "{}"},
      {"an empty string", "\"\""},
      {"a 1 KB message", "{\"id\": 123456, \"user\": \"someone\", \"tags\": " +
                             repeated("\"tag\"", 150) + ", \"text\": \"" + std::string(200, 'x') + "\"}"},
      // Floats take a byte more packed than "0.5," in the text: the message
      // outgrows the first block sized from the text.
      {"a message longer than its text", repeated("0.5", 300)},
      // Doubling from 8192 bytes: 139 KB in a 256 KB block before the end.
      {"a message that doubles its block", repeated("\"" + std::string(20, 's') + "\"", 6200)},
      // Packs to a fraction of the text: the first block was far too large.
      {"a message much shorter than its text", "[" + std::string(3000, ' ') + "1]"},
      // 33 MiB in a block sized from 43: a block that large is shrunk where
      // it lies rather than copied.
      {"a message of 32 MiB or more, shorter than its text",
       "[\"" + std::string(size_t{33} << 20, 's') + "\"" + std::string(size_t{10} << 20, ' ') + "]"},
  };
  for (const auto& row : rows) EXPECT_TRUE(check_blocks(row.json, row.what)) << row.what;
}

#ifndef KORVEL_TEST_SANITIZED_ALLOCATOR
long minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// A JSON array of `n` copies of `item`, in a block of its own size, so that
// no larger block was freed before the calls.
std::string array_of(const std::string& item, size_t n) {
  std::string json;
  json.reserve(n * (item.size() + 2) + 2);
  json.push_back('[');
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) json += ", ";
    json += item;
  }
  json.push_back(']');
  return json;
}

// Encodes (or decodes the message of) the array of `n` copies of `item`:
// exits 0 when ten calls, after three, fault in fewer than five pages a call;
// else prints the count and exits 1.
[[noreturn]] void exit_on_faults(const char* what, const std::string& item, size_t n, bool decode) {
  const std::string json = array_of(item, n);
  uint32_t size = 0;
  uint8_t* message = decode ? json_to_msgpack(json.c_str(), &size, 0) : nullptr;
  if (decode && message == nullptr) std::exit(2);
  const auto call = [&] {
    if (decode) {
      free(msgpack_to_json(message, size, 0));
    } else {
      uint32_t packed = 0;
      free(json_to_msgpack(json.c_str(), &packed, 0));
    }
  };
  for (int i = 0; i < 3; ++i) call();
  const long before = minor_faults();
  for (int i = 0; i < 10; ++i) call();
  const double per_call = static_cast<double>(minor_faults() - before) / 10;
  if (per_call < 5) std::exit(0);
  std::fprintf(stderr, "%s: %.1f page faults a call\n", what, per_call);
  std::exit(1);
}
#endif

// An app converts messages of one size again and again: the blocks handed
// back must let the allocator serve the next call from the pages already in
// place. Each row runs in a child process of its own, as the allocator's
// sizing depends on the blocks freed before (ctest runs each test in a
// process of its own, so the child's heap has seen no other test's):
// - a message just above three quarters of its 420 KB text, which a copy
//   above its block left the heap's free top, once both were freed, past the
//   size at which glibc trims it (130 faults a call);
// - a text well shorter than its decoder's first block, which shrunk in
//   place as a mapping of its own left glibc mapping every later first block
//   afresh (40 faults a call);
// - a message of 36 KB from a 216 KB text, whose block, a mapping of its own
//   shrunk in place, did the same (9 faults a call).
// Every block stays below 512 KiB, up to which 32-bit glibc serves blocks
// from its heap too.
TEST(ReturnedBlocksDeathTest, RepeatedCallsOfOneSizeReuseTheirPages) {
#ifdef KORVEL_TEST_SANITIZED_ALLOCATOR
  GTEST_SKIP() << "sanitizer allocator: its pages are not glibc's";
#else
  const struct {
    const char* what;
    const char* item;
    size_t n;
    bool decode;
  } rows[] = {
      {"encode to a message of 79% of the text", "\"abcdefghij\"", 30000, false},
      {"decode to a text well shorter than the first block",
       "\"abcdefghijklmnopqrstuvwxyz0123456789\"", 4000, true},
      {"encode of a 216 KB text to a 36 KB message", "true", 36000, false},
  };
  for (const auto& row : rows) {
    EXPECT_EXIT(exit_on_faults(row.what, row.item, row.n, row.decode), testing::ExitedWithCode(0), "") << row.what;
  }
#endif
}

class CorpusBlocks : public testing::TestWithParam<const char*> {};

// The whole file, or each line of an .ndjson file, as the app converts it.
TEST_P(CorpusBlocks, HoldLittleMoreThanTheirBytes) {
  KORVEL_REQUIRE_CORPUS(content, GetParam());
  const std::string name = GetParam();
  int converted = 0;
  if (name.size() > 7 && name.compare(name.size() - 7, 7, ".ndjson") == 0) {
    for (size_t start = 0, line = 1; start < content.size(); ++line) {
      size_t end = content.find('\n', start);
      if (end == std::string::npos) end = content.size();
      if (end > start && check_blocks(content.substr(start, end - start + 1), name + ":" + std::to_string(line))) {
        ++converted;
      }
      if (HasFailure()) return;
      start = end + 1;
    }
  } else {
    converted += check_blocks(content, name);
  }
  EXPECT_GT(converted, 0);
}

INSTANTIATE_TEST_SUITE_P(Files, CorpusBlocks, testing::ValuesIn(korvel::test::kCorpusFiles),
                         korvel::test::corpus_test_name);

}  // namespace
