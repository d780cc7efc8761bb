// SPDX-License-Identifier: Apache-2.0
// Korvel: the string map, its two text forms, its lifecycle and its lookups.
//
// The installed map is an immutable snapshot reached through one global
// pointer. Installers build a complete snapshot privately, swap it in and
// retire the old one; a conversion on another thread never sees a map change
// under it, because it publishes the snapshot it reads in a hazard slot of its
// own thread and a retired snapshot is freed only when no slot shows it (see
// "Readers and reclamation" below).

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "convert/string_map_internal.h"
#include "korvel/string_map.h"
#include "tokenizer/tokenizer_internal.h"

namespace korvel {

// MARK: - Snapshot (Private)

struct MapSnapshot {
  string_map_entry* entries;  // `count` entries, the last one terminating; null when none
  uint32_t count;
  int32_t version;
  // Hash indexes built at install time, or all null (lookups then walk).
  // Slots hold entry index + 1; 0 is an empty slot.
  void* index_block;
  uint32_t* text_slots;
  uint32_t* code_slots;
  uint32_t* text_len;
  uint32_t* code_len;
  uint32_t mask;
  // Cheap filters in front of the hash, set with the index: most strings of a
  // message are neither a code nor a text, and a length outside the range or a
  // first byte that no key starts with rules them out without hashing.
  uint32_t text_min, text_max, code_min, code_max;
  uint64_t text_first[4], code_first[4];  // bit b: some key starts with byte b
};

namespace {

void free_entries(string_map_entry* entries, uint32_t count) noexcept {
  if (entries == nullptr) return;
  for (uint32_t i = 0; i < count; ++i) {
    free(entries[i].code);
    free(entries[i].text);
  }
  free(entries);
}

// Snapshots made and not yet freed; written by installers and by whoever
// frees a replaced snapshot, never by a hold.
constinit std::atomic<uint32_t> g_live_snapshots{0};

void destroy(MapSnapshot* map) noexcept {
  free_entries(map->entries, map->count);
  free(map->index_block);
  map->~MapSnapshot();
  free(map);
  g_live_snapshots.fetch_sub(1, std::memory_order_seq_cst);
}

// MARK: - Readers and reclamation (Private)
//
// Hazard slots. Each thread that converts owns a reader slot: a record on
// cache lines of its own, with a few hazard pointers that only that thread
// sets. To hold the current snapshot a reader stores the pointer it loaded in
// a free hazard of its slot and loads the current pointer again; once both
// agree, the snapshot can't be freed, because whoever frees a replaced
// snapshot first finds it in no hazard, and looks only after the swap. A
// release clears the hazard. A conversion thus writes its own slot only: no
// reference count, no lock word, and nothing another thread writes on the
// same lines (a slot spans 128 bytes, since some cores fetch 64-byte lines in
// pairs). The current pointer itself is written only by installers.
//
// Reclamation. A replaced snapshot is entered in the retired table, and it is
// freed by the first thread that finds it in no hazard after its last holder
// let go: the installer, right after the swap, or the holder itself, which on
// release sees that its snapshot is no longer the current one and looks it up
// in the table. Whichever of them looks last sees every other's hazard clear
// (all of these stores and loads are sequentially consistent), and a
// compare-and-swap on the table entry lets one of them free it. Nobody waits
// for anybody: a stalled reader only keeps its own snapshot alive, and holders
// of the current snapshot never look at the table. Each entry's state carries
// a count that every free advances, so a snapshot that is freed while another
// thread looks at its entry, and a new one at the same address, are never
// confused. Every snapshot made reserves room in the table first, so retiring
// one never needs memory.
//
// Threads. A thread takes a slot at its first hold and gives it back when it
// ends, through the destructor of a thread_local, which the C++ runtime runs
// for every thread, including threads the library never saw start (a thread
// attached to a Java VM ends through the same exit path). Slots given back
// are taken again by new threads, so the number of slots is the largest
// number of threads that held a map at the same time, not the number that
// ever converted. The first kPoolSlots slots and the first table chunk are
// static; more come from malloc and stay listed (reachable, reused) for the
// life of the process.
//
// Teardown. Everything here is constant-initialized and trivially
// destructible, so no static destructor exists, and a thread-exit destructor
// that runs late in process exit (a thread still ending while exit() runs the
// static destructors) still finds its slot. While a thread that took a slot
// is alive, the C runtime keeps the library mapped (a pending thread_local
// destructor pins its object against dlclose), so the destructor never runs
// unmapped code. A conversion on a thread whose slot was already given back
// (from another library's thread-exit hook, which may run after ours) borrows
// a slot for that conversion alone.

constexpr size_t kSlotAlign = 128;
constexpr int kHazards = 4;  // holds at once on one thread; deeper nesting borrows a slot
constexpr uint32_t kPoolSlots = 64;
constexpr uint32_t kChunkEntries = 64;

struct alignas(kSlotAlign) ReaderSlot {
  // Set from null only by the slot's holder, cleared by the hold that set it.
  std::atomic<const MapSnapshot*> hazard[kHazards] = {};
  std::atomic<bool> taken{false};
  ReaderSlot* next = nullptr;  // the registry's link: set before the slot is published, then fixed
};

// Every slot ever handed out, newest first; the list only grows.
constinit std::atomic<ReaderSlot*> g_slots{nullptr};
constinit std::atomic<uint32_t> g_pool_used{0};
constinit ReaderSlot g_pool[kPoolSlots];

// Written only by installers; readers load it once per hold and release.
struct alignas(kSlotAlign) Current {
  std::atomic<MapSnapshot*> map{nullptr};
};
constinit Current g_current;

// An entry's state: the count of frees in the upper bits, one of these below.
constexpr uint64_t kEntryFree = 0, kEntryTaken = 1, kEntryRetired = 2, kEntryMask = 3;

struct RetiredEntry {
  std::atomic<uint64_t> state{kEntryFree};
  std::atomic<MapSnapshot*> map{nullptr};  // meaningful while the state is kEntryRetired
};

struct RetiredChunk {
  RetiredEntry entry[kChunkEntries];
  std::atomic<RetiredChunk*> next{nullptr};
};

constinit RetiredChunk g_table;  // the first chunk; later ones hang off it and stay
// Kept at least g_live_snapshots.
constinit std::atomic<uint32_t> g_table_room{kChunkEntries};

ReaderSlot* take_slot() noexcept {
  for (ReaderSlot* s = g_slots.load(std::memory_order_acquire); s != nullptr; s = s->next) {
    if (!s->taken.load(std::memory_order_relaxed) && !s->taken.exchange(true, std::memory_order_acquire)) {
      return s;
    }
  }
  ReaderSlot* slot = nullptr;
  if (g_pool_used.load(std::memory_order_relaxed) < kPoolSlots) {
    const uint32_t i = g_pool_used.fetch_add(1, std::memory_order_relaxed);
    if (i < kPoolSlots) slot = &g_pool[i];
  }
  if (slot == nullptr) {
    // Never freed (see Threads above), so the unaligned start need not be kept.
    void* block = malloc(sizeof(ReaderSlot) + kSlotAlign - 1);
    if (block == nullptr) return nullptr;
    const uintptr_t at = (reinterpret_cast<uintptr_t>(block) + kSlotAlign - 1) & ~uintptr_t{kSlotAlign - 1};
    slot = new (reinterpret_cast<void*>(at)) ReaderSlot;
  }
  slot->taken.store(true, std::memory_order_relaxed);
  ReaderSlot* head = g_slots.load(std::memory_order_relaxed);
  do {
    slot->next = head;
  } while (!g_slots.compare_exchange_weak(head, slot, std::memory_order_seq_cst, std::memory_order_relaxed));
  return slot;
}

// Its hazards are all clear by then, or belong to holds that clear them later.
void give_back(ReaderSlot* slot) noexcept { slot->taken.store(false, std::memory_order_release); }

// The thread's slot. Plain thread_locals, trivially destructible, so they
// stay readable until the thread is gone; a separate object's destructor
// gives the slot back, registered at the thread's first take.
thread_local ReaderSlot* t_slot = nullptr;
thread_local bool t_ended = false;

struct SlotReturn {
  bool armed = false;
  ~SlotReturn() {
    if (t_slot != nullptr) give_back(t_slot);
    t_slot = nullptr;
    t_ended = true;
  }
};
thread_local SlotReturn t_return;

// The calling thread's slot, taken at its first hold; null once the thread's
// end began, or when memory is short.
ReaderSlot* thread_slot() noexcept {
  if (t_slot == nullptr && !t_ended) {
    t_slot = take_slot();
    if (t_slot != nullptr) t_return.armed = true;
  }
  return t_slot;
}

bool is_held(const MapSnapshot* map) noexcept {
  for (ReaderSlot* s = g_slots.load(std::memory_order_seq_cst); s != nullptr; s = s->next) {
    for (const auto& h : s->hazard) {
      if (h.load(std::memory_order_seq_cst) == map) return true;
    }
  }
  return false;
}

// Frees the entry's snapshot when it is retired (and, given `only`, is that
// one) and no hazard shows it; the compare-and-swap makes one thread the one
// that frees it.
void free_if_unheld(RetiredEntry& e, const MapSnapshot* only) noexcept {
  const uint64_t state = e.state.load(std::memory_order_seq_cst);
  if ((state & kEntryMask) != kEntryRetired) return;
  MapSnapshot* map = e.map.load(std::memory_order_relaxed);
  if ((only != nullptr && map != only) || is_held(map)) return;
  const uint64_t freed = ((state >> 2) + 1) << 2 | kEntryFree;
  uint64_t expected = state;
  if (e.state.compare_exchange_strong(expected, freed, std::memory_order_seq_cst)) destroy(map);
}

// Calls f on every entry of the table.
template <typename F>
void each_entry(F f) noexcept {
  for (RetiredChunk* c = &g_table; c != nullptr; c = c->next.load(std::memory_order_acquire)) {
    for (RetiredEntry& e : c->entry) f(e);
  }
}

// Enters a replaced snapshot in the table. Room was reserved when the
// snapshot was made, so a free entry exists; the walk is repeated only when
// other retirements took the free entries it passed.
void retire(MapSnapshot* map) noexcept {
  for (;;) {
    for (RetiredChunk* c = &g_table; c != nullptr; c = c->next.load(std::memory_order_acquire)) {
      for (RetiredEntry& e : c->entry) {
        uint64_t state = e.state.load(std::memory_order_relaxed);
        if ((state & kEntryMask) != kEntryFree) continue;
        const uint64_t count = state & ~kEntryMask;
        if (!e.state.compare_exchange_strong(state, count | kEntryTaken, std::memory_order_acquire)) continue;
        e.map.store(map, std::memory_order_relaxed);
        e.state.store(count | kEntryRetired, std::memory_order_seq_cst);
        return;
      }
    }
  }
}

// Makes `map` (which may be null) the installed map, retires the previous one
// and frees whatever retired snapshot nobody holds.
void install(MapSnapshot* map) noexcept {
  MapSnapshot* old = g_current.map.exchange(map, std::memory_order_seq_cst);
  if (old != nullptr) retire(old);
  each_entry([](RetiredEntry& e) { free_if_unheld(e, nullptr); });
}

// After a hazard stopped showing `map`: frees it if it was replaced and
// nobody else holds it. The address is only compared, never read through:
// the snapshot may be gone already.
void after_release(const MapSnapshot* map) noexcept {
  // While the map stays installed a release writes nothing but its hazard.
  // A retired address can't be the current one again until it is freed, and
  // once it is, the question is moot.
  if (g_current.map.load(std::memory_order_seq_cst) == map) return;
  each_entry([map](RetiredEntry& e) {
    if (e.map.load(std::memory_order_relaxed) == map) free_if_unheld(e, map);
  });
}

// Publishes the current snapshot in `hazard`; null (and the hazard clear)
// when none is installed. The store and the load that checks it are both
// sequentially consistent: the check must not be ordered before the store.
MapSnapshot* protect(std::atomic<const MapSnapshot*>* hazard) noexcept {
  MapSnapshot* map = g_current.map.load(std::memory_order_acquire);
  while (map != nullptr) {
    hazard->store(map, std::memory_order_seq_cst);
    MapSnapshot* again = g_current.map.load(std::memory_order_seq_cst);
    if (again == map) return map;
    // The replaced snapshot stood in the hazard for a moment: whoever looked
    // then kept it, so look again for it.
    hazard->store(nullptr, std::memory_order_seq_cst);
    after_release(map);
    map = again;
  }
  return nullptr;
}

std::atomic<const MapSnapshot*>* free_hazard(ReaderSlot* slot) noexcept {
  for (auto& h : slot->hazard) {
    if (h.load(std::memory_order_relaxed) == nullptr) return &h;
  }
  return nullptr;
}

// Holds the current snapshot, whether it has entries or not.
bool hold_current(MapHold* hold) noexcept {
  *hold = MapHold{};
  ReaderSlot* const own = thread_slot();
  std::atomic<const MapSnapshot*>* hazard = own != nullptr ? free_hazard(own) : nullptr;
  ReaderSlot* lent = nullptr;
  if (hazard == nullptr) {
    lent = take_slot();
    if (lent == nullptr) return false;
    hazard = &lent->hazard[0];
  }
  const MapSnapshot* map = protect(hazard);
  if (map == nullptr) {
    if (lent != nullptr) give_back(lent);
    return true;
  }
  hold->map = map;
  hold->hazard = hazard;
  hold->lent = lent;
  return true;
}

// Counts a new snapshot, growing the table first when its room would not
// cover every snapshot then alive. False when memory is short.
bool count_snapshot() noexcept {
  const uint32_t live = g_live_snapshots.fetch_add(1, std::memory_order_seq_cst) + 1;
  while (live > g_table_room.load(std::memory_order_seq_cst)) {
    void* p = calloc(1, sizeof(RetiredChunk));
    if (p == nullptr) {
      g_live_snapshots.fetch_sub(1, std::memory_order_seq_cst);
      return false;
    }
    RetiredChunk* chunk = new (p) RetiredChunk;
    RetiredChunk* last = &g_table;
    for (;;) {
      RetiredChunk* next = last->next.load(std::memory_order_acquire);
      if (next == nullptr && last->next.compare_exchange_strong(next, chunk, std::memory_order_seq_cst)) break;
      last = next;
    }
    g_table_room.fetch_add(kChunkEntries, std::memory_order_seq_cst);
  }
  return true;
}

MapSnapshot* new_snapshot() noexcept {
  if (!count_snapshot()) return nullptr;
  void* p = calloc(1, sizeof(MapSnapshot));
  if (p == nullptr) {
    g_live_snapshots.fetch_sub(1, std::memory_order_seq_cst);
    return nullptr;
  }
  MapSnapshot* map = new (p) MapSnapshot;
  map->entries = nullptr;
  map->count = 0;
  map->version = 0;
  map->index_block = nullptr;
  map->text_slots = map->code_slots = map->text_len = map->code_len = nullptr;
  map->mask = 0;
  map->text_min = map->code_min = 0;
  map->text_max = map->code_max = UINT32_MAX;
  for (int i = 0; i < 4; ++i) map->text_first[i] = map->code_first[i] = ~uint64_t{0};
  return map;
}

// MARK: - Index (Private)

uint64_t hash_bytes(const char* data, size_t size) noexcept {
  // 8 bytes a step with a multiply-xorshift mix: strong enough for codes and
  // texts, and far cheaper than a byte-wise hash on long texts.
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
  uint64_t h = 0x243F6A8885A308D3ull ^ (static_cast<uint64_t>(size) * kMul);
  while (size >= 8) {
    uint64_t w;
    memcpy(&w, data, 8);
    h = (h ^ w) * kMul;
    h ^= h >> 29;
    data += 8;
    size -= 8;
  }
  // The last 0 to 7 bytes by fixed-size loads: a variable-length copy into a
  // local makes the load that follows wait for the stores.
  uint64_t tail = 0;
  if (size >= 4) {
    uint32_t lo, hi;
    memcpy(&lo, data, 4);
    memcpy(&hi, data + size - 4, 4);
    tail = lo | static_cast<uint64_t>(hi) << 32;
  } else if (size > 0) {
    const auto* b = reinterpret_cast<const unsigned char*>(data);
    tail = b[0] | static_cast<uint64_t>(b[size / 2]) << 8 | static_cast<uint64_t>(b[size - 1]) << 16;
  }
  h = (h ^ tail) * kMul;
  h ^= h >> 32;
  return h;
}

bool same(const char* a, uint32_t a_size, const char* b, uint32_t b_size) noexcept {
  return a_size == b_size && memcmp(a, b, a_size) == 0;
}

// Slot count for `pairs` entries: a power of two at least twice as large, so
// that probes stay short. 0 when it can't be represented.
uint32_t slot_count(uint32_t pairs) noexcept {
  uint32_t slots = 8;
  while (slots / 2 < pairs) {
    if (slots > UINT32_MAX / 2) return 0;
    slots *= 2;
  }
  return slots;
}

// Inserts entry `i` unless an earlier entry has the same key: the first entry
// in table order wins, as a walk would find it.
void index_insert(uint32_t* slots, uint32_t mask, const uint32_t* lens, const string_map_entry* e,
                  bool by_text, uint32_t i) noexcept {
  const char* key = by_text ? e[i].text : e[i].code;
  uint32_t slot = static_cast<uint32_t>(hash_bytes(key, lens[i])) & mask;
  for (;; slot = (slot + 1) & mask) {
    const uint32_t held = slots[slot];
    if (held == 0) {
      slots[slot] = i + 1;
      return;
    }
    const char* other = by_text ? e[held - 1].text : e[held - 1].code;
    if (same(other, lens[held - 1], key, lens[i])) return;
  }
}

// Builds both indexes; leaves the map without them when memory is short.
void build_index(MapSnapshot* map) noexcept {
  if (map->entries == nullptr || map->count < 2) return;
  const uint32_t pairs = map->count - 1;
  const size_t bytes = detail::map_index_bytes(pairs);
  if (bytes == 0) return;
  void* block = calloc(1, bytes);
  if (block == nullptr) return;
  const uint32_t slots = slot_count(pairs);
  uint32_t* words = static_cast<uint32_t*>(block);
  map->index_block = block;
  map->text_slots = words;
  map->code_slots = words + slots;
  map->text_len = words + 2 * static_cast<size_t>(slots);
  map->code_len = map->text_len + pairs;
  map->mask = slots - 1;
  const string_map_entry* e = map->entries;
  uint32_t text_min = UINT32_MAX, text_max = 0, code_min = UINT32_MAX, code_max = 0;
  uint64_t text_first[4] = {}, code_first[4] = {};
  for (uint32_t i = 0; i < pairs; ++i) {
    const uint32_t t = map->text_len[i] = static_cast<uint32_t>(strlen(e[i].text));
    const uint32_t c = map->code_len[i] = static_cast<uint32_t>(strlen(e[i].code));
    text_min = t < text_min ? t : text_min;
    text_max = t > text_max ? t : text_max;
    code_min = c < code_min ? c : code_min;
    code_max = c > code_max ? c : code_max;
    const auto tb = static_cast<unsigned char>(e[i].text[0]);
    const auto cb = static_cast<unsigned char>(e[i].code[0]);
    text_first[tb >> 6] |= uint64_t{1} << (tb & 63);
    code_first[cb >> 6] |= uint64_t{1} << (cb & 63);
  }
  map->text_min = text_min;
  map->text_max = text_max;
  map->code_min = code_min;
  map->code_max = code_max;
  for (int i = 0; i < 4; ++i) {
    map->text_first[i] = text_first[i];
    map->code_first[i] = code_first[i];
  }
  for (uint32_t i = 0; i < pairs; ++i) {
    index_insert(map->text_slots, map->mask, map->text_len, e, true, i);
    index_insert(map->code_slots, map->mask, map->code_len, e, false, i);
  }
}

// The first entry whose text (by_text) or code equals key[0..size), or -1.
int64_t find(const MapSnapshot* map, const char* key, uint32_t size, bool by_text) noexcept {
  const string_map_entry* e = map->entries;
  if (e == nullptr) return -1;
  if (key == nullptr) {
    // An empty string may come without bytes; it still matches an empty code.
    if (size != 0) return -1;
    key = "";
  }
  if (map->index_block != nullptr) {
    // An empty key's first byte is its terminating zero, which is also what
    // an empty code or text records.
    const auto first = static_cast<unsigned char>(size != 0 ? key[0] : 0);
    const uint64_t* firsts = by_text ? map->text_first : map->code_first;
    if (size < (by_text ? map->text_min : map->code_min) ||
        size > (by_text ? map->text_max : map->code_max) ||
        (firsts[first >> 6] >> (first & 63) & 1) == 0)
      return -1;
    const uint32_t* slots = by_text ? map->text_slots : map->code_slots;
    const uint32_t* lens = by_text ? map->text_len : map->code_len;
    for (uint32_t slot = static_cast<uint32_t>(hash_bytes(key, size)) & map->mask;;
         slot = (slot + 1) & map->mask) {
      const uint32_t held = slots[slot];
      if (held == 0) return -1;
      const char* candidate = by_text ? e[held - 1].text : e[held - 1].code;
      if (same(candidate, lens[held - 1], key, size)) return held - 1;
    }
  }
  for (uint32_t i = 0; e[i].code != nullptr && e[i].text != nullptr; ++i) {
    const char* candidate = by_text ? e[i].text : e[i].code;
    if (strlen(candidate) == size && memcmp(candidate, key, size) == 0) return i;
  }
  return -1;
}

// MARK: - Building a table (Private)

// The table being read. Grows geometrically: every pair still costs at most
// one append, and a failed append leaves the table without entries.
struct Table {
  string_map_entry* entries = nullptr;
  uint32_t count = 0;
  uint32_t capacity = 0;
  int32_t version = 0;

  Table() noexcept = default;
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;
  ~Table() { clear(); }

  void clear() noexcept {
    free_entries(entries, count);
    entries = nullptr;
    count = capacity = 0;
  }

  // Takes over both strings on success (1). On failure (0) the table has no
  // entries and the strings stay the caller's.
  int append(char* text, char* code) noexcept {
    if (count == capacity) {
      uint32_t next = capacity < 4 ? 4 : (capacity > UINT32_MAX / 2 ? UINT32_MAX : capacity * 2);
      if (count == UINT32_MAX || static_cast<size_t>(next) > SIZE_MAX / sizeof(string_map_entry)) {
        clear();
        return 0;
      }
      void* p = realloc(entries, static_cast<size_t>(next) * sizeof(string_map_entry));
      if (p == nullptr) {
        clear();
        return 0;
      }
      entries = static_cast<string_map_entry*>(p);
      capacity = next;
    }
    entries[count].code = code;
    entries[count].text = text;
    ++count;
    return 1;
  }
};

// A NUL-terminated copy of data[0..size), ending early at a NUL byte; null
// when memory is short.
char* copy_bytes(const char* data, size_t size) noexcept {
  const void* nul = memchr(data, 0, size);
  if (nul != nullptr) size = static_cast<size_t>(static_cast<const char*>(nul) - data);
  char* out = static_cast<char*>(malloc(size + 1));
  if (out == nullptr) return nullptr;
  memcpy(out, data, size);
  out[size] = 0;
  return out;
}

// The C library's atoi over data[0..size), stopping at a NUL byte, with the
// one difference that out-of-range values saturate instead of being undefined.
int32_t atoi_bytes(const char* data, size_t size) noexcept {
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
  while (i < size && (at(i) == ' ' || (at(i) >= '\t' && at(i) <= '\r'))) ++i;
  bool negative = false;
  if (i < size && (at(i) == '+' || at(i) == '-')) negative = at(i++) == '-';
  int64_t value = 0;
  for (; i < size && at(i) >= '0' && at(i) <= '9'; ++i) {
    value = value * 10 + (at(i) - '0');
    if (value > static_cast<int64_t>(INT32_MAX) + 1) {
      value = static_cast<int64_t>(INT32_MAX) + 1;
    }
  }
  if (negative) value = -value;
  if (value > INT32_MAX) value = INT32_MAX;
  return static_cast<int32_t>(value);
}

bool token_is(const char* source, const jtok_token& t, const char* word) noexcept {
  const size_t n = strlen(word);
  return static_cast<size_t>(t.end - t.start) == n && memcmp(source + t.start, word, n) == 0;
}

// Reads the pairs of a JSON-form map. -1 on failure, 1 otherwise.
int read_json_form(Table& table, const char* source, uint32_t length) noexcept {
  jtok_state state;
  jtok_init(&state);
  jtok_token* tokens = nullptr;
  uint32_t capacity = 0;
  const int n = tokenize(&state, source, length, &tokens, &capacity, TokenGrowth::kGeometric);
  int result = n > 0 ? 1 : -1;
  // The pending key is a stretch of the source: copied only when it becomes a
  // code, so a key that is dropped never costs an allocation.
  const jtok_token* pending = nullptr;
  for (int i = 0; result == 1 && i < n; ++i) {
    const jtok_token& t = tokens[i];
    if (t.type == JTOK_STRING) {
      if (pending == nullptr) {
        pending = &t;
      } else if (token_is(source, *pending, "version")) {
        pending = nullptr;
      } else if (token_is(source, *pending, "type")) {
        if (!token_is(source, t, "JsonStringMap")) result = -1;
        pending = nullptr;
      } else {
        char* code = copy_bytes(source + pending->start, static_cast<size_t>(pending->end - pending->start));
        char* text = copy_bytes(source + t.start, static_cast<size_t>(t.end - t.start));
        pending = nullptr;
        if (code == nullptr || text == nullptr || table.append(text, code) == 0) {
          free(code);
          free(text);
          result = -1;
        }
      }
    } else if (t.type == JTOK_PRIMITIVE) {
      if (pending != nullptr && token_is(source, *pending, "version")) {
        table.version = atoi_bytes(source + t.start, static_cast<size_t>(t.end - t.start));
      }
      pending = nullptr;
    } else {
      pending = nullptr;
    }
  }
  free(tokens);
  return result;
}

// Reads the pairs of a line-form map. -1 when a pair can't be copied or the
// table can't grow (a map without that pair would decode its code raw), else 1.
int read_line_form(Table& table, const char* source, uint32_t length) noexcept {
  if (length == 0) return 1;
  const void* first_lf = memchr(source, '\n', length);
  if (first_lf == nullptr) return 1;
  const uint32_t lf = static_cast<uint32_t>(static_cast<const char*>(first_lf) - source);
  uint32_t n = 0;
  for (uint32_t i = 0; i < lf; ++i) {
    if (source[i] != '\r') ++n;
  }
  if (n > 0) table.version = atoi_bytes(source, n);

  // The pending code is a stretch of the source, copied only once its line
  // gives it a text: a code that is replaced or dropped costs nothing.
  bool has_code = false;
  uint32_t code_start = 0;
  uint32_t code_len = 0;
  uint32_t seg_start = 0;
  uint32_t seg_len = 0;
  for (uint32_t i = lf + 1; i < length; ++i) {
    const char c = source[i];
    if (c == '\r') continue;
    if (c == '\n') {
      if (seg_len != 0 && has_code) {
        char* code = copy_bytes(source + code_start, code_len);
        char* text = copy_bytes(source + seg_start, seg_len);
        if (code == nullptr || text == nullptr || table.append(text, code) == 0) {
          free(code);
          free(text);
          return -1;
        }
      }
      has_code = false;
      seg_len = 0;
    } else if (c == '|') {
      if (seg_len != 0) {
        has_code = true;
        code_start = seg_start;
        code_len = seg_len;
        seg_len = 0;
      }
    } else {
      if (seg_len == 0) seg_start = i;
      ++seg_len;
    }
  }
  return 1;
}

}  // namespace

// MARK: - Snapshot access (internal interface)

bool map_acquire(MapHold* hold) noexcept {
  if (!hold_current(hold)) return false;
  // A map without pairs (only a version) is no map to a conversion.
  if (hold->map != nullptr && hold->map->entries == nullptr) map_release(hold);
  return true;
}

void map_release(MapHold* hold) noexcept {
  auto* hazard = static_cast<std::atomic<const MapSnapshot*>*>(hold->hazard);
  if (hazard == nullptr) return;
  const MapSnapshot* map = hold->map;
  hazard->store(nullptr, std::memory_order_seq_cst);
  if (hold->lent != nullptr) give_back(static_cast<ReaderSlot*>(hold->lent));
  *hold = MapHold{};
  after_release(map);
}

const string_map_entry* map_entries(const MapSnapshot* map) noexcept {
  return map == nullptr ? nullptr : map->entries;
}

bool map_find_code(const MapSnapshot* map, const char* text, uint32_t size, Bytes* code) noexcept {
  if (map == nullptr) return false;
  const int64_t i = find(map, text, size, true);
  if (i < 0) return false;
  const string_map_entry& e = map->entries[i];
  code->data = e.code;
  code->size = map->code_len != nullptr ? map->code_len[i] : static_cast<uint32_t>(strlen(e.code));
  return true;
}

bool map_find_text(const MapSnapshot* map, const char* code, uint32_t size, Bytes* text) noexcept {
  if (map == nullptr) return false;
  const int64_t i = find(map, code, size, false);
  if (i < 0) return false;
  const string_map_entry& e = map->entries[i];
  text->data = e.text;
  text->size = map->text_len != nullptr ? map->text_len[i] : static_cast<uint32_t>(strlen(e.text));
  return true;
}

namespace detail {

size_t map_index_bytes(uint32_t pairs) noexcept {
  const uint32_t slots = slot_count(pairs);
  if (slots == 0) return 0;
  const uint64_t words = 2 * static_cast<uint64_t>(slots) + 2 * static_cast<uint64_t>(pairs);
  if (words > SIZE_MAX / sizeof(uint32_t)) return 0;
  return static_cast<size_t>(words) * sizeof(uint32_t);
}

bool map_has_index(const MapSnapshot* map) noexcept {
  return map != nullptr && map->index_block != nullptr;
}

uint32_t map_live_snapshots() noexcept { return g_live_snapshots.load(std::memory_order_relaxed); }

uint32_t map_reader_slots() noexcept {
  uint32_t n = 0;
  for (const ReaderSlot* s = g_slots.load(std::memory_order_acquire); s != nullptr; s = s->next) ++n;
  return n;
}

}  // namespace detail

}  // namespace korvel

// MARK: - Exported functions

using korvel::MapSnapshot;

extern "C" {

KORVEL_API int set_string_map(const char* source, uint32_t length, int format) noexcept {
  if (source == nullptr) length = 0;
  // The snapshot record is taken first, so that whatever comes later can
  // always be installed, an empty map included.
  MapSnapshot* map = korvel::new_snapshot();
  if (map == nullptr) {
    korvel::install(nullptr);
    return -1;
  }
  korvel::Table table;
  const int read = format == KORVEL_MAP_FORMAT_JSON ? korvel::read_json_form(table, source, length)
                                                    : korvel::read_line_form(table, source, length);
  if (read < 0) {
    korvel::destroy(map);
    korvel::install(nullptr);
    return -1;
  }
  map->version = table.version;
  if (table.append(nullptr, nullptr) == 0) {
    // No entries, but the version that was read stays readable.
    korvel::install(map);
    return 0;
  }
  if (table.capacity > table.count) {
    void* exact = realloc(table.entries, static_cast<size_t>(table.count) * sizeof(string_map_entry));
    if (exact != nullptr) table.entries = static_cast<string_map_entry*>(exact);
  }
  map->entries = table.entries;
  map->count = table.count;
  table.entries = nullptr;
  table.count = table.capacity = 0;
  korvel::build_index(map);
  const int result = static_cast<int>(map->count > INT_MAX ? INT_MAX : map->count);
  korvel::install(map);
  return result;
}

KORVEL_API int load_string_map(const char* path, int format) noexcept {
  if (path == nullptr || path[0] == 0) return 0;
  FILE* file = fopen(path, "rb");
  if (file == nullptr) return 0;
  // Read to the end in chunks rather than trusting the size that seeking
  // reports: pipes have none and /proc files report 0.
  size_t capacity = 0;
  if (fseek(file, 0, SEEK_END) == 0) {
    const long size = ftell(file);
    // One byte more than reported, so that a file that has not grown is
    // known to be complete without a second enlargement.
    if (size > 0 && static_cast<unsigned long>(size) < UINT32_MAX) {
      capacity = static_cast<size_t>(size) + 1;
    }
  }
  rewind(file);
  if (capacity < 4096) capacity = 4096;
  char* buffer = static_cast<char*>(malloc(capacity));
  if (buffer == nullptr) {
    fclose(file);
    return 0;
  }
  // A map text travels with a 32-bit length: a longer file can't be one.
  constexpr size_t kMaxText = SIZE_MAX < UINT32_MAX ? SIZE_MAX : static_cast<size_t>(UINT32_MAX);
  size_t used = 0;
  bool failed = false;
  for (;;) {
    if (used == capacity) {
      if (capacity == kMaxText) {
        char extra;
        failed = fread(&extra, 1, 1, file) != 0;
        break;
      }
      const size_t next = capacity > kMaxText / 2 ? kMaxText : capacity * 2;
      void* p = realloc(buffer, next);
      if (p == nullptr) {
        failed = true;
        break;
      }
      buffer = static_cast<char*>(p);
      capacity = next;
    }
    const size_t got = fread(buffer + used, 1, capacity - used, file);
    used += got;
    if (got == 0) break;
  }
  fclose(file);
  if (failed || used == 0) {
    free(buffer);
    return 0;
  }
  const int result = set_string_map(buffer, static_cast<uint32_t>(used), format);
  free(buffer);
  return result;
}

KORVEL_API void free_string_map(void) noexcept { korvel::install(nullptr); }

KORVEL_API int string_map_version(void) noexcept {
  korvel::MapHold hold;
  if (!korvel::hold_current(&hold)) return 0;
  const int version = hold.map == nullptr ? 0 : hold.map->version;
  korvel::map_release(&hold);
  return version;
}

}  // extern "C"
