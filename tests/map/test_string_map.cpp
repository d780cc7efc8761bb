// SPDX-License-Identifier: Apache-2.0
// Tests of the string map: both text forms, every result and the map left
// afterwards, file loading (files, pipes, /proc), the lookup indexes against
// a walk of the entries, out-of-memory results, and installs racing lookups.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "map/api_internal.h"
#include "map/string_map_internal.h"
#include "korvel/convert.h"
#include "korvel/string_map.h"
#include "support/fail_alloc.h"
#include "support/map_walk.h"
#include "support/test_support.h"

namespace {

using korvel::MapRef;

constexpr int kJson = KORVEL_MAP_FORMAT_JSON;
constexpr int kLines = KORVEL_MAP_FORMAT_LINES;

// The installed map as "code=text;code=text;" (empty when no map has entries).
std::string installed() {
  const MapRef map(true);
  std::string out;
  const string_map_entry* e = korvel::map_entries(map.get());
  for (; e != nullptr && e->code != nullptr && e->text != nullptr; ++e) {
    out += std::string(e->code) + "=" + e->text + ";";
  }
  return out;
}

int set(const std::string& text, int format) {
  return set_string_map(text.data(), static_cast<uint32_t>(text.size()), format);
}

class StringMap : public testing::Test {
 protected:
  void TearDown() override { free_string_map(); }
  // A map that a failing call must remove, or an early failure must keep.
  static void install_previous() {
    ASSERT_EQ(set("{\"version\": 9, \"old\": \"previous map\"}", kJson), 2);
  }
};

struct Row {
  std::string text;
  int result;
  int version;
  const char* entries;  // installed() afterwards
};

void check_rows(const std::vector<Row>& rows, int format) {
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.text));
    ASSERT_EQ(set("{\"version\": 9, \"old\": \"previous map\"}", kJson), 2);
    EXPECT_EQ(set(row.text, format), row.result);
    EXPECT_EQ(string_map_version(), row.version);
    EXPECT_EQ(installed(), row.entries);
    free_string_map();
  }
}

// ---- JSON form ------------------------------------------------------------------

TEST_F(StringMap, JsonForm) {
  using namespace std::string_literals;
  check_rows(
      {
          // text                                                   result version entries
          {"{}", 1, 0, ""},
          {R"({"version": 7, "type": "JsonStringMap", "a1": "first long text", "a2": "second long text"})",
           3, 7, "a1=first long text;a2=second long text;"},
          {R"({"version": "7"})", 1, 0, ""},
          {R"({"version": 2.9})", 1, 2, ""},
          {R"({"version": -2})", 1, -2, ""},
          {R"({"version": true})", 1, 0, ""},
          {R"({"version": 99999999999})", 1, INT32_MAX, ""},  // saturates
          {R"({"version": -99999999999})", 1, INT32_MIN, ""},
          {R"({"version": 1, "version": 4})", 1, 4, ""},
          {R"({"type": 5})", 1, 0, ""},
          {R"({"x": {"a": "b"}})", 2, 0, "a=b;"},
          {R"(["a", "b", "c"])", 2, 0, "a=b;"},
          {R"({"a": 1, "b": "c"})", 2, 0, "b=c;"},
          {R"({"a": "\u00e9"})", 2, 0, "a=\\u00e9;"},
          {R"({"a": "b", "a": "c", "d": "b"})", 4, 0, "a=b;a=c;d=b;"},  // duplicates stay
          {R"({"a": ["b", "c"], "d": ""})", 3, 0, "b=c;d=;"},
          {R"({"": "empty code"})", 2, 0, "=empty code;"},
          {R"({"Type": "x", "VERSION": "y"})", 3, 0, "Type=x;VERSION=y;"},  // case matters
          {R"("a" "b" )", 2, 0, "a=b;"},
          // failures: the previous map is gone, version 0
          {R"({"type": "Other"})", -1, 0, ""},
          {R"({"type": "JsonStringMapX"})", -1, 0, ""},
          {R"({"type": "Json"})", -1, 0, ""},
          {R"({"type": ""})", -1, 0, ""},
          {R"({"a": "b", "type": "other", "c": "d"})", -1, 0, ""},
          {"", -1, 0, ""},
          {" \n\t ", -1, 0, ""},
          {R"({"a": "b")", -1, 0, ""},
          {R"({"a": "b"}})", -1, 0, ""},
          {R"({"a": 'b'})", -1, 0, ""},
          {"\xFF\xFE{}", -1, 0, ""},
          {"{\"a\": \"b\0\"}"s, -1, 0, ""},  // a NUL inside a string is incomplete text
          {"{\"a\": \"b\"}\0garbage"s, 2, 0, "a=b;"},  // a NUL after the map ends the text
      },
      kJson);
}

// ---- Line form ------------------------------------------------------------------

TEST_F(StringMap, LineForm) {
  using namespace std::string_literals;
  check_rows(
      {
          // text                               result version entries
          {"3\nab|first long text\n", 2, 3, "ab=first long text;"},
          {"3\r\nab|first long text\r\n", 2, 3, "ab=first long text;"},
          {"3", 1, 0, ""},
          {"3\nab|cd", 1, 3, ""},  // the last line has no line feed
          {"\nab|cd\n", 2, 0, "ab=cd;"},
          {"x\n", 1, 0, ""},
          {"12abc\n", 1, 12, ""},
          {" -4\n", 1, -4, ""},
          {"1\r2\n", 1, 1, ""},  // the count skips CR, the copy does not
          {"\r\r5\n", 1, 0, ""},
          {"1\nabc\n|cd\nab|\n\n\n", 1, 1, ""},
          {"1\na|b|c\n", 2, 1, "b=c;"},
          {"1\nab||cd\n", 2, 1, "ab=cd;"},
          {"1\nab|cd|\n", 1, 1, ""},
          {"", 1, 0, ""},
          {"1\nab|c\rd\n", 2, 1, "ab=c\r;"},  // a CR inside a segment costs its last byte
          {"1\nab\r|cd\r\r\n", 2, 1, "ab=cd;"},
          {"1\na|1\nb|2\na|3\n", 4, 1, "a=1;b=2;a=3;"},
          {"1\na\0b|x\0y\n"s, 2, 1, "a=x;"},  // copies end at a NUL byte
          {"1\n\xC3\xA9|\xFF\n", 2, 1, "\xC3\xA9=\xFF;"},
      },
      kLines);
  // Any format other than 1 is the line form.
  for (int format : {0, 2, -1, 100}) {
    EXPECT_EQ(set("5\nk|v\n", format), 2);
    EXPECT_EQ(string_map_version(), 5);
  }
}

// ---- Lifecycle --------------------------------------------------------------------

TEST_F(StringMap, FreeAndEmptyStates) {
  free_string_map();  // on an empty map: nothing happens
  EXPECT_EQ(string_map_version(), 0);
  EXPECT_FALSE(MapRef(true));
  install_previous();
  EXPECT_TRUE(MapRef(true));
  free_string_map();
  EXPECT_EQ(string_map_version(), 0);
  EXPECT_FALSE(MapRef(true));
  // A map without pairs still has its terminating entry: installed, count 1.
  EXPECT_EQ(set("{\"version\": 3}", kJson), 1);
  const MapRef map(true);
  ASSERT_TRUE(map);
  EXPECT_EQ(korvel::map_entries(map.get())[0].code, nullptr);
  EXPECT_EQ(korvel::map_entries(map.get())[0].text, nullptr);
  // A null source is an empty text.
  EXPECT_EQ(set_string_map(nullptr, 5, kJson), -1);
  EXPECT_EQ(set_string_map(nullptr, 5, kLines), 1);
}

TEST_F(StringMap, ASnapshotOutlivesItsReplacement) {
  install_previous();
  const MapRef held(true);
  ASSERT_EQ(set("1\nnew|map\n", kLines), 2);
  free_string_map();
  // The conversion that took the old map keeps it, whole.
  korvel::Bytes text;
  ASSERT_TRUE(korvel::map_find_text(held.get(), "old", 3, &text));
  EXPECT_EQ(std::string(text.data, text.size), "previous map");
  EXPECT_FALSE(MapRef(true));
}

// Installs maps 0 to n - 1 in turn, code c standing for "gen<g>" in map g,
// and holds each while it is installed.
std::vector<MapRef> hold_generations(int n) {
  std::vector<MapRef> held;
  for (int g = 0; g < n; ++g) {
    EXPECT_EQ(set(std::to_string(g) + "\nc|gen" + std::to_string(g) + "\n", kLines), 2);
    held.emplace_back(true);
  }
  return held;
}

// What code c stands for in the held map.
std::string generation_of(const MapRef& map) {
  korvel::Bytes text;
  if (!korvel::map_find_text(map.get(), "c", 1, &text)) return "<none>";
  return std::string(text.data, text.size);
}

// One thread may hold several snapshots at once (a tool holds the map while
// it converts), more than its slot has hazards for: each stays whole, and
// each replaced one is freed when its hold ends, whatever the order.
TEST_F(StringMap, NestedHoldsOnOneThread) {
  constexpr int kGenerations = 7;
  std::vector<MapRef> held = hold_generations(kGenerations);
  EXPECT_EQ(korvel::detail::map_live_snapshots(), static_cast<uint32_t>(kGenerations));
  for (int g = 0; g < kGenerations; ++g) EXPECT_EQ(generation_of(held[g]), "gen" + std::to_string(g));
  const struct {
    int release;    // the generation whose hold ends
    uint32_t live;  // snapshots left afterwards
  } steps[] = {{1, 6}, {5, 5}, {0, 4}, {6, 4} /* still installed */, {3, 3}, {2, 2}, {4, 1}};
  for (const auto& step : steps) {
    held[step.release] = MapRef();
    EXPECT_EQ(korvel::detail::map_live_snapshots(), step.live) << "after releasing generation " << step.release;
  }
  free_string_map();
  EXPECT_EQ(korvel::detail::map_live_snapshots(), 0u);
}

// More replaced snapshots held at once than the first table of retired maps
// has room for: the table grows when the maps are made, each map stays whole
// and is freed when its hold ends.
TEST_F(StringMap, ManyReplacedSnapshotsHeldAtOnce) {
  constexpr int kHeld = 150;
  std::vector<MapRef> held = hold_generations(kHeld);
  free_string_map();
  EXPECT_EQ(korvel::detail::map_live_snapshots(), static_cast<uint32_t>(kHeld));
  for (int g = kHeld - 1; g >= 0; --g) {
    EXPECT_EQ(generation_of(held[g]), "gen" + std::to_string(g));
    held.pop_back();
    EXPECT_EQ(korvel::detail::map_live_snapshots(), static_cast<uint32_t>(g));
  }
}

// ---- Loading files ------------------------------------------------------------------

class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/korvel-map-XXXXXX";
    path_ = mkdtemp(name);
  }
  ~TempDir() { std::system(("rm -rf " + path_).c_str()); }
  std::string write(const std::string& name, const std::string& content) const {
    const std::string file = path_ + "/" + name;
    FILE* f = fopen(file.c_str(), "wb");
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
    return file;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST_F(StringMap, LoadEarlyFailuresKeepThePreviousMap) {
  const TempDir dir;
  const std::string empty = dir.write("empty.map", "");
  const std::string missing = dir.path() + "/missing.map";
  const char* paths[] = {nullptr, "", missing.c_str(), empty.c_str(), dir.path().c_str()};
  for (const char* path : paths) {
    SCOPED_TRACE(path ? path : "(null)");
    install_previous();
    EXPECT_EQ(load_string_map(path, kJson), 0);
    EXPECT_EQ(string_map_version(), 9);
    EXPECT_EQ(installed(), "old=previous map;");
  }
}

TEST_F(StringMap, ACheckedInstallSeesThePairsFirst) {
  // Refuses a map that has a code "x".
  const korvel::MapCheck no_x = [](const string_map_entry* entries, uint32_t count) noexcept {
    for (uint32_t i = 0; i < count; ++i)
      if (std::strcmp(entries[i].code, "x") == 0) return false;
    return true;
  };
  struct Row {
    const char* text;
    int format;
    int result;
    const char* installed;  // what installed() says afterwards
  };
  const Row rows[] = {
      {"3\nk|kept\n", kLines, 2, "k=kept;"},
      {"3\nk|kept\nx|refused\n", kLines, 0, "old=previous map;"},
      {"{\"version\": 3, \"x\": \"refused\"}", kJson, 0, "old=previous map;"},
      {"{\"x\": \"refused\", \"type\": \"other\"}", kJson, -1, ""},  // no map at all: as set_string_map
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    install_previous();
    EXPECT_EQ(korvel::set_string_map_checked(r.text, static_cast<uint32_t>(strlen(r.text)), r.format, no_x), r.result);
    EXPECT_EQ(installed(), r.installed);
  }
}

TEST_F(StringMap, LoadHandsTheBytesOver) {
  const TempDir dir;
  // {file content, format, result, version}
  struct Case {
    std::string content;
    int format;
    int result;
    int version;
  };
  std::string big = "7\n";
  for (int i = 0; i < 20000; ++i) {
    const std::string n = std::to_string(i);
    big.append("c").append(n).append("|text number ").append(n).append("\n");
  }
  const Case cases[] = {
      {R"({"version": 4, "k": "v"})", kJson, 2, 4},
      {"2\nk|v\n", kLines, 2, 2},
      {"{\"k\": ", kJson, -1, 0},  // read, then refused: the previous map is gone
      {big, kLines, 20001, 7},
  };
  for (const Case& c : cases) {
    install_previous();
    EXPECT_EQ(load_string_map(dir.write("m", c.content).c_str(), c.format), c.result);
    EXPECT_EQ(string_map_version(), c.version);
  }
  korvel::Bytes text;
  const MapRef map(true);
  ASSERT_TRUE(korvel::map_find_text(map.get(), "c19999", 6, &text));
  EXPECT_EQ(std::string(text.data, text.size), "text number 19999");
}

TEST_F(StringMap, LoadReadsAPipeToItsEnd) {
  // A pipe has no size; more than one read buffer of text comes through it.
  const TempDir dir;
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string text = "{\"version\": 12";
  for (int i = 0; i < 3000; ++i) text += ", \"k" + std::to_string(i) + "\": \"v" + std::to_string(i) + "\"";
  text += "}";
  std::thread writer([&] {
    FILE* f = fopen(fifo.c_str(), "wb");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  });
  const int result = load_string_map(fifo.c_str(), kJson);
  writer.join();
  EXPECT_EQ(result, 3001);
  EXPECT_EQ(string_map_version(), 12);
}

TEST_F(StringMap, LoadReadsAProcFile) {
  // /proc files report a size of 0 but have content: one version line and
  // no bars give the terminating entry alone, not "nothing read".
  if (access("/proc/self/status", R_OK) != 0) GTEST_SKIP() << "no /proc/self/status";
  install_previous();
  EXPECT_EQ(load_string_map("/proc/self/status", kLines), 1);
  EXPECT_EQ(string_map_version(), 0);
  EXPECT_EQ(installed(), "");
}

// ---- Lookups ------------------------------------------------------------------------

using korvel::test::expect_lookups_match_walk;

std::string random_map(std::mt19937& rng, std::vector<std::string>* keys) {
  // Few distinct short strings, so that duplicates of codes and of texts and
  // strings that are both a code and a text are common.
  auto word = [&] {
    std::string w;
    const int len = static_cast<int>(rng() % 4);
    for (int i = 0; i < len; ++i) w += "abc"[rng() % 3];
    return w;
  };
  std::string text = "1\n";
  for (int i = 0; i < 300; ++i) {
    std::string code = "k", value = word();
    code.append(word());
    value.append("x");
    text += code + "|" + value + "\n";
    keys->push_back(code);
    keys->push_back(value);
  }
  keys->push_back("");
  keys->push_back("nothing");
  return text;
}

TEST_F(StringMap, IndexedLookupsEqualAWalk) {
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    std::vector<std::string> keys;
    ASSERT_EQ(set(random_map(rng, &keys), kLines), 301);
    const MapRef map(true);
    ASSERT_TRUE(korvel::detail::map_has_index(map.get()));
    expect_lookups_match_walk(map.get(), keys);
  }
  // Lengths matter: a prefix, an extension, an embedded NUL and a key of
  // another case are all misses.
  ASSERT_EQ(set(R"({"k1": "temperature"})", kJson), 2);
  const MapRef map(true);
  expect_lookups_match_walk(map.get(), {"temperature", "temperatur", "temperature2", "Temperature",
                                        std::string("temperature\0", 12), "k1", "k", "k12"});
  // An empty code matches an empty string, also one passed without bytes.
  ASSERT_EQ(set(R"({"": "empty code", "e": ""})", kJson), 3);
  const MapRef empty(true);
  korvel::Bytes found;
  ASSERT_TRUE(korvel::map_find_text(empty.get(), nullptr, 0, &found));
  EXPECT_EQ(std::string(found.data, found.size), "empty code");
  ASSERT_TRUE(korvel::map_find_code(empty.get(), nullptr, 0, &found));
  EXPECT_EQ(std::string(found.data, found.size), "e");
  EXPECT_FALSE(korvel::map_find_text(empty.get(), nullptr, 1, &found));
}

TEST_F(StringMap, WithoutIndexLookupsStillEqualAWalk) {
  if (!korvel::test::kCanFailAlloc) GTEST_SKIP() << "allocation failures can't be injected under a sanitizer";
  std::mt19937 rng(9);
  std::vector<std::string> keys;
  const std::string text = random_map(rng, &keys);
  // Every key as a string of one text, converted there and back: the walk's
  // conversions are the index's.
  std::string json = "[";
  for (const std::string& key : keys) json += (json.size() > 1 ? ", \"" : "\"") + key + "\"";
  json += "]";
  auto round_trip = [&json] {
    uint32_t size = 0;
    uint8_t* packed = json_to_msgpack(json.c_str(), &size, 1);
    EXPECT_NE(packed, nullptr);
    std::string both(reinterpret_cast<const char*>(packed), size);
    char* back = msgpack_to_json(packed, size, 1);
    EXPECT_NE(back, nullptr);
    both += std::string("|") + (back != nullptr ? back : "");
    free(packed);
    free(back);
    return both;
  };
  korvel::test::FailAlloc plan;
  ASSERT_EQ(set(text, kLines), 301);
  plan.fail_size = korvel::detail::map_index_bytes(MapRef(true).get());
  ASSERT_NE(plan.fail_size, 0u);
  const std::string with_index = round_trip();
  {
    korvel::test::FailAllocScope scope(&plan);
    ASSERT_EQ(set(text, kLines), 301);
  }
  const MapRef map(true);
  ASSERT_FALSE(korvel::detail::map_has_index(map.get()));
  expect_lookups_match_walk(map.get(), keys);
  EXPECT_EQ(round_trip(), with_index);
}

// ---- Bad text and out of memory --------------------------------------------------------

TEST_F(StringMap, BadTextNeverGetsPastTheResults) {
  // Truncations of a valid map, and random bytes, in both forms: the JSON
  // form refuses every truncation short of a complete map; nothing leaks
  // (LeakSanitizer, and the live-block count below where it can be kept).
  const std::string good =
      R"({"version": 5, "type": "JsonStringMap", "a": "x\"y", "b": ["c", "d"], "e": {"f": 1}})";
  for (size_t n = 0; n < good.size(); ++n) {
    EXPECT_EQ(set(good.substr(0, n), kJson), -1) << n;
    EXPECT_EQ(string_map_version(), 0);
  }
  EXPECT_EQ(set(good, kJson), 3);  // a with x\"y, c with d
  free_string_map();
  std::mt19937 rng(3);
  for (int i = 0; i < 3000; ++i) {
    std::string text(rng() % 64, '\0');
    for (char& c : text) c = static_cast<char>("{}[]\":,|\n\r\\ak1\0\xC3"[rng() % 16]);
    for (int format : {kJson, kLines}) {
      korvel::test::FailAlloc count;
      int result;
      {
        korvel::test::FailAllocScope scope(&count);
        result = set(text, format);
        free_string_map();
      }
      EXPECT_TRUE(result == -1 || result >= 1) << result;
      if (korvel::test::kCanFailAlloc) {
        ASSERT_EQ(count.live, 0);
      }
    }
  }
}

TEST_F(StringMap, OutOfMemoryResults) {
  if (!korvel::test::kCanFailAlloc) GTEST_SKIP() << "allocation failures can't be injected under a sanitizer";
  using namespace std::string_literals;
  // Every allocation of a set call fails in turn. Each failure gives -1 with
  // no map and version 0, or 0 (the terminating entry) with no entries but
  // the version, or the whole map when the failing block was only the index
  // or the exact-size copy; never a map short of a pair, and never a leak.
  // Four or eight pairs fill the table, so the terminating entry needs it to
  // grow.
  std::string many_lines = "6\n", many_json = R"({"version": 6)", many_entries;
  for (int i = 0; i < 20; ++i) {
    const std::string k = "k" + std::to_string(i), v = "text " + std::to_string(i);
    many_lines += k + "|" + v + "\n";
    many_json += ", \"" + k + "\": \"" + v + "\"";
    many_entries += k + "=" + v + ";";
  }
  many_json += "}";
  const struct {
    std::string text;
    int format;
    int result;           // without a failure
    const char* entries;  // installed() without a failure
  } rows[] = {
      // map text                                   format result entries
      {R"({"version": 6, "a": "1", "b": "2", "c": "3", "d": "4"})", kJson, 5, "a=1;b=2;c=3;d=4;"},
      {"6\na|1\nb|2\nc|3\nd|4\n", kLines, 5, "a=1;b=2;c=3;d=4;"},
      {"6\nab|first long text\n", kLines, 2, "ab=first long text;"},
      {"6\r\na|1\r\n\r\nno code\r\n|no code either\r\nb|2\r\n", kLines, 3, "a=1;b=2;"},
      {"6\nx|y|1\nb||2\nc|3|\n", kLines, 3, "y=1;b=2;"},  // the last code before the text
      {"6\na\0z|1\0z\nb|2\n"s, kLines, 3, "a=1;b=2;"},
      {"6\na|1\nb|2\nc|3\nd|4\ne|5\nf|6\ng|7\nh|8\n", kLines, 9, "a=1;b=2;c=3;d=4;e=5;f=6;g=7;h=8;"},
      {many_lines, kLines, 21, many_entries.c_str()},
      {many_json, kJson, 21, many_entries.c_str()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.text));
    bool saw_minus_one = false;
    for (long call = 0;; ++call) {
      free_string_map();
      korvel::test::FailAlloc plan;
      plan.fail_call = call;
      int result;
      {
        korvel::test::FailAllocScope scope(&plan);
        result = set(row.text, row.format);
      }
      const std::string entries = installed();
      const int version = string_map_version();
      plan.fail_call = -1;
      {
        korvel::test::FailAllocScope scope(&plan);
        free_string_map();
      }
      EXPECT_EQ(plan.live, 0) << "call " << call;
      if (plan.failed == 0) {
        EXPECT_EQ(result, row.result);
        EXPECT_EQ(entries, row.entries);
        break;
      }
      if (result == -1) {
        saw_minus_one = true;
        EXPECT_EQ(version, 0) << "call " << call;
        EXPECT_EQ(entries, "") << "call " << call;
      } else if (result == 0) {
        EXPECT_EQ(version, 6) << "call " << call;
        EXPECT_EQ(entries, "") << "call " << call;
      } else {
        EXPECT_EQ(result, row.result) << "call " << call;
        EXPECT_EQ(entries, row.entries) << "call " << call;
      }
    }
    EXPECT_TRUE(saw_minus_one);
  }
}

TEST_F(StringMap, LoadOutOfMemoryKeepsThePreviousMap) {
  if (!korvel::test::kCanFailAlloc) GTEST_SKIP() << "allocation failures can't be injected under a sanitizer";
  const TempDir dir;
  const std::string path = dir.write("m", "3\nk|v\n" + std::string(9994, '\n'));
  install_previous();
  korvel::test::FailAlloc plan;
  plan.fail_size = 10001;  // the read buffer: the file's size and one byte
  {
    korvel::test::FailAllocScope scope(&plan);
    EXPECT_EQ(load_string_map(path.c_str(), kLines), 0);
  }
  EXPECT_EQ(plan.failed, 1);
  EXPECT_EQ(string_map_version(), 9);
}

// ---- Threads ----------------------------------------------------------------------------

TEST_F(StringMap, InstallsRaceLookupsSafely) {
  // Every map of generation g maps codes c0..c9 to "g:<g>:<i>"; a reader that
  // holds a snapshot must see one generation throughout, never a mix, a
  // freed string or a half-built map.
  auto map_text = [](int g) {
    const std::string gen = std::to_string(g);
    std::string t = gen + "\n";
    for (int i = 0; i < 10; ++i) {
      const std::string n = std::to_string(i);
      t.append("c").append(n).append("|g:").append(gen).append(":").append(n).append("\n");
    }
    return t;
  };
  std::atomic<bool> done{false};
  std::atomic<long> seen{0};
  auto reader = [&] {
    while (!done.load(std::memory_order_relaxed)) {
      const MapRef map(true);
      (void)string_map_version();
      if (!map) continue;
      std::string generation;
      for (int i = 0; i < 10; ++i) {
        const std::string code = "c" + std::to_string(i);
        korvel::Bytes text;
        ASSERT_TRUE(korvel::map_find_text(map.get(), code.data(), static_cast<uint32_t>(code.size()), &text));
        const std::string value(text.data, text.size);
        const std::string g = value.substr(0, value.rfind(':'));
        if (i == 0) generation = g;
        ASSERT_EQ(g, generation);
        ASSERT_EQ(value, g + ":" + std::to_string(i));
        korvel::Bytes code_back;
        ASSERT_TRUE(korvel::map_find_code(map.get(), text.data, text.size, &code_back));
        ASSERT_EQ(std::string(code_back.data, code_back.size), code);
      }
      seen.fetch_add(1, std::memory_order_relaxed);
    }
  };
  auto writer = [&](int first) {
    for (int g = first; g < first + 1500; ++g) {
      if (g % 7 == 0) {
        free_string_map();
      } else if (g % 11 == 0) {
        set("{\"type\": \"bad\"}", kJson);
      } else {
        EXPECT_EQ(set(map_text(g), kLines), 11);
      }
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back(reader);
  std::thread w1(writer, 1), w2(writer, 100000);
  w1.join();
  w2.join();
  // Readers keep going until they have seen some maps after the writers end.
  ASSERT_EQ(set(map_text(5), kLines), 11);
  const long before = seen.load();
  while (seen.load() < before + 100 && !HasFailure()) std::this_thread::yield();
  done = true;
  for (std::thread& t : threads) t.join();
}

}  // namespace
