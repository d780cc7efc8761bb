// SPDX-License-Identifier: Apache-2.0

#include "ordered_work.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace korvel::cli {

// ==== Ordered work on threads ======================================================

unsigned thread_count(uint64_t requested) {
  if (requested == 0) {
    unsigned cores = std::thread::hardware_concurrency();
    return cores ? cores : 1;
  }
  return static_cast<unsigned>(std::min<uint64_t>(requested, 1024));
}

// Jobs started, per thread, that are not yet emitted: the slack for a job
// that takes long, each held result costing fresh pages.
constexpr size_t kHeldPerThread = 4;

size_t result_slots(unsigned threads) {
  // The results held, and one more for each thread running a job again.
  return threads <= 1 ? 1 : static_cast<size_t>(threads) * (kHeldPerThread + 1);
}

void run_in_order(size_t jobs, unsigned threads, const std::function<void(size_t, JobResult&)>& work,
                  const std::function<void(size_t, JobResult&)>& emit) {
  if (threads <= 1 || jobs <= 1) {
    JobResult r;
    for (size_t i = 0; i < jobs && !r.last; ++i) {
      work(i, r);
      emit(i, r);
    }
    return;
  }
  // Jobs [emitted, next) are started, at most `window` of them; done[i] is
  // set once the first run of job i is over, and runs[i] counts its runs (a
  // job is run again only by a thread that may start no new one).
  const size_t window = static_cast<size_t>(threads) * kHeldPerThread;
  std::vector<JobResult> results(jobs);
  std::vector<std::exception_ptr> thrown(jobs);
  std::vector<uint8_t> done(jobs, 0), runs(jobs, 0);
  std::mutex mutex;
  std::condition_variable finished, room;
  std::vector<JobResult> spare;
  size_t next = 0, emitted = 0, slots = 0;
  bool stop = false;
  // Which thread last filled each slot's result: a thread takes one of its
  // own where it can, whose bytes its cache still holds (overwriting what
  // another core wrote took three times as long).
  std::vector<unsigned> filled_by(result_slots(threads), 0);
  unsigned workers = 0;
  auto worker = [&] {
    JobResult mine;
    bool have = false;  // `mine` holds a result (of a run that came second)
    unsigned me;
    {
      std::lock_guard lock(mutex);
      me = workers++;
    }
    for (;;) {
      size_t i;
      {
        std::unique_lock lock(mutex);
        for (;;) {
          if (stop) return;
          if (next < jobs && next < emitted + window) {
            i = next++;
            break;
          }
          size_t again = emitted;
          while (again < next && (done[again] || runs[again] > 1)) ++again;
          if (again < next) {
            i = again;
            break;
          }
          if (next >= jobs) return;
          room.wait(lock);
        }
        ++runs[i];
        if (!have) {
          if (!spare.empty()) {
            size_t own = spare.size() - 1;
            while (own > 0 && filled_by[spare[own].slot] != me) --own;
            if (filled_by[spare[own].slot] != me) own = spare.size() - 1;
            mine = std::move(spare[own]);
            if (own + 1 < spare.size()) spare[own] = std::move(spare.back());
            spare.pop_back();
          } else {
            mine = JobResult{};
            mine.slot = slots++;
          }
          have = true;
        }
      }
      std::exception_ptr failure;
      mine.last = false;
      try {
        work(i, mine);
      } catch (...) {
        failure = std::current_exception();
      }
      bool first;
      {
        std::lock_guard lock(mutex);
        first = !done[i];
        filled_by[mine.slot] = me;
        if (first) {
          results[i] = std::move(mine);
          thrown[i] = failure;
          done[i] = 1;
          have = false;
        }
      }
      if (first) finished.notify_one();
    }
  };
  std::vector<std::thread> pool;
  {
    // The threads start working once all of them are there: making a thread
    // changes the mappings, which waits for the page faults of those already
    // running (starting each at once took 5 ms for 15 threads, against 1 ms).
    std::lock_guard lock(mutex);
    for (unsigned t = 0; t < std::min<size_t>(threads, jobs); ++t) pool.emplace_back(worker);
  }
  while (emitted < jobs) {
    {
      std::unique_lock lock(mutex);
      finished.wait(lock, [&] { return done[emitted] != 0; });
    }
    try {
      if (thrown[emitted]) std::rethrow_exception(thrown[emitted]);
      emit(emitted, results[emitted]);
    } catch (...) {
      // The output can't be written: no new jobs, and the threads are
      // joined before the failure goes on.
      {
        std::lock_guard lock(mutex);
        stop = true;
      }
      room.notify_all();
      for (auto& t : pool) t.join();
      throw;
    }
    const bool last = results[emitted].last;
    {
      std::lock_guard lock(mutex);
      spare.push_back(std::move(results[emitted]));
      ++emitted;
      stop |= last;
    }
    room.notify_one();
    if (last) break;
  }
  {
    std::lock_guard lock(mutex);
    stop = true;
  }
  room.notify_all();
  for (auto& t : pool) t.join();
}

}  // namespace korvel::cli
