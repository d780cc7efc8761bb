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

#include <pthread.h>
#include <sched.h>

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
// Every store that a load of another word must not pass (a hazard set or
// cleared before the current pointer is read again, a table entry retired
// before the hazards are read) is an exchange. A sequentially consistent store
// and load are ordered on every processor, but an emulator that turns them
// into a plain store and load with its fences around the pair lets the load
// pass the store; a read-modify-write keeps its order under any translation.
//
// Bounded holds. Each failed try means an installer swapped the map between
// the reader's two loads, so a reader racing a tight install loop could try
// forever. After a few tries it asks instead: it sets its slot's offer word to
// kWanted and counts itself in g_asking, and every installer that sees the
// count hands the map it is about to install to each slot that asks, by a
// compare-and-swap on the offer word, before it swaps the map in. The offer
// word is a hazard like the others, so the handed map can't be freed before
// the reader moves it into its own hazard. The reader goes on trying in the
// meantime; a try can fail only when an installer swapped the map between
// its two loads, and an install that starts after the reader asked hands it
// the map first, so with one installer at most three tries fail once a reader
// asks (the first try reuses a load from before, and one install may be under
// way). Any map a reader gets is a whole snapshot, built before it was
// installed.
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
// attached to a Java VM ends through the same exit path). While that
// destructor is pending it also keeps the library mapped against dlclose. A
// thread whose first hold comes after the runtime ran its thread_local
// destructors (from another library's pthread-key destructor) would never run
// this one, so the slot is also set as the value of a pthread key of the
// library's own, whose destructor gives it back in a later round; the
// thread_local's destructor clears that value first, so only one of them ever
// gives a slot back. Slots given back are taken again by new threads, so the
// number of slots is the largest number of threads that held a map at the
// same time, not the number that ever converted. A slot is taken only with a
// free hazard: a hold still open on a thread whose slot already went back (a
// hold outliving the thread_local's destructor) keeps its hazard, and whoever
// takes the slot next leaves that one alone. The first kPoolSlots slots and
// the first table chunk are static; more come from malloc and stay listed
// (reachable, reused) until the library is unloaded.
//
// Teardown. Everything here is constant-initialized and trivially
// destructible, and a thread-exit destructor that runs late in process exit
// (a thread still ending while exit() runs the static destructors) still finds
// its slot. The library's destructor (at dlclose, or at exit) frees the maps,
// the slots beyond the pool and the table's further chunks only when no slot
// is taken and no hazard set, that is when no thread holds anything; it then
// leaves the state as it was at load. At dlclose that is always the case,
// since a thread that took a slot keeps the library mapped until it ends. A
// conversion on a thread whose slot was already given back (from another
// library's thread-exit hook, which may run after ours) borrows a slot for that
// conversion alone.

constexpr size_t kSlotAlign = 128;
constexpr int kHazards = 4;  // holds at once on one thread; deeper nesting borrows a slot
constexpr int kTries = 4;    // tries of a hold before it asks the installers
constexpr uint32_t kPoolSlots = 64;
constexpr uint32_t kChunkEntries = 64;

using Hazard = std::atomic<const MapSnapshot*>;

struct alignas(kSlotAlign) ReaderSlot {
  // Set from null only by the slot's holder, cleared by the hold that set it.
  Hazard hazard[kHazards] = {};
  // kWanted while a hold of this slot asks the installers for their map, then
  // the map one of them handed over; null otherwise. Read as a hazard.
  Hazard offer{nullptr};
  std::atomic<bool> taken{false};
  ReaderSlot* next = nullptr;  // the registry's link: set before the slot is published, then fixed
  void* block = nullptr;       // the allocation of a slot beyond the pool
};

// Every slot ever handed out, newest first; the list only grows while the
// library is loaded.
constinit std::atomic<ReaderSlot*> g_slots{nullptr};
constinit std::atomic<uint32_t> g_pool_used{0};
constinit ReaderSlot g_pool[kPoolSlots];

// Written only by installers; readers load it once per hold and release.
struct alignas(kSlotAlign) Current {
  std::atomic<MapSnapshot*> map{nullptr};
};
constinit Current g_current;

// Holds that ask the installers for their map; read by every install.
constinit std::atomic<uint32_t> g_asking{0};
// An offer word's value while its hold asks: an address that is no snapshot's.
const MapSnapshot* wanted() noexcept { return reinterpret_cast<const MapSnapshot*>(&g_asking); }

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

constinit RetiredChunk g_table;  // the first chunk; later ones hang off it until unload
// Kept at least g_live_snapshots.
constinit std::atomic<uint32_t> g_table_room{kChunkEntries};

// See "Every store that a load ... must not pass" above.
template <typename T>
void publish(std::atomic<T>& word, T value) noexcept {
  (void)word.exchange(value, std::memory_order_seq_cst);
}

Hazard* free_hazard(ReaderSlot* slot) noexcept {
  for (auto& h : slot->hazard) {
    if (h.load(std::memory_order_relaxed) == nullptr) return &h;
  }
  return nullptr;
}

// Its hazards are all clear by then, or belong to holds that clear them later.
void give_back(ReaderSlot* slot) noexcept { slot->taken.store(false, std::memory_order_release); }

// A slot with a free hazard, taken for the caller; null when memory is short.
ReaderSlot* take_slot() noexcept {
  for (ReaderSlot* s = g_slots.load(std::memory_order_acquire); s != nullptr; s = s->next) {
    if (!s->taken.load(std::memory_order_relaxed) && !s->taken.exchange(true, std::memory_order_acquire)) {
      if (free_hazard(s) != nullptr) return s;
      give_back(s);
    }
  }
  ReaderSlot* slot = nullptr;
  if (g_pool_used.load(std::memory_order_relaxed) < kPoolSlots) {
    const uint32_t i = g_pool_used.fetch_add(1, std::memory_order_relaxed);
    if (i < kPoolSlots) slot = &g_pool[i];
  }
  if (slot == nullptr) {
    void* block = malloc(sizeof(ReaderSlot) + kSlotAlign - 1);
    if (block == nullptr) return nullptr;
    const uintptr_t at = (reinterpret_cast<uintptr_t>(block) + kSlotAlign - 1) & ~uintptr_t{kSlotAlign - 1};
    slot = new (reinterpret_cast<void*>(at)) ReaderSlot;
    slot->block = block;
  }
  slot->taken.store(true, std::memory_order_relaxed);
  ReaderSlot* head = g_slots.load(std::memory_order_relaxed);
  do {
    slot->next = head;
  } while (!g_slots.compare_exchange_weak(head, slot, std::memory_order_seq_cst, std::memory_order_relaxed));
  return slot;
}

// The thread's slot. Plain thread_locals, trivially destructible, so they
// stay readable until the thread is gone; a separate object's destructor
// gives the slot back, registered at the thread's first take, and the pthread
// key's destructor where that one never runs (see Threads above).
thread_local ReaderSlot* t_slot = nullptr;
thread_local bool t_ended = false;

// The key's state: not made, being made, made, or not to be had.
constexpr int kKeyNone = 0, kKeyMaking = 1, kKeyMade = 2, kKeyFailed = 3;
constinit std::atomic<int> g_key_state{kKeyNone};
pthread_key_t g_key;

void hand_back(void* slot) noexcept {
  give_back(static_cast<ReaderSlot*>(slot));
  t_slot = nullptr;
  t_ended = true;
}

bool key_made() noexcept {
  int state = g_key_state.load(std::memory_order_acquire);
  if (state == kKeyNone && g_key_state.compare_exchange_strong(state, kKeyMaking, std::memory_order_acquire)) {
    state = pthread_key_create(&g_key, hand_back) == 0 ? kKeyMade : kKeyFailed;
    g_key_state.store(state, std::memory_order_release);
  }
  while (state == kKeyMaking) {
    sched_yield();
    state = g_key_state.load(std::memory_order_acquire);
  }
  return state == kKeyMade;
}

struct SlotReturn {
  bool armed = false;
  ~SlotReturn() {
    if (t_slot != nullptr) {
      if (g_key_state.load(std::memory_order_acquire) == kKeyMade) pthread_setspecific(g_key, nullptr);
      give_back(t_slot);
    }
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
    if (t_slot != nullptr) {
      // Without the key the slot still goes back through the thread_local.
      if (key_made()) pthread_setspecific(g_key, t_slot);
      t_return.armed = true;
    }
  }
  return t_slot;
}

bool is_held(const MapSnapshot* map) noexcept {
  for (ReaderSlot* s = g_slots.load(std::memory_order_seq_cst); s != nullptr; s = s->next) {
    // The offer before the hazards: a reader moves a handed map into a hazard
    // before it clears the offer.
    if (s->offer.load(std::memory_order_seq_cst) == map) return true;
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
        publish(e.state, count | kEntryRetired);
        return;
      }
    }
  }
}

// Hands `map`, not yet installed, to every slot that asks for one.
void offer(MapSnapshot* map) noexcept {
  for (ReaderSlot* s = g_slots.load(std::memory_order_seq_cst); s != nullptr; s = s->next) {
    const MapSnapshot* asked = wanted();
    s->offer.compare_exchange_strong(asked, map, std::memory_order_seq_cst);
  }
}

}  // namespace

// Makes `map` (which may be null) the installed map, retires the previous one
// and frees whatever retired snapshot nobody holds.
void install(MapSnapshot* map) noexcept {
  if (g_asking.load(std::memory_order_seq_cst) != 0) offer(map);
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

// One try to hold `map`, loaded from the current pointer: true when `hazard`
// now holds it. Otherwise the hazard is clear again and `*now` is what the
// current pointer holds instead.
bool try_hold(Hazard* hazard, MapSnapshot* map, MapSnapshot** now) noexcept {
  publish(*hazard, static_cast<const MapSnapshot*>(map));
  *now = g_current.map.load(std::memory_order_seq_cst);
  if (*now == map) return true;
  // The replaced snapshot stood in the hazard for a moment: whoever looked
  // then kept it, so look again for it.
  publish(*hazard, static_cast<const MapSnapshot*>(nullptr));
  after_release(map);
  return false;
}

// Publishes the current snapshot in `hazard`, one of `slot`'s; null (and the
// hazard clear) when none is installed. After `tries` failed tries, asks the
// installers too (see "Bounded holds" above).
const MapSnapshot* protect(ReaderSlot* slot, Hazard* hazard, int tries) noexcept {
  MapSnapshot* map = g_current.map.load(std::memory_order_acquire);
  for (int i = 0; i < tries; ++i) {
    if (map == nullptr || try_hold(hazard, map, &map)) return map;
  }
  if (map == nullptr) return nullptr;
  publish(slot->offer, wanted());
  g_asking.fetch_add(1, std::memory_order_seq_cst);
  const MapSnapshot* held = nullptr;
  while (map != nullptr) {
    MapSnapshot* const tried = map;
    if (try_hold(hazard, tried, &map)) {
      held = tried;
      break;
    }
    const MapSnapshot* handed = slot->offer.load(std::memory_order_seq_cst);
    if (handed != wanted()) {
      // The offer word holds it until the hazard does.
      if (handed != nullptr) publish(*hazard, handed);
      held = handed;
      break;
    }
  }
  g_asking.fetch_sub(1, std::memory_order_seq_cst);
  const MapSnapshot* left = slot->offer.exchange(nullptr, std::memory_order_seq_cst);
  if (left != wanted() && left != nullptr && left != held) after_release(left);
  return held;
}

// hold_current, asking the installers after `tries` tries.
bool map_hold(MapHold* hold, int tries) noexcept {
  *hold = MapHold{};
  ReaderSlot* slot = thread_slot();
  Hazard* hazard = slot != nullptr ? free_hazard(slot) : nullptr;
  ReaderSlot* lent = nullptr;
  if (hazard == nullptr) {
    lent = take_slot();
    if (lent == nullptr) return false;
    slot = lent;
    hazard = free_hazard(lent);
  }
  const MapSnapshot* map = protect(slot, hazard, tries);
  if (map == nullptr) {
    if (lent != nullptr) give_back(lent);
    return true;
  }
  hold->map = map;
  hold->hazard = hazard;
  hold->lent = lent;
  return true;
}

}  // namespace

// Holds the current snapshot, whether it has entries or not.
bool hold_current(MapHold* hold) noexcept { return map_hold(hold, kTries); }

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
  auto* hazard = static_cast<Hazard*>(hold->hazard);
  if (hazard == nullptr) return;
  const MapSnapshot* map = hold->map;
  publish(*hazard, static_cast<const MapSnapshot*>(nullptr));
  if (hold->lent != nullptr) give_back(static_cast<ReaderSlot*>(hold->lent));
  *hold = MapHold{};
  after_release(map);
}

// MARK: - Unloading

namespace {

// True when no slot is taken (but the caller's own, idle) and no hazard or
// offer shows anything: no thread holds a snapshot or a slot.
bool nothing_held() noexcept {
  for (ReaderSlot* s = g_slots.load(std::memory_order_seq_cst); s != nullptr; s = s->next) {
    if (s->offer.load(std::memory_order_seq_cst) != nullptr) return false;
    for (const auto& h : s->hazard) {
      if (h.load(std::memory_order_seq_cst) != nullptr) return false;
    }
    if (s != t_slot && s->taken.load(std::memory_order_seq_cst)) return false;
  }
  return true;
}

// Deleted, the key calls no destructor in this library once it is gone.
void forget_key() noexcept {
  if (g_key_state.load(std::memory_order_acquire) != kKeyMade) return;
  if (t_slot != nullptr) pthread_setspecific(g_key, nullptr);
  pthread_key_delete(g_key);
  g_key_state.store(kKeyNone, std::memory_order_release);
}

// Whatever else stays, the key goes: its destructor lies in this library.
__attribute__((destructor)) void unload() noexcept {
  if (!detail::map_unload()) forget_key();
}

}  // namespace

namespace detail {

bool map_unload() noexcept {
  if (!nothing_held()) return false;
  forget_key();
  // A thread's later hold takes a slot anew.
  t_slot = nullptr;
  if (MapSnapshot* map = g_current.map.exchange(nullptr, std::memory_order_seq_cst)) destroy(map);
  each_entry([](RetiredEntry& e) {
    const uint64_t state = e.state.load(std::memory_order_relaxed);
    if ((state & kEntryMask) == kEntryRetired) destroy(e.map.load(std::memory_order_relaxed));
    e.state.store(((state >> 2) + 1) << 2 | kEntryFree, std::memory_order_relaxed);
  });
  for (RetiredChunk* c = g_table.next.exchange(nullptr, std::memory_order_seq_cst); c != nullptr;) {
    RetiredChunk* next = c->next.load(std::memory_order_relaxed);
    c->~RetiredChunk();
    free(c);
    g_table_room.fetch_sub(kChunkEntries, std::memory_order_seq_cst);
    c = next;
  }
  // The pool's slots stay listed, in the order they were taken; the others go.
  ReaderSlot* kept = nullptr;
  for (ReaderSlot* s = g_slots.exchange(nullptr, std::memory_order_seq_cst); s != nullptr;) {
    ReaderSlot* next = s->next;
    if (s->block != nullptr) {
      void* block = s->block;
      s->~ReaderSlot();
      free(block);
    } else {
      s->taken.store(false, std::memory_order_relaxed);
      s->next = kept;
      kept = s;
    }
    s = next;
  }
  ReaderSlot* head = nullptr;
  while (kept != nullptr) {
    ReaderSlot* next = kept->next;
    kept->next = head;
    head = kept;
    kept = next;
  }
  g_slots.store(head, std::memory_order_seq_cst);
  return true;
}

bool map_hold_asking(MapHold* hold) noexcept { return map_hold(hold, 0); }

uint32_t map_live_snapshots() noexcept { return g_live_snapshots.load(std::memory_order_relaxed); }

uint32_t map_reader_slots() noexcept {
  uint32_t n = 0;
  for (const ReaderSlot* s = g_slots.load(std::memory_order_acquire); s != nullptr; s = s->next) ++n;
  return n;
}

}  // namespace detail

}  // namespace korvel
