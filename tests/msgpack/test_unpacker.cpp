// SPDX-License-Identifier: Apache-2.0
// The streaming unpacker and msgpack_unpack_next: buffer arithmetic, the
// buffer's reference count, zone hand-over, and out-of-memory paths that must
// leave the unpacker as it was.
#include "korvel/unpacker.h"
#include "korvel/pack.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "msgpack/unpack_internal.h"
#include "support/msgpack_gen.h"
#include "support/test_support.h"

using korvel::test::hex;

namespace {

// ---- Allocation-failure hook -------------------------------------------------------
// In plain glibc builds this binary replaces malloc and its companions with thin
// forwarders that can fail the k-th allocation of an armed window and count the
// blocks made and freed inside it. Sanitizers bring their own allocator, so the
// tests that need the hook skip there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KORVEL_TEST_NO_MALLOC_HOOK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KORVEL_TEST_NO_MALLOC_HOOK 1
#endif
#endif
#if !defined(__GLIBC__)
#define KORVEL_TEST_NO_MALLOC_HOOK 1
#endif

std::atomic<bool> g_armed{false};
std::atomic<long> g_fail_at{0};     // 1-based index of the allocation to fail; 0 for none
std::atomic<long> g_allocations{0}; // allocations attempted while armed
std::atomic<long> g_live{0};        // blocks made minus blocks freed while armed

[[maybe_unused]] bool fail_this_allocation() {
  if (!g_armed.load(std::memory_order_relaxed)) return false;
  return ++g_allocations == g_fail_at.load(std::memory_order_relaxed);
}

}  // namespace

#ifndef KORVEL_TEST_NO_MALLOC_HOOK
extern "C" {
void* __libc_malloc(size_t) noexcept;
void* __libc_calloc(size_t, size_t) noexcept;
void* __libc_realloc(void*, size_t) noexcept;
void __libc_free(void*) noexcept;

void* malloc(size_t size) noexcept {
  if (fail_this_allocation()) return nullptr;
  void* p = __libc_malloc(size);
  if (p != nullptr && g_armed.load(std::memory_order_relaxed)) ++g_live;
  return p;
}
void* calloc(size_t count, size_t size) noexcept {
  if (fail_this_allocation()) return nullptr;
  void* p = __libc_calloc(count, size);
  if (p != nullptr && g_armed.load(std::memory_order_relaxed)) ++g_live;
  return p;
}
void* realloc(void* block, size_t size) noexcept {
  if (fail_this_allocation()) return nullptr;
  void* p = __libc_realloc(block, size);
  if (p != nullptr && block == nullptr && g_armed.load(std::memory_order_relaxed)) ++g_live;
  return p;
}
void free(void* block) noexcept {
  if (block != nullptr && g_armed.load(std::memory_order_relaxed)) --g_live;
  __libc_free(block);
}
}
#endif

namespace {

// Arms the hook for one call: fails allocation number `fail_at` (1-based) of
// the window, or none for 0.
class AllocationWindow {
 public:
  explicit AllocationWindow(long fail_at) {
    g_allocations = 0;
    g_live = 0;
    g_fail_at = fail_at;
    g_armed = true;
  }
  ~AllocationWindow() { close(); }
  void close() { g_armed = false; }
  long allocations() const { return g_allocations; }
  long live() const { return g_live; }
};

// Whether armed failures reach the library: not under a sanitizer, and not
// under valgrind, which replaces malloc in the program as well.
bool malloc_hook_works() {
#ifdef KORVEL_TEST_NO_MALLOC_HOOK
  return false;
#else
  void* (*volatile allocate)(size_t) = std::malloc;
  AllocationWindow window(1);
  void* block = allocate(1);
  window.close();
  std::free(block);
  return block == nullptr;
#endif
}

#define KORVEL_REQUIRE_MALLOC_HOOK()                                                              \
  if (!malloc_hook_works())                                                                      \
  GTEST_SKIP() << "the allocation-failure hook needs a plain glibc build (no sanitizer, no valgrind)"

// ---- Helpers -----------------------------------------------------------------------

uint32_t count_of(const msgpack_unpacker& u) {
  uint32_t count;
  std::memcpy(&count, u.buffer, sizeof count);
  return count;
}

// Copies bytes in the way a caller feeds the unpacker.
void feed(msgpack_unpacker* u, const std::vector<uint8_t>& bytes) {
  const auto size = static_cast<uint32_t>(bytes.size());
  ASSERT_EQ(1, msgpack_unpacker_reserve_buffer(u, size));
  if (size > 0) std::memcpy(msgpack_unpacker_buffer(u), bytes.data(), size);
  msgpack_unpacker_buffer_consumed(u, size);
}

struct Unpacker {
  explicit Unpacker(uint32_t initial_size) { EXPECT_EQ(1, msgpack_unpacker_init(&u, initial_size)); }
  ~Unpacker() { msgpack_unpacker_destroy(&u); }
  Unpacker(const Unpacker&) = delete;
  Unpacker& operator=(const Unpacker&) = delete;
  msgpack_unpacker* operator->() { return &u; }
  msgpack_unpacker u;
};

std::string repeat_hex(const char* unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += std::string(unit) + " ";
  return s;
}

struct Unpacked {
  Unpacked() = default;
  ~Unpacked() { msgpack_zone_free(r.zone); }
  Unpacked(const Unpacked&) = delete;
  Unpacked& operator=(const Unpacked&) = delete;
  msgpack_unpacked r{};
};

// The fields that describe an unpacker's state, to compare before and after.
struct Figures {
  char* buffer;
  uint32_t used, free_space, offset, parsed, count;
  msgpack_zone* zone;
  bool references_input;
  bool operator==(const Figures&) const = default;
};
Figures figures_of(const msgpack_unpacker& u) {
  return {u.buffer, u.used, u.free_space, u.offset, u.parsed, count_of(u), u.zone,
          u.context->references_input};
}

std::string fed_bytes(const msgpack_unpacker& u) {
  return std::string(u.buffer + 4, u.used - 4);
}

// ---- Creation ----------------------------------------------------------------------

TEST(UnpackerInit, BufferIsAtLeastTheCount) {
  // initial size, used, free_space
  struct Row { uint32_t size, used, free_space; };
  for (const Row& row : {Row{0, 4, 0}, Row{1, 4, 0}, Row{3, 4, 0}, Row{4, 4, 0}, Row{5, 4, 1},
                         Row{1024, 4, 1020}}) {
    SCOPED_TRACE(row.size);
    Unpacker u(row.size);
    EXPECT_EQ(row.used, u->used);
    EXPECT_EQ(row.free_space, u->free_space);
    EXPECT_EQ(4u, u->offset);
    EXPECT_EQ(0u, u->parsed);
    EXPECT_EQ(row.used + row.free_space, u->initial_size);
    EXPECT_EQ(1u, count_of(u.u));
    ASSERT_NE(nullptr, u->zone);
    EXPECT_EQ(u->zone, u->context->zone);
    EXPECT_EQ(8192u, u->zone->chunk_size);
    EXPECT_FALSE(u->context->references_input);
    EXPECT_EQ(0u, u->context->state);
    EXPECT_EQ(0u, u->context->depth);
  }
}

TEST(UnpackerInit, NewAndFree) {
  msgpack_unpacker* u = msgpack_unpacker_new(16);
  ASSERT_NE(nullptr, u);
  EXPECT_EQ(12u, u->free_space);
  feed(u, hex("A1 61"));
  msgpack_unpacked r{};
  ASSERT_EQ(2, msgpack_unpacker_next(u, &r));
  msgpack_unpacker_free(u);  // the zone handed out keeps the buffer
  ASSERT_EQ(kind_str, r.object.kind);
  EXPECT_EQ('a', r.object.payload.str.bytes[0]);
  msgpack_zone_free(r.zone);
  msgpack_unpacker_free(nullptr);
}

// ---- Feeding and taking values -----------------------------------------------------

TEST(UnpackerNext, ValueSplitAcrossFeeds) {
  Unpacker u(1024);
  Unpacked r;
  feed(&u.u, hex("92 01"));
  EXPECT_EQ(0, msgpack_unpacker_next(&u.u, &r.r));
  EXPECT_EQ(nullptr, r.r.zone);
  EXPECT_EQ(2u, u->parsed);
  feed(&u.u, hex("02"));
  ASSERT_EQ(2, msgpack_unpacker_next(&u.u, &r.r));
  ASSERT_EQ(kind_array, r.r.object.kind);
  ASSERT_EQ(2u, r.r.object.payload.array.size);
  EXPECT_EQ(1u, r.r.object.payload.array.items[0].payload.unsigned_value);
  EXPECT_EQ(2u, r.r.object.payload.array.items[1].payload.unsigned_value);
  EXPECT_EQ(0u, u->parsed);
  EXPECT_EQ(7u, u->offset);
  // The array's storage went out with the value; the unpacker has a fresh zone.
  ASSERT_NE(nullptr, r.r.zone);
  EXPECT_NE(r.r.zone, u->zone);
  EXPECT_EQ(u->zone, u->context->zone);
  EXPECT_EQ(1, msgpack_zone_is_empty(u->zone));
  EXPECT_EQ(1u, count_of(u.u));  // no value points into the buffer
}

TEST(UnpackerNext, ValuesOneAfterAnother) {
  Unpacker u(64);
  Unpacked r;
  feed(&u.u, hex("C1 01 02"));
  ASSERT_EQ(2, msgpack_unpacker_next(&u.u, &r.r));
  EXPECT_EQ(kind_empty_str, r.r.object.kind);
  ASSERT_EQ(2, msgpack_unpacker_next(&u.u, &r.r));
  EXPECT_EQ(kind_positive_integer, r.r.object.kind);
  EXPECT_EQ(1u, r.r.object.payload.unsigned_value);
  ASSERT_EQ(2, msgpack_unpacker_next(&u.u, &r.r));
  EXPECT_EQ(2u, r.r.object.payload.unsigned_value);
  // Nothing left: 0, and the last value's zone was freed on the way in.
  EXPECT_EQ(0, msgpack_unpacker_next(&u.u, &r.r));
  EXPECT_EQ(nullptr, r.r.zone);
  EXPECT_EQ(kind_nil, r.r.object.kind);
}

TEST(UnpackerNext, NullZoneResultIsLeftAlone) {
  Unpacker u(64);
  msgpack_unpacked r{};
  r.object.kind = kind_positive_integer;
  r.object.payload.unsigned_value = 77;
  EXPECT_EQ(0, msgpack_unpacker_next(&u.u, &r));
  EXPECT_EQ(kind_positive_integer, r.object.kind);
  EXPECT_EQ(77u, r.object.payload.unsigned_value);
  const uint8_t data[] = {0x01};
  uint32_t off = 1;
  EXPECT_EQ(0, msgpack_unpack_next(&r, data, 1, &off));
  EXPECT_EQ(77u, r.object.payload.unsigned_value);
  EXPECT_EQ(nullptr, r.zone);
}

TEST(UnpackerNext, StrPointsIntoBufferAndZoneHoldsIt) {
  Unpacker u(64);
  Unpacked r;
  feed(&u.u, hex("A3 61 62 63"));
  ASSERT_EQ(2, msgpack_unpacker_next(&u.u, &r.r));
  ASSERT_EQ(kind_str, r.r.object.kind);
  EXPECT_EQ(u->buffer + 5, r.r.object.payload.str.bytes);
  EXPECT_EQ(3u, r.r.object.payload.str.size);
  EXPECT_EQ(2u, count_of(u.u));
  EXPECT_FALSE(u->context->references_input);  // the hold went out with the zone
  msgpack_zone_free(r.r.zone);
  r.r.zone = nullptr;
  EXPECT_EQ(1u, count_of(u.u));
}

TEST(UnpackerNext, EveryZoneThatPointsIntoTheBufferHoldsIt) {
  Unpacker u(64);
  feed(&u.u, hex("A1 61 A1 62 A1 63 07"));
  std::vector<msgpack_unpacked> values(4);
  for (auto& v : values) ASSERT_EQ(2, msgpack_unpacker_next(&u.u, &v));
  // Three strs, three holds besides the unpacker's; the integer adds none.
  EXPECT_EQ(4u, count_of(u.u));
  // Freed out of order: each drops exactly its own hold.
  msgpack_zone_free(values[1].zone);
  EXPECT_EQ(3u, count_of(u.u));
  msgpack_zone_free(values[3].zone);
  EXPECT_EQ(3u, count_of(u.u));
  msgpack_zone_free(values[0].zone);
  msgpack_zone_free(values[2].zone);
  EXPECT_EQ(1u, count_of(u.u));
}

TEST(UnpackerNext, MalformedStreamClearsTheResult) {
  Unpacker u(64);
  Unpacked r;
  feed(&u.u, hex("A1 61"));
  ASSERT_EQ(2, msgpack_unpacker_next(&u.u, &r.r));
  ASSERT_NE(nullptr, r.r.zone);
  // 33 arrays inside one another: one more than the decoder accepts.
  feed(&u.u, std::vector<uint8_t>(33, 0x91));
  EXPECT_EQ(-1, msgpack_unpacker_next(&u.u, &r.r));
  EXPECT_EQ(nullptr, r.r.zone);
  EXPECT_EQ(kind_nil, r.r.object.kind);
  EXPECT_EQ(6u + 32u, u->offset);  // stopped at the 33rd header
  EXPECT_EQ(1u, count_of(u.u));
}

TEST(UnpackerNext, StepByStepWithoutHandingOverTheZone) {
  Unpacker u(64);
  feed(&u.u, hex("91 A2 78 79 C3"));
  ASSERT_EQ(1, msgpack_unpacker_execute(&u.u));
  EXPECT_EQ(4u, u->parsed);
  msgpack_object first = msgpack_unpacker_data(&u.u);
  ASSERT_EQ(kind_array, first.kind);
  EXPECT_EQ(std::string("xy"), std::string(first.payload.array.items[0].payload.str.bytes, 2));
  EXPECT_TRUE(u->context->references_input);
  msgpack_unpacker_reset(&u.u);
  EXPECT_EQ(0u, u->parsed);
  EXPECT_TRUE(u->context->references_input);  // reset keeps the flag
  ASSERT_EQ(1, msgpack_unpacker_execute(&u.u));
  EXPECT_EQ(kind_boolean, msgpack_unpacker_data(&u.u).kind);
  EXPECT_EQ(0, msgpack_unpacker_execute(&u.u));
  // The first value stays in the unpacker's zone until it is cleared.
  EXPECT_EQ(0, msgpack_zone_is_empty(u->zone));
  msgpack_unpacker_reset_zone(&u.u);
  EXPECT_EQ(1, msgpack_zone_is_empty(u->zone));
}

// ---- Zones ------------------------------------------------------------------------

TEST(UnpackerZone, FlushRegistersOneHoldOnce) {
  Unpacker u(64);
  feed(&u.u, hex("A1 61"));
  ASSERT_EQ(1, msgpack_unpacker_execute(&u.u));
  ASSERT_TRUE(u->context->references_input);
  EXPECT_EQ(1, msgpack_unpacker_flush_zone(&u.u));
  EXPECT_EQ(2u, count_of(u.u));
  EXPECT_FALSE(u->context->references_input);
  EXPECT_EQ(1, msgpack_unpacker_flush_zone(&u.u));  // nothing new points into it
  EXPECT_EQ(2u, count_of(u.u));
  // Clearing the zone runs its finalizer: the hold goes.
  msgpack_unpacker_reset_zone(&u.u);
  EXPECT_EQ(1u, count_of(u.u));
}

TEST(UnpackerZone, ReleaseWithoutReferencesAddsNoHold) {
  Unpacker u(64);
  feed(&u.u, hex("92 01 02"));
  ASSERT_EQ(1, msgpack_unpacker_execute(&u.u));
  msgpack_zone* before = u->zone;
  msgpack_zone* released = msgpack_unpacker_release_zone(&u.u);
  EXPECT_EQ(before, released);
  EXPECT_NE(before, u->zone);
  EXPECT_EQ(u->zone, u->context->zone);
  EXPECT_EQ(1u, count_of(u.u));
  msgpack_object value = msgpack_unpacker_data(&u.u);
  EXPECT_EQ(2u, value.payload.array.items[1].payload.unsigned_value);
  msgpack_zone_free(released);
}

TEST(UnpackerZone, ZonesOutliveTheUnpacker) {
  msgpack_unpacked r{};
  {
    Unpacker u(8);
    feed(&u.u, hex("A3 61 62 63"));
    ASSERT_EQ(2, msgpack_unpacker_next(&u.u, &r));
  }
  ASSERT_EQ(kind_str, r.object.kind);
  EXPECT_EQ(0, std::memcmp(r.object.payload.str.bytes, "abc", 3));
  msgpack_zone_free(r.zone);  // the last hold: the block goes here
}

// reset_zone in the middle of a value frees the storage that the machine
// writes into: it abandons the value, and decoding starts afresh at the next
// byte not yet consumed. Before a value or after a finished one it only
// clears the zone.
struct ResetRow {
  std::string before;  // hex, fed and decoded before reset_zone
  std::string after;   // hex, fed after it
  std::string values;  // what the unpacker hands out after the reset, one hex value each
};

TEST(UnpackerZone, ResetZoneMidValueRestartsAtTheNextByte) {
  const ResetRow rows[] = {
      // before             after          values afterwards
      {"92 A1 61",          "01 02",       "01|02"},        // an array half filled
      {"DC 00 03 01",       "C3",          "C3"},
      {"81 A1 6B",          "90",          "90"},           // a map's key read, its value not
      {repeat_hex("91", 32), "05",         "05"},           // the deepest nesting
      {"A5 61 62",          "63",          "61|62|63"},     // str data awaited: its bytes read as values
      {"CD 01",             "02",          "01|02"},        // a uint 16 cut in its field
      {"01",                "02",          "02"},           // between values: nothing to abandon
      {"",                  "93 01 02 03", "93 01 02 03"},
  };
  for (const ResetRow& row : rows) {
    SCOPED_TRACE(row.before + " | " + row.after);
    Unpacker u(64);
    feed(&u.u, hex(row.before));
    while (msgpack_unpacker_execute(&u.u) == 1) msgpack_unpacker_reset(&u.u);
    msgpack_unpacker_reset_zone(&u.u);
    EXPECT_EQ(0u, u->parsed);
    EXPECT_EQ(1, msgpack_zone_is_empty(u->zone));
    feed(&u.u, hex(row.after));
    std::string values;
    while (msgpack_unpacker_execute(&u.u) == 1) {
      const msgpack_object o = msgpack_unpacker_data(&u.u);
      std::vector<uint8_t> packed;
      msgpack_packer packer{&packed, [](void* data, const char* bytes, size_t n) {
                              auto* out = static_cast<std::vector<uint8_t>*>(data);
                              out->insert(out->end(), bytes, bytes + n);
                              return 0;
                            }};
      ASSERT_EQ(0, msgpack_pack_object(&packer, o));
      if (!values.empty()) values += '|';
      values += korvel::test::to_hex(packed);
      msgpack_unpacker_reset(&u.u);
    }
    EXPECT_EQ(row.values, values);
  }
}

TEST(UnpackerZone, ReleaseZoneMidValueChangesNothing) {
  Unpacker u(64);
  feed(&u.u, hex("92 A1 61"));
  ASSERT_EQ(0, msgpack_unpacker_execute(&u.u));
  const Figures before = figures_of(u.u);
  EXPECT_EQ(nullptr, msgpack_unpacker_release_zone(&u.u));
  EXPECT_EQ(before, figures_of(u.u));
  feed(&u.u, hex("02"));
  ASSERT_EQ(1, msgpack_unpacker_execute(&u.u));
  msgpack_zone* zone = msgpack_unpacker_release_zone(&u.u);  // the value is whole now
  ASSERT_NE(nullptr, zone);
  EXPECT_NE(zone, u->zone);
  const msgpack_object o = msgpack_unpacker_data(&u.u);
  ASSERT_EQ(kind_array, o.kind);
  EXPECT_EQ("a", std::string(o.payload.array.items[0].payload.str.bytes, 1));
  msgpack_zone_free(zone);
}

// ---- Null pointers -------------------------------------------------------------------

// Each exported edge given a null pointer returns the failure of its kind and
// touches nothing.
struct NullRow {
  const char* call;
  int (*run)();
  int result;
};

TEST(NullEdges, EveryEntryGivesItsFailureResult) {
  static msgpack_zone zone;
  static msgpack_object object;
  static const uint8_t bytes[] = {0x01};
  ASSERT_EQ(1, msgpack_zone_init(&zone, 64));
  const NullRow rows[] = {
      // call                                        run                                                      result
      {"msgpack_unpack(NULL, 10, ...)", [] { return msgpack_unpack(nullptr, 10, nullptr, &zone, &object); }, unpack_parse_error},
      {"msgpack_unpack(NULL, 0, ...)", [] { return msgpack_unpack(nullptr, 0, nullptr, &zone, &object); }, unpack_incomplete},
      {"msgpack_unpack(.., NULL zone, ..)", [] { return msgpack_unpack(bytes, 1, nullptr, nullptr, &object); }, unpack_parse_error},
      {"msgpack_unpack(.., NULL result)", [] { return msgpack_unpack(bytes, 1, nullptr, &zone, nullptr); }, unpack_parse_error},
      {"msgpack_zone_init(NULL)", [] { return msgpack_zone_init(nullptr, 64); }, 0},
      {"msgpack_zone_is_empty(NULL)", [] { return msgpack_zone_is_empty(nullptr); }, 0},
      {"msgpack_zone_destroy(NULL)", [] { msgpack_zone_destroy(nullptr); return 0; }, 0},
      {"msgpack_zone_clear(NULL)", [] { msgpack_zone_clear(nullptr); return 0; }, 0},
      {"msgpack_zone_free(NULL)", [] { msgpack_zone_free(nullptr); return 0; }, 0},
      {"msgpack_zone_malloc_expand(NULL)", [] { return msgpack_zone_malloc_expand(nullptr, 8) == nullptr ? 0 : 1; }, 0},
      {"msgpack_zone_push_finalizer_expand(NULL)",
       [] { return msgpack_zone_push_finalizer_expand(nullptr, free, nullptr); }, 0},
      {"msgpack_zone_push_finalizer_expand(.., NULL function)",
       [] { return msgpack_zone_push_finalizer_expand(&zone, nullptr, nullptr); }, 0},
      {"msgpack_unpacker_init(NULL)", [] { return msgpack_unpacker_init(nullptr, 64); }, 0},
      {"msgpack_unpacker_destroy(NULL)", [] { msgpack_unpacker_destroy(nullptr); return 0; }, 0},
      {"msgpack_unpacker_free(NULL)", [] { msgpack_unpacker_free(nullptr); return 0; }, 0},
      {"msgpack_unpacker_expand_buffer(NULL)", [] { return msgpack_unpacker_expand_buffer(nullptr, 8); }, 0},
      {"msgpack_unpacker_execute(NULL)", [] { return msgpack_unpacker_execute(nullptr); }, -1},
      {"msgpack_unpacker_data(NULL)", [] { return static_cast<int>(msgpack_unpacker_data(nullptr).kind); }, kind_nil},
      {"msgpack_unpacker_reset(NULL)", [] { msgpack_unpacker_reset(nullptr); return 0; }, 0},
      {"msgpack_unpacker_reset_zone(NULL)", [] { msgpack_unpacker_reset_zone(nullptr); return 0; }, 0},
      {"msgpack_unpacker_flush_zone(NULL)", [] { return msgpack_unpacker_flush_zone(nullptr); }, 0},
      {"msgpack_unpacker_release_zone(NULL)", [] { return msgpack_unpacker_release_zone(nullptr) == nullptr ? 0 : 1; }, 0},
      {"msgpack_unpacker_next(NULL, ..)",
       [] { msgpack_unpacked r{}; return msgpack_unpacker_next(nullptr, &r); }, unpack_parse_error},
      {"msgpack_unpacker_next(.., NULL)",
       [] {
         msgpack_unpacker u;
         if (!msgpack_unpacker_init(&u, 64)) return 99;
         const int r = msgpack_unpacker_next(&u, nullptr);
         msgpack_unpacker_destroy(&u);
         return r;
       }, unpack_parse_error},
      {"msgpack_unpack_next(NULL, ..)", [] { return msgpack_unpack_next(nullptr, bytes, 1, nullptr); }, unpack_parse_error},
      {"msgpack_unpack_next(.., NULL data, 10, ..)",
       [] { msgpack_unpacked r{}; return msgpack_unpack_next(&r, nullptr, 10, nullptr); }, unpack_parse_error},
  };
  for (const NullRow& row : rows) EXPECT_EQ(row.result, row.run()) << row.call;
  EXPECT_EQ(1, msgpack_zone_is_empty(&zone));  // nothing was taken from the zone
  msgpack_zone_destroy(&zone);
}

// ---- Buffer arithmetic ------------------------------------------------------------

TEST(UnpackerBuffer, GrowsInPlaceByDoubling) {
  Unpacker u(4);
  EXPECT_EQ(1, msgpack_unpacker_expand_buffer(&u.u, 100));
  EXPECT_EQ(4u, u->used);
  EXPECT_EQ(124u, u->free_space);  // 8, 16, 32, 64, 128
  EXPECT_EQ(4u, u->offset);
  EXPECT_EQ(1u, count_of(u.u));
  // Fed but unconsumed bytes stay at the front.
  feed(&u.u, hex("92 01"));
  EXPECT_EQ(1, msgpack_unpacker_expand_buffer(&u.u, 123));
  EXPECT_EQ(6u, u->used);
  EXPECT_EQ(250u, u->free_space);
  EXPECT_EQ("92 01", korvel::test::to_hex(reinterpret_cast<const uint8_t*>(u->buffer) + 4, 2));
  // A doubling that would be too small gives way to more doublings.
  EXPECT_EQ(1, msgpack_unpacker_expand_buffer(&u.u, 2000));
  EXPECT_EQ(2048u - 6u, u->free_space);
}

// What expand_buffer does from a given state: with the free space already
// enough, nothing at all; otherwise the block grows, never below the need.
struct ExpandRow {
  uint32_t initial_size;
  std::string fed;        // hex, fed before the call
  bool execute;           // decode what was fed first (consumes bytes)
  uint32_t request;
  int result;
  bool unchanged;         // buffer, used, free space, offset and count as before
  uint32_t block_after;   // used + free_space afterwards (when changed)
};

TEST(UnpackerBuffer, ExpandOnlyWhenTheFreeSpaceIsShort) {
  const ExpandRow rows[] = {
      // initial fed         execute request result unchanged block
      {16, "",               false, 0,     1, true,  16},
      {16, "",               false, 12,    1, true,  16},  // exactly the free space
      {16, "",               false, 13,    1, false, 32},
      {16, "92 01",          false, 10,    1, true,  16},
      {16, "92 01",          false, 11,    1, false, 32},
      {16, "01 02",          true,  10,    1, true,  16},  // consumed, room enough: no rewind either
      {16, "A5 61 62",       true,  9,     1, true,  16},
      {16, "A5 61 62",       true,  10,    1, false, 16},  // moved: 16 >= 2 + 10 + 4
      {16, "",               false, UINT32_MAX - 3, 0, true, 16},  // the block would pass 32 bits
  };
  for (const ExpandRow& row : rows) {
    SCOPED_TRACE(testing::Message() << row.fed << " request " << row.request);
    Unpacker u(row.initial_size);
    feed(&u.u, hex(row.fed));
    if (row.execute) {
      while (msgpack_unpacker_execute(&u.u) == 1) msgpack_unpacker_reset(&u.u);
    }
    const Figures before = figures_of(u.u);
    const std::string bytes = std::string(u->buffer + u->offset, u->used - u->offset);
    EXPECT_EQ(row.result, msgpack_unpacker_expand_buffer(&u.u, row.request));
    if (row.unchanged) {
      EXPECT_EQ(before, figures_of(u.u));
    } else {
      EXPECT_EQ(row.block_after, u->used + u->free_space);
      EXPECT_GE(u->free_space, row.request);
    }
    EXPECT_EQ(bytes, std::string(u->buffer + u->offset, u->used - u->offset));  // unconsumed bytes kept
  }
}

// A caller that reserves one byte before feeding each byte: the block grows
// with what is fed, never by a doubling per call (which reached 2 GiB by the
// 28th call and wrapped to 33 bytes at the 29th), whether or not it decodes
// in between.
TEST(UnpackerBuffer, ReservingByteByByteGrowsWithTheBytes) {
  std::vector<uint8_t> str = hex("D9 C8");
  for (int i = 0; i < 200; ++i) str.push_back(static_cast<uint8_t>('a' + i % 26));
  for (const bool decode_between : {false, true}) {
    SCOPED_TRACE(decode_between);
    Unpacker u(4);
    uint32_t largest = 0;
    int result = 0;
    for (const uint8_t b : str) {
      ASSERT_EQ(1, msgpack_unpacker_expand_buffer(&u.u, 1));
      *msgpack_unpacker_buffer(&u.u) = static_cast<char>(b);
      msgpack_unpacker_buffer_consumed(&u.u, 1);
      largest = std::max(largest, u->used + u->free_space);
      if (decode_between) result = msgpack_unpacker_execute(&u.u);
    }
    EXPECT_LE(largest, 256u);  // 202 bytes and the count
    if (!decode_between) result = msgpack_unpacker_execute(&u.u);
    ASSERT_EQ(1, result);
    const msgpack_object o = msgpack_unpacker_data(&u.u);
    ASSERT_EQ(kind_str, o.kind);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(str.data()) + 2, 200),
              std::string(o.payload.str.bytes, o.payload.str.size));
  }
}

TEST(UnpackerBuffer, RewindsAConsumedUnreferencedBlock) {
  Unpacker u(16);
  Unpacked r;
  feed(&u.u, hex("A3 61 62 63 01 02"));
  ASSERT_EQ(2, msgpack_unpacker_next(&u.u, &r.r));
  ASSERT_EQ(2, msgpack_unpacker_next(&u.u, &r.r));  // frees the str's zone
  ASSERT_EQ(2, msgpack_unpacker_next(&u.u, &r.r));
  EXPECT_EQ(10u, u->used);
  EXPECT_EQ(10u, u->offset);
  EXPECT_EQ(6u, u->free_space);
  EXPECT_EQ(1u, count_of(u.u));
  char* block = u->buffer;
  EXPECT_EQ(1, msgpack_unpacker_expand_buffer(&u.u, 12));
  EXPECT_EQ(block, u->buffer);  // rewound, not reallocated
  EXPECT_EQ(4u, u->used);
  EXPECT_EQ(4u, u->offset);
  EXPECT_EQ(12u, u->free_space);
}

TEST(UnpackerBuffer, HeldBlockIsNotRewoundButReplaced) {
  Unpacker u(16);
  Unpacked r;
  feed(&u.u, hex("A3 61 62 63"));
  ASSERT_EQ(2, msgpack_unpacker_next(&u.u, &r.r));
  ASSERT_EQ(2u, count_of(u.u));
  char* old = u->buffer;
  // Everything is consumed but the handed-out zone points into the block, so
  // it moves to a new one of initial_size; the zone keeps the old one.
  EXPECT_EQ(1, msgpack_unpacker_expand_buffer(&u.u, 12));
  EXPECT_NE(old, u->buffer);
  EXPECT_EQ(4u, u->used);
  EXPECT_EQ(4u, u->offset);
  EXPECT_EQ(12u, u->free_space);
  EXPECT_EQ(1u, count_of(u.u));
  uint32_t old_count;
  std::memcpy(&old_count, old, 4);
  EXPECT_EQ(1u, old_count);  // only the zone holds the old block now
  EXPECT_EQ(0, std::memcmp(r.r.object.payload.str.bytes, "abc", 3));
}

TEST(UnpackerBuffer, UnreferencedFlagBlocksRewindWithoutAZone) {
  Unpacker u(16);
  feed(&u.u, hex("A1 61"));
  ASSERT_EQ(1, msgpack_unpacker_execute(&u.u));
  msgpack_unpacker_reset(&u.u);
  // The value is still in the unpacker's zone (not handed over): the count is
  // 1 but the flag forbids overwriting the bytes.
  ASSERT_EQ(1u, count_of(u.u));
  ASSERT_TRUE(u->context->references_input);
  msgpack_object value = msgpack_unpacker_data(&u.u);
  EXPECT_EQ(1, msgpack_unpacker_expand_buffer(&u.u, 12));
  EXPECT_EQ(4u, u->offset);
  // The old block went to the zone with the flag; the value still reads.
  EXPECT_FALSE(u->context->references_input);
  EXPECT_EQ('a', value.payload.str.bytes[0]);
  msgpack_unpacker_reset_zone(&u.u);  // releases the old block
}

TEST(UnpackerBuffer, MovesUnconsumedBytesToANewBlock) {
  Unpacker u(8);
  Unpacked r;
  feed(&u.u, hex("A5 61 62 63"));
  EXPECT_EQ(0, msgpack_unpacker_next(&u.u, &r.r));
  EXPECT_EQ(5u, u->offset);
  EXPECT_EQ(8u, u->used);
  EXPECT_EQ(0u, u->free_space);
  EXPECT_EQ(1, msgpack_unpacker_expand_buffer(&u.u, 10));
  EXPECT_EQ(7u, u->used);  // 8, 16, 32: the first size not below 10 + 3 + 4
  EXPECT_EQ(25u, u->free_space);
  EXPECT_EQ(4u, u->offset);
  EXPECT_EQ("61 62 63", korvel::test::to_hex(reinterpret_cast<const uint8_t*>(u->buffer) + 4, 3));
  EXPECT_EQ(1u, count_of(u.u));
  // No value pointed into the old block: it was released, not handed to the zone.
  EXPECT_FALSE(u->context->references_input);
  EXPECT_EQ(u->zone->finalizer_slots, u->zone->finalizer_next);
  feed(&u.u, hex("64 65"));
  ASSERT_EQ(2, msgpack_unpacker_next(&u.u, &r.r));
  ASSERT_EQ(kind_str, r.r.object.kind);
  EXPECT_EQ("abcde", std::string(r.r.object.payload.str.bytes, r.r.object.payload.str.size));
  EXPECT_EQ(u->buffer + 4, r.r.object.payload.str.bytes);
}

TEST(UnpackerBuffer, OpenContainerKeepsTheOldBlockThroughItsZone) {
  // A str already stored in an unfinished array points into the block that
  // the unpacker leaves: the current zone must keep that block alive.
  Unpacker u(16);
  Unpacked r;
  feed(&u.u, hex("93 A1 61 CD 01"));  // the uint 16 lacks a byte
  EXPECT_EQ(0, msgpack_unpacker_next(&u.u, &r.r));
  EXPECT_EQ(8u, u->offset);
  char* old = u->buffer;
  EXPECT_EQ(1, msgpack_unpacker_expand_buffer(&u.u, 20));
  EXPECT_NE(old, u->buffer);
  EXPECT_EQ(5u, u->used);  // 01 moved; 16, 32 for 20 + 1 + 4
  EXPECT_EQ(27u, u->free_space);
  feed(&u.u, hex("02 A2 62 63"));
  ASSERT_EQ(2, msgpack_unpacker_next(&u.u, &r.r));
  ASSERT_EQ(kind_array, r.r.object.kind);
  const msgpack_object* items = r.r.object.payload.array.items;
  EXPECT_EQ("a", std::string(items[0].payload.str.bytes, items[0].payload.str.size));
  EXPECT_EQ(0x0102u, items[1].payload.unsigned_value);
  EXPECT_EQ("bc", std::string(items[2].payload.str.bytes, items[2].payload.str.size));
  EXPECT_EQ(2u, count_of(u.u));  // the new block: unpacker + the handed-out zone
}

TEST(UnpackerBuffer, UnrepresentableSizeChangesNothing) {
  // Requests whose block size does not fit in 32 bits fail before any memory
  // is touched, on each of the three paths, including a pending rewind.
  // Each request is the smallest whose block size would be 2^32.
  Unpacker u(16);
  Unpacked r;
  const Figures fresh = figures_of(u.u);
  EXPECT_EQ(0, msgpack_unpacker_expand_buffer(&u.u, UINT32_MAX - 3));  // grow in place: + used 4
  EXPECT_EQ(fresh, figures_of(u.u));

  feed(&u.u, hex("01 A3 61"));
  ASSERT_EQ(2, msgpack_unpacker_next(&u.u, &r.r));
  ASSERT_EQ(0, msgpack_unpacker_next(&u.u, &r.r));
  ASSERT_EQ(1u, u->used - u->offset);
  const Figures partly = figures_of(u.u);
  const std::string bytes = fed_bytes(u.u);
  EXPECT_EQ(0, msgpack_unpacker_expand_buffer(&u.u, UINT32_MAX - 4));  // move: + 1 unconsumed + 4
  EXPECT_EQ(partly, figures_of(u.u));
  EXPECT_EQ(bytes, fed_bytes(u.u));

  feed(&u.u, hex("62 63"));
  ASSERT_EQ(2, msgpack_unpacker_next(&u.u, &r.r));
  msgpack_zone_free(r.r.zone);
  r.r.zone = nullptr;
  ASSERT_EQ(u->used, u->offset);
  ASSERT_EQ(1u, count_of(u.u));
  const Figures consumed = figures_of(u.u);
  EXPECT_EQ(0, msgpack_unpacker_expand_buffer(&u.u, UINT32_MAX));  // rewind, then too big
  EXPECT_EQ(consumed, figures_of(u.u));
}

TEST(UnpackerBuffer, FeedingHelpersFollowTheFields) {
  Unpacker u(8);
  EXPECT_EQ(4u, msgpack_unpacker_buffer_capacity(&u.u));
  EXPECT_EQ(u->buffer + 4, msgpack_unpacker_buffer(&u.u));
  EXPECT_EQ(1, msgpack_unpacker_reserve_buffer(&u.u, 4));
  EXPECT_EQ(8u, u->used + u->free_space);  // enough room: no expansion
  EXPECT_EQ(1, msgpack_unpacker_reserve_buffer(&u.u, 5));
  EXPECT_EQ(16u, u->used + u->free_space);
  std::memcpy(msgpack_unpacker_buffer(&u.u), "\xC3", 1);
  msgpack_unpacker_buffer_consumed(&u.u, 1);
  EXPECT_EQ(5u, u->used);
  EXPECT_EQ(11u, u->free_space);
  EXPECT_EQ(1, msgpack_unpacker_execute(&u.u));
  EXPECT_EQ(1u, msgpack_unpacker_data(&u.u).payload.boolean);
}

// ---- msgpack_unpack_next -------------------------------------------------------------

TEST(UnpackNext, ValuesOfAWholeBuffer) {
  const auto data = hex("01 02");
  Unpacked r;
  uint32_t off = 0;
  ASSERT_EQ(2, msgpack_unpack_next(&r.r, data.data(), 2, &off));
  EXPECT_EQ(1u, r.r.object.payload.unsigned_value);
  EXPECT_EQ(1u, off);
  msgpack_zone* first_zone = r.r.zone;
  ASSERT_NE(nullptr, first_zone);
  ASSERT_EQ(2, msgpack_unpack_next(&r.r, data.data(), 2, &off));
  EXPECT_EQ(2u, r.r.object.payload.unsigned_value);
  EXPECT_EQ(2u, off);
  EXPECT_EQ(0, msgpack_unpack_next(&r.r, data.data(), 2, &off));
  EXPECT_EQ(nullptr, r.r.zone);
  EXPECT_EQ(2u, off);
  // Without an offset decoding starts at 0.
  ASSERT_EQ(2, msgpack_unpack_next(&r.r, data.data(), 2, nullptr));
  EXPECT_EQ(1u, r.r.object.payload.unsigned_value);
}

TEST(UnpackNext, ErrorsAndIncompleteInput) {
  Unpacked r;
  // 33 nested arrays: -1, no zone kept, nothing written.
  std::vector<uint8_t> deep(33, 0x91);
  deep.push_back(0x01);
  uint32_t off = 0;
  r.r.object.kind = kind_boolean;
  EXPECT_EQ(-1, msgpack_unpack_next(&r.r, deep.data(), static_cast<uint32_t>(deep.size()), &off));
  EXPECT_EQ(nullptr, r.r.zone);
  EXPECT_EQ(0u, off);
  EXPECT_EQ(kind_boolean, r.r.object.kind);
  // 32 deep is the limit and decodes.
  ASSERT_EQ(2, msgpack_unpack_next(&r.r, deep.data() + 1, static_cast<uint32_t>(deep.size() - 1), &off));
  EXPECT_EQ(33u, off);
  // Incomplete: 0 with the new zone kept (freed by the next call), offset untouched.
  const auto short_array = hex("92 01");
  off = 0;
  EXPECT_EQ(0, msgpack_unpack_next(&r.r, short_array.data(), 2, &off));
  EXPECT_NE(nullptr, r.r.zone);
  EXPECT_EQ(0u, off);
  // A declared count beyond the bytes left can never complete: incomplete at
  // once, without reserving storage for it (16M elements here; counts whose
  // storage passes 32 bits are parse errors before that).
  const auto huge = hex("DD 00 FF FF FF");
  EXPECT_EQ(0, msgpack_unpack_next(&r.r, huge.data(), 5, &off));
  ASSERT_NE(nullptr, r.r.zone);
  EXPECT_EQ(1, msgpack_zone_is_empty(r.r.zone));
}

// ---- Out of memory -------------------------------------------------------------------

TEST(UnpackerOutOfMemory, InitAndNewKeepNothing) {
  KORVEL_REQUIRE_MALLOC_HOOK();
  long sites = 0;
  for (long k = 1;; ++k) {
    msgpack_unpacker u;
    std::memset(&u, 0xAB, sizeof u);
    AllocationWindow window(k);
    const int ok = msgpack_unpacker_init(&u, 32);
    window.close();
    if (ok) {
      msgpack_unpacker_destroy(&u);
      break;
    }
    ++sites;
    EXPECT_EQ(0, window.live()) << "allocation " << k;
    msgpack_unpacker untouched;
    std::memset(&untouched, 0xAB, sizeof untouched);
    EXPECT_EQ(0, std::memcmp(&u, &untouched, sizeof u)) << "allocation " << k;
  }
  EXPECT_EQ(4, sites);  // buffer, context, zone record, first chunk
  for (long k = 1;; ++k) {
    AllocationWindow window(k);
    msgpack_unpacker* u = msgpack_unpacker_new(32);
    window.close();
    if (u != nullptr) {
      msgpack_unpacker_free(u);
      EXPECT_EQ(6, k);
      break;
    }
    EXPECT_EQ(0, window.live()) << "allocation " << k;
  }
}

// Fails every allocation of expand_buffer in turn and checks that the unpacker,
// its bytes and its count stay exactly as they were.
void expect_expand_unchanged_on_failure(msgpack_unpacker* u, uint32_t size, long expected_sites) {
  const Figures before = figures_of(*u);
  const std::string bytes = fed_bytes(*u);
  long k = 1;
  for (;; ++k) {
    AllocationWindow window(k);
    const int ok = msgpack_unpacker_expand_buffer(u, size);
    window.close();
    if (ok) break;
    EXPECT_EQ(0, window.live()) << "allocation " << k;
    EXPECT_EQ(before, figures_of(*u)) << "allocation " << k;
    EXPECT_EQ(bytes, fed_bytes(*u)) << "allocation " << k;
  }
  EXPECT_EQ(expected_sites, k - 1);
}

TEST(UnpackerOutOfMemory, ExpandLeavesTheUnpackerAsItWas) {
  KORVEL_REQUIRE_MALLOC_HOOK();
  Unpacked r;
  {
    SCOPED_TRACE("grow in place after a rewind");
    Unpacker u(8);
    feed(&u.u, hex("01 02"));
    ASSERT_EQ(2, msgpack_unpacker_next(&u.u, &r.r));
    ASSERT_EQ(2, msgpack_unpacker_next(&u.u, &r.r));
    expect_expand_unchanged_on_failure(&u.u, 100, 1);  // the reallocation
    EXPECT_EQ(4u, u->offset);
  }
  {
    SCOPED_TRACE("move, nothing points into the old block");
    Unpacker u(8);
    feed(&u.u, hex("01 A3 61"));
    ASSERT_EQ(2, msgpack_unpacker_next(&u.u, &r.r));
    ASSERT_EQ(0, msgpack_unpacker_next(&u.u, &r.r));
    expect_expand_unchanged_on_failure(&u.u, 100, 1);  // the new block
    feed(&u.u, hex("62 63"));
    ASSERT_EQ(2, msgpack_unpacker_next(&u.u, &r.r));
    EXPECT_EQ("abc", std::string(r.r.object.payload.str.bytes, 3));
  }
  {
    SCOPED_TRACE("move, the current zone takes the old block");
    Unpacker u(8);
    feed(&u.u, hex("92 A1 61 A2"));
    ASSERT_EQ(0, msgpack_unpacker_next(&u.u, &r.r));
    ASSERT_TRUE(u->context->references_input);
    expect_expand_unchanged_on_failure(&u.u, 100, 2);  // the new block, the finalizer slots
    EXPECT_FALSE(u->context->references_input);
    feed(&u.u, hex("62 63"));
    ASSERT_EQ(2, msgpack_unpacker_next(&u.u, &r.r));
    EXPECT_EQ('a', r.r.object.payload.array.items[0].payload.str.bytes[0]);
  }
}

TEST(UnpackerOutOfMemory, ReleaseZoneFailureKeepsTheValueInTheUnpacker) {
  KORVEL_REQUIRE_MALLOC_HOOK();
  Unpacker u(64);
  Unpacked r;
  feed(&u.u, hex("91 A1 61"));
  ASSERT_EQ(1, msgpack_unpacker_execute(&u.u));
  msgpack_zone* zone = u->zone;
  {
    // The finalizer can't be registered: nothing changes.
    AllocationWindow window(1);
    EXPECT_EQ(nullptr, msgpack_unpacker_release_zone(&u.u));
    window.close();
    EXPECT_EQ(0, window.live());
    EXPECT_EQ(zone, u->zone);
    EXPECT_TRUE(u->context->references_input);
    EXPECT_EQ(1u, count_of(u.u));
  }
  {
    // The finalizer is registered, the new zone's record can't be had: the
    // flushed zone (with its new slot array) stays with the unpacker.
    AllocationWindow window(2);
    EXPECT_EQ(nullptr, msgpack_unpacker_release_zone(&u.u));
    window.close();
    EXPECT_EQ(1, window.live());
    EXPECT_EQ(zone, u->zone);
    EXPECT_EQ(zone, u->context->zone);
    EXPECT_FALSE(u->context->references_input);
    EXPECT_EQ(2u, count_of(u.u));
  }
  for (long k : {1, 2}) {
    // Already flushed: only the new zone's record and chunk are requested.
    AllocationWindow window(k);
    EXPECT_EQ(nullptr, msgpack_unpacker_release_zone(&u.u));
    window.close();
    EXPECT_EQ(0, window.live()) << k;
    EXPECT_EQ(zone, u->zone);
    EXPECT_EQ(2u, count_of(u.u));
  }
  msgpack_unpacker_reset(&u.u);

  // msgpack_unpacker_next hands the value over without a zone; the zone goes
  // out with the next value instead.
  feed(&u.u, hex("A1 62"));
  AllocationWindow window(1);
  ASSERT_EQ(2, msgpack_unpacker_next(&u.u, &r.r));
  window.close();
  EXPECT_EQ(nullptr, r.r.zone);
  EXPECT_EQ('b', r.r.object.payload.str.bytes[0]);
  EXPECT_EQ(zone, u->zone);
  feed(&u.u, hex("C0"));
  ASSERT_EQ(2, msgpack_unpacker_next(&u.u, &r.r));
  EXPECT_EQ(zone, r.r.zone);
}

TEST(UnpackerOutOfMemory, UnpackNextWithoutAZone) {
  KORVEL_REQUIRE_MALLOC_HOOK();
  const auto data = hex("91 01");
  for (long k : {1, 2}) {
    Unpacked r;
    uint32_t off = 0;
    AllocationWindow window(k);
    EXPECT_EQ(-2, msgpack_unpack_next(&r.r, data.data(), 2, &off));
    window.close();
    EXPECT_EQ(0, window.live());
    EXPECT_EQ(nullptr, r.r.zone);
    EXPECT_EQ(0u, off);
  }
}

// ---- What a header can make the stream reserve -------------------------------------------

// Heap bytes held by a zone's chunks, beyond the 8192-byte chunk it starts with.
size_t zone_growth(const msgpack_zone* zone) {
  size_t n = 0;
  for (msgpack_zone_chunk* c = zone->newest_chunk; c != nullptr; c = c->link) {
    if (c->link != nullptr) n += malloc_usable_size(c);  // the oldest is the first chunk
  }
  return n;
}

// A 4-byte-count header: marker byte, then the count big-endian.
std::vector<uint8_t> header32(uint8_t marker, uint32_t count) {
  return {marker, static_cast<uint8_t>(count >> 24), static_cast<uint8_t>(count >> 16),
          static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
}

// What the first block of a container may cost the heap: just under 64 KiB of
// records, in a chunk of 64 KiB, with the allocator's own header.
constexpr size_t kFirstBlockHeap = 65536 + 256;
constexpr uint32_t kFirstItems = korvel::kStreamFirstBlockBytes / sizeof(msgpack_object);
constexpr uint32_t kFirstPairs = korvel::kStreamFirstBlockBytes / sizeof(msgpack_object_pair);
// The largest counts whose storage fits 32 bits.
constexpr uint32_t kMostItems = UINT32_MAX / sizeof(msgpack_object);
constexpr uint32_t kMostPairs = UINT32_MAX / sizeof(msgpack_object_pair);

TEST(UnpackerBound, HugeDeclaredCountsReserveOneFirstBlock) {
  // marker, declared count, msgpack_unpacker_next with nothing after the header
  struct Row { uint8_t marker; uint32_t count; int result; };
  const Row rows[] = {
      {0xDD, kFirstItems + 1, 0}, {0xDD, 0x10000, 0}, {0xDD, 0xFFFFFF, 0}, {0xDD, kMostItems / 3, 0},
      {0xDD, kMostItems, 0},      {0xDD, kMostItems + 1, -1}, {0xDD, UINT32_MAX, -1},
      {0xDF, kFirstPairs + 1, 0}, {0xDF, 0x10000, 0}, {0xDF, 0xFFFFFF, 0}, {0xDF, kMostPairs / 3, 0},
      {0xDF, kMostPairs, 0},      {0xDF, kMostPairs + 1, -1}, {0xDF, UINT32_MAX, -1},
  };
  size_t peak[2] = {0, 0};
  for (const Row& row : rows) {
    for (int depth = 0; depth < KORVEL_UNPACK_MAX_DEPTH; ++depth) {
      SCOPED_TRACE(testing::Message() << std::hex << int(row.marker) << " " << row.count << std::dec
                                      << " at depth " << depth);
      std::vector<uint8_t> in(static_cast<size_t>(depth), 0x91);
      for (uint8_t b : header32(row.marker, row.count)) in.push_back(b);
      Unpacker u(64);
      Unpacked r;
      feed(&u.u, in);
      ASSERT_EQ(row.result, msgpack_unpacker_next(&u.u, &r.r));
      const size_t grown = zone_growth(u->zone);
      // Refused at the header: nothing taken for it. Else the first block only.
      EXPECT_LE(grown, row.result < 0 ? 0 : kFirstBlockHeap);
      size_t& p = peak[row.marker == 0xDF];
      p = std::max(p, grown);
    }
  }
  RecordProperty("peak_zone_growth_array32", std::to_string(peak[0]));
  RecordProperty("peak_zone_growth_map32", std::to_string(peak[1]));
}

TEST(UnpackerBound, HugeHeadersNestedToTheLimitReserveAFirstBlockEach) {
  // 32 open containers, each declaring all it may: the worst a header-only
  // stream can do is one first block per level.
  for (const bool map : {false, true}) {
    SCOPED_TRACE(map ? "maps" : "arrays");
    std::vector<uint8_t> level = header32(map ? 0xDF : 0xDD, map ? kMostPairs : kMostItems);
    if (map) level.push_back(0x01);  // a key: the next level is its value
    std::vector<uint8_t> in;
    for (int depth = 0; depth < KORVEL_UNPACK_MAX_DEPTH; ++depth) in.insert(in.end(), level.begin(), level.end());
    Unpacker u(64);
    Unpacked r;
    feed(&u.u, in);
    ASSERT_EQ(0, msgpack_unpacker_next(&u.u, &r.r));
    EXPECT_EQ(32u, u->context->depth);
    EXPECT_LE(zone_growth(u->zone), KORVEL_UNPACK_MAX_DEPTH * kFirstBlockHeap);
  }
}

TEST(UnpackerBound, StorageFollowsTheElementsReceived) {
  // A header declaring as much as may be, then n elements (or pairs) fed in
  // pieces: the zone holds at most four times the storage of what came, once
  // past the first block (every block left behind is half the next).
  for (const bool map : {false, true}) {
    const size_t record = map ? sizeof(msgpack_object_pair) : sizeof(msgpack_object);
    const uint32_t first = map ? kFirstPairs : kFirstItems;
    for (const uint32_t n : {0u, 1u, first - 1, first, first + 1, 2 * first + 1, 100000u, 1000000u}) {
      SCOPED_TRACE(testing::Message() << (map ? "map" : "array") << " with " << n << " received");
      std::vector<uint8_t> in = header32(map ? 0xDF : 0xDD, map ? kMostPairs : kMostItems);
      in.resize(in.size() + (map ? 2 * size_t{n} : n), 0x00);
      Unpacker u(256);
      Unpacked r;
      for (size_t at = 0; at < in.size(); at += 40000) {
        feed(&u.u, std::vector<uint8_t>(in.begin() + at, in.begin() + std::min(in.size(), at + 40000)));
        ASSERT_EQ(0, msgpack_unpacker_next(&u.u, &r.r));
      }
      const msgpack_unpack_stack_entry& open = u->context->stack[0];
      EXPECT_EQ(n, map ? open.container.payload.map.size : open.container.payload.array.size);
      EXPECT_LE(zone_growth(u->zone), std::max(kFirstBlockHeap, 4 * n * record + 4096));
    }
  }
}

// The values of a whole buffer, each with its own zone.
struct WholeValues {
  explicit WholeValues(const std::vector<uint8_t>& stream) {
    uint32_t off = 0;
    while (off < stream.size()) {
      msgpack_unpacked v{};
      if (msgpack_unpack_next(&v, stream.data(), static_cast<uint32_t>(stream.size()), &off) != 2) {
        ADD_FAILURE() << "no whole value at offset " << off;
        msgpack_zone_free(v.zone);
        break;
      }
      values.push_back(v);
    }
  }
  ~WholeValues() {
    for (auto& v : values) msgpack_zone_free(v.zone);
  }
  WholeValues(const WholeValues&) = delete;
  WholeValues& operator=(const WholeValues&) = delete;
  std::vector<msgpack_unpacked> values;
};

// Feeds `stream` in pieces of `piece` bytes and checks that the values handed
// out equal whole-buffer decoding.
void expect_streamed_equals_whole(const std::vector<uint8_t>& stream, size_t piece) {
  SCOPED_TRACE(testing::Message() << "pieces of " << piece);
  const WholeValues whole(stream);
  Unpacker u(1024);
  std::vector<msgpack_unpacked> values;
  for (size_t at = 0; at < stream.size(); at += piece) {
    const size_t end = std::min(stream.size(), at + piece);
    feed(&u.u, std::vector<uint8_t>(stream.begin() + at, stream.begin() + end));
    msgpack_unpacked v{};
    int status;
    while ((status = msgpack_unpacker_next(&u.u, &v)) == 2) {
      values.push_back(v);
      v.zone = nullptr;
    }
    ASSERT_EQ(0, status);
  }
  ASSERT_EQ(whole.values.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_TRUE(msgpack_object_equal(whole.values[i].object, values[i].object)) << "value " << i;
    msgpack_zone_free(values[i].zone);
  }
}

// The largest element or pair count in a tree.
uint32_t largest_container(const msgpack_object& o) {
  uint32_t largest = 0;
  if (o.kind == kind_array) {
    largest = o.payload.array.size;
    for (uint32_t i = 0; i < o.payload.array.size; ++i)
      largest = std::max(largest, largest_container(o.payload.array.items[i]));
  } else if (o.kind == kind_map) {
    largest = o.payload.map.size;
    for (uint32_t i = 0; i < o.payload.map.size; ++i) {
      largest = std::max(largest, largest_container(o.payload.map.pairs[i].key));
      largest = std::max(largest, largest_container(o.payload.map.pairs[i].value));
    }
  }
  return largest;
}

TEST(UnpackerBound, LargeContainersFedInPiecesEqualWholeDecoding) {
  // An array of 1,000,000 mixed elements (strs pointing into buffers that the
  // unpacker leaves behind, small arrays and maps inside), a map of 100,000
  // pairs, and a value after them.
  std::vector<uint8_t> stream = header32(0xDD, 1000000);
  for (uint32_t i = 0; i < 1000000; ++i) {
    switch (i % 5) {
      case 0: stream.push_back(static_cast<uint8_t>(i & 0x7F)); break;
      case 1: stream.insert(stream.end(), {0xA3, 'a', static_cast<uint8_t>('a' + i % 26), 'z'}); break;
      case 2: stream.insert(stream.end(), {0x92, 0xCD, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 0xC1}); break;
      case 3: stream.insert(stream.end(), {0x81, 0x01, 0xC3}); break;
      default: stream.insert(stream.end(), {0xCE, static_cast<uint8_t>(i >> 24), static_cast<uint8_t>(i >> 16),
                                            static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}); break;
    }
  }
  for (uint8_t b : header32(0xDF, 100000)) stream.push_back(b);
  for (uint32_t i = 0; i < 100000; ++i) {
    stream.insert(stream.end(), {0xCE, static_cast<uint8_t>(i >> 24), static_cast<uint8_t>(i >> 16),
                                 static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 0xA1, 'v'});
  }
  stream.push_back(0x07);
  expect_streamed_equals_whole(stream, 65537);
  expect_streamed_equals_whole(stream, 4093);
}

TEST(UnpackerBound, GeneratedLargeContainersEqualWholeDecoding) {
  // Random trees with containers past the first block at several depths, fed
  // in pieces of odd sizes.
  korvel::test::MsgpackGenOptions options;
  options.max_container = 12000;
  options.max_nodes = 60000;
  options.max_payload = 40;
  options.max_depth = 4;
  korvel::test::MsgpackGen gen(41, options);
  const std::vector<uint8_t> stream = gen.stream(30);
  {
    const WholeValues whole(stream);
    uint32_t largest = 0;
    for (const auto& v : whole.values) largest = std::max(largest, largest_container(v.object));
    ASSERT_GT(largest, 2 * kFirstItems) << "the generated trees must pass the first block";
  }
  for (size_t piece : {size_t{997}, size_t{30011}}) expect_streamed_equals_whole(stream, piece);
}

TEST(UnpackerBound, GrowthAtEveryCutOfTheInput) {
  // Byte by byte, so the input ends at every point around a block filling up.
  std::vector<uint8_t> stream = header32(0xDD, 9000);
  for (uint32_t i = 0; i < 9000; ++i) stream.insert(stream.end(), {0xA1, static_cast<uint8_t>('a' + i % 26)});
  for (uint8_t b : header32(0xDF, 5000)) stream.push_back(b);
  for (uint32_t i = 0; i < 5000; ++i) stream.insert(stream.end(), {0xCD, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 0x90});
  expect_streamed_equals_whole(stream, 1);
}

TEST(UnpackerOutOfMemory, GrowthStepWithoutMemoryIsAParseError) {
  KORVEL_REQUIRE_MALLOC_HOOK();
  // Five blocks: the first, three doublings and the last, cut to the count;
  // each a chunk of its own.
  const uint32_t count = 15 * kFirstItems + 1;
  const std::vector<uint8_t> header = header32(0xDD, count);
  std::vector<uint8_t> in(header.size() + count, 0x01);
  std::copy(header.begin(), header.end(), in.begin());
  long k = 1;
  for (;; ++k) {
    Unpacker u(64);
    Unpacked r;
    feed(&u.u, in);
    AllocationWindow window(k);
    const int status = msgpack_unpacker_next(&u.u, &r.r);
    window.close();
    if (status == 2) {
      ASSERT_EQ(kind_array, r.r.object.kind);
      ASSERT_EQ(count, r.r.object.payload.array.size);
      EXPECT_EQ(1u, r.r.object.payload.array.items[count - 1].payload.unsigned_value);
      break;
    }
    EXPECT_EQ(-1, status) << "allocation " << k;
    EXPECT_EQ(nullptr, r.r.zone);
    EXPECT_EQ(kind_nil, r.r.object.kind);
  }
  EXPECT_EQ(6, k);  // five blocks failed in turn, then success
}

}  // namespace
