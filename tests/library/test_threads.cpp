// SPDX-License-Identifier: Apache-2.0
// Conversions on many threads while another thread installs and frees string
// maps, and streaming zones freed on threads other than the unpacker's. Built
// with ThreadSanitizer by the test command's tsan stage; in other builds it
// checks the results the same way.
//
// Every result is checked against the ones computed on one thread before:
// a conversion that uses the map gives the result of one whole map (map A,
// map B or none), never a mix, since it holds one map for its duration.
#include <gtest/gtest.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define KORVEL_LEAK_CHECK 1
#endif
#elif defined(__SANITIZE_ADDRESS__)
#define KORVEL_LEAK_CHECK 1
#endif
#if KORVEL_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "map/lifetime.h"
#include "map/snapshot.h"
#include "map/string_map_internal.h"
#include "korvel/korvel.h"

namespace {

// Bytes in a string: set<vector<uint8_t>> trips a false g++ 12 warning.
using Bytes = std::string;

constexpr int kConverters = 8;
constexpr int kRounds = 10000;

const std::string kMapA = "{\"version\": 1, \"a1\": \"alpha\", \"b1\": \"beta\"}";
// Line form; also gives the code a1 another text, so decoding a message made
// with map A shows which map printed it.
const std::string kMapB = "2\na2|alpha\nb2|beta\na1|gamma\n";

const char* const kMessages[] = {
    "{\"alpha\": \"beta\", \"n\": [1, -33, 300, 1.5, true, null, \"x\"]}",
    "[\"alpha\", \"beta\", \"alpha\", {\"beta\": \"alpha\"}, \"\", \"NULL\", 4294967296]",
    "{\"list\": [\"alpha\", [\"beta\", [\"gamma\", [\"a1\", \"b2\"]]]], \"f\": 0.1}",
};
constexpr int kMessageCount = sizeof kMessages / sizeof kMessages[0];

Bytes encode(const char* json, int use_map) {
  uint32_t size = 0;
  uint8_t* bytes = json_to_msgpack(json, &size, use_map);
  Bytes out;
  if (bytes) out.assign(reinterpret_cast<const char*>(bytes), size);
  std::free(bytes);
  return out;
}

std::string decode(const Bytes& message, int use_map) {
  char* text = msgpack_to_json(reinterpret_cast<const uint8_t*>(message.data()),
                               static_cast<uint32_t>(message.size()), use_map);
  std::string out = text ? text : "<null>";
  std::free(text);
  return out;
}

struct Expected {
  Bytes plain;                      // encoded without the map
  Bytes with_a;                     // encoded with map A
  std::set<Bytes> encoded_with_map;  // with the map, under A, B or none
  std::string decoded_plain;         // `plain` decoded without the map
  std::set<std::string> decoded_with_map;  // `with_a` decoded with the map, under A, B or none
};

std::vector<Expected> expectations() {
  std::vector<Expected> out(kMessageCount);
  free_string_map();
  for (int i = 0; i < kMessageCount; ++i) {
    out[i].plain = encode(kMessages[i], 0);
    out[i].decoded_plain = decode(out[i].plain, 0);
    out[i].encoded_with_map.insert(encode(kMessages[i], 1));
  }
  EXPECT_EQ(set_string_map(kMapA.data(), static_cast<uint32_t>(kMapA.size()), KORVEL_MAP_FORMAT_JSON), 3);
  for (auto& e : out) e.with_a = encode(kMessages[&e - out.data()], 1);
  for (int pass = 0; pass < 3; ++pass) {
    if (pass == 1) {
      EXPECT_EQ(set_string_map(kMapB.data(), static_cast<uint32_t>(kMapB.size()), KORVEL_MAP_FORMAT_LINES), 4);
    } else if (pass == 2) {
      free_string_map();
    }
    for (int i = 0; i < kMessageCount; ++i) {
      out[i].encoded_with_map.insert(encode(kMessages[i], 1));
      out[i].decoded_with_map.insert(decode(out[i].with_a, 1));
    }
  }
  for (const auto& e : out) {
    EXPECT_EQ(e.encoded_with_map.size(), 3u);  // the three maps are told apart
    EXPECT_EQ(e.decoded_with_map.size(), 3u);
  }
  return out;
}

TEST(Threads, ConversionsWhileMapsAreInstalledAndFreed) {
  const std::vector<Expected> want = expectations();
  char path[] = "/tmp/korvel-threads-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, kMapB.data(), kMapB.size()), static_cast<ssize_t>(kMapB.size()));
  close(fd);

  std::atomic<int> running{kConverters};
  std::atomic<long> wrong{0}, installs{0};
  std::thread installer([&] {
    while (running.load() > 0) {
      if (set_string_map(kMapA.data(), static_cast<uint32_t>(kMapA.size()), KORVEL_MAP_FORMAT_JSON) != 3) ++wrong;
      if (string_map_version() != 1) ++wrong;
      free_string_map();
      if (load_string_map(path, KORVEL_MAP_FORMAT_LINES) != 4) ++wrong;
      if (string_map_version() != 2) ++wrong;
      installs += 2;
      if (installs % 3 == 0) free_string_map();
    }
  });
  std::vector<std::thread> converters;
  for (int t = 0; t < kConverters; ++t) {
    converters.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const int i = (round + t) % kMessageCount;
        const Expected& e = want[i];
        if (encode(kMessages[i], 0) != e.plain) ++wrong;
        if (!e.encoded_with_map.count(encode(kMessages[i], 1))) ++wrong;
        if (decode(e.plain, 0) != e.decoded_plain) ++wrong;
        if (!e.decoded_with_map.count(decode(e.with_a, 1))) ++wrong;
      }
      --running;
    });
  }
  for (auto& c : converters) c.join();
  installer.join();
  unlink(path);
  free_string_map();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(installs.load(), 0);
  std::printf("threads: %d converters x %d rounds x 4 conversions, %ld maps installed meanwhile\n", kConverters,
              kRounds, installs.load());
}

// ---- Threads that come and go ------------------------------------------------------

// One conversion of each kind, checked against `want`; the count of wrong results.
long convert_and_check(const std::vector<Expected>& want, int first) {
  long wrong = 0;
  for (int k = 0; k < kMessageCount; ++k) {
    const int i = (first + k) % kMessageCount;
    const Expected& e = want[i];
    if (!e.encoded_with_map.count(encode(kMessages[i], 1))) ++wrong;
    if (!e.decoded_with_map.count(decode(e.with_a, 1))) ++wrong;
    if (encode(kMessages[i], 0) != e.plain) ++wrong;
  }
  return wrong;
}

// Threads start, convert a few messages with the map and end, in waves, while
// another thread installs and frees maps: a wide wave holds more threads at
// once than the library keeps slots for statically. Every result is one whole
// map's; every snapshot is freed at the end, and ended threads' slots are
// taken again rather than made anew.
TEST(Threads, ShortLivedThreadsWhileMapsAreInstalledAndFreed) {
  const std::vector<Expected> want = expectations();
  const uint32_t slots_before = korvel::detail::map_reader_slots();
  constexpr int kWaves = 30, kWave = 8, kWide = 96;
  std::atomic<bool> done{false};
  std::atomic<long> wrong{0}, installs{0};
  std::thread installer([&] {
    while (!done.load()) {
      if (set_string_map(kMapA.data(), static_cast<uint32_t>(kMapA.size()), KORVEL_MAP_FORMAT_JSON) != 3) ++wrong;
      if (set_string_map(kMapB.data(), static_cast<uint32_t>(kMapB.size()), KORVEL_MAP_FORMAT_LINES) != 4) ++wrong;
      if (++installs % 2 == 0) free_string_map();
    }
  });
  long started = 0;
  for (int wave = 0; wave <= kWaves; ++wave) {
    const int n = wave == kWaves / 2 ? kWide : kWave;
    // Each thread converts once, waits until the whole wave has, then again:
    // the wave's threads hold their slots at the same time.
    std::atomic<int> arrived{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < n; ++t) {
      threads.emplace_back([&, t] {
        long bad = convert_and_check(want, t);
        ++arrived;
        while (arrived.load() < n) std::this_thread::yield();
        bad += convert_and_check(want, t + 1);
        wrong += bad;
      });
    }
    for (auto& t : threads) t.join();
    started += n;
  }
  done = true;
  installer.join();
  free_string_map();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(installs.load(), 0);
  EXPECT_EQ(korvel::detail::map_live_snapshots(), 0u) << "snapshots left after the last conversion";
  const uint32_t made = korvel::detail::map_reader_slots() - slots_before;
  EXPECT_LE(made, static_cast<uint32_t>(kWide + 1)) << "slots made for " << started << " threads";
  std::printf("threads: %ld short-lived threads, %u reader slots made, %ld installs meanwhile\n", started, made,
              installs.load());
}

// A thread that holds a snapshot and stalls keeps that snapshot alive, and
// nothing else: installs go on, every other replaced map is freed at once,
// and the held one when its holder lets go.
TEST(Threads, AStalledReaderKeepsOnlyItsOwnSnapshot) {
  ASSERT_EQ(set_string_map(kMapA.data(), static_cast<uint32_t>(kMapA.size()), KORVEL_MAP_FORMAT_JSON), 3);
  std::atomic<int> step{0};
  std::atomic<long> wrong{0};
  std::thread reader([&] {
    {
      const korvel::MapRef held(true);
      step = 1;
      while (step.load() != 2) std::this_thread::yield();
      // Whole after 100 installs and a free: the code a1 still reads "alpha".
      korvel::Bytes text;
      if (!korvel::map_find_text(held.get(), "a1", 2, &text) || std::string(text.data, text.size) != "alpha") {
        ++wrong;
      }
    }
    step = 3;
  });
  while (step.load() != 1) std::this_thread::yield();
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(set_string_map(kMapB.data(), static_cast<uint32_t>(kMapB.size()), KORVEL_MAP_FORMAT_LINES), 4);
  }
  EXPECT_EQ(korvel::detail::map_live_snapshots(), 2u) << "the held map and the installed one";
  free_string_map();
  EXPECT_EQ(korvel::detail::map_live_snapshots(), 1u) << "the held map";
  step = 2;
  reader.join();
  EXPECT_EQ(step.load(), 3);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(korvel::detail::map_live_snapshots(), 0u) << "the holder's release frees its map";
}

// Threads that converted and ended, one after another: their slots are taken
// again, however many threads ever converted.
TEST(Threads, EndedThreadsGiveTheirSlotsBack) {
  ASSERT_EQ(set_string_map(kMapA.data(), static_cast<uint32_t>(kMapA.size()), KORVEL_MAP_FORMAT_JSON), 3);
  const uint32_t before = korvel::detail::map_reader_slots();
  for (int i = 0; i < 300; ++i) std::thread([] { (void)encode(kMessages[0], 1); }).join();
  EXPECT_LE(korvel::detail::map_reader_slots(), before + 1);
  free_string_map();
  EXPECT_EQ(korvel::detail::map_live_snapshots(), 0u);
}

// ---- Holds that race installers, outlive their slot, or come late --------------------

// A small map whose one code k stands for "t<version>".
std::string versioned_map(int version) {
  return "{\"version\": " + std::to_string(version) + ", \"k\": \"t" + std::to_string(version) + "\"}";
}

// A held map is whole: its code k stands for the text its version names.
bool whole(const korvel::MapSnapshot* map) {
  if (map == nullptr) return true;
  korvel::Bytes text;
  return korvel::map_find_text(map, "k", 1, &text) &&
         std::string(text.data, text.size) == "t" + std::to_string(map->version);
}

// Two installers replace the map as fast as they can while readers hold it,
// half of their holds asking the installers from the first try: every reader
// finishes its holds, and each held map is whole while it is held.
TEST(Threads, ReadersFinishUnderAnInstallStorm) {
  constexpr int kReaders = 4, kHolds = 4000;
  std::atomic<int> readers{kReaders};
  std::atomic<long> broken{0}, installs{0}, empty{0};
  std::vector<std::thread> installers;
  for (int i = 0; i < 2; ++i) {
    installers.emplace_back([&, i] {
      for (int v = i; readers.load() > 0; v += 2) {
        const std::string map = versioned_map(v % 1000);
        if (set_string_map(map.data(), static_cast<uint32_t>(map.size()), KORVEL_MAP_FORMAT_JSON) != 2) ++broken;
        ++installs;
      }
    });
  }
  std::vector<std::thread> holders;
  for (int t = 0; t < kReaders; ++t) {
    holders.emplace_back([&] {
      for (int n = 0; n < kHolds; ++n) {
        korvel::MapHold hold;
        if (!(n % 2 ? korvel::detail::map_hold_asking(&hold) : korvel::hold_current(&hold))) {
          ++broken;
          continue;
        }
        if (!whole(hold.map)) ++broken;
        if (hold.map == nullptr) ++empty;
        std::this_thread::yield();  // an install or two while it is held
        if (!whole(hold.map)) ++broken;
        korvel::map_release(&hold);
      }
      --readers;
    });
  }
  for (auto& h : holders) h.join();
  for (auto& i : installers) i.join();
  free_string_map();
  EXPECT_EQ(broken.load(), 0);
  EXPECT_EQ(korvel::detail::map_live_snapshots(), 0u);
  std::printf("threads: %d readers x %d holds (%ld without a map), %ld installs meanwhile\n", kReaders, kHolds,
              empty.load(), installs.load());
}

// A hold that a thread_local's destructor ends after the thread's slot went
// back keeps its map: holds that borrow that slot meanwhile use its other
// hazards, so the map is not freed under the late hold.
struct LateHolder {
  korvel::MapRef ref;
  std::atomic<long>* broken = nullptr;
  ~LateHolder() {
    // The thread's slot has gone back by now (its destructor was registered
    // after this one's), so every hold below borrows a slot.
    if (ref.get() == nullptr) return;
    const std::string b = versioned_map(2);
    if (set_string_map(b.data(), static_cast<uint32_t>(b.size()), KORVEL_MAP_FORMAT_JSON) != 2) ++*broken;
    // Enough holds at once to borrow every slot there is, this thread's among them.
    std::vector<korvel::MapRef> borrowed;
    const uint32_t slots = korvel::detail::map_reader_slots();
    for (uint32_t i = 0; i <= slots; ++i) borrowed.emplace_back(true);
    borrowed.clear();
    free_string_map();  // frees every map nobody holds
    if (korvel::detail::map_live_snapshots() != 1 || !whole(ref.get())) ++*broken;
  }
};
thread_local LateHolder t_late;

TEST(Threads, AHoldOutlivingItsThreadsSlotKeepsItsMap) {
  const std::string a = versioned_map(1);
  ASSERT_EQ(set_string_map(a.data(), static_cast<uint32_t>(a.size()), KORVEL_MAP_FORMAT_JSON), 2);
  std::atomic<long> broken{0};
  std::thread([&] {
    t_late.broken = &broken;  // constructed first, so destroyed after the slot's return
    t_late.ref = korvel::MapRef(true);
    if (t_late.ref.get() == nullptr) ++broken;
  }).join();
  EXPECT_EQ(broken.load(), 0);
  EXPECT_EQ(korvel::detail::map_live_snapshots(), 0u) << "the late hold's release frees its map";
}

// Allocations made while it lives are not leaks to LeakSanitizer.
struct LeakCheckOff {
#if KORVEL_LEAK_CHECK
  LeakCheckOff() { __lsan_disable(); }
  ~LeakCheckOff() { __lsan_enable(); }
#else
  LeakCheckOff() {}  // so that an instance counts as used
#endif
};

// A thread whose first conversion runs in a pthread-key destructor, after the
// C++ runtime ran the thread's thread_local destructors: its slot goes back
// all the same, so such threads, one after another, reuse one slot.
TEST(Threads, AThreadFirstConvertingInAKeyDestructorGivesItsSlotBack) {
  ASSERT_EQ(set_string_map(kMapA.data(), static_cast<uint32_t>(kMapA.size()), KORVEL_MAP_FORMAT_JSON), 3);
  static const std::vector<Expected>* want = nullptr;
  const std::vector<Expected> expected = expectations();
  want = &expected;
  ASSERT_EQ(set_string_map(kMapA.data(), static_cast<uint32_t>(kMapA.size()), KORVEL_MAP_FORMAT_JSON), 3);
  static std::atomic<long> wrong{0};
  pthread_key_t key;
  ASSERT_EQ(pthread_key_create(&key,
                               [](void*) {
                                 // The C++ runtime records the library's thread_local
                                 // destructor here, too late to run it: that record
                                 // (the runtime's, not the library's) is left behind.
                                 LeakCheckOff off;
                                 wrong += convert_and_check(*want, 0);
                               }),
            0);
  const uint32_t before = korvel::detail::map_reader_slots();
  for (int i = 0; i < 100; ++i) {
    std::thread([key] { pthread_setspecific(key, &wrong); }).join();
  }
  EXPECT_LE(korvel::detail::map_reader_slots(), before + 1);
  EXPECT_EQ(wrong.load(), 0);
  pthread_key_delete(key);
  free_string_map();
  EXPECT_EQ(korvel::detail::map_live_snapshots(), 0u);
}

// Unloading frees every map, the slots beyond the static pool and the grown
// retired table, but only once no thread holds anything; afterwards the map
// works as after loading.
TEST(Threads, UnloadingFreesWhatNobodyHolds) {
  constexpr int kHeld = 100;  // more holds than the pool has slots, more maps than the first table chunk
  std::vector<korvel::MapRef> held;
  for (int v = 0; v < kHeld; ++v) {
    const std::string map = versioned_map(v);
    ASSERT_EQ(set_string_map(map.data(), static_cast<uint32_t>(map.size()), KORVEL_MAP_FORMAT_JSON), 2);
    held.emplace_back(true);
  }
  EXPECT_GT(korvel::detail::map_reader_slots(), 64u);
  EXPECT_FALSE(korvel::detail::map_unload()) << "holds are open";
  held.clear();
  EXPECT_EQ(korvel::detail::map_live_snapshots(), 1u) << "the installed map";

  // A thread that converted and is still alive keeps its slot.
  std::atomic<int> step{0};
  std::thread idle([&] {
    (void)encode(kMessages[0], 1);
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
  });
  while (step.load() != 1) std::this_thread::yield();
  EXPECT_FALSE(korvel::detail::map_unload()) << "a live thread has a slot";
  step = 2;
  idle.join();

  EXPECT_TRUE(korvel::detail::map_unload());
  EXPECT_EQ(korvel::detail::map_live_snapshots(), 0u);
  EXPECT_LE(korvel::detail::map_reader_slots(), 64u);
  EXPECT_EQ(string_map_version(), 0);
  const std::vector<Expected> want = expectations();
  EXPECT_EQ(convert_and_check(want, 0), 0);
  free_string_map();
  EXPECT_EQ(korvel::detail::map_live_snapshots(), 0u);
}

// ---- Streaming zones freed elsewhere -------------------------------------------------

Bytes pack(const msgpack_object& o) {
  Bytes out;
  msgpack_packer packer{&out, [](void* data, const char* b, size_t n) {
                          auto* v = static_cast<Bytes*>(data);
                          v->insert(v->end(), b, b + n);
                          return 0;
                        }};
  EXPECT_EQ(msgpack_pack_object(&packer, o), 0);
  return out;
}

struct Handed {
  msgpack_unpacked value;
  size_t index;
};

TEST(Threads, StreamingZonesFreedOnOtherThreads) {
  // The bodies of the messages, many times over: str values point into the
  // unpacker's buffers, which the handed-out zones keep alive.
  Bytes stream;
  std::vector<Bytes> values;
  for (int r = 0; r < 2000; ++r) {
    for (int i = 0; i < kMessageCount; ++i) {
      Bytes m = encode(kMessages[i], 0);
      stream.insert(stream.end(), m.begin() + 2, m.end());
      msgpack_zone zone;
      ASSERT_TRUE(msgpack_zone_init(&zone, 2048));
      msgpack_object o;
      ASSERT_EQ(msgpack_unpack(reinterpret_cast<const uint8_t*>(m.data()) + 2, static_cast<uint32_t>(m.size() - 2),
                               nullptr, &zone, &o),
                unpack_success);
      values.push_back(pack(o));
      msgpack_zone_destroy(&zone);
    }
  }

  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Handed> queue;
  bool done = false;
  std::atomic<long> wrong{0}, freed{0};
  auto consume = [&] {
    for (;;) {
      std::unique_lock<std::mutex> lock(mutex);
      ready.wait(lock, [&] { return done || !queue.empty(); });
      if (queue.empty()) return;
      Handed h = queue.front();
      queue.pop_front();
      lock.unlock();
      if (pack(h.value.object) != values[h.index]) ++wrong;
      msgpack_zone_free(h.value.zone);
      ++freed;
    }
  };
  std::vector<std::thread> consumers;
  for (int t = 0; t < 3; ++t) consumers.emplace_back(consume);

  msgpack_unpacker* u = msgpack_unpacker_new(64);
  ASSERT_NE(u, nullptr);
  msgpack_unpacked result{nullptr, {}};
  size_t fed = 0, got = 0;
  while (fed < stream.size()) {
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(37 + fed % 101, stream.size() - fed));
    ASSERT_TRUE(msgpack_unpacker_reserve_buffer(u, n));
    std::memcpy(msgpack_unpacker_buffer(u), stream.data() + fed, n);
    msgpack_unpacker_buffer_consumed(u, n);
    fed += n;
    int r;
    while ((r = msgpack_unpacker_next(u, &result)) == unpack_success) {
      ASSERT_NE(result.zone, nullptr);
      {
        std::lock_guard<std::mutex> lock(mutex);
        queue.push_back({result, got++});
      }
      ready.notify_one();
      result.zone = nullptr;  // the consumer frees it
    }
    ASSERT_EQ(r, unpack_incomplete);
  }
  msgpack_unpacker_free(u);  // zones still queued keep their buffers
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  ready.notify_all();
  for (auto& c : consumers) c.join();
  EXPECT_EQ(got, values.size());
  EXPECT_EQ(freed.load(), static_cast<long>(values.size()));
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
