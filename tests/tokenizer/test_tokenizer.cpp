// SPDX-License-Identifier: Apache-2.0
// Tests of the strict JSON tokenizer: token tables, error positions,
// resumption, growth of the caller's array, and agreement with a plain
// backward-search model of the tokenizer on odd and real documents.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "korvel/jtok.h"
#include "support/fail_alloc.h"
#include "support/test_support.h"
#include "tokenizer/scan.h"
#include "tokenizer/tokenizer_internal.h"

namespace {

using korvel::TokenGrowth;

struct Parsed {
  int result;
  uint32_t position;
  uint32_t next_token;
  int32_t parent;
  uint32_t capacity;
  std::vector<jtok_token> tokens;
};

Parsed parse(const std::string& text, TokenGrowth growth = TokenGrowth::kFixedSteps) {
  jtok_state state;
  jtok_init(&state);
  jtok_token* tokens = nullptr;
  uint32_t capacity = 0;
  Parsed run;
  run.result = growth == TokenGrowth::kFixedSteps
                   ? jtok_parse(&state, text.data(), static_cast<uint32_t>(text.size()), &tokens, &capacity)
                   : korvel::tokenize(&state, text.data(), static_cast<uint32_t>(text.size()), &tokens,
                                      &capacity, growth);
  run.position = state.position;
  run.next_token = state.next_token;
  run.parent = state.parent;
  run.capacity = capacity;
  if (tokens != nullptr) run.tokens.assign(tokens, tokens + state.next_token);
  free(tokens);
  return run;
}

// "O0:2:0 S2:3:1 ...": type letter, start:end:size of each token.
std::string describe(const std::vector<jtok_token>& tokens) {
  std::string out;
  for (const jtok_token& t : tokens) {
    if (!out.empty()) out += ' ';
    const char* letters = "?OASP";
    out += (t.type >= 1 && t.type <= 4) ? letters[t.type] : '?';
    out += std::to_string(t.start) + ":" + std::to_string(t.end) + ":" + std::to_string(t.size);
  }
  return out;
}

// ---- The model ----------------------------------------------------------------
// The tokenizer's rules written the obvious way: every container question is a
// backward search over the tokens made so far, and the array grows one token
// at a time. The library must give the same tokens, result and state.
struct Model {
  std::vector<jtok_token> t;
  uint32_t pos = 0;
  int32_t parent = -1;

  static bool open(const jtok_token& k) { return k.start != -1 && k.end == -1; }

  int run(const std::string& s) {
    const uint32_t len = static_cast<uint32_t>(s.size());
    auto at = [&](uint32_t i) { return static_cast<unsigned char>(s[i]); };
    for (; pos < len && at(pos) != 0; ++pos) {
      const unsigned char c = at(pos);
      if (c == '{' || c == '[') {
        if (parent != -1) t[parent].size++;
        t.push_back({c == '{' ? 1 : 2, static_cast<int32_t>(pos), -1, 0});
        parent = static_cast<int32_t>(t.size()) - 1;
      } else if (c == '}' || c == ']') {
        int32_t i = static_cast<int32_t>(t.size()) - 1;
        while (i >= 0 && !open(t[i])) --i;
        if (i < 0 || t[i].type != (c == '}' ? 1 : 2)) return -2;
        t[i].end = static_cast<int32_t>(pos) + 1;
        parent = -1;
        for (int32_t j = i - 1; j >= 0; --j) {
          if (open(t[j])) {
            parent = j;
            break;
          }
        }
      } else if (c == '"') {
        const uint32_t q = pos;
        bool closed = false;
        for (pos = q + 1; pos < len && at(pos) != 0; ++pos) {
          if (at(pos) == '"') {
            closed = true;
            break;
          }
          if (at(pos) == '\\' && pos + 1 < len) {
            ++pos;
            if (std::strchr("\"/\\bfnrtu", at(pos)) == nullptr || at(pos) == 0) {
              pos = q;
              return -2;
            }
            if (at(pos) == 'u') {
              ++pos;
              for (int k = 0; k < 4 && pos < len && at(pos) != 0; ++k, ++pos) {
                if (!isxdigit(at(pos))) {
                  pos = q;
                  return -2;
                }
              }
              --pos;
            }
          }
        }
        if (!closed) {
          pos = q;
          return -3;
        }
        t.push_back({3, static_cast<int32_t>(q) + 1, static_cast<int32_t>(pos), 0});
        if (parent != -1) t[parent].size++;
      } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      } else if (c == ':') {
        parent = static_cast<int32_t>(t.size()) - 1;
      } else if (c == ',') {
        if (parent != -1 && t[parent].type != 1 && t[parent].type != 2) {
          for (int32_t i = static_cast<int32_t>(t.size()) - 1; i >= 0; --i) {
            if ((t[i].type == 1 || t[i].type == 2) && open(t[i])) {
              parent = i;
              break;
            }
          }
        }
      } else if (c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n') {
        if (parent != -1 && (t[parent].type == 1 || (t[parent].type == 3 && t[parent].size != 0))) {
          return -2;
        }
        const uint32_t p = pos;
        bool ended = false;
        for (; pos < len && at(pos) != 0; ++pos) {
          const unsigned char b = at(pos);
          if (std::strchr(" \t\n\r,]}", b) != nullptr && b != 0) {
            ended = true;
            break;
          }
          if (b < 0x20 || b > 0x7E) {
            pos = p;
            return -2;
          }
        }
        if (!ended) {
          pos = p;
          return -3;
        }
        t.push_back({4, static_cast<int32_t>(p), static_cast<int32_t>(pos), 0});
        if (parent != -1) t[parent].size++;
        --pos;
      } else {
        return -2;
      }
    }
    for (const jtok_token& k : t) {
      if (open(k)) return -3;
    }
    return static_cast<int>(t.size());
  }
};

void expect_same_as_model(const std::string& text) {
  Model model;
  const int expected = model.run(text);
  for (TokenGrowth growth : {TokenGrowth::kFixedSteps, TokenGrowth::kGeometric}) {
    const Parsed run = parse(text, growth);
    ASSERT_EQ(run.result, expected) << testing::PrintToString(text);
    ASSERT_EQ(run.position, model.pos) << testing::PrintToString(text);
    ASSERT_EQ(run.parent, model.parent) << testing::PrintToString(text);
    ASSERT_EQ(describe(run.tokens), describe(model.t)) << testing::PrintToString(text);
  }
}

// ---- Token tables -------------------------------------------------------------

struct Row {
  std::string input;
  int result;
  uint32_t position;
  const char* tokens;  // describe() of the tokens in the array afterwards
};

TEST(Tokenizer, TokenTable) {
  using namespace std::string_literals;
  const Row rows[] = {
      // input                      result  position  tokens
      {"", 0, 0, ""},
      {" \t\r\n", 0, 4, ""},
      {"{}", 1, 2, "O0:2:0"},
      {R"({"a":[1,true]})", 5, 14, "O0:14:1 S2:3:1 A5:13:2 P6:7:0 P8:12:0"},
      {"42 ", 1, 3, "P0:2:0"},
      {"42\n", 1, 3, "P0:2:0"},
      {"42,", 1, 3, "P0:2:0"},
      {"1 2 ", 2, 4, "P0:1:0 P2:3:0"},
      {"{} []", 2, 5, "O0:2:0 A3:5:0"},
      // commas are not validated
      {"[1,2,]", 3, 6, "A0:6:2 P1:2:0 P3:4:0"},
      {R"({"a":1,})", 3, 8, "O0:8:1 S2:3:1 P5:6:0"},
      {"[,1]", 2, 4, "A0:4:1 P2:3:0"},
      {",,,", 0, 3, ""},
      // strings are not refused for their place
      {R"({"a" "b"})", 3, 9, "O0:9:2 S2:3:0 S6:7:0"},
      {R"({"a":"b" "c"})", 4, 13, "O0:13:1 S2:3:2 S6:7:0 S10:11:0"},
      {R"(["a":1])", 3, 7, "A0:7:1 S2:3:1 P5:6:0"},
      // a colon makes the last token the parent, whatever it is
      {"[1 :2 ]", 3, 7, "A0:7:1 P1:2:1 P4:5:0"},
      {"[[]:1]", 3, 6, "A0:6:1 A1:3:1 P4:5:0"},
      {":1 ", 1, 3, "P1:2:0"},
      // a comma after a key's value returns to the innermost open container
      {R"({"a":{"b":1},"c":[2,{"d":3}],"e":4})", 13, 35,
       "O0:35:3 S2:3:1 O5:12:1 S7:8:1 P10:11:0 S14:15:1 A17:28:2 P18:19:0 O20:27:1 S22:23:1 "
       "P25:26:0 S30:31:1 P33:34:0"},
      // escapes and raw bytes inside strings
      {R"("\u00e9" )", 1, 9, "S1:7:0"},
      {R"("\"\/\\\b\f\n\r\t" )", 1, 19, "S1:17:0"},
      {"\"\t\xC3\x0B\" ", 1, 6, "S1:4:0"},
      // primitives: only the first byte and the printable range are examined
      {"tru ", 1, 4, "P0:3:0"},
      {"nulls ", 1, 6, "P0:5:0"},
      {"1.2.3 ", 1, 6, "P0:5:0"},
      {"-x ", 1, 3, "P0:2:0"},
      {"1:2 ", 1, 4, "P0:3:0"},
      // a NUL byte outside a value ends the text
      {"[1] \0]]]"s, 2, 4, "A0:3:1 P1:2:0"},
      {"\0{"s, 0, 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.input));
    const Parsed run = parse(row.input);
    EXPECT_EQ(run.result, row.result);
    EXPECT_EQ(run.position, row.position);
    EXPECT_EQ(describe(run.tokens), row.tokens);
    EXPECT_EQ(run.capacity, 50u);
    expect_same_as_model(row.input);
  }
}

TEST(Tokenizer, ErrorTable) {
  using namespace std::string_literals;
  const Row rows[] = {
      // input                result  position  tokens kept
      {"42", -3, 0, ""},
      //^ a primitive at the very end is incomplete
      {"[1,2", -3, 3, "A0:-1:1 P1:2:0"},
      //   ^
      {"[1,2 ", -3, 5, "A0:-1:2 P1:2:0 P3:4:0"},
      //      ^ the array is still open where the text ends
      {"{1:2}", -2, 1, "O0:-1:0"},
      // ^ a primitive can't be a key
      {R"({"a" 1})", -2, 5, "O0:-1:1 S2:3:0"},
      //       ^
      {R"({"a":1 2})", -2, 7, "O0:-1:1 S2:3:1 P5:6:0"},
      //         ^ a key takes one value only
      {"[1}", -2, 2, "A0:-1:1 P1:2:0"},
      {"]", -2, 0, ""},
      {"{]", -2, 1, "O0:-1:0"},
      {"{}}", -2, 2, "O0:2:0"},
      {R"(["\u00g9"])", -2, 1, "A0:-1:0"},
      //   ^ faults inside a string report its opening quote
      {R"(["\q"])", -2, 1, "A0:-1:0"},
      {R"("\u")", -2, 0, ""},
      {R"("abc)", -3, 0, ""},
      {R"("ab\)", -3, 0, ""},
      //     ^ a backslash as the last byte is an ordinary byte
      {R"("\u12)", -3, 0, ""},
      {"\"a\0b\" "s, -3, 0, ""},
      {"[12\0 ]"s, -3, 1, "A0:-1:0"},
      {"\xC3", -2, 0, ""},
      {"\x0B", -2, 0, ""},
      {"\x0C", -2, 0, ""},
      {"+1 ", -2, 0, ""},
      {".5 ", -2, 0, ""},
      {"'a' ", -2, 0, ""},
      {"[1\xC3]", -2, 1, "A0:-1:0"},
      //  ^ a forbidden byte inside a primitive reports its first byte
      {"[1\x7F]", -2, 1, "A0:-1:0"},
      {"[1\x01]", -2, 1, "A0:-1:0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.input));
    const Parsed run = parse(row.input);
    EXPECT_EQ(run.result, row.result);
    EXPECT_EQ(run.position, row.position);
    EXPECT_EQ(describe(run.tokens), row.tokens);
    EXPECT_EQ(run.next_token, run.tokens.size());
    expect_same_as_model(row.input);
  }
}

// ---- Growth and resumption ----------------------------------------------------

std::string flat_array(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += (i ? ",0" : "0");
  return s + "]";
}

TEST(Tokenizer, ArrayGrowsInStepsOfFifty) {
  // {array tokens wanted, capacity seen by jtok_parse}
  const std::pair<int, uint32_t> rows[] = {{50, 50}, {51, 100}, {100, 100}, {101, 150}, {1000, 1000}};
  for (auto [count, capacity] : rows) {
    const Parsed run = parse(flat_array(count - 1));
    EXPECT_EQ(run.result, count);
    EXPECT_EQ(run.capacity, capacity) << count;
  }
  const Parsed geometric = parse(flat_array(1000), TokenGrowth::kGeometric);
  EXPECT_EQ(geometric.result, 1001);
  EXPECT_EQ(geometric.capacity, 1600u);  // 50, 100, 200, ... 1600
  EXPECT_EQ(describe(geometric.tokens), describe(parse(flat_array(1000)).tokens));
}

TEST(Tokenizer, EmptyTextStillAllocatesFiftyTokens) {
  jtok_state state;
  jtok_init(&state);
  jtok_token* tokens = nullptr;
  uint32_t capacity = 0;
  EXPECT_EQ(jtok_parse(&state, "", 0, &tokens, &capacity), 0);
  EXPECT_NE(tokens, nullptr);
  EXPECT_EQ(capacity, 50u);
  free(tokens);
}

TEST(Tokenizer, ResumesOverALongerText) {
  // Each prefix is tokenized by a call that resumes the previous call's state
  // and array; the final result must equal one call over the whole text,
  // whatever the cut points (inside strings, primitives, open containers).
  const std::string text =
      R"({"name":"k\u00e9y","list":[1,22,[333,{"x":true}],"s"],"o":{"a":{"b":[]}},"n":-1.5e3} )";
  const Parsed whole = parse(text);
  ASSERT_EQ(whole.result, 21);
  for (size_t step = 1; step <= 7; ++step) {
    jtok_state state;
    jtok_init(&state);
    jtok_token* tokens = nullptr;
    uint32_t capacity = 0;
    int result = 0;
    for (size_t len = step; len < text.size() + step; len += step) {
      const uint32_t n = static_cast<uint32_t>(std::min(len, text.size()));
      result = jtok_parse(&state, text.data(), n, &tokens, &capacity);
      ASSERT_TRUE(result == JTOK_ERROR_PART || result == whole.result) << n << " " << result;
    }
    EXPECT_EQ(result, whole.result) << step;
    EXPECT_EQ(state.position, whole.position);
    EXPECT_EQ(describe(std::vector<jtok_token>(tokens, tokens + state.next_token)),
              describe(whole.tokens));
    free(tokens);
  }
}

TEST(Tokenizer, ResumesWithManyOpenContainers) {
  // Deeper than the on-stack part of the open-container stack, split mid-way.
  const std::string text = std::string(600, '[') + "1" + std::string(600, ']') + " ";
  jtok_state state;
  jtok_init(&state);
  jtok_token* tokens = nullptr;
  uint32_t capacity = 0;
  EXPECT_EQ(jtok_parse(&state, text.data(), 700, &tokens, &capacity), JTOK_ERROR_PART);
  EXPECT_EQ(state.position, 700u);
  EXPECT_EQ(state.parent, 500);  // 99 of the 600 arrays are closed
  EXPECT_EQ(jtok_parse(&state, text.data(), static_cast<uint32_t>(text.size()), &tokens, &capacity),
            601);
  EXPECT_EQ(describe(std::vector<jtok_token>(tokens, tokens + 601)), describe(parse(text).tokens));
  EXPECT_EQ(tokens[0].end, 1201);
  free(tokens);
}

TEST(Tokenizer, RefusesAStateThatDoesNotFitTheArray) {
  // {next_token, parent, capacity of the array passed in (0: none)}
  struct Case {
    uint32_t next_token;
    int32_t parent;
    uint32_t capacity;
  };
  const Case cases[] = {{1, -1, 0}, {51, -1, 50}, {3, 3, 50}, {3, -2, 50}};
  for (const Case& c : cases) {
    jtok_state state{0, c.next_token, c.parent};
    uint32_t capacity = c.capacity;
    jtok_token* tokens =
        capacity ? static_cast<jtok_token*>(calloc(capacity, sizeof(jtok_token))) : nullptr;
    jtok_token* before = tokens;
    EXPECT_EQ(jtok_parse(&state, "[1] ", 4, &tokens, &capacity), JTOK_ERROR_INVAL);
    EXPECT_EQ(tokens, before);
    EXPECT_EQ(capacity, c.capacity);
    EXPECT_EQ(state.position, 0u);
    free(tokens);
  }
  jtok_state state;
  jtok_init(&state);
  uint32_t capacity = 0;
  EXPECT_EQ(jtok_parse(&state, "{}", 2, nullptr, &capacity), JTOK_ERROR_INVAL);
}

TEST(Tokenizer, ReplacesABlockPassedWithCapacityZero) {
  // The block is realloc'd, not leaked (LeakSanitizer would see a leak).
  jtok_state state;
  jtok_init(&state);
  jtok_token* tokens = static_cast<jtok_token*>(malloc(7 * sizeof(jtok_token)));
  uint32_t capacity = 0;
  EXPECT_EQ(jtok_parse(&state, "[1] ", 4, &tokens, &capacity), 2);
  EXPECT_EQ(capacity, 50u);
  free(tokens);
}

TEST(Tokenizer, OffsetsBeyondTheLimitAreRefused) {
  // The real ceiling is INT32_MAX; a lower one shows the rule on short text.
  // {input, limit, result, position}
  struct Case {
    const char* input;
    uint32_t limit;
    int result;
    uint32_t position;
  };
  const Case cases[] = {
      {"[1]  ", 3, 2, 5},       // end 3 is still describable
      {"[1]  ", 2, JTOK_ERROR_INVAL, 2},
      {"  \"ab\" ", 5, 1, 7},   // closing quote at 5
      {"  \"ab\" ", 4, JTOK_ERROR_INVAL, 2},
      {"  123 ", 4, JTOK_ERROR_INVAL, 2},
      {"    {", 3, JTOK_ERROR_INVAL, 4},
      {"          ", 3, 0, 10},  // white space needs no offsets
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    jtok_state state;
    jtok_init(&state);
    jtok_token* tokens = nullptr;
    uint32_t capacity = 0;
    EXPECT_EQ(korvel::detail::tokenize_with_offset_limit(&state, c.input,
                                                          static_cast<uint32_t>(strlen(c.input)),
                                                          &tokens, &capacity,
                                                          TokenGrowth::kFixedSteps, c.limit),
              c.result);
    EXPECT_EQ(state.position, c.position);
    free(tokens);
  }
}

// ---- Out of memory -------------------------------------------------------------

TEST(Tokenizer, OutOfMemoryTable) {
  if (!korvel::test::kCanFailAlloc) GTEST_SKIP() << "allocation failures can't be injected under a sanitizer";
  // The text's 51st token needs the first enlargement (allocation call 1);
  // the rows say which token that is.
  const std::string fifty = std::string(49, '[') + "1,";  // 50 tokens, then
  // {text after the 50 tokens, failing call, result, position, capacity}
  struct Case {
    std::string text;
    long fail_call;
    int result;
    uint32_t position;
    uint32_t capacity;
    uint32_t next_token;
  };
  const Case cases[] = {
      {"[1] ", 0, JTOK_ERROR_NOMEM, 0, 50, 0},  // the first array
      {fifty + "[", 1, JTOK_ERROR_NOMEM, 51, 50, 50},  // at the opening bracket
      {fifty + "\"ab\"", 1, JTOK_ERROR_NOMEM, 51, 50, 50},  // back at the quote
      {fifty + "123 ", 1, JTOK_ERROR_NOMEM, 51, 50, 50},  // back at the first byte
      {fifty + "123 ", 2, JTOK_ERROR_PART, 55, 100, 51},  // a later failure is not seen
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    jtok_state state;
    jtok_init(&state);
    jtok_token* tokens = nullptr;
    uint32_t capacity = 0;
    korvel::test::FailAlloc plan;
    plan.fail_call = c.fail_call;
    int result;
    {
      korvel::test::FailAllocScope scope(&plan);
      result = jtok_parse(&state, c.text.data(), static_cast<uint32_t>(c.text.size()), &tokens,
                          &capacity);
    }
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(state.position, c.position);
    EXPECT_EQ(capacity, c.capacity);
    EXPECT_EQ(state.next_token, c.next_token);
    EXPECT_EQ(tokens == nullptr, c.fail_call == 0);
    free(tokens);
  }
}

TEST(Tokenizer, ResultsDoNotDependOnTheOpenContainerStack) {
  if (!korvel::test::kCanFailAlloc) GTEST_SKIP() << "allocation failures can't be injected under a sanitizer";
  // Deeper than 256 open containers the stack moves to the heap (512 entries
  // of 4 bytes); refusing that block must leave every result as it was.
  std::string deep;
  for (int i = 0; i < 400; ++i) deep += i % 3 ? "[" : "{\"k\":";
  for (int i = 399; i >= 0; --i) deep += i % 3 ? "]" : "}";
  const std::string texts[] = {deep + " ", deep.substr(0, 700), deep + "]", "[" + deep + ",1]"};
  for (const std::string& text : texts) {
    const Parsed normal = parse(text, TokenGrowth::kGeometric);
    korvel::test::FailAlloc plan;
    plan.fail_size = 512 * sizeof(uint32_t);
    Parsed starved;
    {
      korvel::test::FailAllocScope scope(&plan);
      starved = parse(text, TokenGrowth::kGeometric);
    }
    EXPECT_EQ(plan.failed, 1);
    EXPECT_EQ(starved.result, normal.result);
    EXPECT_EQ(starved.position, normal.position);
    EXPECT_EQ(starved.parent, normal.parent);
    EXPECT_EQ(describe(starved.tokens), describe(normal.tokens));
    expect_same_as_model(text);
  }
}

// ---- Agreement with the model --------------------------------------------------

TEST(Tokenizer, AgreesWithTheModelOnRandomText) {
  // Short texts over the bytes that matter, plus deep nesting that takes the
  // open-container stack past its on-stack part.
  const char alphabet[] = "{}[]\":,  1tn-x\\u0aF\t\n\x01\xC3";
  std::mt19937 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    const int len = static_cast<int>(rng() % 24);
    for (int k = 0; k < len; ++k) s += alphabet[rng() % (sizeof(alphabet) - 1)];
    expect_same_as_model(s);
    if (HasFatalFailure()) return;
  }
  for (int i = 0; i < 50; ++i) {
    std::string s;
    const int len = 2000 + static_cast<int>(rng() % 2000);
    std::string closers;  // mostly matching, so that the text gets deep before it fails
    for (int k = 0; k < len; ++k) {
      const unsigned r = rng() % 12;
      if (r < 4) {
        s += '[';
        closers += ']';
      } else if (r < 6) {
        s += "{\"k\":";
        closers += '}';
      } else if (r < 9 && !closers.empty()) {
        s += closers.back();
        closers.pop_back();
      } else {
        s += "1, "[rng() % 3];
      }
    }
    expect_same_as_model(s);
    if (HasFatalFailure()) return;
  }
}

TEST(Tokenizer, AgreesWithTheModelOnLongRuns) {
  // Strings and white space are scanned many bytes at a time: put the byte
  // that stops a scan at every offset of a long run, and end the text at every
  // length, so that no block boundary or text end is mishandled. Each text
  // also goes through an exact-size heap copy, so that a read past `length`
  // shows under the address sanitizer.
  const std::string stoppers[] = {"\"", "\\n", "\\u00e9", "\\q", std::string(1, '\0'), "\xC3\xA9", "\x01"};
  std::vector<std::string> texts;
  for (int run = 0; run < 40; ++run) {
    for (const std::string& stop : stoppers) {
      std::string t = "[\"";
      t.append(run, 'a').append(stop).append(40 - run, 'b').append("\"]");
      texts.push_back(t);
    }
    for (const char* space : {" ", "\t", "\n", "\r"}) {
      std::string ws;
      for (int k = 0; k < run; ++k) ws += k % 5 == 4 ? space : " ";
      std::string t = "[1,";
      t.append(ws).append("2").append(ws).append(",\"x\"").append(ws).append("]").append(ws);
      texts.push_back(t);
    }
    for (const std::string& stop : {std::string(","), std::string("]"), std::string("}"), std::string(" "),
                                    std::string(":"), std::string("\x01"), std::string("\x7F"),
                                    std::string("\xC3"), std::string(1, '\0')}) {
      std::string number = "[";
      number.append(run, '7').append(stop).append(".5").append(run % 3, ' ').append("]");
      texts.push_back(number);
    }
  }
  for (const std::string& text : texts) {
    for (size_t n = 0; n <= text.size(); ++n) {
      const std::string prefix = text.substr(0, n);
      expect_same_as_model(prefix);
      if (HasFatalFailure()) return;
      char* exact = static_cast<char*>(malloc(n == 0 ? 1 : n));
      memcpy(exact, prefix.data(), n);
      jtok_state state;
      jtok_init(&state);
      jtok_token* tokens = nullptr;
      uint32_t capacity = 0;
      const int result = jtok_parse(&state, exact, static_cast<uint32_t>(n), &tokens, &capacity);
      free(tokens);
      free(exact);
      Model model;
      ASSERT_EQ(result, model.run(prefix)) << testing::PrintToString(prefix);
    }
  }
}

TEST(Tokenizer, AgreesWithTheModelOnCorpusFiles) {
  KORVEL_REQUIRE_CORPUS(twitter, "twitter.json");
  expect_same_as_model(twitter);
  KORVEL_REQUIRE_CORPUS(citm, "citm_catalog.json");
  expect_same_as_model(citm);
  const Parsed run = parse(citm);
  EXPECT_GT(run.result, 0);
  EXPECT_EQ(run.tokens[0].type, JTOK_OBJECT);
  EXPECT_EQ(static_cast<size_t>(run.tokens[0].end), citm.find_last_of('}') + 1);
}

}  // namespace

// ---- The encoder's string scan ---------------------------------------------------

// find_string_close may decline any string, but where it answers it must give
// scan_string's closing quote; where it declines, scan_string_from at the
// point it gives must come to scan_string's answer. Each text is tried at every start offset up to
// 31 (the 16-byte blocks fall differently) and cut short at every length from
// the end of the string on, in a block of exactly that many bytes plus the
// NUL, so that reading past it is a fault the address sanitizer reports.
// Returns how many of the uncut placements it decided.
int expect_string_close_like_scan_string(const std::string& body) {
  SCOPED_TRACE("string body: " + body);
  int decided = 0;
  for (size_t offset = 0; offset < 32; ++offset) {
    const std::string whole = std::string(offset, ' ') + '"' + body + "\", 1234567890123456789]";
    for (size_t cut = offset + 1; cut <= whole.size(); ++cut) {
      char* text = static_cast<char*>(std::malloc(cut + 1));
      if (text == nullptr) {
        ADD_FAILURE() << "out of memory";
        return decided;
      }
      std::memcpy(text, whole.data(), cut);
      text[cut] = '\0';
      const auto* bytes = reinterpret_cast<const unsigned char*>(text);
      uint32_t fast = 0, reference = 0, resume = 0, resumed = 0;
      const bool answered = korvel::scan::find_string_close(bytes, static_cast<uint32_t>(offset),
                                                            static_cast<uint32_t>(cut), &fast, &resume);
      const korvel::scan::ValueEnd end =
          korvel::scan::scan_string(bytes, static_cast<uint32_t>(offset), static_cast<uint32_t>(cut), &reference);
      korvel::scan::ValueEnd resumed_end = end;
      if (!answered) {
        EXPECT_GT(resume, offset) << "offset " << offset << ", cut " << cut;
        EXPECT_LE(resume, cut) << "offset " << offset << ", cut " << cut;
        if (resume > offset && resume <= cut) {
          resumed_end = korvel::scan::scan_string_from(bytes, resume, static_cast<uint32_t>(cut), &resumed);
        }
      }
      std::free(text);
      if (answered) {
        EXPECT_EQ(end, korvel::scan::ValueEnd::kComplete) << "offset " << offset << ", cut " << cut;
        EXPECT_EQ(fast, reference) << "offset " << offset << ", cut " << cut;
        if (cut == whole.size()) ++decided;
      } else {
        EXPECT_EQ(resumed_end, end) << "resumed at " << resume << ", offset " << offset << ", cut " << cut;
        if (end == korvel::scan::ValueEnd::kComplete) {
          EXPECT_EQ(resumed, reference) << "resumed at " << resume << ", offset " << offset << ", cut " << cut;
        }
      }
      if (::testing::Test::HasFailure()) return decided;
    }
  }
  return decided;
}

TEST(StringScan, EncoderScanFindsTheSameClose) {
  // string body (between the quotes), whether it is sound
  struct Row {
    std::string body;
    bool sound;
  };
  const Row rows[] = {
      {"", true}, {"plain", true}, {"a longer plain string, past one block", true},
      {"\\\"", true}, {"\\\\", true}, {"\\\\\\\"", true}, {"\\\\\\\\", true},
      {"ab\\\"cd\\\\\\nef\\t\\/\\r\\b\\f", true}, {"\\u00e9\\u00E9\\uABCD\\uabcd", true},
      {"123456789012345\\\"", true},   // backslash at the end of a block, quote after
      {"12345678901234\\\\\"", true},  // an escaped backslash, then the close
      {"1234567890123\\u00e9xyz", true}, {"123456789012345\\u1234", true},
      {"\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\"", true},
      {"\\x", false}, {"\\u12g4", false}, {"\\u12\"", false}, {"\\u", false}, {"123456789012345\\q", false},
      {"abc\\", false}, {"\\U0041", false}, {"\\0", false}, {std::string("a\0b", 3), false},
      {std::string("123456789012345\\\0", 17), false}, {std::string("\\na\0b", 5), false}, {"1234567890123\\u00", false},
      {"caf\xC3\xA9 \x01\x1F controls pass", true},
      // runs of backslashes of odd and even length before a quote, a letter
      // and a \u, across the edges of the string's 16-byte blocks (which
      // start at its first byte, at every offset)
      {"a\\\\\\\"b\\\\\\\\c", true}, {"123456789012345\\\\", true}, {"12345678901234\\\\\\\"", true},
      {std::string(15, 'a') + std::string(17, '\\') + "\"", true},
      {std::string(15, 'a') + std::string(16, '\\') + "\"", true}, {std::string(17, '\\') + "\"" + std::string(18, '\\'), true},
      {std::string(17, '\\') + "u00e9" + std::string(16, '\\') + "\\u00E9", true},
      {std::string(18, '\\') + "u00e9", true}, {std::string(15, '\\') + "x", false},
      {std::string(19, '\\') + "x", false}, {std::string(17, '\\') + "u00g9", false},
  };
  for (const Row& row : rows) {
    const int decided = expect_string_close_like_scan_string(row.body);
    if (!row.sound) continue;
    // Every sound placement is decided, by the vector scan or by its scalar
    // twin (scan_string itself).
    EXPECT_EQ(decided, 32) << row.body;
  }
}

// Strings whose first stop comes after 60 to 135 plain bytes, with 100 more
// bytes after it: past their first 64 bytes they are read 64 bytes at a time
// where the text holds that many, and the stop lands at every offset of the
// first of those steps.
TEST(StringScan, EncoderScanFindsStopsInLongStrings) {
  const std::string more(100, 'z');
  for (size_t plain = 60; plain <= 135; ++plain) {
    const std::string run(plain, 'a');
    // string body, whether every placement is decided
    const struct {
      std::string body;
      bool sound;
    } rows[] = {{run + "\"" + more, true}, {run + "\\\"" + more, true}, {run + std::string("\0", 1) + more, false}};
    for (const auto& row : rows) {
      const int decided = expect_string_close_like_scan_string(row.body);
      if (row.sound) {
        EXPECT_EQ(decided, 32) << plain << " plain bytes";
      }
      if (HasFailure()) return;
    }
  }
}

// Random strings dense with escapes, sound and broken ones, with runs of
// backslashes across block boundaries.
TEST(StringScan, EncoderScanAgreesOnRandomEscapes) {
  std::mt19937 random(1818);
  const char* const pieces[] = {"a", "bc", "\\\"", "\\\\", "\\n", "\\/", "\\u00e9", "\\uD83D\\uDE00",
                                "\\\\\\\\", "\"", "\\", "\\u12", "\\z", "0123456789abcdef", " ", "\\u"};
  for (int round = 0; round < 600; ++round) {
    std::string body;
    const int count = 1 + static_cast<int>(random() % 24);
    for (int i = 0; i < count; ++i) body += pieces[random() % (round % 2 == 0 ? 9 : 16)];
    expect_string_close_like_scan_string(body);
    if (HasFailure()) return;
  }
}
