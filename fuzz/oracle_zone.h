// SPDX-License-Identifier: Apache-2.0
// The zone and the streaming unpacker driven through the call sequences
// that the fuzzer chooses, with the checks that every step keeps.
#pragma once

#include "fuzz_common.h"
#include "msgpack/zone_internal.h"

namespace fuzz {

// ---- Finalizers -------------------------------------------------------------------

inline std::vector<uint8_t> g_runs;  // per finalizer id: how often it ran

inline void count_run(void* argument) {
  const size_t id = reinterpret_cast<uintptr_t>(argument);
  FUZZ_CHECK(id < g_runs.size());
  FUZZ_CHECK(g_runs[id] == 0);  // exactly once
  g_runs[id] = 1;
}

// ---- Zone blocks ------------------------------------------------------------------

struct Block {
  const msgpack_zone* zone;
  uint8_t* bytes;
  size_t size;
  uint8_t fill;
};

inline std::vector<Block> g_blocks;

// The blocks of `zone` still hold what was written into them; they are
// forgotten when `forget` is set (the zone is about to be cleared or freed).
inline void check_blocks(const msgpack_zone* zone, bool forget) {
  for (size_t i = 0; i < g_blocks.size();) {
    const Block& b = g_blocks[i];
    if (b.zone != zone) {
      ++i;
      continue;
    }
    for (size_t k = 0; k < b.size; ++k) FUZZ_CHECK(b.bytes[k] == b.fill);
    if (forget) {
      g_blocks[i] = g_blocks.back();
      g_blocks.pop_back();
    } else {
      ++i;
    }
  }
}

// ---- Values handed out -------------------------------------------------------------

struct Value {
  msgpack_object object;
  std::vector<uint8_t> bytes;  // its packed form when it was handed out
};

inline void check_values(const std::vector<Value>& values) {
  for (const Value& v : values) FUZZ_CHECK(fuzz::pack(v.object) == v.bytes);
}

struct Released {
  msgpack_zone* zone;
  std::vector<Value> values;
};

// Zone-owned allocations and finalizers also go on the unpacker's zones;
// the check before a zone goes covers both.
inline void free_zone(msgpack_zone* zone, const std::vector<Value>& values) {
  check_values(values);
  check_blocks(zone, true);
  msgpack_zone_free(zone);
}

class Session {
 public:
  explicit Session(fuzz::Input* in) : in_(in) {}

  void run() {
    while (in_->size() != 0) step(in_->byte());
    finish();
  }

 private:
  // ---- Targets ----

  msgpack_zone* zone_target(uint8_t op) {
    // Bit 4: the unpacker's current zone, when there is an unpacker.
    if ((op & 0x10) != 0 && unpacker_ != nullptr) return unpacker_->zone;
    return zone_;
  }

  void step(uint8_t op) {
    switch (op & 0x0F) {
      case 0: init(op); break;
      case 1: push_finalizer(op); break;
      case 2: malloc_block(op); break;
      case 3: clear(); break;
      case 4: feed(); break;
      case 5: expand(); break;
      case 6:
      case 7: execute(); break;  // the common step, twice as often
      case 8: data(); break;
      case 9: reset(); break;
      case 10: reset_zone(); break;
      case 11: release_zone(); break;
      case 12: flush_zone(); break;
      default: free_something(op); break;
    }
  }

  // ---- Zone operations ----

  void init(uint8_t op) {
    if ((op & 0x10) != 0) {
      free_unpacker();
      const uint32_t initial = in_->byte();
      unpacker_ = msgpack_unpacker_new(initial);
      FUZZ_CHECK(unpacker_ != nullptr);
      FUZZ_CHECK(unpacker_->free_space + unpacker_->used >= 4);
      value_start_ = fed_.size();
      broken_ = false;
      return;
    }
    free_own_zone();
    const uint32_t chunk = uint32_t{in_->byte()} << (in_->byte() % 12);
    zone_ = msgpack_zone_new(chunk);
    FUZZ_CHECK(zone_ != nullptr);
    FUZZ_CHECK(msgpack_zone_is_empty(zone_) == 1);
  }

  void push_finalizer(uint8_t op) {
    msgpack_zone* zone = zone_target(op);
    if (zone == nullptr) return;
    void* id = reinterpret_cast<void*>(static_cast<uintptr_t>(g_runs.size()));
    g_runs.push_back(0);
    // Bit 5: the library's inline path; otherwise the exported one, which a
    // caller may reach with free slots left.
    const int pushed = (op & 0x20) != 0 ? korvel::zone_add_finalizer(zone, count_run, id)
                                        : msgpack_zone_push_finalizer_expand(zone, count_run, id);
    FUZZ_CHECK(pushed == 1);
    FUZZ_CHECK(msgpack_zone_is_empty(zone) == 0);
  }

  void malloc_block(uint8_t op) {
    msgpack_zone* zone = zone_target(op);
    const size_t size = size_t{in_->byte()} << (in_->byte() % 10);
    if (zone == nullptr || taken_ + size > kMostTaken) return;
    taken_ += size;
    void* block = (op & 0x20) != 0 ? korvel::zone_alloc(zone, size)
                                   : msgpack_zone_malloc_expand(zone, size);
    FUZZ_CHECK(block != nullptr);
    FUZZ_CHECK(reinterpret_cast<uintptr_t>(block) % korvel::kZoneAlign == 0);
    const uint8_t fill = static_cast<uint8_t>(g_blocks.size() * 37 + 1);
    std::memset(block, fill, size);
    g_blocks.push_back({zone, static_cast<uint8_t*>(block), size, fill});
  }

  void clear() {
    if (zone_ == nullptr) return;
    check_blocks(zone_, true);
    msgpack_zone_clear(zone_);
    FUZZ_CHECK(msgpack_zone_is_empty(zone_) == 1);
  }

  void free_own_zone() {
    if (zone_ == nullptr) return;
    free_zone(zone_, {});
    zone_ = nullptr;
  }

  // ---- Unpacker operations ----

  // Bytes of the stream consumed by the unpacker so far.
  size_t consumed() const { return fed_.size() - (unpacker_->used - unpacker_->offset); }

  void feed() {
    uint32_t n = in_->byte();
    if (n > in_->size()) n = static_cast<uint32_t>(in_->size());
    const uint8_t* bytes = in_->data();
    for (uint32_t i = 0; i < n; ++i) in_->byte();
    if (unpacker_ == nullptr) return;
    FUZZ_CHECK(msgpack_unpacker_reserve_buffer(unpacker_, n) == 1);
    FUZZ_CHECK(msgpack_unpacker_buffer_capacity(unpacker_) >= n);
    if (n != 0) std::memcpy(msgpack_unpacker_buffer(unpacker_), bytes, n);
    msgpack_unpacker_buffer_consumed(unpacker_, n);
    fed_.insert(fed_.end(), bytes, bytes + n);
    check_values(current_);
  }

  void expand() {
    const uint32_t size = uint32_t{in_->byte()} << (in_->byte() % 12);
    if (unpacker_ == nullptr) return;
    const uint32_t free_before = unpacker_->free_space;
    const char* buffer_before = unpacker_->buffer;
    const std::string unconsumed(unpacker_->buffer + unpacker_->offset, unpacker_->buffer + unpacker_->used);
    FUZZ_CHECK(msgpack_unpacker_expand_buffer(unpacker_, size) == 1);
    FUZZ_CHECK(unpacker_->free_space >= size);
    if (free_before >= size) {
      // Room enough already: nothing changes.
      FUZZ_CHECK(unpacker_->buffer == buffer_before && unpacker_->free_space == free_before);
    }
    FUZZ_CHECK(unconsumed == std::string(unpacker_->buffer + unpacker_->offset, unpacker_->buffer + unpacker_->used));
    check_values(current_);
  }

  void execute() {
    if (unpacker_ == nullptr) return;
    if (broken_) reset();  // a malformed stream must be reset before going on
    has_value_ = false;
    const int r = msgpack_unpacker_execute(unpacker_);
    FUZZ_CHECK(r == 1 || r == 0 || r == -1);
    if (r == 0) return;
    const uint8_t* start = fed_.data() + value_start_;
    if (r < 0) {
      // What the stream refuses, one-shot decoding of the same bytes can't accept.
      msgpack_zone zone;
      FUZZ_CHECK(msgpack_zone_init(&zone, 1024) == 1);
      msgpack_object o;
      const int whole = msgpack_unpack(start, static_cast<uint32_t>(fed_.size() - value_start_), nullptr, &zone, &o);
      FUZZ_CHECK(whole == unpack_incomplete || whole == unpack_parse_error);
      msgpack_zone_destroy(&zone);
      broken_ = true;
      return;
    }
    const size_t end = consumed();
    FUZZ_CHECK(end > value_start_);
    const msgpack_object value = msgpack_unpacker_data(unpacker_);
    std::vector<uint8_t> bytes = fuzz::pack(value);
    {
      msgpack_zone zone;
      FUZZ_CHECK(msgpack_zone_init(&zone, 1024) == 1);
      msgpack_object o;
      const int whole = msgpack_unpack(start, static_cast<uint32_t>(end - value_start_), nullptr, &zone, &o);
      FUZZ_CHECK(whole == unpack_success);
      FUZZ_CHECK(fuzz::pack(o) == bytes);
      msgpack_zone_destroy(&zone);
    }
    // Enough values to see a moved or rewound buffer, without making every
    // later step check all of them.
    if (current_.size() < kMostChecked) current_.push_back({value, bytes});
    last_ = std::move(bytes);
    has_value_ = true;
    value_start_ = end;
  }

  void data() {
    if (unpacker_ == nullptr || !has_value_) return;
    FUZZ_CHECK(fuzz::pack(msgpack_unpacker_data(unpacker_)) == last_);
  }

  void reset() {
    if (unpacker_ == nullptr) return;
    msgpack_unpacker_reset(unpacker_);
    FUZZ_CHECK(unpacker_->parsed == 0);
    // A value in progress is abandoned: the next one starts at the next byte.
    value_start_ = consumed();
    broken_ = false;
    has_value_ = false;
  }

  // The values and blocks in the unpacker's zone are intact; forgets them.
  void drop_current() {
    check_values(current_);
    current_.clear();
    check_blocks(unpacker_->zone, true);
    has_value_ = false;
  }

  void reset_zone() {
    if (unpacker_ == nullptr) return;
    drop_current();
    msgpack_unpacker_reset_zone(unpacker_);
    FUZZ_CHECK(msgpack_zone_is_empty(unpacker_->zone) == 1);
    // A value in progress is abandoned: the next one starts at the next byte.
    // (After a malformed stream the next execute resets first anyway.)
    value_start_ = consumed();
  }

  void release_zone() {
    if (unpacker_ == nullptr) return;
    // Bytes of a value consumed: it is half decoded, its storage in the zone.
    const bool in_progress = consumed() != value_start_;
    msgpack_zone* before = unpacker_->zone;
    msgpack_zone* zone = msgpack_unpacker_release_zone(unpacker_);
    if (zone == nullptr) {
      FUZZ_CHECK(in_progress || broken_);  // memory does not run out here
      FUZZ_CHECK(unpacker_->zone == before);
      return;
    }
    FUZZ_CHECK(!in_progress || broken_);
    FUZZ_CHECK(zone == before && unpacker_->zone != before);
    released_.push_back({zone, std::move(current_)});
    current_.clear();
    check_values(released_.back().values);
  }

  void flush_zone() {
    if (unpacker_ == nullptr) return;
    FUZZ_CHECK(msgpack_unpacker_flush_zone(unpacker_) == 1);
    check_values(current_);
  }

  void free_unpacker() {
    if (unpacker_ == nullptr) return;
    drop_current();
    msgpack_unpacker_free(unpacker_);
    unpacker_ = nullptr;
    // Values in released zones keep their bytes: checked when those go.
    fed_.clear();
    value_start_ = 0;
  }

  void free_something(uint8_t op) {
    switch ((op >> 4) % 3) {
      case 0: free_own_zone(); break;
      case 1: free_unpacker(); break;
      default:
        if (!released_.empty()) {
          const size_t i = in_->byte() % released_.size();
          free_zone(released_[i].zone, released_[i].values);
          released_.erase(released_.begin() + static_cast<long>(i));
          has_value_ = false;  // the last value may have lived there
        }
        break;
    }
  }

  void finish() {
    // The unpacker goes first, so the released zones outlive it.
    free_unpacker();
    while (!released_.empty()) {
      free_zone(released_.back().zone, released_.back().values);
      released_.pop_back();
    }
    free_own_zone();
    FUZZ_CHECK(g_blocks.empty());
    for (uint8_t runs : g_runs) FUZZ_CHECK(runs == 1);
  }

  // Bytes taken from zones per input, so that long inputs stay small.
  static constexpr size_t kMostTaken = size_t{16} << 20;
  static constexpr size_t kMostChecked = 64;

  fuzz::Input* in_;
  size_t taken_ = 0;
  msgpack_zone* zone_ = nullptr;
  msgpack_unpacker* unpacker_ = nullptr;
  std::vector<uint8_t> fed_;    // every byte fed to the current unpacker
  size_t value_start_ = 0;      // where the value being decoded starts in fed_
  bool broken_ = false;         // the last execute said malformed
  bool has_value_ = false;      // msgpack_unpacker_data holds the last value
  std::vector<uint8_t> last_;   // its packed form
  std::vector<Value> current_;  // values in the unpacker's current zone
  std::vector<Released> released_;
};

}  // namespace fuzz
