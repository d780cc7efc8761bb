// SPDX-License-Identifier: Apache-2.0
// Out of memory at every allocation of every exported function.
//
// This program replaces malloc, calloc, realloc and free with forwards to the
// C library's allocator that count the allocation calls of the current
// operation, fail the k-th one, and record every block handed out, so that
// blocks still live at the end are leaks. Each scenario is run for k = 1, 2,
// ... until a run makes fewer than k calls (so every call has failed once):
// every failure must give the documented failure result, leave nothing behind
// and leave the string map as documented; the run that sees no failure must
// give the right answer. The C library's own allocations inside fopen or
// strndup count like any other. Sanitizers bring their own allocator, so the
// build leaves this program out of sanitizer builds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "korvel/korvel.h"
#include "msgpack/unpack_internal.h"
#include "support/test_support.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#error "test_alloc_failure replaces malloc and can't be built with a sanitizer"
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#error "test_alloc_failure replaces malloc and can't be built with a sanitizer"
#endif
#endif

// ---- Instrumented heap ------------------------------------------------------------

namespace heap {

// Live blocks made while counting, by address: open addressing with linear
// probing and backward-shift deletion, in static storage (no allocation).
constexpr size_t kSlots = size_t{1} << 18;
struct Slot {
  void* block;
  size_t size;
};
Slot g_slots[kSlots];
size_t g_live_blocks = 0;
size_t g_live_bytes = 0;
size_t g_peak_bytes = 0;

bool g_counting = false;  // allocations of the operation under test
long g_calls = 0;         // allocation calls counted since reset()
long g_fail_at = 0;       // 1-based call number that fails; 0: none
bool g_injected = false;  // the planned failure happened

// Distinct callers that were made to fail.
constexpr size_t kMaxSites = 4096;
void* g_sites[kMaxSites];
size_t g_site_count = 0;
long g_failures = 0;

size_t slot_of(void* p) {
  uintptr_t x = reinterpret_cast<uintptr_t>(p) >> 4;
  return static_cast<size_t>(x * 0x9E3779B97F4A7C15ull) & (kSlots - 1);
}

void record(void* p, size_t size) {
  size_t i = slot_of(p);
  while (g_slots[i].block) i = (i + 1) & (kSlots - 1);
  g_slots[i] = {p, size};
  ++g_live_blocks;
  g_live_bytes += size;
  if (g_live_bytes > g_peak_bytes) g_peak_bytes = g_live_bytes;
}

void forget(void* p) {
  if (!p || g_live_blocks == 0) return;
  size_t i = slot_of(p);
  while (g_slots[i].block && g_slots[i].block != p) i = (i + 1) & (kSlots - 1);
  if (!g_slots[i].block) return;  // made before counting: not ours to track
  --g_live_blocks;
  g_live_bytes -= g_slots[i].size;
  // Backward-shift deletion keeps every probe chain unbroken.
  size_t hole = i;
  for (size_t j = (i + 1) & (kSlots - 1); g_slots[j].block; j = (j + 1) & (kSlots - 1)) {
    size_t home = slot_of(g_slots[j].block);
    bool movable = hole <= j ? (home <= hole || home > j) : (home <= hole && home > j);
    if (movable) {
      g_slots[hole] = g_slots[j];
      hole = j;
    }
  }
  g_slots[hole] = {nullptr, 0};
}

bool tracked(void* p) {
  size_t i = slot_of(p);
  while (g_slots[i].block && g_slots[i].block != p) i = (i + 1) & (kSlots - 1);
  return g_slots[i].block != nullptr;
}

// Counts one allocation call; true when this one is to fail.
bool fail_now(void* caller) {
  if (!g_counting) return false;
  if (++g_calls != g_fail_at) return false;
  g_injected = true;
  ++g_failures;
  size_t i = 0;
  while (i < g_site_count && g_sites[i] != caller) ++i;
  if (i == g_site_count && g_site_count < kMaxSites) g_sites[g_site_count++] = caller;
  return true;
}

void reset(long fail_at) {
  g_calls = 0;
  g_fail_at = fail_at;
  g_injected = false;
  g_peak_bytes = g_live_bytes;
}

// Runs one library call with its allocations counted (and maybe failed).
template <class F>
auto counted(F&& f) {
  g_counting = true;
  auto result = f();
  g_counting = false;
  return result;
}
template <class F>
void counted_void(F&& f) {
  g_counting = true;
  f();
  g_counting = false;
}

// True once when the planned failure has happened since the last call.
bool took_failure() {
  bool was = g_injected;
  g_injected = false;
  return was;
}

}  // namespace heap

extern "C" {
void* __libc_malloc(size_t size) noexcept;
void* __libc_calloc(size_t count, size_t size) noexcept;
void* __libc_realloc(void* block, size_t size) noexcept;
void __libc_free(void* block) noexcept;

__attribute__((noinline)) void* malloc(size_t size) noexcept {
  if (heap::fail_now(__builtin_return_address(0))) return nullptr;
  void* p = __libc_malloc(size);
  if (p && heap::g_counting) heap::record(p, size);
  return p;
}

__attribute__((noinline)) void* calloc(size_t count, size_t size) noexcept {
  if (heap::fail_now(__builtin_return_address(0))) return nullptr;
  void* p = __libc_calloc(count, size);
  if (p && heap::g_counting) heap::record(p, count * size);
  return p;
}

__attribute__((noinline)) void* realloc(void* block, size_t size) noexcept {
  if (heap::fail_now(__builtin_return_address(0))) return nullptr;
  bool ours = block == nullptr ? heap::g_counting : heap::tracked(block);
  void* p = __libc_realloc(block, size);
  if (p || size == 0) heap::forget(block);
  if (p && ours) heap::record(p, size);
  return p;
}

void free(void* block) noexcept {
  heap::forget(block);
  __libc_free(block);
}
}

// ---- Harness ---------------------------------------------------------------------------

namespace {

using korvel::test::hex;
using korvel::test::QuietStdout;

long g_scenarios = 0;
long g_absorbed = 0;  // failures after which the call still gave the right result

// A failure the call got over: its result must be the one without failure.
bool absorbed() {
  ++g_absorbed;
  return true;
}

// Runs `scenario` with the k-th counted allocation failing, for k = 1, 2, ...
// until a run has no k-th allocation; then once more it has run clean. The
// scenario checks its own results (it knows whether a failure was taken via
// heap::took_failure) and frees everything it owns before returning.
template <class F>
void every_failure(const char* what, F&& scenario) {
  ++g_scenarios;
  for (long k = 1;; ++k) {
    SCOPED_TRACE(std::string(what) + ", failing allocation " + std::to_string(k));
    size_t live_before = heap::g_live_blocks;
    heap::reset(k);
    scenario();
    bool clean = heap::g_calls < k;
    heap::reset(0);
    ASSERT_EQ(heap::g_live_blocks, live_before) << "blocks leaked";
    if (testing::Test::HasFatalFailure() || clean) break;
    if (k > 200000) FAIL() << "no end to the allocations";
  }
}

std::vector<uint8_t> encode(const std::string& json, int use_map) {
  uint32_t size = 0;
  uint8_t* bytes = json_to_msgpack(json.c_str(), &size, use_map);
  EXPECT_NE(bytes, nullptr);
  std::vector<uint8_t> out(bytes, bytes + size);
  free(bytes);
  return out;
}

std::string decode(const std::vector<uint8_t>& message, int use_map) {
  char* text = msgpack_to_json(message.data(), static_cast<uint32_t>(message.size()), use_map);
  EXPECT_NE(text, nullptr);
  std::string out = text ? text : "";
  free(text);
  return out;
}

// A message with every kind of JSON value, about 170 bytes per record.
std::string large_json(int records = 1500) {
  std::string s = "[";
  for (int i = 0; i < records; ++i) {
    if (i) s += ",\n";
    s += "{\"id\": " + std::to_string(i * 7919) + ", \"name\": \"user number " + std::to_string(i) +
         "\", \"temperature\": " + std::to_string(i % 50) + ".25, \"unit\": \"temperature\", \"ok\": " +
         (i % 3 ? "true" : "false") + ", \"none\": null, \"empty\": \"\", \"tags\": [\"alpha\", \"beta\", " +
         std::to_string(-i) + "], \"nested\": {\"deep\": [[" + std::to_string(i) + "]]}}";
  }
  return s + "]";
}

std::string deep_json(int depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); }

std::string json_map(int pairs) {
  std::string s = "{\"version\": 4, \"type\": \"JsonStringMap\"";
  for (int i = 0; i < pairs; ++i) s += ", \"c" + std::to_string(i) + "\": \"mapped text " + std::to_string(i) + "\"";
  return s + ", \"t\": \"temperature\", \"a\": \"alpha\"}";
}

std::string line_map(int pairs) {
  std::string s = "4\r\n";
  for (int i = 0; i < pairs; ++i) {
    s += 'c';
    s += std::to_string(i);
    s += "|mapped text ";
    s += std::to_string(i);
    s += '\n';
  }
  s += "t|temperature\na|alpha\n";
  return s;
}

// The installed map substitutes `text` by `code` and back.
bool map_has(const char* code, const char* text) {
  std::string json = std::string("\"") + text + "\"";
  std::vector<uint8_t> want{0xFA, 0x01, static_cast<uint8_t>(0xA0 | std::strlen(code))};
  want.insert(want.end(), code, code + std::strlen(code));
  return encode(json, 1) == want && decode(want, 1) == json;
}

void install_previous() {
  const std::string text = "{\"version\": 9, \"p\": \"previous\"}";
  ASSERT_EQ(set_string_map(text.data(), static_cast<uint32_t>(text.size()), KORVEL_MAP_FORMAT_JSON), 2);
}

// What a map install that met an allocation failure may leave: no map (-1,
// version 0), a map without entries (0), or the whole map (the failure was
// absorbed). Never the previous map, and never a map short of a pair.
void check_failed_install(int r, int pairs_in_text) {
  EXPECT_FALSE(map_has("p", "previous"));
  if (r == -1) {
    EXPECT_EQ(string_map_version(), 0);
    EXPECT_FALSE(map_has("t", "temperature"));
  } else if (r == 0) {
    EXPECT_FALSE(map_has("t", "temperature"));
  } else {
    EXPECT_EQ(r - 1, pairs_in_text);
    EXPECT_EQ(string_map_version(), 4);
    EXPECT_TRUE(map_has("t", "temperature") && map_has("a", "alpha"));
  }
}

// ---- Conversions ----------------------------------------------------------------------

class AllocFailure : public testing::Test {
 protected:
  void SetUp() override { free_string_map(); }
  void TearDown() override { free_string_map(); }
};

TEST_F(AllocFailure, EncoderGivesNullAndSizeZero) {
  QuietStdout quiet;
  const std::string large = large_json();
  const std::string deepest = deep_json(KORVEL_UNPACK_MAX_DEPTH);
  // Deeper than a message may nest, through the tokenizer's heap stack: null
  // whichever allocation fails, and without a failure too.
  const std::string too_deep = deep_json(5000);
  ASSERT_EQ(set_string_map(json_map(20).c_str(), static_cast<uint32_t>(json_map(20).size()), 1), 23);
  const struct {
    const char* what;
    const std::string* json;
    bool encodes;
  } cases[] = {{"json_to_msgpack large", &large, true},
               {"json_to_msgpack deepest", &deepest, true},
               {"json_to_msgpack too deep", &too_deep, false}};
  for (const auto& c : cases) {
    for (int use_map : {0, 1}) {
      const std::vector<uint8_t> want = c.encodes ? encode(*c.json, use_map) : std::vector<uint8_t>{};
      every_failure(c.what, [&] {
        uint32_t size = 77;
        uint8_t* bytes = heap::counted([&] { return json_to_msgpack(c.json->c_str(), &size, use_map); });
        if (!c.encodes || (heap::took_failure() && (bytes == nullptr || !absorbed()))) {
          EXPECT_EQ(bytes, nullptr);
          EXPECT_EQ(size, 0u);
        } else {
          ASSERT_NE(bytes, nullptr);
          EXPECT_TRUE(std::vector<uint8_t>(bytes, bytes + size) == want);
        }
        free(bytes);
      });
    }
  }
}

TEST_F(AllocFailure, DecoderGivesNull) {
  const std::vector<uint8_t> large = encode(large_json(), 0);
  const std::vector<uint8_t> deep = encode(deep_json(32), 0);
  ASSERT_EQ(set_string_map(line_map(5).c_str(), static_cast<uint32_t>(line_map(5).size()), 0), 8);
  const std::vector<uint8_t> mapped = encode(large_json(), 1);
  struct Case {
    const char* what;
    const std::vector<uint8_t>* message;
    int use_map;
  } cases[] = {{"msgpack_to_json large", &large, 0}, {"msgpack_to_json deep", &deep, 0},
               {"msgpack_to_json with map", &mapped, 1}};
  for (const Case& c : cases) {
    const std::string want = decode(*c.message, c.use_map);
    every_failure(c.what, [&] {
      char* text = heap::counted(
          [&] { return msgpack_to_json(c.message->data(), static_cast<uint32_t>(c.message->size()), c.use_map); });
      if (!heap::took_failure() || (text && absorbed())) {
        EXPECT_TRUE(text && want == text);
      }
      free(text);
    });
  }
}

TEST_F(AllocFailure, PrinterDropsTheText) {
  const std::vector<uint8_t> message = encode(large_json(), 0);
  msgpack_zone zone;
  ASSERT_TRUE(msgpack_zone_init(&zone, 2048));
  msgpack_object tree;
  ASSERT_EQ(msgpack_unpack(message.data() + 2, static_cast<uint32_t>(message.size() - 2), nullptr, &zone, &tree),
            unpack_success);
  const std::string want = decode(message, 0);
  every_failure("msgpack_object_print", [&] {
    char* text = heap::counted([] { return static_cast<char*>(calloc(1, 1)); });
    if (heap::took_failure()) return;
    int r = heap::counted([&] { return msgpack_object_print(&text, tree, nullptr); });
    EXPECT_EQ(r, 1);
    if (!heap::took_failure() || (text && absorbed())) {
      EXPECT_TRUE(text && want == text);
    }
    free(text);
  });
  msgpack_zone_destroy(&zone);
}

// ---- The string map -------------------------------------------------------------------

TEST_F(AllocFailure, SetStringMapEmptiesTheMap) {
  struct Case {
    const char* what;
    std::string text;
    int format;
  } cases[] = {{"set_string_map JSON form", json_map(150), KORVEL_MAP_FORMAT_JSON},
               {"set_string_map line form", line_map(150), KORVEL_MAP_FORMAT_LINES}};
  for (const Case& c : cases) {
    every_failure(c.what, [&] {
      install_previous();
      int r = heap::counted([&] { return set_string_map(c.text.data(), static_cast<uint32_t>(c.text.size()), c.format); });
      if (heap::took_failure()) {
        check_failed_install(r, 152);
      } else {
        EXPECT_EQ(r, 153);
        EXPECT_EQ(string_map_version(), 4);
        EXPECT_TRUE(map_has("t", "temperature"));
        EXPECT_TRUE(map_has("c149", "mapped text 149"));
      }
      free_string_map();
    });
  }
}

TEST_F(AllocFailure, LoadStringMapKeepsOrEmptiesTheMap) {
  char path[] = "/tmp/korvel-alloc-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string text = line_map(40);
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  every_failure("load_string_map", [&] {
    install_previous();
    int r = heap::counted([&] { return load_string_map(path, KORVEL_MAP_FORMAT_LINES); });
    if (heap::took_failure()) {
      if (r == 0 && string_map_version() == 9) {
        EXPECT_TRUE(map_has("p", "previous"));  // failed before the map was touched
      } else {
        check_failed_install(r, 42);
      }
    } else {
      EXPECT_EQ(r, 43);
      EXPECT_EQ(string_map_version(), 4);
      EXPECT_TRUE(map_has("t", "temperature"));
    }
    free_string_map();
  });
  unlink(path);
}

// ---- The tokenizer --------------------------------------------------------------------

TEST_F(AllocFailure, TokenizerGivesMinusOne) {
  const std::string json = large_json(120);
  jtok_state state;
  jtok_init(&state);
  jtok_token* tokens = nullptr;
  uint32_t capacity = 0;
  const int want = jtok_parse(&state, json.data(), static_cast<uint32_t>(json.size()), &tokens, &capacity);
  free(tokens);
  ASSERT_NE(want, -1);
  every_failure("jtok_parse", [&] {
    jtok_state s;
    jtok_init(&s);
    jtok_token* t = nullptr;
    uint32_t cap = 0;
    int r = heap::counted([&] { return jtok_parse(&s, json.data(), static_cast<uint32_t>(json.size()), &t, &cap); });
    if (heap::took_failure() && (r != want || !absorbed())) {
      EXPECT_EQ(r, JTOK_ERROR_NOMEM);
      EXPECT_LE(s.next_token, cap);
      // The tokens made before the failure are in the array the caller owns.
      EXPECT_TRUE(s.next_token == 0 || t != nullptr);
    } else {
      EXPECT_EQ(r, want);
    }
    free(t);
  });
}

// ---- The zone and the unpackers --------------------------------------------------------

void noop(void*) {}

TEST_F(AllocFailure, ZoneFailuresLeaveTheZoneAsItWas) {
  every_failure("msgpack_zone_init", [] {
    msgpack_zone zone;
    int r = heap::counted([&] { return msgpack_zone_init(&zone, 2048); });
    if (heap::took_failure()) EXPECT_EQ(r, 0);
    else msgpack_zone_destroy(&zone);
  });
  every_failure("msgpack_zone_new, _malloc_expand, _push_finalizer_expand", [] {
    msgpack_zone* zone = heap::counted([] { return msgpack_zone_new(64); });
    if (heap::took_failure()) {
      EXPECT_EQ(zone, nullptr);
      return;
    }
    ASSERT_NE(zone, nullptr);
    for (size_t n : {size_t{100}, size_t{1000}, size_t{5000}}) {
      msgpack_zone before = *zone;
      void* p = heap::counted([&] { return msgpack_zone_malloc_expand(zone, n); });
      if (heap::took_failure()) {
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(std::memcmp(&before, zone, sizeof before), 0);
      } else {
        EXPECT_NE(p, nullptr);
      }
    }
    for (int i = 0; i < 40; ++i) {
      if (zone->finalizer_next != zone->finalizer_end) {
        zone->finalizer_next->function = noop;
        zone->finalizer_next->argument = nullptr;
        ++zone->finalizer_next;
        continue;
      }
      msgpack_zone before = *zone;
      int r = heap::counted([&] { return msgpack_zone_push_finalizer_expand(zone, noop, nullptr); });
      if (heap::took_failure()) {
        EXPECT_EQ(r, 0);
        EXPECT_EQ(std::memcmp(&before, zone, sizeof before), 0);
      } else {
        EXPECT_EQ(r, 1);
      }
    }
    msgpack_zone_free(zone);
  });
}

TEST_F(AllocFailure, UnpackGivesParseError) {
  const std::vector<uint8_t> message = encode(large_json(), 0);
  every_failure("msgpack_unpack", [&] {
    msgpack_zone zone;
    if (!heap::counted([&] { return msgpack_zone_init(&zone, 2048); })) return;
    msgpack_object tree;
    uint32_t off = 0;
    int r = heap::counted(
        [&] { return msgpack_unpack(message.data() + 2, static_cast<uint32_t>(message.size() - 2), &off, &zone, &tree); });
    if (heap::took_failure() && (r != unpack_success || !absorbed())) {
      EXPECT_EQ(r, unpack_parse_error);
      EXPECT_EQ(off, 0u);
    } else {
      EXPECT_EQ(r, unpack_success);
    }
    msgpack_zone_destroy(&zone);
  });
}

// A stream of values: the large message's body, and small ones around it.
std::vector<uint8_t> value_stream() {
  std::vector<uint8_t> s = hex("C1 92 01 A3 61 62 63 81 A1 6B C3");
  std::vector<uint8_t> large = encode(large_json(150), 0);
  s.insert(s.end(), large.begin() + 2, large.end());
  std::vector<uint8_t> tail = hex("DC 00 03 CB 3F F8 00 00 00 00 00 00 C4 02 41 42 D4 05 41 C0");
  s.insert(s.end(), tail.begin(), tail.end());
  // Containers larger than the streaming unpacker's first block, so that
  // their storage grows in steps as the elements come.
  s.insert(s.end(), {0xDC, 0x13, 0x88});
  s.insert(s.end(), 5000, 0x01);
  s.insert(s.end(), {0xDE, 0x0B, 0xB8});
  for (int i = 0; i < 3000; ++i) s.insert(s.end(), {0x01, 0xC3});
  return s;
}

std::vector<std::vector<uint8_t>> values_of(const std::vector<uint8_t>& stream) {
  std::vector<std::vector<uint8_t>> out;
  msgpack_unpacked result{nullptr, {}};
  uint32_t off = 0;
  while (msgpack_unpack_next(&result, stream.data(), static_cast<uint32_t>(stream.size()), &off) == unpack_success) {
    std::vector<uint8_t> bytes;
    msgpack_packer packer{&bytes, [](void* data, const char* b, size_t n) {
                            static_cast<std::vector<uint8_t>*>(data)->insert(
                                static_cast<std::vector<uint8_t>*>(data)->end(), b, b + n);
                            return 0;
                          }};
    EXPECT_EQ(msgpack_pack_object(&packer, result.object), 0);
    out.push_back(bytes);
  }
  msgpack_zone_free(result.zone);
  return out;
}

// The packed bytes of a tree, written into storage reserved before, so that
// the packing itself is seen to allocate nothing.
std::vector<uint8_t> pack(const msgpack_object& o) {
  std::vector<uint8_t> bytes;
  bytes.reserve(size_t{4} << 20);
  msgpack_packer packer{&bytes, [](void* data, const char* b, size_t n) {
                          auto* v = static_cast<std::vector<uint8_t>*>(data);
                          if (v->size() + n > v->capacity()) return -1;
                          v->insert(v->end(), b, b + n);
                          return 0;
                        }};
  long calls = heap::g_calls;
  EXPECT_EQ(heap::counted([&] { return msgpack_pack_object(&packer, o); }), 0);
  EXPECT_EQ(heap::g_calls, calls) << "the packer allocated";
  return bytes;
}

TEST_F(AllocFailure, UnpackNextGivesMinusTwoOrMinusOne) {
  const std::vector<uint8_t> stream = value_stream();
  const auto want = values_of(stream);
  every_failure("msgpack_unpack_next", [&] {
    msgpack_unpacked result{nullptr, {}};
    uint32_t off = 0;
    size_t got = 0;
    for (;;) {
      uint32_t before = off;
      int r = heap::counted(
          [&] { return msgpack_unpack_next(&result, stream.data(), static_cast<uint32_t>(stream.size()), &off); });
      if (heap::took_failure() && (r != unpack_success || !absorbed())) {
        EXPECT_TRUE(r == unpack_no_memory || r == unpack_parse_error) << r;
        EXPECT_EQ(result.zone, nullptr);
        EXPECT_EQ(off, before);
        break;
      }
      if (r != unpack_success) break;
      ASSERT_LT(got, want.size());
      EXPECT_TRUE(pack(result.object) == want[got]);
      ++got;
    }
    msgpack_zone_free(result.zone);
  });
}

struct UnpackerFields {
  char* buffer;
  uint32_t used, free_space, offset, parsed;
  msgpack_zone* zone;
  uint32_t initial_size;
  bool references_input;
  explicit UnpackerFields(const msgpack_unpacker* u)
      : buffer(u->buffer), used(u->used), free_space(u->free_space), offset(u->offset), parsed(u->parsed),
        zone(u->zone), initial_size(u->initial_size), references_input(u->context->references_input) {}
  bool operator==(const UnpackerFields& o) const {
    return buffer == o.buffer && used == o.used && free_space == o.free_space && offset == o.offset &&
           parsed == o.parsed && zone == o.zone && initial_size == o.initial_size &&
           references_input == o.references_input;
  }
};

TEST_F(AllocFailure, StreamingUnpackerRecoversOrStopsCleanly) {
  const std::vector<uint8_t> stream = value_stream();
  const auto want = values_of(stream);
  every_failure("streaming unpacker", [&] {
    msgpack_unpacker* u = heap::counted([] { return msgpack_unpacker_new(16); });
    if (heap::took_failure()) {
      EXPECT_EQ(u, nullptr);
      return;
    }
    ASSERT_NE(u, nullptr);
    msgpack_unpacked result{nullptr, {}};
    std::vector<msgpack_zone*> handed_out;
    size_t got = 0, fed = 0;
    bool stopped = false;
    while (fed < stream.size() && !stopped) {
      uint32_t n = static_cast<uint32_t>(std::min<size_t>(700, stream.size() - fed));
      if (u->free_space < n) {
        UnpackerFields before(u);
        int ok = heap::counted([&] { return msgpack_unpacker_expand_buffer(u, n); });
        if (heap::took_failure()) {
          EXPECT_EQ(ok, 0);
          EXPECT_TRUE(UnpackerFields(u) == before) << "a failed expand changed the unpacker";
          continue;  // the planned failure is behind us: the retry works
        }
        ASSERT_EQ(ok, 1);
      }
      std::memcpy(u->buffer + u->used, stream.data() + fed, n);
      u->used += n;
      u->free_space -= n;
      fed += n;
      for (;;) {
        int r = heap::counted([&] { return msgpack_unpacker_next(u, &result); });
        bool failed = heap::took_failure();
        if (r == unpack_incomplete) {
          EXPECT_FALSE(failed);
          break;
        }
        if (r == unpack_parse_error) {
          // Only the planned failure (no storage for a container) stops it.
          EXPECT_TRUE(failed);
          EXPECT_EQ(result.zone, nullptr);
          stopped = true;
          break;
        }
        ASSERT_EQ(r, unpack_success);
        // A zone that could not be handed over leaves the value in the
        // unpacker's own zone: still right until the next value.
        EXPECT_TRUE(result.zone != nullptr || failed);
        ASSERT_LT(got, want.size());
        EXPECT_TRUE(pack(result.object) == want[got]) << "value " << got;
        ++got;
        if (result.zone && got % 3 == 0) {  // keep some zones past the unpacker's end
          handed_out.push_back(result.zone);
          result.zone = nullptr;
        }
      }
    }
    if (!stopped) {
      EXPECT_EQ(got, want.size());
    }
    msgpack_zone_free(result.zone);
    msgpack_unpacker_free(u);
    for (msgpack_zone* z : handed_out) msgpack_zone_free(z);
  });
}

TEST_F(AllocFailure, UnpackerInitReleasesWhatItTook) {
  every_failure("msgpack_unpacker_init", [] {
    msgpack_unpacker u;
    int r = heap::counted([&] { return msgpack_unpacker_init(&u, 1024); });
    if (heap::took_failure()) EXPECT_EQ(r, 0);
    else msgpack_unpacker_destroy(&u);
  });
  every_failure("msgpack_unpacker_flush_zone, _release_zone", [] {
    msgpack_unpacker* u = msgpack_unpacker_new(64);
    ASSERT_NE(u, nullptr);
    const std::vector<uint8_t> bytes = hex("A3 61 62 63");
    std::memcpy(u->buffer + u->used, bytes.data(), bytes.size());
    u->used += 4;
    u->free_space -= 4;
    ASSERT_EQ(msgpack_unpacker_execute(u), 1);
    msgpack_zone* zone = heap::counted([&] { return msgpack_unpacker_release_zone(u); });
    if (heap::took_failure()) {
      EXPECT_EQ(zone, nullptr);
      int r = heap::counted([&] { return msgpack_unpacker_flush_zone(u); });
      EXPECT_EQ(r, heap::took_failure() ? 0 : 1);
    } else {
      ASSERT_NE(zone, nullptr);
      msgpack_object o = msgpack_unpacker_data(u);
      EXPECT_EQ(std::string(o.payload.str.bytes, o.payload.str.size), "abc");
    }
    msgpack_unpacker_free(u);
    msgpack_zone_free(zone);  // the buffer goes with its last holder
  });
}

TEST_F(AllocFailure, ComparisonAndPackingAllocateNothing) {
  const std::vector<uint8_t> message = encode(large_json(), 0);
  msgpack_zone zone;
  ASSERT_TRUE(msgpack_zone_init(&zone, 2048));
  msgpack_object tree;
  ASSERT_EQ(msgpack_unpack(message.data() + 2, static_cast<uint32_t>(message.size() - 2), nullptr, &zone, &tree),
            unpack_success);
  heap::reset(0);
  EXPECT_TRUE(heap::counted([&] { return msgpack_object_equal(tree, tree); }));
  pack(tree);
  EXPECT_EQ(heap::g_calls, 0);
  msgpack_zone_destroy(&zone);
}

// ---- Huge declared sizes ---------------------------------------------------------------

// A few header bytes that declare a huge container or payload must not make
// decoding reserve memory for it. Peak heap use of each decode, at every depth.
TEST_F(AllocFailure, HugeDeclaredSizesReserveLittle) {
  struct Header {
    const char* name;
    uint8_t byte;
  } headers[] = {{"array 32", 0xDD}, {"map 32", 0xDF}, {"str 32", 0xDB}, {"bin 32", 0xC6}, {"ext 32", 0xC9}};
  const uint32_t counts[] = {0xFFFF, 0xFFFFFF, 0x7FFFFFF, 0x8000000, 0xFFFFFFF, 0x10000000, 0x7FFFFFFF, 0xFFFFFFFF};
  for (const Header& h : headers) {
    size_t peak_whole = 0, peak_stream = 0;
    for (uint32_t count : counts) {
      for (int depth = 0; depth < KORVEL_UNPACK_MAX_DEPTH; ++depth) {
        std::vector<uint8_t> message{0xFA, 0x01};
        message.insert(message.end(), depth, 0x91);
        message.insert(message.end(), {h.byte, static_cast<uint8_t>(count >> 24), static_cast<uint8_t>(count >> 16),
                                       static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)});
        const uint32_t len = static_cast<uint32_t>(message.size());

        heap::reset(0);
        char* text = heap::counted([&] { return msgpack_to_json(message.data(), len, 0); });
        EXPECT_EQ(text, nullptr);
        msgpack_unpacked next{nullptr, {}};
        uint32_t off = 0;
        int r = heap::counted([&] { return msgpack_unpack_next(&next, message.data() + 2, len - 2, &off); });
        EXPECT_NE(r, unpack_success);
        msgpack_zone_free(next.zone);
        peak_whole = std::max(peak_whole, heap::g_peak_bytes);
        EXPECT_LT(heap::g_peak_bytes, size_t{16} << 10) << h.name << " count " << count << " depth " << depth;

        heap::reset(0);
        msgpack_unpacker* u = msgpack_unpacker_new(64);
        ASSERT_NE(u, nullptr);
        ASSERT_TRUE(msgpack_unpacker_reserve_buffer(u, len - 2));
        std::memcpy(msgpack_unpacker_buffer(u), message.data() + 2, len - 2);
        msgpack_unpacker_buffer_consumed(u, len - 2);
        msgpack_unpacked result{nullptr, {}};
        heap::reset(0);
        r = heap::counted([&] { return msgpack_unpacker_next(u, &result); });
        EXPECT_NE(r, unpack_success);
        peak_stream = std::max(peak_stream, heap::g_peak_bytes);
        msgpack_zone_free(result.zone);
        msgpack_unpacker_free(u);
      }
    }
    std::printf("peak heap, %-8s header up to 2^32-1, depth 0-31: whole buffer %zu bytes, streaming %zu bytes\n",
                h.name, peak_whole, peak_stream);
    RecordProperty(std::string("peak_whole_") + h.name, std::to_string(peak_whole));
    RecordProperty(std::string("peak_stream_") + h.name, std::to_string(peak_stream));
    EXPECT_LT(peak_stream, size_t{1} << 20) << h.name << ": the streaming unpacker reserved too much";
  }
}

class Summary : public testing::Environment {
  void TearDown() override {
    std::printf(
        "allocation-failure injection: %ld failures at %zu distinct call sites, %ld scenarios; "
        "%ld absorbed with the right result\n",
        heap::g_failures, heap::g_site_count, g_scenarios, g_absorbed);
  }
};
const auto* const g_summary = testing::AddGlobalTestEnvironment(new Summary);

}  // namespace
