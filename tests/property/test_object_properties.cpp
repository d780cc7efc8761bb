// SPDX-License-Identifier: Apache-2.0
// Properties of the object layer over many generated valid messages (fixed
// seeds): decoding, packing and decoding again gives an equal tree; a stream
// fed in pieces of any size gives the values of whole decoding; every buffer
// block is released exactly once, with zones freed in any order and on other
// threads (run under ASan, TSan and valgrind to see the "exactly once").
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "korvel/object.h"
#include "korvel/pack.h"
#include "korvel/unpack.h"
#include "korvel/unpacker.h"
#include "support/msgpack_gen.h"
#include "support/test_support.h"

namespace {

using korvel::test::MsgpackGen;
using korvel::test::MsgpackGenOptions;

int append_to_string(void* data, const char* bytes, size_t count) {
  if (count > 0) static_cast<std::string*>(data)->append(bytes, count);
  return 0;
}

std::string pack(const msgpack_object& object) {
  std::string out;
  msgpack_packer packer{&out, append_to_string};
  EXPECT_GE(msgpack_pack_object(&packer, object), 0);
  return out;
}

uint32_t count_of(const msgpack_unpacker& u) {
  uint32_t count;
  std::memcpy(&count, u.buffer, sizeof count);
  return count;
}

struct Zone {
  Zone() { EXPECT_EQ(1, msgpack_zone_init(&zone, 2048)); }
  ~Zone() { msgpack_zone_destroy(&zone); }
  Zone(const Zone&) = delete;
  Zone& operator=(const Zone&) = delete;
  msgpack_zone zone;
};

// The values of a whole stream, decoded one at a time, each with its zone.
struct Reference {
  explicit Reference(const std::vector<uint8_t>& stream) {
    uint32_t off = 0;
    const auto len = static_cast<uint32_t>(stream.size());
    while (off < len) {
      msgpack_unpacked value{};
      const int status = msgpack_unpack_next(&value, stream.data(), len, &off);
      EXPECT_EQ(2, status) << "at offset " << off;
      if (status != 2) {
        msgpack_zone_free(value.zone);
        break;
      }
      values.push_back(value);
      packed.push_back(pack(value.object));
      ends.push_back(off);
    }
  }
  ~Reference() {
    for (auto& v : values) msgpack_zone_free(v.zone);
  }
  Reference(const Reference&) = delete;
  Reference& operator=(const Reference&) = delete;
  std::vector<msgpack_unpacked> values;
  std::vector<std::string> packed;  // each value packed, as the expected form
  std::vector<uint32_t> ends;       // the offset just past each value
};

// Copies bytes in as a caller feeds the unpacker.
void feed(msgpack_unpacker* u, const uint8_t* bytes, uint32_t size) {
  ASSERT_EQ(1, msgpack_unpacker_reserve_buffer(u, size));
  std::memcpy(msgpack_unpacker_buffer(u), bytes, size);
  msgpack_unpacker_buffer_consumed(u, size);
}

// ---- Pack and unpack again ---------------------------------------------------------

TEST(ObjectProperties, UnpackPackUnpackGivesAnEqualTree) {
  size_t values = 0;
  for (uint64_t seed : {1u, 2u, 3u, 4u}) {
    MsgpackGen gen(seed);
    for (int i = 0; i < 1500; ++i) {
      const std::vector<uint8_t> input = gen.value();
      const auto len = static_cast<uint32_t>(input.size());
      Zone first, second;
      msgpack_object tree, again;
      uint32_t off = 0;
      ASSERT_EQ(unpack_success, msgpack_unpack(input.data(), len, &off, &first.zone, &tree))
          << "seed " << seed << " value " << i << ": " << korvel::test::to_hex(input);
      ASSERT_EQ(len, off);
      const std::string packed = pack(tree);
      off = 0;
      ASSERT_EQ(unpack_success, msgpack_unpack(reinterpret_cast<const uint8_t*>(packed.data()),
                                               static_cast<uint32_t>(packed.size()), &off,
                                               &second.zone, &again));
      ASSERT_TRUE(msgpack_object_equal(tree, again))
          << "seed " << seed << " value " << i << ": " << korvel::test::to_hex(input);
      // The packer picks forms from the value alone, so its output is a fixed point.
      ASSERT_EQ(packed, pack(again)) << "seed " << seed << " value " << i;
      ++values;
    }
  }
  EXPECT_EQ(6000u, values);
}

TEST(ObjectProperties, GeneratorReachesTheNestingLimit) {
  // The properties mean little unless the generated trees go as deep as the
  // decoder allows; the decoder's answer tells the depth.
  MsgpackGen gen(7);
  bool deepest = false;
  for (int i = 0; i < 2000 && !deepest; ++i) {
    std::vector<uint8_t> input = gen.value();
    // One more array around it fails exactly when the value is 32 deep.
    input.insert(input.begin(), 0x91);
    Zone zone;
    msgpack_object tree;
    deepest = msgpack_unpack(input.data(), static_cast<uint32_t>(input.size()), nullptr, &zone.zone,
                             &tree) == unpack_parse_error;
  }
  EXPECT_TRUE(deepest);
}

// ---- Streams fed in pieces -----------------------------------------------------------

// Feeds `stream` in pieces of `piece` bytes and checks each value against the
// reference. With msgpack_unpacker_next, every third handed-out zone is kept
// and freed at the end in a shuffled order, so buffers are shared by several
// zones when the unpacker moves on. Step by step, values stay in the
// unpacker's zone, which is cleared after every value. At the end only the
// unpacker holds its buffer.
void expect_pieces_give_the_reference(const std::vector<uint8_t>& stream, const Reference& ref,
                                      uint32_t initial_size, uint32_t piece, bool step_by_step,
                                      std::mt19937_64& rng) {
  SCOPED_TRACE(testing::Message() << "initial size " << initial_size << ", pieces of " << piece
                                  << (step_by_step ? ", step by step" : ""));
  msgpack_unpacker u;
  ASSERT_EQ(1, msgpack_unpacker_init(&u, initial_size));
  msgpack_unpacked result{};
  std::vector<msgpack_zone*> kept;
  size_t next_value = 0;
  for (size_t at = 0; at < stream.size(); at += piece) {
    const auto size = static_cast<uint32_t>(std::min<size_t>(piece, stream.size() - at));
    feed(&u, stream.data() + at, size);
    if (step_by_step) {
      int status;
      while ((status = msgpack_unpacker_execute(&u)) == 1) {
        ASSERT_LT(next_value, ref.values.size());
        const msgpack_object value = msgpack_unpacker_data(&u);
        ASSERT_TRUE(msgpack_object_equal(ref.values[next_value].object, value)) << "value " << next_value;
        msgpack_unpacker_reset(&u);
        msgpack_unpacker_reset_zone(&u);
        ++next_value;
      }
      ASSERT_EQ(0, status);
      continue;
    }
    int status;
    while ((status = msgpack_unpacker_next(&u, &result)) == unpack_success) {
      ASSERT_LT(next_value, ref.values.size());
      ASSERT_TRUE(msgpack_object_equal(ref.values[next_value].object, result.object))
          << "value " << next_value;
      ASSERT_EQ(ref.packed[next_value], pack(result.object)) << "value " << next_value;
      if (next_value % 3 == 0 && result.zone != nullptr) {
        kept.push_back(result.zone);
        result.zone = nullptr;
      }
      ++next_value;
    }
    ASSERT_EQ(unpack_incomplete, status);
  }
  EXPECT_EQ(ref.values.size(), next_value);
  EXPECT_EQ(0u, u.parsed);
  msgpack_zone_free(result.zone);
  std::shuffle(kept.begin(), kept.end(), rng);
  for (msgpack_zone* zone : kept) msgpack_zone_free(zone);
  EXPECT_EQ(1u, count_of(u));
  msgpack_unpacker_destroy(&u);
}

TEST(ObjectProperties, StreamInPiecesOfEverySizeGivesTheWholeValues) {
  // Small values (a stream of about 1.5 KB), since every piece size is tried.
  MsgpackGenOptions options;
  options.max_nodes = 12;
  options.max_payload = 40;
  std::mt19937_64 rng(99);
  for (uint64_t seed : {11u, 12u}) {
    MsgpackGen gen(seed, options);
    const std::vector<uint8_t> stream = gen.stream(30);
    Reference ref(stream);
    ASSERT_EQ(30u, ref.values.size());
    for (uint32_t initial_size : {4u, 13u, 1024u}) {
      for (uint32_t piece = 1; piece <= stream.size(); ++piece) {
        expect_pieces_give_the_reference(stream, ref, initial_size, piece, piece % 2 == 0, rng);
        if (HasFatalFailure()) return;
      }
    }
  }
}

TEST(ObjectProperties, StreamInRandomPiecesWithLargeValues) {
  // Fewer, larger values (payloads past the 16-bit length forms) in pieces of
  // random sizes, so values span several buffer moves and growths.
  MsgpackGenOptions options;
  options.max_payload = 70000;
  options.max_nodes = 60;
  std::mt19937_64 rng(5);
  MsgpackGen gen(21, options);
  const std::vector<uint8_t> stream = gen.stream(60);
  Reference ref(stream);
  ASSERT_EQ(60u, ref.values.size());
  msgpack_unpacker u;
  ASSERT_EQ(1, msgpack_unpacker_init(&u, 64));
  msgpack_unpacked result{};
  size_t next_value = 0;
  for (size_t at = 0; at < stream.size();) {
    const auto size = static_cast<uint32_t>(std::min<size_t>(1 + rng() % 5000, stream.size() - at));
    feed(&u, stream.data() + at, size);
    at += size;
    while (msgpack_unpacker_next(&u, &result) == unpack_success) {
      ASSERT_LT(next_value, ref.values.size());
      ASSERT_TRUE(msgpack_object_equal(ref.values[next_value].object, result.object));
      ++next_value;
    }
  }
  EXPECT_EQ(ref.values.size(), next_value);
  msgpack_zone_free(result.zone);
  EXPECT_EQ(1u, count_of(u));
  msgpack_unpacker_destroy(&u);
}

// ---- Zones freed on other threads -------------------------------------------------

// Worker threads take handed-out values, check them (reading their bytes in the
// unpacker's buffers while the decoding thread goes on feeding, rewinding and
// moving) and free their zones. Values reach a worker through a lock-free
// list that only orders the hand-over: nothing orders a worker's free after
// it, so the buffer count's atomics alone must make the reuse of a block safe
// (ThreadSanitizer checks that).
class ZoneFreeingWorker {
 public:
  explicit ZoneFreeingWorker(size_t capacity) : items_(capacity), thread_([this] { run(); }) {}
  ~ZoneFreeingWorker() { finish(); }
  ZoneFreeingWorker(const ZoneFreeingWorker&) = delete;
  ZoneFreeingWorker& operator=(const ZoneFreeingWorker&) = delete;

  void hand_over(msgpack_unpacked value, const std::string* expected) {
    const size_t n = published_.load(std::memory_order_relaxed);
    items_.at(n) = {value, expected};
    published_.store(n + 1, std::memory_order_release);
  }

  // Joins the worker; returns how many values did not pack as expected.
  int finish() {
    done_.store(true, std::memory_order_release);
    if (thread_.joinable()) thread_.join();
    return mismatches_;
  }

 private:
  struct Item {
    msgpack_unpacked value;
    const std::string* expected;
  };

  void run() {
    size_t taken = 0;
    for (;;) {
      const bool done = done_.load(std::memory_order_acquire);
      if (taken < published_.load(std::memory_order_acquire)) {
        const Item item = items_[taken++];
        std::string out;
        msgpack_packer packer{&out, append_to_string};
        if (msgpack_pack_object(&packer, item.value.object) < 0 || out != *item.expected) ++mismatches_;
        msgpack_zone_free(item.value.zone);
      } else if (done) {
        return;
      } else {
        std::this_thread::yield();
      }
    }
  }

  std::vector<Item> items_;
  std::atomic<size_t> published_{0};
  std::atomic<bool> done_{false};
  int mismatches_ = 0;  // read after the join
  std::thread thread_;
};

TEST(ObjectProperties, ZonesFreedInAnyOrderOnAnyThread) {
  MsgpackGenOptions options;
  options.max_nodes = 40;
  options.max_payload = 200;
  for (uint64_t seed : {31u, 32u, 33u, 34u}) {
    SCOPED_TRACE(seed);
    MsgpackGen gen(seed, options);
    const std::vector<uint8_t> stream = gen.stream(400);
    Reference ref(stream);
    ASSERT_EQ(400u, ref.values.size());
    std::mt19937_64 rng(seed);
    std::vector<std::unique_ptr<ZoneFreeingWorker>> workers;
    for (int i = 0; i < 3; ++i) workers.push_back(std::make_unique<ZoneFreeingWorker>(ref.values.size()));
    std::vector<msgpack_zone*> kept;  // freed at the end, shuffled, on this thread
    msgpack_unpacker* u = msgpack_unpacker_new(32);
    ASSERT_NE(nullptr, u);
    msgpack_unpacked result{};
    size_t next_value = 0;
    // Odd seeds feed random pieces; even seeds feed whole values, so that the
    // buffer is often fully consumed and is reused once the workers let go.
    const bool whole_values = seed % 2 == 0;
    for (size_t at = 0; at < stream.size();) {
      const size_t piece = whole_values ? ref.ends[next_value] - at : 1 + rng() % 300;
      const auto size = static_cast<uint32_t>(std::min(piece, stream.size() - at));
      feed(u, stream.data() + at, size);
      at += size;
      while (msgpack_unpacker_next(u, &result) == unpack_success) {
        ASSERT_LT(next_value, ref.values.size());
        switch (rng() % 4) {
          case 0:
          case 1:  // to another thread
            workers[rng() % workers.size()]->hand_over(result, &ref.packed[next_value]);
            result.zone = nullptr;
            break;
          case 2:  // kept for later
            ASSERT_EQ(ref.packed[next_value], pack(result.object));
            kept.push_back(result.zone);
            result.zone = nullptr;
            break;
          default:  // freed by the next call
            ASSERT_EQ(ref.packed[next_value], pack(result.object));
            break;
        }
        ++next_value;
      }
    }
    EXPECT_EQ(ref.values.size(), next_value);
    for (auto& worker : workers) EXPECT_EQ(0, worker->finish());
    msgpack_zone_free(result.zone);
    std::shuffle(kept.begin(), kept.end(), rng);
    // For one seed the unpacker goes first: the zones' holds outlive it.
    if (seed == 33u) {
      msgpack_unpacker_free(u);
      for (msgpack_zone* zone : kept) msgpack_zone_free(zone);
      continue;
    }
    for (msgpack_zone* zone : kept) msgpack_zone_free(zone);
    EXPECT_EQ(1u, count_of(*u));
    msgpack_unpacker_free(u);
  }
}

}  // namespace
