// SPDX-License-Identifier: Apache-2.0
// json_to_msgpack_n, the encoder entry that takes a length: the same result as
// json_to_msgpack for every text without a zero byte, null for every text with
// one, and not a byte read past the length.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "korvel/convert.h"
#include "support/corpus_files.h"
#include "support/test_support.h"

namespace {

using korvel::test::to_hex;

// "null", or the message and the standard output, as one string to compare.
template <typename Encode>
std::string outcome(Encode encode) {
  testing::internal::CaptureStdout();
  uint32_t size = 12345;
  uint8_t* data = encode(&size);
  fflush(stdout);
  const std::string printed = testing::internal::GetCapturedStdout();
  std::string result = data == nullptr ? "null (size " + std::to_string(size) + ")" : to_hex(data, size);
  free(data);
  return result + " / " + printed;
}

std::string with_terminator(const std::string& text) {
  return outcome([&](uint32_t* size) { return json_to_msgpack(text.c_str(), size, 0); });
}

// The text in a block of exactly its length, ending where a page that can't be read begins:
// a read past the length faults here (and is reported by ASan wherever it runs).
class Fenced {
 public:
  explicit Fenced(const std::string& text) : length_(text.size()) {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    pages_ = (length_ + page_ - 1) / page_ + 1;
    void* base = mmap(nullptr, pages_ * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return;
    base_ = static_cast<char*>(base);
    mprotect(base_ + (pages_ - 1) * page_, page_, PROT_NONE);
    text_ = base_ + (pages_ - 1) * page_ - length_;
    if (length_ > 0) memcpy(text_, text.data(), length_);
  }
  ~Fenced() {
    if (base_ != nullptr) munmap(base_, pages_ * page_);
  }
  bool ok() const { return base_ != nullptr; }
  std::string encode(int use_map = 0) const {
    return outcome([&](uint32_t* size) {
      return json_to_msgpack_n(text_, static_cast<uint32_t>(length_), size, use_map);
    });
  }

 private:
  size_t length_;
  size_t page_ = 0, pages_ = 0;
  char* base_ = nullptr;
  char* text_ = nullptr;
};

std::string fenced(const std::string& text) {
  Fenced f(text);
  if (!f.ok()) return "no mmap";
  return f.encode();
}

}  // namespace

TEST(EncoderLength, SameAsTheTerminatedEntry) {
  // Well-formed texts (the single pass), texts only the token walk takes, failures (with their
  // printed line), texts that end inside a value, and white space at either end.
  const char* texts[] = {
      "", " ", "{}", "[]", "1", "-0.5", "true", "\"\"", "\"abc\"", "[1,2,3]", "{\"a\":[1,{\"b\":null}]}",
      "[1, 2] ", "  {\"k\": \"v\"}\n", "[\"a\\\"b\", \"\\u00e9\"]", "[1,]", "{\"a\" 1}", "[1, 2", "\"abc",
      "[1] [2]", "nul", "tru", "[\"\xC3\xA9\xF0\x9F\x98\x80\"]", "123456789012345678901234567890",
      "{\"x\":1.5e3}", "[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]",
  };
  for (const char* text : texts) {
    // Every prefix as well: the cut falls inside strings, numbers, words and white space.
    const std::string whole = text;
    for (size_t cut = 0; cut <= whole.size(); ++cut) {
      const std::string part = whole.substr(0, cut);
      EXPECT_EQ(with_terminator(part), fenced(part)) << "text \"" << part << "\"";
    }
  }
}

TEST(EncoderLength, LongTextsOnTheHeapPath) {
  // Past the copy that small texts get on the stack; a text of a value per line.
  std::string text = "[";
  for (int i = 0; i < 3000; ++i) text += (i ? ",\"item " : "\"item ") + std::to_string(i) + "\"";
  text += "]";
  EXPECT_EQ(with_terminator(text), fenced(text));
  text.pop_back();
  EXPECT_EQ(with_terminator(text), fenced(text));
}

TEST(EncoderLength, ZeroByteAnywhereGivesNull) {
  // A zero byte would end the text for json_to_msgpack; within the length it is refused, also
  // where the text before it is a whole value, and nothing is printed.
  const std::string texts[] = {"{\"a\":[1,\"xyz\",true]}", "[1, 2]   ", "\"abcdefghijklmnopqrstuvwxyz0123\"",
                               "[1,]"};
  for (const std::string& text : texts) {
    for (size_t at = 0; at <= text.size(); ++at) {
      std::string holed = text;
      holed.insert(at, 1, '\0');
      EXPECT_EQ("null (size 0) / ", fenced(holed)) << "zero byte at " << at << " of " << text;
    }
  }
}

TEST(EncoderLength, NullArguments) {
  uint32_t size = 7;
  EXPECT_EQ(nullptr, json_to_msgpack_n(nullptr, 0, &size, 0));
  EXPECT_EQ(0u, size);
  EXPECT_EQ(nullptr, json_to_msgpack_n("[]", 2, nullptr, 0));
  EXPECT_EQ(nullptr, json_to_msgpack_n(nullptr, 5, &size, 0));
}

class EncoderLengthCorpus : public testing::TestWithParam<const char*> {};

TEST_P(EncoderLengthCorpus, SameMessage) {
  KORVEL_REQUIRE_CORPUS(text, GetParam());
  std::vector<std::string> messages;
  if (std::string(GetParam()).find(".ndjson") != std::string::npos) {
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      messages.push_back(text.substr(start, end - start));
      start = end + 1;
    }
  } else {
    messages.push_back(text);
  }
  for (const std::string& message : messages) {
    ASSERT_EQ(with_terminator(message), fenced(message)) << GetParam();
  }
}

INSTANTIATE_TEST_SUITE_P(Corpus, EncoderLengthCorpus, testing::ValuesIn(korvel::test::kCorpusFiles),
                         korvel::test::corpus_test_name);
