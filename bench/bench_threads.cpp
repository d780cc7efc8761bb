// SPDX-License-Identifier: Apache-2.0
// Conversions on many threads at once: messages per second for 1, 2, 4 and 8
// threads, all cores but one and all cores; encode and decode, each with and
// without the string map; every row's scaling to one thread; and beside it
// the single-thread cost of the map.
//
// The messages are the lines of messages.ndjson, one call per message as an
// app converts them, and the map is trained on them. In a cell, T threads
// start together and convert the messages round robin (each from its own
// offset) for a fixed wall time; messages/s is what all of them converted
// over that time. Wall time, not CPU time: the question is how many messages
// the machine gets through, and a thread that queues on a shared cache line
// spends its time on the CPU all the same. Every round runs every cell, after
// a warm-up round; figures are medians with min..max over rounds. The machine
// may be shared: a busy neighbour lowers the large thread counts first.
//
// Usage: bench_threads [--quick] [--rounds=N] [--cell-ms=N] [--threads=N,N,...]
//   --threads  these thread counts only (the first is the one the ratios are to)
#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "compare/map_training.h"
#include "korvel/korvel.h"

namespace {

enum Op { kEncode, kEncodeMap, kDecode, kDecodeMap, kOpCount };
const char* const kOpNames[kOpCount] = {"encode", "encode+map", "decode", "decode+map"};

struct Inputs {
  std::vector<std::string> json;                  // one message each
  std::vector<std::vector<uint8_t>> packed;       // encoded without the map
  std::vector<std::vector<uint8_t>> packed_map;   // encoded with the map
};

std::vector<uint8_t> encode(const std::string& json, int use_map) {
  uint32_t size = 0;
  uint8_t* data = json_to_msgpack(json.c_str(), &size, use_map);
  std::vector<uint8_t> out;
  if (data != nullptr) out.assign(data, data + size);
  std::free(data);
  return out;
}

// One conversion of message i; false when it fails.
bool convert(const Inputs& in, int op, size_t i) {
  switch (op) {
    case kEncode:
    case kEncodeMap: {
      uint32_t size = 0;
      uint8_t* data = json_to_msgpack(in.json[i].c_str(), &size, op == kEncodeMap);
      benchmark::DoNotOptimize(data);
      std::free(data);
      return data != nullptr;
    }
    default: {
      const auto& m = op == kDecode ? in.packed[i] : in.packed_map[i];
      char* text = msgpack_to_json(m.data(), static_cast<uint32_t>(m.size()), op == kDecodeMap);
      benchmark::DoNotOptimize(text);
      std::free(text);
      return text != nullptr;
    }
  }
}

// Each thread's count on a line of its own, so the counting shares nothing.
struct alignas(128) Count {
  long messages = 0;
  bool failed = false;
};

// Messages per second of `threads` threads converting for `cell` of wall time.
double run_cell(const Inputs& in, int op, int threads, std::chrono::milliseconds cell) {
  std::vector<Count> counts(static_cast<size_t>(threads));
  std::atomic<int> ready{0};
  std::atomic<bool> go{false}, stop{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      size_t i = (in.json.size() / static_cast<size_t>(threads)) * static_cast<size_t>(t);
      long n = 0;
      bool failed = false;
      ++ready;
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      while (!stop.load(std::memory_order_relaxed)) {
        // A few messages between looks at the clock flag.
        for (int k = 0; k < 8; ++k) {
          failed |= !convert(in, op, i);
          if (++i == in.json.size()) i = 0;
        }
        n += 8;
      }
      counts[static_cast<size_t>(t)].messages = n;
      counts[static_cast<size_t>(t)].failed = failed;
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  const auto start = std::chrono::steady_clock::now();
  go.store(true, std::memory_order_release);
  std::this_thread::sleep_for(cell);
  stop.store(true);
  for (auto& t : pool) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long total = 0;
  for (const Count& c : counts) {
    if (c.failed) {
      std::fprintf(stderr, "a %s conversion failed\n", kOpNames[op]);
      std::exit(1);
    }
    total += c.messages;
  }
  return static_cast<double>(total) / seconds;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string spread(const std::vector<double>& v, int digits) {
  char buf[96];
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  std::snprintf(buf, sizeof buf, "%.*f (%.*f..%.*f)", digits, median(v), digits, *lo, digits, *hi);
  return buf;
}

int cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  int cell_ms = 250;
  std::vector<int> only;
  for (int a = 1; a < argc; ++a) {
    if (std::strcmp(argv[a], "--quick") == 0) {
      rounds = 3;
      cell_ms = 120;
    } else if (std::strncmp(argv[a], "--rounds=", 9) == 0) {
      rounds = std::max(1, std::atoi(argv[a] + 9));
    } else if (std::strncmp(argv[a], "--cell-ms=", 10) == 0) {
      cell_ms = std::max(10, std::atoi(argv[a] + 10));
    } else if (std::strncmp(argv[a], "--threads=", 10) == 0) {
      std::stringstream list(argv[a] + 10);
      for (std::string item; std::getline(list, item, ',');) only.push_back(std::max(1, std::atoi(item.c_str())));
    } else {
      std::fprintf(stderr, "usage: %s [--quick] [--rounds=N] [--cell-ms=N] [--threads=N,N,...]\n", argv[0]);
      return 2;
    }
  }
  const char* dir = std::getenv("KORVEL_CORPUS_DIR");
  const std::string path = std::string(dir != nullptr && dir[0] ? dir : KORVEL_CORPUS_DIR) + "/messages.ndjson";
  std::ifstream file(path);
  if (!file) {
    std::printf("Threads benchmark skipped: %s is absent (set KORVEL_CORPUS_DIR).\n", path.c_str());
    return 0;
  }
  Inputs in;
  for (std::string line; std::getline(file, line);) {
    // The line feed stays: a bare number needs its delimiter.
    if (!line.empty()) in.json.push_back(line + "\n");
  }
  const std::string map = bench::train_map(in.json);
  if (in.json.empty() || map.empty() ||
      set_string_map(map.data(), static_cast<uint32_t>(map.size()), KORVEL_MAP_FORMAT_JSON) < 2) {
    std::fprintf(stderr, "no messages, or no map trained on them\n");
    return 1;
  }
  for (const auto& m : in.json) {
    in.packed.push_back(encode(m, 0));
    in.packed_map.push_back(encode(m, 1));
    if (in.packed.back().empty() || in.packed_map.back().empty()) {
      std::fprintf(stderr, "a message does not encode\n");
      return 1;
    }
  }

  const int n = cores();
  const int most = std::max(1, n - 1);  // all cores but one: the target's count
  std::vector<int> counts = {1, 2, 4, 8, most, n};
  counts.erase(std::remove_if(counts.begin(), counts.end(), [&](int c) { return c > n; }), counts.end());
  std::sort(counts.begin(), counts.end());
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
  if (!only.empty()) counts = only;

  // rate[op][count index][round]
  std::vector<std::vector<std::vector<double>>> rate(kOpCount, std::vector<std::vector<double>>(counts.size()));
  const auto cell = std::chrono::milliseconds(cell_ms);
  for (int round = -1; round < rounds; ++round) {
    for (size_t c = 0; c < counts.size(); ++c) {
      for (int op = 0; op < kOpCount; ++op) {
        const double r = run_cell(in, op, counts[c], round < 0 ? cell / 4 : cell);
        if (round >= 0) rate[op][c].push_back(r);
      }
    }
  }
  free_string_map();

  std::printf("\nThreads: %zu messages of messages.ndjson (%d cores usable, %d rounds of %d ms a cell, wall time)\n",
              in.json.size(), n, rounds, cell_ms);
  std::printf("%-8s", "threads");
  for (int op = 0; op < kOpCount; ++op) std::printf(" | %-15s %-22s", (std::string(kOpNames[op]) + " k/s").c_str(), "x one thread");
  std::printf("\n");
  // scaling[op][c][round]: the round's rate over the same round's one-thread rate.
  std::vector<std::vector<std::vector<double>>> scaling(kOpCount, std::vector<std::vector<double>>(counts.size()));
  for (size_t c = 0; c < counts.size(); ++c) {
    std::printf("%-8d", counts[c]);
    for (int op = 0; op < kOpCount; ++op) {
      for (int r = 0; r < rounds; ++r) scaling[op][c].push_back(rate[op][c][r] / rate[op][0][r]);
      std::printf(" | %-15.0f %-22s", median(rate[op][c]) / 1000, spread(scaling[op][c], 2).c_str());
    }
    std::printf("\n");
  }

  std::printf("\nSingle thread, with the map / without (messages/s, per round): ");
  for (int op : {kEncode, kDecode}) {
    std::vector<double> cost;
    for (int r = 0; r < rounds; ++r) cost.push_back(rate[op + 1][0][r] / rate[op][0][r]);
    std::printf("%s %s%s", kOpNames[op], spread(cost, 3).c_str(), op == kEncode ? ", " : "\n");
  }

  std::printf("\nTargets (ratios from this run):\n");
  const size_t at = static_cast<size_t>(std::find(counts.begin(), counts.end(), most) - counts.begin());
  for (int op : {kEncode, kDecode}) {
    if (at == counts.size()) break;
    std::vector<double> relative;
    for (int r = 0; r < rounds; ++r) relative.push_back(scaling[op + 1][at][r] / scaling[op][at][r]);
    const bool known = n >= 8;
    const double m = median(relative);
    std::printf("  %s  %s scaling with the map >= 0.8 of it without, %d threads: %s\n",
                !known ? "n/a " : m >= 0.8 ? "PASS" : "FAIL", kOpNames[op], most, spread(relative, 2).c_str());
  }
  if (n < 8) std::printf("  (fewer than 8 cores: the scaling targets can't be shown here)\n");
  return 0;
}
