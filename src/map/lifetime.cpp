// SPDX-License-Identifier: Apache-2.0
// Korvel: the string map's lifetime: snapshots made, installed, held by
// conversions and freed. What a snapshot holds is the index's business.
//
// The installed map is an immutable snapshot reached through one global
// pointer. Installers build a complete snapshot privately, swap it in and
// retire the old one; a conversion on another thread never sees a map change
// under it, because it publishes the snapshot it reads in a hazard slot of its
// own thread and a retired snapshot is freed only when no slot shows it (see
// "Readers and reclamation" below).

#include "map/lifetime.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "map/snapshot.h"
#include "map/string_map_internal.h"

namespace korvel {

namespace {

// Snapshots made and not yet freed; written by installers and by whoever
// frees a replaced snapshot, never by a hold.
constinit std::atomic<uint32_t> g_live_snapshots{0};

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

}  // namespace

// Makes `map` (which may be null) the installed map, retires the previous one
// and frees whatever retired snapshot nobody holds.
void install(MapSnapshot* map) noexcept {
  MapSnapshot* old = g_current.map.exchange(map, std::memory_order_seq_cst);
  if (old != nullptr) retire(old);
  each_entry([](RetiredEntry& e) { free_if_unheld(e, nullptr); });
}

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

MapSnapshot* new_snapshot() noexcept {
  if (!count_snapshot()) return nullptr;
  void* p = calloc(1, sizeof(MapSnapshot));
  if (p == nullptr) {
    g_live_snapshots.fetch_sub(1, std::memory_order_seq_cst);
    return nullptr;
  }
  return new (p) MapSnapshot;
}

void destroy(MapSnapshot* map) noexcept {
  free_snapshot_data(map);
  map->~MapSnapshot();
  free(map);
  g_live_snapshots.fetch_sub(1, std::memory_order_seq_cst);
}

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

namespace detail {

uint32_t map_live_snapshots() noexcept { return g_live_snapshots.load(std::memory_order_relaxed); }

uint32_t map_reader_slots() noexcept {
  uint32_t n = 0;
  for (const ReaderSlot* s = g_slots.load(std::memory_order_acquire); s != nullptr; s = s->next) ++n;
  return n;
}


}  // namespace detail

}  // namespace korvel
