// SPDX-License-Identifier: Apache-2.0
// Side-by-side comparison: Korvel's two conversions against other JSON and
// MessagePack libraries on the same inputs, in one run, on one thread.
//
// Every (input, library) pair is one Google Benchmark, repeated; the table
// keeps the median of the repetitions, in CPU time (the machine may be
// shared: time spent descheduled is not the library's). Inputs are the
// public corpus (an .ndjson file is converted one line per call, as the app
// converts one message at a time) and generated stress shapes of 1 KB (256
// different messages), 1 MB and 64 MB. Peak heap is taken on one extra,
// untimed call through the malloc hook of compare/heap_meter.cpp. After the
// table, Korvel and the peers its speed targets name take turns on each
// input in interleaved rounds (as --rounds below), and the targets are judged
// from those: the table's rows run minutes apart, under whatever load the
// machine had at the time.
//
// Usage: bench_compare [--inputs=SUBSTRING] [--quick] [--rounds=N] [benchmark flags]
//   --inputs  only the inputs whose name contains SUBSTRING
//   --quick   stress inputs up to 1 MB only, fewer repetitions
//   --rounds  instead of the table: on each input Korvel's encode beside
//             simdjson DOM to MessagePack and simdjson's parse alone, then
//             Korvel's decode beside nlohmann's decode and simdjson's parse
//             alone of the same text, each direction's rows timed in N
//             interleaved rounds after a warm-up; the peers' time over
//             Korvel's as the best passes' ratio with the rounds' min..max,
//             and Korvel's minor page faults a call
//   --encode-only, --decode-only  one direction of --rounds
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "compare/heap_meter.h"
#include "compare/map_training.h"
#include "compare/peers.h"
#include "compare/stress.h"
#include "korvel/korvel.h"
#include "rounds.h"

namespace {

using bench::Shape;

// ---- What is measured -----------------------------------------------------------

enum Op {
  kKorvelEncode,
  kKorvelEncodeMap,
  kSimdjsonToMp,
  kRapidjsonToMp,
  kNlohmannEncode,
  kSimdjsonParse,
  kMemcpy,
  kKorvelDecode,
  kKorvelDecodeMap,
  kNlohmannDecode,
  kOpCount
};

const char* const kOpNames[kOpCount] = {
    "korvel_encode",   "korvel_encode_map", "simdjson_dom_to_mp", "rapidjson_sax_to_mp",
    "nlohmann_encode", "simdjson_parse",    "memcpy",             "korvel_decode",
    "korvel_decode_map", "nlohmann_decode"};

bool is_decode(int op) { return op >= kKorvelDecode; }

// At 64 MB the slowest peers would take most of the run; the time-per-byte
// question there is Korvel's, with simdjson and memcpy beside it.
constexpr size_t kHugeInput = 64u << 20;
constexpr size_t kSmallInput = 1u << 10;
constexpr uint32_t kSmallVariants = 256;

struct InputSpec {
  std::string name;
  std::string path;  // corpus file, or empty for a stress input
  bool per_line = false;
  Shape shape = Shape::kIntArray;
  size_t size = 0;  // stress size
  bool stress() const { return path.empty(); }
};

struct Result {
  bool ran = false;
  std::string failure;     // why there is no figure
  double ns = 0;           // median time of one pass over the input
  double out_bytes = 0;    // output of one pass
  double peak = -1;        // peak heap of one call, bytes
  double peak_input = 0;   // input of the call the peak was taken on
  double peak_output = 0;  // its output
};

std::vector<InputSpec> g_inputs;
std::vector<std::vector<Result>> g_results;  // [input][op]
std::vector<size_t> g_json_bytes;            // [input], once loaded

// ---- Inputs, built when first needed and dropped when the next input starts --------

struct Loaded {
  std::vector<std::string> docs;     // one per call
  std::vector<std::string> padded;   // the same with simdjson's padding after them
  size_t json_bytes = 0;
  std::string map;                   // trained string map, JSON form
  bool have_packed = false, have_packed_map = false, have_nlohmann = false;
  std::vector<std::vector<uint8_t>> packed, packed_map, nlohmann;
  std::vector<uint8_t> copy;         // memcpy destination
};

size_t g_loaded_index = SIZE_MAX;
std::unique_ptr<Loaded> g_loaded;
size_t g_map_for = SIZE_MAX;  // input whose trained map is installed

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Frees the loaded input, so that the next load reads its input again.
void unload() {
  g_loaded.reset();
  g_loaded_index = SIZE_MAX;
}

// Input `index`, built from its file or shape.
std::unique_ptr<Loaded> build_input(size_t index) {
  auto loaded = std::make_unique<Loaded>();
  const InputSpec& spec = g_inputs[index];
  if (spec.stress()) {
    // Small inputs come as many different messages, one call each: the same
    // kilobyte converted over and over would let the branch predictors learn
    // it by heart and flatter the per-byte time.
    const uint32_t variants = spec.size <= kSmallInput ? kSmallVariants : 1;
    for (uint32_t v = 0; v < variants; ++v) loaded->docs.push_back(bench::make_stress(spec.shape, spec.size, v));
  } else if (spec.per_line) {
    std::istringstream lines(read_file(spec.path));
    for (std::string line; std::getline(lines, line);)
      if (line.find_first_not_of(" \t\r") != std::string::npos) loaded->docs.push_back(line);
  } else {
    loaded->docs.push_back(read_file(spec.path));
  }
  for (const std::string& d : loaded->docs) {
    loaded->json_bytes += d.size();
    std::string p = d;
    p.append(bench::SimdjsonPeer::padding(), '\0');
    loaded->padded.push_back(std::move(p));
  }
  g_json_bytes[index] = loaded->json_bytes;
  return loaded;
}

Loaded& load(size_t index) {
  if (g_loaded_index == index) return *g_loaded;
  unload();
  g_loaded = build_input(index);
  g_loaded_index = index;
  return *g_loaded;
}

// The library prints a line on standard output when it rejects a text; the
// table goes there too, so untimed checking calls run with it silenced.
struct QuietStdout {
  int saved;
  QuietStdout() {
    std::fflush(stdout);
    saved = dup(1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
  }
};

void install_map(size_t index, Loaded& in) {
  if (g_map_for == index) return;
  if (in.map.empty()) in.map = bench::train_map(in.docs);
  if (!in.map.empty()) set_string_map(in.map.data(), static_cast<uint32_t>(in.map.size()), 1);
  g_map_for = index;
}

void drop_map() {
  if (g_map_for == SIZE_MAX) return;
  free_string_map();
  g_map_for = SIZE_MAX;
}

bool korvel_pack_all(Loaded& in, int use_map, std::vector<std::vector<uint8_t>>* out) {
  QuietStdout quiet;
  for (const std::string& d : in.docs) {
    uint32_t size = 0;
    uint8_t* p = json_to_msgpack(d.c_str(), &size, use_map);
    if (p == nullptr) return false;
    out->emplace_back(p, p + size);
    std::free(p);
  }
  return true;
}

bool stack_is_large() {
  rlimit limit{};
  getrlimit(RLIMIT_STACK, &limit);
  return limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= (512ull << 20);
}

std::unique_ptr<bench::SimdjsonPeer> g_simdjson, g_simdjson_deep;
bool g_want_sizes = true;  // off in the timed loops

bench::SimdjsonPeer& simdjson_for(const InputSpec& spec) {
  if (spec.stress() && spec.shape == Shape::kDeepNesting) {
    if (!g_simdjson_deep) g_simdjson_deep = std::make_unique<bench::SimdjsonPeer>(bench::kDeepestNesting + 8);
    return *g_simdjson_deep;
  }
  if (!g_simdjson) g_simdjson = std::make_unique<bench::SimdjsonPeer>(1024);
  return *g_simdjson;
}

// One call of `op` on document i of the input; the output size, or -1.
long long call(int op, const InputSpec& spec, Loaded& in, size_t i, bench::SimdjsonPeer& simd) {
  const bool deep = spec.stress() && spec.shape == Shape::kDeepNesting;
  switch (op) {
    case kKorvelEncode:
    case kKorvelEncodeMap: {
      uint32_t size = 0;
      uint8_t* p = json_to_msgpack(in.docs[i].c_str(), &size, op == kKorvelEncodeMap);
      if (p == nullptr) return -1;
      std::free(p);
      return size;
    }
    case kSimdjsonToMp: return simd.to_msgpack(in.padded[i].data(), in.docs[i].size());
    case kSimdjsonParse: return simd.parse_only(in.padded[i].data(), in.docs[i].size());
    case kRapidjsonToMp: return bench::rapidjson_encode(in.docs[i].data(), in.docs[i].size(), deep);
    case kNlohmannEncode: return bench::nlohmann_encode(in.docs[i]);
    case kMemcpy:
      std::memcpy(in.copy.data(), in.docs[i].data(), in.docs[i].size());
      benchmark::ClobberMemory();
      return static_cast<long long>(in.docs[i].size());
    case kKorvelDecode:
    case kKorvelDecodeMap: {
      const auto& m = op == kKorvelDecode ? in.packed[i] : in.packed_map[i];
      char* text = msgpack_to_json(m.data(), static_cast<uint32_t>(m.size()), op == kKorvelDecodeMap);
      if (text == nullptr) return -1;
      // The timed loops leave the length alone: nlohmann's dump hands it back
      // for free, so measuring it here would tax Korvel alone.
      const long long n = g_want_sizes ? static_cast<long long>(std::strlen(text)) : 0;
      std::free(text);
      return n;
    }
    case kNlohmannDecode: return bench::nlohmann_decode(in.nlohmann[i]);
  }
  return -1;
}

// Untimed setup for (input, op); an empty string when it can run, else why not.
std::string prepare(int op, size_t index, Loaded& in) {
  const InputSpec& spec = g_inputs[index];
  const bool deep = spec.stress() && spec.shape == Shape::kDeepNesting;
  if (op == kKorvelEncodeMap || op == kKorvelDecodeMap) {
    install_map(index, in);
    if (in.map.empty()) return "no string worth a code";
  } else if (op == kKorvelEncode || op == kKorvelDecode) {
    drop_map();
  }
  if (op == kKorvelDecode && !in.have_packed) {
    in.have_packed = true;
    if (!korvel_pack_all(in, 0, &in.packed)) in.packed.clear();
  }
  if (op == kKorvelDecodeMap && !in.have_packed_map) {
    in.have_packed_map = true;
    if (!korvel_pack_all(in, 1, &in.packed_map)) in.packed_map.clear();
  }
  if ((op == kKorvelDecode && in.packed.empty()) || (op == kKorvelDecodeMap && in.packed_map.empty()))
    return "encode failed";
  if ((op == kNlohmannEncode || op == kNlohmannDecode || op == kRapidjsonToMp) && spec.size >= kHugeInput)
    return "skipped at this size";
  if ((op == kNlohmannEncode || op == kNlohmannDecode) && deep && !stack_is_large())
    return "recursive: needs ulimit -s >= 512 MB";
  if (op == kNlohmannDecode && !in.have_nlohmann) {
    in.have_nlohmann = true;
    for (const std::string& d : in.docs) {
      std::vector<uint8_t> m;
      if (!bench::nlohmann_pack(d, &m)) {
        in.nlohmann.clear();
        break;
      }
      in.nlohmann.push_back(std::move(m));
    }
  }
  if (op == kNlohmannDecode && in.nlohmann.empty()) return "encode failed";
  if (op == kMemcpy && in.copy.size() < in.json_bytes) in.copy.assign(in.json_bytes, 1);
  return {};
}

void measure_peak(int op, size_t index, Loaded& in, Result& r) {
  const InputSpec& spec = g_inputs[index];
  if (op == kMemcpy || op == kSimdjsonParse) return;
  // For per-line inputs: the largest message, the one that allocates most.
  size_t i = 0;
  for (size_t k = 1; k < in.docs.size(); ++k)
    if (in.docs[k].size() > in.docs[i].size()) i = k;
  std::unique_ptr<bench::SimdjsonPeer> fresh;
  if (op == kSimdjsonToMp) {
    const bool deep = spec.stress() && spec.shape == Shape::kDeepNesting;
    fresh = std::make_unique<bench::SimdjsonPeer>(deep ? bench::kDeepestNesting + 8 : 1024);
  }
  long long out;
  size_t peak;
  if (op == kKorvelEncode || op == kKorvelEncodeMap) {
    // The output that the limit allows for is the block the caller gets,
    // which is never smaller than 8192 bytes.
    uint32_t size = 0;
    bench::HeapMeter meter;
    uint8_t* p = json_to_msgpack(in.docs[i].c_str(), &size, op == kKorvelEncodeMap);
    peak = meter.peak();
    out = p != nullptr ? static_cast<long long>(malloc_usable_size(p)) : -1;
    std::free(p);
  } else {
    bench::HeapMeter meter;
    out = call(op, spec, in, i, fresh ? *fresh : simdjson_for(spec));
    peak = meter.peak();
  }
  if (out < 0) return;
  r.peak = static_cast<double>(peak);
  r.peak_input = static_cast<double>(is_decode(op) ? (op == kKorvelDecode      ? in.packed[i].size()
                                                      : op == kKorvelDecodeMap ? in.packed_map[i].size()
                                                                               : in.nlohmann[i].size())
                                                   : in.docs[i].size());
  r.peak_output = static_cast<double>(out);
}

void run_one(benchmark::State& state, size_t index, int op) {
  Loaded& in = load(index);
  const InputSpec& spec = g_inputs[index];
  Result& r = g_results[index][op];
  const std::string why = prepare(op, index, in);
  if (!why.empty()) {
    r.failure = why;
    state.SkipWithError(why.c_str());
    return;
  }
  bench::SimdjsonPeer& simd = simdjson_for(spec);
  if (!r.ran) {
    r.ran = true;
    QuietStdout quiet;
    double out = 0;
    for (size_t i = 0; i < in.docs.size(); ++i) {
      const long long n = call(op, spec, in, i, simd);
      if (n < 0) {
        const bool deep = spec.stress() && spec.shape == Shape::kDeepNesting;
        r.failure = (deep && (op == kKorvelDecode || op == kKorvelDecodeMap)) ? "rejected by design" : "failed";
        break;
      }
      out += static_cast<double>(n);
    }
    r.out_bytes = out;
    if (r.failure.empty()) measure_peak(op, index, in, r);
  }
  if (!r.failure.empty()) {
    state.SkipWithError(r.failure.c_str());
    return;
  }
  const size_t n = in.docs.size();
  g_want_sizes = false;
  for (auto _ : state) {
    for (size_t i = 0; i < n; ++i) benchmark::DoNotOptimize(call(op, spec, in, i, simd));
  }
  g_want_sizes = true;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(is_decode(op) ? r.out_bytes : static_cast<double>(in.json_bytes)));
}

// ---- Interleaved rounds ------------------------------------------------------------
// The table's medians come from rows run one after another, minutes apart on
// a large input; on a shared machine the load moves in between. Here the
// three rows of a direction take turns within each round, so that a ratio
// compares passes run under the same load. The rows of all inputs but the
// largest take their turns over the whole phase (see run_rounds); the
// first calls of a pass after another input's may then fault pages in, which
// the best pass leaves out and the faults a call show.

// One direction's rows: Korvel's first, then the two peers it is set against.
struct RoundRows {
  int ops[3];
};

// One direction's rounds on one input: whether each row ran, Korvel's best
// pass, its minor page faults a call over all timed passes, and each peer's
// time over Korvel's (the best passes' ratio, with the rounds' min..max).
struct RoundResult {
  bool runs[3] = {false, false, false};
  double best_us = 0;
  double faults_per_call = 0;
  korvel::bench::Ratio ratio[2] = {};
};

// Each input's rounds, encode and decode, for the targets.
std::vector<RoundResult> g_encode_rounds, g_decode_rounds;

// One direction's rounds on one input, taken a round at a time. The rows
// are checked and warmed up when it is made; it holds on to the input.
class InputRounds {
 public:
  InputRounds(size_t index, Loaded& in, const RoundRows& rows, double millis)
      : spec_(g_inputs[index]), in_(in), simd_(simdjson_for(spec_)), millis_(millis) {
    bool* const runs = result_.runs;
    {
      QuietStdout quiet;
      for (int k = 0; k < 3; ++k) {
        ops_[k] = rows.ops[k];
        runs[k] = prepare(ops_[k], index, in).empty();
        for (size_t i = 0; runs[k] && i < in.docs.size(); ++i) runs[k] = call(ops_[k], spec_, in, i, simd_) >= 0;
      }
    }
    if (!runs[0]) return;
    for (int k = 0; k < 3; ++k)
      if (runs[k]) korvel::bench::best_pass([this, k] { return pass(k); }, millis_);  // warm-up
    korvel_calls_ = 0;
  }

  // Each row's best pass, in turn.
  void round() {
    if (!result_.runs[0]) return;
    g_want_sizes = false;
    for (int k = 0; k < 3; ++k) {
      if (!result_.runs[k]) continue;
      rusage before{}, after{};
      getrusage(RUSAGE_SELF, &before);
      seconds_[k].push_back(korvel::bench::best_pass([this, k] { return pass(k); }, millis_));
      getrusage(RUSAGE_SELF, &after);
      if (k == 0) faults_ += after.ru_minflt - before.ru_minflt;
    }
    g_want_sizes = true;
  }

  RoundResult result() const {
    RoundResult r = result_;
    if (!r.runs[0] || seconds_[0].empty()) return r;
    for (int k = 1; k <= 2; ++k)
      if (r.runs[k]) r.ratio[k - 1] = korvel::bench::ratio_of(seconds_[k], seconds_[0]);
    r.best_us = *std::min_element(seconds_[0].begin(), seconds_[0].end()) * 1e6;
    r.faults_per_call = static_cast<double>(faults_) / static_cast<double>(korvel_calls_ ? korvel_calls_ : 1);
    return r;
  }

 private:
  size_t pass(int k) {
    size_t sink = 0;
    for (size_t i = 0; i < in_.docs.size(); ++i) sink += static_cast<size_t>(call(ops_[k], spec_, in_, i, simd_));
    if (k == 0) korvel_calls_ += in_.docs.size();
    return sink;
  }

  const InputSpec& spec_;
  Loaded& in_;
  bench::SimdjsonPeer& simd_;
  const double millis_;
  int ops_[3] = {};
  RoundResult result_;
  std::vector<double> seconds_[3];
  size_t korvel_calls_ = 0;
  long faults_ = 0;
};

std::string ratio_text(const korvel::bench::Ratio& r) {
  char b[64];
  std::snprintf(b, sizeof b, "%.2f (%.2f..%.2f)", r.best, r.low, r.high);
  return b;
}

// A row's cells: Korvel's best pass in microseconds, its faults a call, and
// each peer's ratio; "-" for a row that could not run.
std::string round_cells(const RoundResult& r) {
  char b[160];
  if (!r.runs[0]) {
    std::snprintf(b, sizeof b, "%9s %7s  %-20s %-20s", "failed", "-", "-", "-");
    return b;
  }
  const std::string peer = r.runs[1] ? ratio_text(r.ratio[0]) : "-";
  const std::string parse = r.runs[2] ? ratio_text(r.ratio[1]) : "-";
  std::snprintf(b, sizeof b, "%9.1f %7.1f  %-20s %-20s", r.best_us, r.faults_per_call, peer.c_str(), parse.c_str());
  return b;
}

// The inputs below 64 MB are all held at once and take their rounds in turns:
// round r of each of them, then round r + 1. The machine's slow stretches
// last seconds; spread over the whole phase they fall on a round or two of
// each input, which its best passes then miss, rather than on every round of
// the inputs that happen to run through them. A 64 MB input is held alone
// and takes its rounds in one go, after the others.
bool spread_rounds(size_t index) { return !(g_inputs[index].stress() && g_inputs[index].size >= kHugeInput); }

void run_rounds(int rounds, double millis, bool encode, bool decode) {
  const RoundRows kEncode{{kKorvelEncode, kSimdjsonToMp, kSimdjsonParse}};
  const RoundRows kDecode{{kKorvelDecode, kNlohmannDecode, kSimdjsonParse}};
  struct Direction {
    RoundRows rows;
    std::vector<RoundResult>* results;
  };
  std::vector<Direction> directions;
  if (encode) directions.push_back({kEncode, &g_encode_rounds});
  if (decode) directions.push_back({kDecode, &g_decode_rounds});
  unload();
  {
    std::vector<std::unique_ptr<Loaded>> held(g_inputs.size());
    for (size_t index = 0; index < g_inputs.size(); ++index)
      if (spread_rounds(index)) held[index] = build_input(index);
    struct Taking {
      size_t index;
      std::vector<RoundResult>* results;
      std::unique_ptr<InputRounds> rounds;
    };
    std::vector<Taking> taking;
    for (const Direction& d : directions)
      for (size_t index = 0; index < g_inputs.size(); ++index)
        if (held[index]) taking.push_back({index, d.results, std::make_unique<InputRounds>(index, *held[index], d.rows, millis)});
    for (int r = 0; r < rounds; ++r)
      for (Taking& t : taking) t.rounds->round();
    for (Taking& t : taking) (*t.results)[t.index] = t.rounds->result();
  }
  for (size_t index = 0; index < g_inputs.size(); ++index) {
    if (spread_rounds(index)) continue;
    Loaded& in = load(index);
    for (const Direction& d : directions) {
      InputRounds taken(index, in, d.rows, millis);
      for (int r = 0; r < rounds; ++r) taken.round();
      (*d.results)[index] = taken.result();
    }
    unload();
  }

  std::printf("%-22s", "input");
  if (encode) std::printf(" | %9s %7s  %-20s %-20s", "K-enc us", "flt/call", "simd>mp / K-enc", "simd-parse / K-enc");
  if (decode) std::printf(" | %9s %7s  %-20s %-20s", "K-dec us", "flt/call", "nlohmann / K-dec", "simd-parse / K-dec");
  std::printf("\n");
  for (size_t index = 0; index < g_inputs.size(); ++index) {
    std::printf("%-22s", g_inputs[index].name.c_str());
    if (encode) std::printf(" | %s", round_cells(g_encode_rounds[index]).c_str());
    if (decode) std::printf(" | %s", round_cells(g_decode_rounds[index]).c_str());
    std::printf("\n");
  }
  std::fflush(stdout);
}

// ---- Collecting the medians --------------------------------------------------------

class Collector : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(const Context&) override { return true; }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto it = ids_.find(run.run_name.function_name);
      if (it == ids_.end()) continue;
      Result& r = g_results[it->second.first][it->second.second];
      if (run.error_occurred) {
        if (r.failure.empty()) r.failure = run.error_message;
        continue;
      }
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        r.ns = run.GetAdjustedCPUTime();
        std::fprintf(stderr, "  %-44s %12.0f ns\n", run.run_name.function_name.c_str(), r.ns);
      }
    }
  }
  std::map<std::string, std::pair<size_t, int>> ids_;
};

// ---- The table -----------------------------------------------------------------------

std::string fixed(double v, int decimals) {
  char b[48];
  std::snprintf(b, sizeof b, "%.*f", decimals, v);
  return b;
}

const Result& at(size_t input, int op) { return g_results[input][op]; }

bool has(size_t input, int op) { return at(input, op).failure.empty() && at(input, op).ns > 0; }

}  // namespace

// Throughput of one cell: JSON bytes per second (input for encoders, output
// for decoders), in MB/s (10^6 bytes).
static double throughput(size_t input, int op, double json_in) {
  const Result& r = at(input, op);
  const double bytes = is_decode(op) ? r.out_bytes : json_in;
  return bytes / r.ns * 1e3;
}

static std::string cell(size_t input, int op, double json_in) {
  const Result& r = at(input, op);
  if (!r.failure.empty()) {
    if (r.failure == "rejected by design") return "rejected*";
    if (r.failure == "no string worth a code") return "no map";
    if (r.failure.rfind("recursive", 0) == 0) return "stack";
    if (r.failure.rfind("skipped", 0) == 0) return "skip";
    return "fail";
  }
  if (r.ns <= 0) return "-";
  return fixed(throughput(input, op, json_in), 0);
}

static std::string ratio(size_t input, int mine, int theirs) {
  if (!has(input, mine) || !has(input, theirs)) return "-";
  return fixed(at(input, theirs).ns / at(input, mine).ns, 2);
}

struct Table {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;  // an empty row draws a rule
  void print() const {
    std::vector<size_t> width(header.size());
    for (size_t c = 0; c < header.size(); ++c) width[c] = header[c].size();
    for (const auto& row : rows)
      for (size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
    auto line = [&](const std::vector<std::string>& row) {
      for (size_t c = 0; c < header.size(); ++c) {
        const std::string& s = c < row.size() ? row[c] : std::string();
        if (c == 0)
          std::printf("%-*s", static_cast<int>(width[c]), s.c_str());
        else
          std::printf("  %*s", static_cast<int>(width[c]), s.c_str());
      }
      std::printf("\n");
    };
    line(header);
    size_t total = 0;
    for (size_t w : width) total += w + 2;
    for (const auto& row : rows) {
      if (row.empty())
        std::printf("%s\n", std::string(total - 2, '-').c_str());
      else
        line(row);
    }
  }
};

static double json_bytes_of(size_t input) { return static_cast<double>(g_json_bytes[input]); }

int main(int argc, char** argv) {
  std::string only;
  bool quick = false;
  int rounds = 0;
  bool encode_rounds = true, decode_rounds = true;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--inputs=", 9) == 0)
      only = argv[i] + 9;
    else if (std::strcmp(argv[i], "--quick") == 0)
      quick = true;
    else if (std::strncmp(argv[i], "--rounds=", 9) == 0)
      rounds = std::atoi(argv[i] + 9);
    else if (std::strcmp(argv[i], "--encode-only") == 0)
      decode_rounds = false;
    else if (std::strcmp(argv[i], "--decode-only") == 0)
      encode_rounds = false;
    else
      rest.push_back(argv[i]);
  }
  int rest_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_argc, rest.data());

  // Inputs: every file of the corpus, then the stress shapes.
  const std::string corpus = KORVEL_CORPUS_DIR;
  std::vector<std::string> files;
  if (DIR* dir = opendir(corpus.c_str())) {
    while (dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
      const bool json = name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0;
      const bool ndjson = name.size() > 7 && name.compare(name.size() - 7, 7, ".ndjson") == 0;
      if (json || ndjson) files.push_back(name);
    }
    closedir(dir);
  }
  std::sort(files.begin(), files.end());
  if (files.empty()) std::fprintf(stderr, "bench_compare: no corpus files in %s\n", corpus.c_str());
  for (const std::string& f : files) {
    InputSpec s;
    s.name = f;
    s.path = corpus + "/" + f;
    s.per_line = f.size() > 7 && f.compare(f.size() - 7, 7, ".ndjson") == 0;
    g_inputs.push_back(s);
  }
  const size_t kSizes[] = {1u << 10, 1u << 20, 64u << 20};
  for (Shape shape : bench::kAllShapes) {
    for (size_t size : kSizes) {
      if (quick && size > (1u << 20)) continue;
      InputSpec s;
      s.shape = shape;
      s.size = size;
      s.name = std::string(bench::shape_name(shape)) + (size == kSizes[0] ? " 1KB" : size == kSizes[1] ? " 1MB" : " 64MB");
      g_inputs.push_back(s);
    }
  }
  if (!only.empty()) {
    std::vector<InputSpec> kept;
    for (const InputSpec& s : g_inputs)
      if (s.name.find(only) != std::string::npos) kept.push_back(s);
    g_inputs = kept;
  }
  g_results.assign(g_inputs.size(), std::vector<Result>(kOpCount));
  g_json_bytes.assign(g_inputs.size(), 0);
  g_encode_rounds.assign(g_inputs.size(), RoundResult{});
  g_decode_rounds.assign(g_inputs.size(), RoundResult{});
  if (rounds > 0) {
    // A 64 MB pass takes a tenth of a second or more: a few passes a round.
    run_rounds(rounds, quick ? 100 : 300, encode_rounds, decode_rounds);
    unload();
    return 0;
  }

  Collector collector;
  for (size_t i = 0; i < g_inputs.size(); ++i) {
    const bool big = g_inputs[i].size >= (64u << 20);
    for (int op = 0; op < kOpCount; ++op) {
      std::string name = g_inputs[i].name + "/" + kOpNames[op];
      for (char& c : name)
        if (c == ' ') c = '_';
      collector.ids_[name] = {i, op};
      benchmark::RegisterBenchmark(name.c_str(), [i, op](benchmark::State& st) { run_one(st, i, op); })
          ->Repetitions(quick ? 3 : big ? 3 : 5)
          ->MinTime(big ? 0.001 : quick ? 0.01 : 0.05)
          // Each library's first calls on an input would otherwise be timed
          // with cold caches and predictors, right after the untimed checks
          // and the heap measurement: a bias against whichever runs first.
          ->MinWarmUpTime(big ? 0 : quick ? 0.01 : 0.05)
          ->ReportAggregatesOnly(true)
          ->Unit(benchmark::kNanosecond);
    }
  }
  std::fprintf(stderr, "bench_compare: %zu inputs x %d libraries, medians of repeated runs\n", g_inputs.size(),
               static_cast<int>(kOpCount));
  benchmark::RunSpecifiedBenchmarks(&collector);
  drop_map();
  unload();

  // ---- One table --------------------------------------------------------------------
  Table t;
  t.header = {"input",        "KB",          "K-enc",     "K-enc+map", "simd>mp",  "rapid>mp",
              "nloh-enc",     "simd-parse",  "memcpy",    "K/simd",    "K/rapid",  "K/nloh",
              "heap/B",       "limit/B",     "K-dec",     "K-dec+map", "nloh-dec", "Kd/nloh",
              "dheap/B"};
  bool stress_started = false;
  for (size_t i = 0; i < g_inputs.size(); ++i) {
    const InputSpec& s = g_inputs[i];
    if (s.stress() && !stress_started) {
      stress_started = true;
      t.rows.push_back({});
    }
    const double in = json_bytes_of(i);
    const bool many = s.per_line || (s.stress() && s.size <= kSmallInput);
    std::vector<std::string> row = {s.name + (s.per_line ? " (per line)" : s.stress() && many ? " x256" : ""),
                                    fixed(in / 1024, 0)};
    for (int op : {kKorvelEncode, kKorvelEncodeMap, kSimdjsonToMp, kRapidjsonToMp, kNlohmannEncode, kSimdjsonParse,
                   kMemcpy})
      row.push_back(cell(i, op, in));
    row.push_back(ratio(i, kKorvelEncode, kSimdjsonToMp));
    row.push_back(ratio(i, kKorvelEncode, kRapidjsonToMp));
    row.push_back(ratio(i, kKorvelEncode, kNlohmannEncode));
    const Result& e = at(i, kKorvelEncode);
    row.push_back(e.peak >= 0 ? fixed(e.peak / e.peak_input, 2) : "-");
    row.push_back(e.peak >= 0 ? fixed((2 * e.peak_input + e.peak_output) / e.peak_input, 2) : "-");
    for (int op : {kKorvelDecode, kKorvelDecodeMap, kNlohmannDecode}) row.push_back(cell(i, op, in));
    row.push_back(ratio(i, kKorvelDecode, kNlohmannDecode));
    const Result& d = at(i, kKorvelDecode);
    row.push_back(d.peak >= 0 ? fixed(d.peak / d.peak_output, 2) : "-");
    t.rows.push_back(row);
  }
  std::printf(
      "\nMB/s of JSON (10^6 bytes/s; encoders: JSON in, decoders: JSON text out), median of repetitions, one "
      "thread, CPU time.\nK = Korvel. K/x = x's time / Korvel's time on the same input. heap/B = peak heap of one Korvel "
      "encode per input byte; limit/B = (2 x input + output block) per input byte; dheap/B = peak heap of one decode "
      "per byte of JSON out. Per-line inputs: one call per message, heap of the largest message.\n"
      "rejected* = nesting beyond 32 levels, refused by the decoder by design.\n\n");
  t.print();

  // Time per byte across sizes, Korvel, for every stress shape.
  std::printf(
      "\nKorvel time per byte (ns/B) at 1 KB / 1 MB / 64 MB, and the largest over the smallest; memcpy's\n"
      "own largest over smallest shows what the memory system alone costs at 64 MB:\n");
  Table flat;
  flat.header = {"shape",   "enc 1KB", "enc 1MB", "enc 64MB", "enc max/min",   "dec 1KB",
                 "dec 1MB", "dec 64MB", "dec max/min", "memcpy max/min"};
  for (Shape shape : bench::kAllShapes) {
    std::vector<std::string> row = {bench::shape_name(shape)};
    for (int op : {kKorvelEncode, kKorvelDecode, kMemcpy}) {
      double lo = 1e300, hi = 0;
      int n = 0;
      for (const char* size : {" 1KB", " 1MB", " 64MB"}) {
        std::string cellv = "-";
        for (size_t i = 0; i < g_inputs.size(); ++i) {
          if (g_inputs[i].name != std::string(bench::shape_name(shape)) + size) continue;
          const Result& r = at(i, op);
          if (!r.failure.empty()) {
            cellv = r.failure == "rejected by design" ? "rejected*" : "fail";
          } else if (r.ns > 0) {
            const double per = r.ns / json_bytes_of(i);
            cellv = fixed(per, 3);
            lo = std::min(lo, per);
            hi = std::max(hi, per);
            ++n;
          }
        }
        if (op != kMemcpy) row.push_back(cellv);
      }
      row.push_back(n >= 2 ? fixed(hi / lo, 2) : "-");
    }
    flat.rows.push_back(row);
  }
  flat.print();
  {
    // Every conversion writes its output into fresh heap blocks; at 64 MB
    // they come straight from the kernel, page by page. What that costs
    // alone, per byte: malloc, one memset, free.
    std::printf("For scale, a fresh block written once (malloc, memset, free) costs");
    for (size_t size : kSizes) {
      if (quick && size > (1u << 20)) continue;
      std::vector<double> runs;
      for (int r = 0; r < 5; ++r) {
        const int calls = size >= (64u << 20) ? 1 : static_cast<int>((64u << 20) / size);
        const auto t0 = std::chrono::steady_clock::now();
        for (int c = 0; c < calls; ++c) {
          void* block = std::malloc(size);
          std::memset(block, 1, size);
          benchmark::DoNotOptimize(block);
          std::free(block);
        }
        runs.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
                       (static_cast<double>(size) * calls));
      }
      std::sort(runs.begin(), runs.end());
      std::printf(" %.3f", runs[runs.size() / 2]);
    }
    std::printf(" ns/B at 1 KB / 1 MB / 64 MB.\n");
  }

  // ---- The targets ------------------------------------------------------------------
  // The table's rows ran one after another, minutes apart on the large
  // inputs, while the machine's load moved: its ratios set passes against
  // each other that ran under different loads. The speed targets are judged
  // from interleaved rounds instead, which time Korvel and its peers in turn.
  std::printf(
      "\nInterleaved rounds, the basis of the speed targets below: on each input Korvel's encode beside simdjson DOM "
      "to MessagePack\nand simdjson's parse alone, then Korvel's decode beside nlohmann's decode and simdjson's parse "
      "alone, taking turns\nin each round after a warm-up; every input below 64 MB takes round r before any takes "
      "round r + 1.\nA peer's time over Korvel's: the best passes' ratio (the rounds' min..max).\nflt/call = "
      "Korvel's minor page faults a call.\n");
  // Seven rounds: the machine's slow stretches (another guest on the same
  // core) last seconds, and more rounds give the best passes more chances
  // to fall outside them.
  run_rounds(quick ? 3 : 7, quick ? 50 : 150, true, true);
  unload();

  std::printf("\nTargets (speed ratios from the interleaved rounds, the rest from the table):\n");
  int failed = 0;
  auto verdict = [&](bool known, bool ok, const std::string& what, const std::string& figure) {
    const char* v = !known ? "n/a " : ok ? "PASS" : "FAIL";
    if (known && !ok) ++failed;
    std::printf("  %s  %-58s %s\n", v, what.c_str(), figure.c_str());
  };
  auto find = [&](const char* name) -> long {
    for (size_t i = 0; i < g_inputs.size(); ++i)
      if (g_inputs[i].name == name) return static_cast<long>(i);
    return -1;
  };
  // A peer's ratio from the rounds: the round results, the peer (0 or 1).
  auto rounds_known = [&](long i, const std::vector<RoundResult>& rounds, int peer) {
    return i >= 0 && rounds[i].runs[0] && rounds[i].runs[peer + 1];
  };
  auto rounds_figure = [&](const korvel::bench::Ratio& r, double scale) {
    return ratio_text(korvel::bench::Ratio{r.best * scale, r.low * scale, r.high * scale}) + "x";
  };
  for (const char* name : {"twitter.json", "citm_catalog.json", "canada.json", "messages.ndjson"}) {
    const long i = find(name);
    const bool k1 = rounds_known(i, g_encode_rounds, 0);
    const bool k2 = i >= 0 && has(i, kKorvelEncode) && has(i, kNlohmannEncode);
    const bool k3 = rounds_known(i, g_decode_rounds, 0);
    verdict(k1, k1 && g_encode_rounds[i].ratio[0].best >= 1.0,
            std::string("encode >= 1.0x simdjson DOM to MessagePack, ") + name,
            k1 ? rounds_figure(g_encode_rounds[i].ratio[0], 1) : "-");
    verdict(k2, k2 && at(i, kNlohmannEncode).ns >= 10 * at(i, kKorvelEncode).ns,
            std::string("encode >= 10x nlohmann (table), ") + name,
            k2 ? ratio(i, kKorvelEncode, kNlohmannEncode) + "x" : "-");
    verdict(k3, k3 && g_decode_rounds[i].ratio[0].best >= 10,
            std::string("decode >= 10x nlohmann, ") + name, k3 ? rounds_figure(g_decode_rounds[i].ratio[0], 1) : "-");
  }
  {
    const long i = find("twitter.json");
    const bool k = i >= 0 && has(i, kKorvelDecode);
    const double gbps = k ? throughput(i, kKorvelDecode, json_bytes_of(i)) / 1000 : 0;
    verdict(k, gbps >= 1.0, "decode >= 1 GB/s of JSON out, twitter.json", k ? fixed(gbps, 2) + " GB/s" : "-");
  }
  // Ahead of the peer on every input, not only the headline files: the
  // worst input's figure, and how many fall short.
  auto every_input = [&](const std::vector<RoundResult>& rounds, int peer, double target, const std::string& what) {
    const korvel::bench::Ratio* worst = nullptr;
    std::string worst_name = "-";
    int below = 0;
    for (size_t i = 0; i < g_inputs.size(); ++i) {
      if (!rounds_known(static_cast<long>(i), rounds, peer)) continue;
      const korvel::bench::Ratio& r = rounds[i].ratio[peer];
      if (r.best < target) ++below;
      if (worst == nullptr || r.best < worst->best) worst = &r, worst_name = g_inputs[i].name;
    }
    verdict(worst != nullptr, below == 0, what,
            worst != nullptr
                ? "worst " + rounds_figure(*worst, 1) + " (" + worst_name + "), " + std::to_string(below) + " below"
                : "-");
  };
  every_input(g_encode_rounds, 0, 1.2, "encode >= 1.2x simdjson DOM to MessagePack, every input");
  every_input(g_decode_rounds, 0, 10, "decode >= 10x nlohmann, every input it decodes");
  for (const char* name : {"twitter.json", "citm_catalog.json", "messages.ndjson"}) {
    const long i = find(name);
    const bool k = rounds_known(i, g_encode_rounds, 1);
    verdict(k, k && g_encode_rounds[i].ratio[1].best >= 0.8, std::string("encode >= 0.8x simdjson parse alone, ") + name,
            k ? rounds_figure(g_encode_rounds[i].ratio[1], 1) : "-");
  }
  for (const char* name : {"twitter.json", "messages.ndjson"}) {
    // MB/s of JSON out against simdjson's MB/s of the same file in: the time
    // ratio times the bytes out over the bytes in.
    const long i = find(name);
    const bool k = rounds_known(i, g_decode_rounds, 1) && has(i, kKorvelDecode) && json_bytes_of(i) > 0;
    const double scale = k ? at(i, kKorvelDecode).out_bytes / json_bytes_of(i) : 0;
    verdict(k, k && g_decode_rounds[i].ratio[1].best * scale >= 1.0,
            std::string("decode MB/s out >= 1.0x simdjson parse alone, ") + name,
            k ? rounds_figure(g_decode_rounds[i].ratio[1], scale) : "-");
  }
  for (const auto& row : flat.rows) {
    for (int side = 0; side < 2; ++side) {
      const std::string& v = row[4 + 4 * side];
      const bool known = v != "-";
      verdict(known, known && std::atof(v.c_str()) <= 2.0,
              std::string(side == 0 ? "encode" : "decode") + " time per byte within 2x, 1KB..64MB, " + row[0],
              known ? v + "x" : (row[1 + 4 * side] == "rejected*" ? "rejected by design" : "-"));
    }
  }
  {
    double worst = 0;
    std::string worst_name = "-";
    bool all = true, any = false;
    for (size_t i = 0; i < g_inputs.size(); ++i) {
      const Result& e = at(i, kKorvelEncode);
      if (g_inputs[i].stress() || e.peak < 0) continue;
      any = true;
      const double over = e.peak / (2 * e.peak_input + e.peak_output);
      if (over > 1) all = false;
      if (over > worst) worst = over, worst_name = g_inputs[i].name;
    }
    verdict(any, all, "encode peak heap <= 2 x input + output block, every corpus file",
            "worst " + fixed(worst, 2) + " of the limit (" + worst_name + ")");
  }
  std::printf("%s\n", failed == 0 ? "All measured targets hold." : "Some targets do not hold (see above).");
  return 0;
}
