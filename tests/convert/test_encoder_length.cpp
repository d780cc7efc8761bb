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

#include "convert/encoder_internal.h"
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

std::string with_terminator(const std::string& text, int use_map = 0) {
  return outcome([&](uint32_t* size) { return json_to_msgpack(text.c_str(), size, use_map); });
}

// The single pass's message for json[0 .. length), or "declined".
std::string single_pass(const char* json, size_t length, korvel::detail::TextEnd end) {
  uint8_t* data = nullptr;
  uint32_t size = 0;
  const auto result =
      korvel::detail::encode_direct(json, static_cast<uint32_t>(length), nullptr, &data, &size,
                                    korvel::detail::ResultBlock::kFitted, end);
  if (result != korvel::detail::DirectResult::kDone) return "declined";
  std::string shown = to_hex(data, size);
  free(data);
  return shown;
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
  // The single pass alone, without a terminator: its message, or "declined".
  std::string in_place() const { return single_pass(text_, length_, korvel::detail::TextEnd::kBounded); }

 private:
  size_t length_;
  size_t page_ = 0, pages_ = 0;
  char* base_ = nullptr;
  char* text_ = nullptr;
};

// The same bytes as json_to_msgpack's at the guarded end (message, size and printed line), and,
// when the single pass takes them there, the message the terminated pass writes.
void expect_same_at_the_end(const std::string& text, const std::string& what) {
  Fenced f(text);
  ASSERT_TRUE(f.ok()) << "no mmap";
  EXPECT_EQ(with_terminator(text), f.encode()) << what;
  const std::string in_place = f.in_place();
  if (in_place != "declined") {
    EXPECT_EQ(single_pass(text.c_str(), text.size(), korvel::detail::TextEnd::kTerminated), in_place) << what;
  }
}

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

TEST(EncoderLength, EveryWayTheTextCanEnd) {
  // The text ends right before a page that can't be read. in_place: whether the single pass
  // takes it there (texts that end in a closer and white space), rather than the token walk.
  // text                                      in_place
  const struct {
    const char* text;
    bool in_place;
  } rows[] = {
      // a number
      {"1", false},
      {"[1", false},
      {"[1]", true},
      {"[-12]", true},
      {"-", false},
      {"[1,-", false},
      {"[-]", true},  // a str of its text, as the token walk writes it
      {"[1.5", false},
      {"{\"a\":-0.25}", true},
      {"[1e5", false},
      {"[2.5E-3]", true},
      {"[1e+", false},
      {"[12345678901234567890123456789012]", true},
      {"[1.2345678901234567890123456789e-30]", true},
      {"[0x1F]", true},
      // a word
      {"true", false},
      {"[true", false},
      {"[null]", true},
      {"{\"b\":false}", true},
      {"[false", false},
      {"[fals", false},
      {"[nul", false},
      {"[tRuE]", true},
      {"[truex]", true},
      // a string
      {"\"abc\"", false},
      {"[\"abc\"]", true},
      {"[\"abc", false},
      {"[\"abc\\", false},
      {"[\"a\\u00", false},
      {"[\"a\\u00e9\"]", true},
      {"[\"\\\\\"]", true},
      {"[\"]\"", false},
      {"{\"k\":\"}", false},
      {"{\"k", false},
      {"{\"k\"", false},
      {"{\"k\":", false},
      // white space
      {"", false},
      {" ", false},
      {" \n\t\r", false},
      {"[1] \n\t\r", true},
      {"[\n   ]", true},
      {"{\"a\": 1,\n  \"b\": [ ]\n}\n", true},
      {"[1 ", false},
      // a container close
      {"{}", true},
      {"[[]]", true},
      {"[[]", false},
      {"[]]", false},
      {"[1]]", false},
      {"[] []", false},
      {"[1] x", false},
      {"{\"a\":[1,{\"b\":[", false},
      {"[[[[{\"a\":[[]]}]]]", false},
      {"[[[[{\"a\":[[]]}]]]]", true},
      {"{\"a\":1,}", false},
      {"[1,]", false},
  };
  for (const auto& row : rows) {
    const std::string text = row.text;
    expect_same_at_the_end(text, "text " + text);
    Fenced f(text);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(row.in_place, f.in_place() != "declined") << "text " << text;
  }
}

TEST(EncoderLength, NumberOrWordEndingTheText) {
  // The text is whole, so a number or word at its end is complete: both entries encode it as
  // they do with white space after it, and print nothing. What still fails, fails the same way
  // with the white space.
  const struct {
    const char* text;
    const char* expected;  // the whole message, or "null"
  } rows[] = {
      // text                          message
      {"0", "FA 01 00"},
      {"-1", "FA 01 FF"},
      {"true", "FA 01 C3"},
      {"false", "FA 01 C2"},
      {"null", "FA 01 C0"},
      {"nil", "FA 01 A3 6E 69 6C"},  // a primitive nil is a str
      {"128", "FA 01 CC 80"},
      {"-2147483648", "FA 01 D2 80 00 00 00"},
      {"1.5", "FA 01 CA 3F C0 00 00"},
      {"1e39", "FA 01 CA 7F 80 00 00"},
      {"0.1000000000000000000000001", "FA 01 CA 3D CC CC CD"},  // too many digits for the quick reader
      {"12abc", "FA 01 A5 31 32 61 62 63"},
      {" \n 7", "FA 01 07"},
      {"[]:-1", "FA 01 91 FF"},  // lenient: after ':' the primitive hangs off the array before it
      {"1 2", "null"},  // two values
      {"[1] 2", "null"},
      {"[1, 2", "null"},  // a container still open
      {"{\"a\": 1", "null"},
      {"\"abc", "null"},
  };
  for (const auto& row : rows) {
    const std::string text = row.text;
    const std::string spaced = text + " ";
    const std::string expected = with_terminator(spaced);
    if (std::strcmp(row.expected, "null") == 0) {
      EXPECT_EQ(expected.rfind("null (size 0) / Failed to parse JSON: ", 0), 0u) << text << ": " << expected;
    } else {
      EXPECT_EQ(expected, to_hex(korvel::test::hex(row.expected)) + " / ") << text;
    }
    EXPECT_EQ(with_terminator(text), expected) << text;
    EXPECT_EQ(fenced(text), expected) << text;
    EXPECT_EQ(fenced(spaced), expected) << text;
  }
}

TEST(EncoderLength, ScannersRunningIntoTheEnd) {
  // Texts whose last string, number or run of white space spans 16- and 32-byte blocks, so
  // that the vector scanners and the literal reader meet the end at every offset within a
  // block: each whole, and cut in its last few bytes (so, over the lengths, anywhere in the
  // run).
  const auto repeat = [](const std::string& piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  // open + middle + close (built up in place: concatenating literals trips a false
  // overlap warning of some compilers).
  const auto join = [](const char* open, const std::string& middle, const char* close) {
    std::string out = open;
    out += middle;
    out += close;
    return out;
  };
  for (int n = 0; n < 48; ++n) {
    const std::string texts[] = {
        join("[\"", std::string(n, 'a'), "\"]"),
        join("{\"k\":\"", repeat("\\n", n), "x\"}"),
        join("[\"\\u00e9", std::string(n, 'b'), "\\\"\"]"),
        join("[", std::string(n, ' '), "]"),
        join("{\"k\":\n", std::string(n, ' '), "\"v\"}"),
        join("[1,", std::string(n, '\n'), "2]"),
        join("[", std::string(n, '7'), "]"),
        join("[0.", std::string(n, '5'), "]"),
        join("[-1.5e", std::to_string(n), "]"),
        join("[", repeat("true,", n), "null]"),
    };
    for (const std::string& text : texts) {
      expect_same_at_the_end(text, "text " + text);
      for (size_t cut = text.size() > 6 ? text.size() - 6 : 0; cut < text.size(); ++cut) {
        expect_same_at_the_end(text.substr(0, cut), "text " + text.substr(0, cut));
      }
    }
  }
}

TEST(EncoderLength, BlockOfExactlyTheLength) {
  // A heap block of exactly the text's bytes: a read past them is one that the address
  // sanitizer reports, wherever it runs.
  const std::string texts[] = {
      "[1]", "{\"a\":[true,false,null]}", std::string("[\"").append(40, 'x').append("\"]"), "[1.25e-7 ]\n", "[\"abc",
      "[1", "\"s\"", "[" + std::string(33, ' ') + "]", "{\"k\":\n" + std::string(20, ' ') + "[0.5]}"};
  for (const std::string& text : texts) {
    char* block = static_cast<char*>(malloc(text.size()));
    ASSERT_NE(block, nullptr);
    memcpy(block, text.data(), text.size());
    EXPECT_EQ(with_terminator(text), outcome([&](uint32_t* size) {
                return json_to_msgpack_n(block, static_cast<uint32_t>(text.size()), size, 0);
              })) << text;
    free(block);
  }
}

TEST(EncoderLength, MappedStringsAtTheGuardedEnd) {
  // The map's codes in place of strings that end where the text does, or right before it.
  const std::string map = R"({"k1": "temperature", "h": "humidity", "x": "a longer text with spaces"})";
  ASSERT_GT(set_string_map(map.data(), static_cast<uint32_t>(map.size()), KORVEL_MAP_FORMAT_JSON), 0);
  const std::string texts[] = {"[\"temperature\"]", "{\"humidity\":\"temperature\"}",
                               "[\"a longer text with spaces\",\"humidity\"] ", "[\"temperature\"",
                               "\"humidity\"", "{\"humidity\""};
  for (const std::string& text : texts) {
    Fenced f(text);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(with_terminator(text, 1), f.encode(1)) << text;
  }
  EXPECT_EQ("FA 01 91 A2 6B 31 / ", Fenced(texts[0]).encode(1));
  free_string_map();
}

TEST(EncoderLength, ParserSuiteAtTheGuardedEnd) {
  // Texts of every kind, valid or not; one with a zero byte gives null.
  const std::vector<std::string> files = korvel::test::suite_files();
  if (files.empty()) GTEST_SKIP() << "jsontestsuite/test_parsing is absent from the corpus (set KORVEL_CORPUS)";
  for (const std::string& path : files) {
    const auto content = korvel::test::read_file(path);
    ASSERT_TRUE(content) << path;
    if (content->find('\0') != std::string::npos) {
      EXPECT_EQ("null (size 0) / ", fenced(*content)) << path;
    } else {
      expect_same_at_the_end(*content, path);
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
    // Read in place by the single pass: each corpus text ends in a closer.
    Fenced f(message);
    ASSERT_TRUE(f.ok());
    if (message.empty()) continue;
    EXPECT_EQ(single_pass(message.c_str(), message.size(), korvel::detail::TextEnd::kTerminated), f.in_place())
        << GetParam();
  }
}

INSTANTIATE_TEST_SUITE_P(Corpus, EncoderLengthCorpus, testing::ValuesIn(korvel::test::kCorpusFiles),
                         korvel::test::corpus_test_name);
