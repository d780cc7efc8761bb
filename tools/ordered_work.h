/* SPDX-License-Identifier: Apache-2.0 */
// Work cut into jobs that threads run, with the results handed on in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace korvel::cli {

// Runs work(0) .. work(jobs - 1) on `threads` threads and hands each result
// to emit(i, result) in job order, on the calling thread, as soon as it and
// all before it are done. At most a few jobs per thread are held at once.
// A job's result is the one an earlier job left, as emit left it (fresh
// memory costs a page fault per page): its work clears `out` first. A thread
// that finds no new job it may start runs again the oldest job that only one
// thread runs, into a result of its own, and the first of the two to finish
// is the one emitted: a thread the system stops for a while (on a shared
// machine, for milliseconds) then holds up neither the output nor the
// others. So work(i, r) may run twice at once, and writes only to r, and to
// state of its own that `r.slot` picks: slots count from 0 and stay below
// result_slots(threads); a result keeps its slot while it is handed on. A
// failure thrown by work(i) (a file that can't be read) is thrown again
// where emit(i) would have run, once the threads are stopped. A job that
// sets `last` (the input ends there for the work) is the last one emitted:
// no job after it is started once it is emitted.
struct JobResult {
  std::string out;
  std::string err;
  bool failed = false;
  bool last = false;
  size_t slot = 0;
};
size_t result_slots(unsigned threads);
void run_in_order(size_t jobs, unsigned threads, const std::function<void(size_t, JobResult&)>& work,
                  const std::function<void(size_t, JobResult&)>& emit);

// -T N: N threads, 0 for one per core.
unsigned thread_count(uint64_t requested);

}  // namespace korvel::cli
