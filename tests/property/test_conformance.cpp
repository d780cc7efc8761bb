// SPDX-License-Identifier: Apache-2.0
// Every file of the JSON parsing test suite (y_ must be accepted by a JSON
// parser, n_ rejected, i_ either way): none crashes the tokenizer, the encoder
// or the decoder, and the tokenizer's and the encoder's results are pinned in
// the table below, reviewed once. The tokenizer is stricter than nothing and
// looser than JSON (it checks no commas and no number syntax), so an n_ file
// that tokenizes is expected; the table records what it does.
//
// Run with KORVEL_PRINT_CONFORMANCE=1 to print the rows for the files found.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "korvel/korvel.h"
#include "support/test_support.h"

namespace {

struct Row {
  const char* file;
  int tokens;       // jtok_parse over the whole file: token count or error code
  uint32_t position; // the tokenizer's position afterwards
  uint32_t size;    // json_to_msgpack: message size, 0 for null
  uint64_t hash;    // FNV-1a of the message bytes, 0 for null
};

// clang-format off
const Row kRows[] = {
#include "test_conformance_table.inc"
};
// clang-format on

uint64_t fnv1a(const uint8_t* p, size_t n) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

// decodes[use_map]: msgpack_to_json gives a text for the message.
Row measure(const std::string& name, const std::string& text, bool (&decodes)[2]) {
  Row row{nullptr, 0, 0, 0, 0};
  (void)name;
  jtok_state state;
  jtok_init(&state);
  // An array with room for every token (one byte each at most), so that a
  // file of 100000 brackets doesn't cost 2000 copies of a growing array.
  uint32_t capacity = static_cast<uint32_t>(text.size()) + 1;
  jtok_token* tokens = static_cast<jtok_token*>(std::malloc(sizeof(jtok_token) * capacity));
  row.tokens = jtok_parse(&state, text.data(), static_cast<uint32_t>(text.size()), &tokens, &capacity);
  row.position = state.position;
  std::free(tokens);

  uint32_t size = 0;
  uint8_t* message = json_to_msgpack(text.c_str(), &size, 0);
  if (message) {
    row.size = size;
    row.hash = fnv1a(message, size);
    for (int use_map = 0; use_map <= 1; ++use_map) {
      char* decoded = msgpack_to_json(message, size, use_map);
      decodes[use_map] = decoded != nullptr;
      std::free(decoded);
    }
  }
  std::free(message);
  return row;
}

TEST(Conformance, JsonTestSuiteParsingPinned) {
  const std::string base = korvel::test::corpus_dir();
  if (base.empty()) GTEST_SKIP() << "corpus directory is absent (set KORVEL_CORPUS)";
  const std::string dir = base + "/jsontestsuite/test_parsing";
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  if (names.empty()) GTEST_SKIP() << dir << " is absent";
  std::sort(names.begin(), names.end());

  std::map<std::string, const Row*> pinned;
  for (const Row& r : kRows) pinned[r.file] = &r;
  const bool print = std::getenv("KORVEL_PRINT_CONFORMANCE") != nullptr;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    auto text = korvel::test::read_file(dir + "/" + name);
    ASSERT_TRUE(text.has_value());
    fflush(stdout);
    bool decodes[2] = {false, false};
    Row got = measure(name, *text, decodes);
    if (print) {
      std::fprintf(stderr, "    {\"%s\", %d, %u, %u, 0x%016llxull},\n", name.c_str(), got.tokens, got.position,
                   got.size, static_cast<unsigned long long>(got.hash));
      continue;
    }
    auto it = pinned.find(name);
    ASSERT_NE(it, pinned.end()) << "no row for this file";
    const Row& want = *it->second;
    EXPECT_EQ(got.tokens, want.tokens);
    EXPECT_EQ(got.position, want.position);
    EXPECT_EQ(got.size, want.size);
    EXPECT_EQ(got.hash, want.hash);
    // A text the tokenizer rejects gives no message, unless all it lacked was its end: the
    // encoder has the whole text (up to its first NUL) and encodes it as it does with white
    // space after it. Whatever encodes, decodes.
    if (got.tokens < 0) {
      bool spaced_decodes[2] = {false, false};
      const Row spaced = measure(name, std::string(text->c_str()) + " ", spaced_decodes);
      EXPECT_EQ(got.size, spaced.tokens < 0 ? 0u : spaced.size);
      EXPECT_EQ(got.hash, spaced.tokens < 0 ? 0u : spaced.hash);
    }
    if (got.size != 0) {
      EXPECT_TRUE(decodes[0] && decodes[1]);
    }
  }
  if (!print) {
    EXPECT_EQ(pinned.size(), names.size()) << "rows for files that are gone";
  }
}

}  // namespace
