/* SPDX-License-Identifier: Apache-2.0 */
// Rows timed in interleaved rounds, for the benchmarks with a main of their
// own: a row's best pass in a round, and the ratio of two rows with its
// spread over the rounds.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <vector>

namespace korvel::bench {

// The shortest of the passes run for `millis` milliseconds. A pass returns
// something of its work, so that the work is not dropped.
inline double best_pass(const std::function<size_t()>& pass, double millis) {
  using clock = std::chrono::steady_clock;
  const auto stop = clock::now() + std::chrono::duration<double, std::milli>(millis);
  double best = 1e9;
  size_t sink = 0;
  do {
    const auto start = clock::now();
    sink += pass();
    best = std::min(best, std::chrono::duration<double>(clock::now() - start).count());
  } while (clock::now() < stop);
  if (sink == 1) std::fputc(' ', stderr);
  return best;
}

struct Ratio {
  double best;  // of the best passes over all rounds
  double low, high;  // the smallest and largest of the rounds' ratios
};

// `of`'s seconds over `row`'s, one figure of each per round.
inline Ratio ratio_of(const std::vector<double>& of, const std::vector<double>& row) {
  Ratio r{*std::min_element(of.begin(), of.end()) / *std::min_element(row.begin(), row.end()), 1e9, 0};
  for (size_t i = 0; i < row.size() && i < of.size(); ++i) {
    r.low = std::min(r.low, of[i] / row[i]);
    r.high = std::max(r.high, of[i] / row[i]);
  }
  return r;
}

}  // namespace korvel::bench
