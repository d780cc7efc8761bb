// SPDX-License-Identifier: Apache-2.0
// The memory zone: chunk, gap and finalizer-slot arithmetic. Figures follow
// the build's alignment (kZoneAlign), so they hold on 32- and 64-bit targets.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "korvel/object.h"
#include "msgpack/zone_internal.h"

namespace {

using korvel::kZoneAlign;
using korvel::zone_alloc;

constexpr uint32_t kSlack = static_cast<uint32_t>(kZoneAlign - 1);

bool aligned(const void* p) { return reinterpret_cast<uintptr_t>(p) % kZoneAlign == 0; }

size_t chunk_count(const msgpack_zone& zone) {
  size_t n = 0;
  for (const msgpack_zone_chunk* c = zone.newest_chunk; c != nullptr; c = c->link) ++n;
  return n;
}

// A zone on the stack, destroyed at the end of the test.
struct ZoneFixture : ::testing::Test {
  msgpack_zone zone{};
  void init(uint32_t chunk_size) { ASSERT_EQ(msgpack_zone_init(&zone, chunk_size), 1); }
  void TearDown() override { msgpack_zone_destroy(&zone); }
};

TEST_F(ZoneFixture, FreshZoneIsEmptyAndAFullChunkAllocationFits) {
  init(2048);
  EXPECT_EQ(zone.chunk_size, 2048u);
  EXPECT_EQ(zone.bytes_left, 2048u);
  EXPECT_EQ(zone.newest_chunk->link, nullptr);
  EXPECT_EQ(zone.finalizer_slots, nullptr);
  EXPECT_EQ(msgpack_zone_is_empty(&zone), 1);

  void* block = zone_alloc(&zone, 2048);
  ASSERT_NE(block, nullptr);
  EXPECT_TRUE(aligned(block));
  EXPECT_EQ(zone.bytes_left, 0u);
  EXPECT_EQ(chunk_count(zone), 1u);  // exactly the rest of the chunk fits
  EXPECT_EQ(msgpack_zone_is_empty(&zone), 0);
}

// The size of the new chunk and what is left in it after one allocation
// from a fresh zone: the request plus the alignment slack is taken.
struct GrowthRow {
  uint32_t chunk_size;
  size_t request;
  uint32_t expected_chunk;  // data bytes of the added chunk
};

TEST_F(ZoneFixture, AllocationBeyondTheChunkAddsADoubledChunk) {
  const GrowthRow rows[] = {
      // chunk_size, request, new chunk
      {2048, 2049, 4096},
      {2048, 5000, 8192},
      {2048, 2048 * 4, 16384},   // + slack is just over 8192
      {0, 1, 1 + kSlack},        // chunk size 0: exactly the request + slack
      {0, 100000, 100000 + kSlack},
      {0x80000000u, 0x80000001u, 0x80000001u + kSlack},  // doubling overflows: the exact request
  };
  for (const GrowthRow& row : rows) {
    SCOPED_TRACE(row.request);
    msgpack_zone z;
    // The 2 GiB rows need a heap that gives two such blocks (not on 32-bit).
    const bool may_be_refused = row.chunk_size >= 0x80000000u;
    if (msgpack_zone_init(&z, row.chunk_size) != 1) {
      EXPECT_TRUE(may_be_refused);
      continue;
    }
    char* block = static_cast<char*>(zone_alloc(&z, row.request));
    if (block == nullptr && may_be_refused) {
      msgpack_zone_destroy(&z);
      continue;
    }
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(chunk_count(z), 2u);
    EXPECT_EQ(block, korvel::zone_chunk_data(z.newest_chunk));
    EXPECT_TRUE(aligned(block));
    EXPECT_EQ(z.bytes_left, row.expected_chunk - (row.request + kSlack));
    EXPECT_EQ(z.next_free, block + row.request + kSlack);
    msgpack_zone_destroy(&z);
  }
}

TEST_F(ZoneFixture, EveryNewChunkStartsAgainFromTheChunkSize) {
  init(64);
  ASSERT_NE(zone_alloc(&zone, 1000), nullptr);  // 64 -> 1024: 1024 - (1000 + slack) left
  ASSERT_NE(zone_alloc(&zone, 100), nullptr);   // doesn't fit: 64 -> 128, not 2048
  EXPECT_EQ(chunk_count(zone), 3u);
  EXPECT_EQ(zone.bytes_left, 128u - (100 + kSlack));
}

TEST_F(ZoneFixture, GapRaisesToTheNextAlignedAddress) {
  init(2048);
  char* first = static_cast<char*>(zone_alloc(&zone, 3));
  char* second = static_cast<char*>(zone_alloc(&zone, 5));
  EXPECT_EQ(second, first + kZoneAlign);  // 3 bytes, then a gap of kZoneAlign - 3
  EXPECT_EQ(zone.bytes_left, 2048u - kZoneAlign - 5);

  char* empty = static_cast<char*>(zone_alloc(&zone, 0));  // only the gap is used
  EXPECT_TRUE(aligned(empty));
  EXPECT_EQ(empty, second + kZoneAlign);
  EXPECT_EQ(zone.next_free, empty);
  EXPECT_EQ(zone.bytes_left, 2048u - 2 * kZoneAlign);
}

TEST_F(ZoneFixture, GapThatDoesNotFitMovesToANewChunk) {
  init(2 * kZoneAlign + 1);
  ASSERT_NE(zone_alloc(&zone, 2 * kZoneAlign - 1), nullptr);  // 2 bytes left, next gap 1
  ASSERT_EQ(zone.bytes_left, 2u);
  EXPECT_NE(zone_alloc(&zone, 1), nullptr);  // gap 1 + 1 byte: exactly fits
  EXPECT_EQ(chunk_count(zone), 1u);
  void* block = zone_alloc(&zone, 1);  // gap and byte no longer fit
  EXPECT_EQ(chunk_count(zone), 2u);
  EXPECT_TRUE(aligned(block));
}

TEST_F(ZoneFixture, OversizedRequestsFailAndLeaveTheZoneUnchanged) {
  init(2048);
  const msgpack_zone before = zone;
  // size + slack overflows; size beyond what bytes_left can describe.
  for (size_t size : {SIZE_MAX, SIZE_MAX - kSlack + 1, static_cast<size_t>(UINT32_MAX) + 1}) {
    if (size <= UINT32_MAX - kSlack) continue;  // on a 32-bit size_t the last one wraps
    EXPECT_EQ(zone_alloc(&zone, size), nullptr) << size;
  }
  EXPECT_EQ(msgpack_zone_malloc_expand(&zone, SIZE_MAX), nullptr);
  EXPECT_EQ(zone.newest_chunk, before.newest_chunk);
  EXPECT_EQ(zone.next_free, before.next_free);
  EXPECT_EQ(zone.bytes_left, before.bytes_left);
}

// ---- Finalizers ---------------------------------------------------------------

std::vector<int>* g_calls;
void record_call(void* argument) { g_calls->push_back(static_cast<int>(reinterpret_cast<intptr_t>(argument))); }

TEST_F(ZoneFixture, FinalizerSlotsGrowNineEighteenThirtySix) {
  std::vector<int> calls;
  g_calls = &calls;
  init(256);
  for (intptr_t i = 0; i < 37; ++i) {
    ASSERT_EQ(korvel::zone_add_finalizer(&zone, record_call, reinterpret_cast<void*>(i)), 1);
    const size_t capacity = static_cast<size_t>(zone.finalizer_end - zone.finalizer_slots);
    EXPECT_EQ(capacity, i < 9 ? 9u : i < 18 ? 18u : i < 36 ? 36u : 72u) << i;
    EXPECT_EQ(zone.finalizer_next - zone.finalizer_slots, i + 1);
  }
  EXPECT_EQ(msgpack_zone_is_empty(&zone), 0);  // a finalizer in use
  msgpack_zone_destroy(&zone);
  ASSERT_EQ(calls.size(), 37u);
  for (int i = 0; i < 37; ++i) EXPECT_EQ(calls[i], 36 - i);  // newest first, each once
  ASSERT_EQ(msgpack_zone_init(&zone, 256), 1);  // for TearDown
}

TEST_F(ZoneFixture, ClearRunsFinalizersKeepsTheFirstChunkAndTheSlots) {
  std::vector<int> calls;
  g_calls = &calls;
  init(128);
  msgpack_zone_chunk* first = zone.newest_chunk;
  for (int i = 0; i < 4; ++i) ASSERT_NE(zone_alloc(&zone, 1000), nullptr);
  for (intptr_t i = 0; i < 10; ++i) korvel::zone_add_finalizer(&zone, record_call, reinterpret_cast<void*>(i));
  msgpack_finalizer_slot* slots = zone.finalizer_slots;
  ASSERT_EQ(chunk_count(zone), 5u);

  msgpack_zone_clear(&zone);
  EXPECT_EQ(calls, (std::vector<int>{9, 8, 7, 6, 5, 4, 3, 2, 1, 0}));
  EXPECT_EQ(zone.newest_chunk, first);
  EXPECT_EQ(chunk_count(zone), 1u);
  EXPECT_EQ(zone.bytes_left, 128u);
  EXPECT_EQ(zone.next_free, korvel::zone_chunk_data(first));
  EXPECT_EQ(zone.finalizer_slots, slots);
  EXPECT_EQ(zone.finalizer_next, slots);
  EXPECT_EQ(msgpack_zone_is_empty(&zone), 1);

  calls.clear();
  msgpack_zone_destroy(&zone);  // cleared finalizers don't run again
  EXPECT_TRUE(calls.empty());
  ASSERT_EQ(msgpack_zone_init(&zone, 16), 1);
}

// Finalizers pushed through the exported slow path (which callers may reach
// with free slots left) and the inline fast path, in turn, with or without a
// clear between two rounds: every finalizer runs exactly once, newest first,
// the first round at the clear (or with the second at the destroy).
struct PushRow {
  int first;   // finalizers pushed before the clear
  bool clear;  // msgpack_zone_clear between the rounds
  int second;  // finalizers pushed after it
};

TEST(ZoneFinalizers, EachRunsOnceNewestFirst) {
  const PushRow rows[] = {
      // first  clear   second
      {1, false, 0},  {2, false, 0},  {10, false, 0}, {19, false, 0},
      {1, true, 1},   {2, true, 2},   {10, true, 10}, {19, true, 19},
      {19, true, 1},  {1, true, 19},  {10, false, 9},
  };
  for (const bool exported_only : {true, false}) {
    for (const PushRow& row : rows) {
      SCOPED_TRACE(testing::Message() << row.first << (row.clear ? " clear " : " ") << row.second
                                      << (exported_only ? " exported" : " mixed"));
      std::vector<int> calls;
      g_calls = &calls;
      msgpack_zone zone;
      ASSERT_EQ(msgpack_zone_init(&zone, 64), 1);
      intptr_t id = 0;
      const auto push = [&](int n) {
        for (int i = 0; i < n; ++i, ++id) {
          void* argument = reinterpret_cast<void*>(id);
          const int pushed = exported_only || id % 2 == 0
                                 ? msgpack_zone_push_finalizer_expand(&zone, record_call, argument)
                                 : korvel::zone_add_finalizer(&zone, record_call, argument);
          ASSERT_EQ(pushed, 1);
        }
      };
      std::vector<int> want;
      push(row.first);
      if (row.clear) {
        msgpack_zone_clear(&zone);
        for (int i = row.first - 1; i >= 0; --i) want.push_back(i);
        EXPECT_EQ(calls, want);
        EXPECT_EQ(msgpack_zone_is_empty(&zone), 1);
      }
      push(row.second);
      msgpack_zone_destroy(&zone);
      for (int i = row.first + row.second - 1; i >= (row.clear ? row.first : 0); --i) want.push_back(i);
      EXPECT_EQ(calls, want);
    }
  }
}

TEST(Zone, HeapZoneAndNull) {
  msgpack_zone* zone = msgpack_zone_new(1024);
  ASSERT_NE(zone, nullptr);
  EXPECT_EQ(msgpack_zone_is_empty(zone), 1);
  EXPECT_NE(zone_alloc(zone, 5000), nullptr);
  msgpack_zone_free(zone);
  msgpack_zone_free(nullptr);
}

// ---- Shared buffers ---------------------------------------------------------------

int g_released;
void count_release(void* block) {
  ++g_released;
  korvel::buffer_release(block);
}

TEST(ZoneBuffer, ReleasedExactlyWhenTheLastHolderLetsGo) {
  auto* block = static_cast<uint32_t*>(malloc(64));
  ASSERT_NE(block, nullptr);
  *block = 1;
  korvel::buffer_retain(block);
  korvel::buffer_retain(block);
  EXPECT_EQ(*block, 3u);
  msgpack_zone* a = msgpack_zone_new(64);
  msgpack_zone* b = msgpack_zone_new(64);
  g_released = 0;
  korvel::zone_add_finalizer(a, count_release, block);
  korvel::zone_add_finalizer(b, count_release, block);
  msgpack_zone_free(a);
  msgpack_zone_free(b);
  EXPECT_EQ(g_released, 2);
  EXPECT_EQ(*block, 1u);
  korvel::buffer_release(block);  // the last hold frees it (LeakSanitizer checks)
}

}  // namespace
