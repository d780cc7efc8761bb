// SPDX-License-Identifier: Apache-2.0
// Tokenizer throughput in bytes per second. The generated documents come at
// two sizes a factor of ten apart: equal bytes/s at both sizes shows linear
// time (a backward search per closing bracket or comma would fall off).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "korvel/jtok.h"
#include "tokenizer/tokenizer_internal.h"

namespace {

std::string flat_array(int64_t n) {
  std::string s = "[";
  s.reserve(static_cast<size_t>(n) * 9);
  for (int64_t i = 0; i < n; ++i) {
    if (i) s += ',';
    s += std::to_string(i * 7919 % 10000000);
  }
  return s + "]";
}

std::string wide_object(int64_t n) {
  std::string s = "{";
  for (int64_t i = 0; i < n; ++i) {
    if (i) s += ',';
    s += "\"key" + std::to_string(i) + "\":" + std::to_string(i);
  }
  return s + "}";
}

// Nested arrays and objects, 10 levels, many commas after keys' values.
std::string nested(int64_t n) {
  std::string s = "[";
  for (int64_t i = 0; i < n; ++i) {
    if (i) s += ',';
    s += R"({"a":{"b":[1,2,{"c":"d"}],"e":true},"f":[[],{}],"g":null})";
  }
  return s + "]";
}

std::string corpus(const std::string& name) {
  const char* env = std::getenv("KORVEL_CORPUS");
  const std::string dir = env != nullptr ? env : KORVEL_CORPUS_DIR;
  std::ifstream in(dir + "/" + name, std::ios::binary);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

template <bool kFixedSteps>
void run(benchmark::State& state, const std::string& text) {
  if (text.empty()) {
    state.SkipWithError("corpus file absent (set KORVEL_CORPUS)");
    return;
  }
  int result = 0;
  for (auto _ : state) {
    jtok_state st;
    jtok_init(&st);
    jtok_token* tokens = nullptr;
    uint32_t capacity = 0;
    if (kFixedSteps) {
      result = jtok_parse(&st, text.data(), static_cast<uint32_t>(text.size()), &tokens, &capacity);
    } else {
      result = korvel::tokenize(&st, text.data(), static_cast<uint32_t>(text.size()), &tokens,
                                &capacity, korvel::TokenGrowth::kGeometric);
    }
    benchmark::DoNotOptimize(tokens);
    free(tokens);
  }
  if (result <= 0) state.SkipWithError("tokenizer failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["tokens"] = result;
}

// The token array kept from one run to the next (the internal path may reuse
// storage): what remains is the pass itself, without page faults of a fresh
// array, so equal bytes/s at both sizes isolates the algorithm's linearity.
void run_reused(benchmark::State& state, const std::string& text) {
  jtok_token* tokens = nullptr;
  uint32_t capacity = 0;
  int result = 0;
  for (auto _ : state) {
    jtok_state st;
    jtok_init(&st);
    result = korvel::tokenize(&st, text.data(), static_cast<uint32_t>(text.size()), &tokens,
                              &capacity, korvel::TokenGrowth::kGeometric);
    benchmark::DoNotOptimize(tokens);
  }
  free(tokens);
  if (result <= 0) state.SkipWithError("tokenizer failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["tokens"] = result;
}

// The generated text of n items for the two sizes a benchmark runs, made once
// each.
template <std::string (*kMake)(int64_t), int64_t kSmall, int64_t kLarge>
const std::string& generated(int64_t n) {
  static const std::string small = kMake(kSmall), large = kMake(kLarge);
  return n == kLarge ? large : small;
}
const std::string& flat_array_of(int64_t n) { return generated<flat_array, 1000000, 10000000>(n); }
const std::string& wide_object_of(int64_t n) { return generated<wide_object, 100000, 1000000>(n); }

void BM_FlatArrayReused(benchmark::State& state) { run_reused(state, flat_array_of(state.range(0))); }
void BM_WideObjectReused(benchmark::State& state) { run_reused(state, wide_object_of(state.range(0))); }
BENCHMARK(BM_FlatArrayReused)->Arg(1000000)->Arg(10000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WideObjectReused)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_FlatArray(benchmark::State& state) { run<false>(state, flat_array_of(state.range(0))); }
void BM_FlatArrayFixedSteps(benchmark::State& state) { run<true>(state, flat_array_of(state.range(0))); }
void BM_WideObject(benchmark::State& state) { run<false>(state, wide_object_of(state.range(0))); }
void BM_WideObjectFixedSteps(benchmark::State& state) { run<true>(state, wide_object_of(state.range(0))); }
void BM_Nested(benchmark::State& state) {
  run<false>(state, generated<nested, 20000, 200000>(state.range(0)));
}

BENCHMARK(BM_FlatArray)->Arg(1000000)->Arg(10000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlatArrayFixedSteps)->Arg(1000000)->Arg(10000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WideObject)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WideObjectFixedSteps)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Nested)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond);

void BM_Corpus(benchmark::State& state, const char* name) {
  static std::map<std::string, std::string> cache;
  auto it = cache.find(name);
  if (it == cache.end()) it = cache.emplace(name, corpus(name)).first;
  run<false>(state, it->second);
}
BENCHMARK_CAPTURE(BM_Corpus, twitter, "twitter.json");
BENCHMARK_CAPTURE(BM_Corpus, citm_catalog, "citm_catalog.json");
BENCHMARK_CAPTURE(BM_Corpus, canada, "canada.json");
BENCHMARK_CAPTURE(BM_Corpus, github_events, "github_events.json");
BENCHMARK_CAPTURE(BM_Corpus, mesh, "mesh.json");
BENCHMARK_CAPTURE(BM_Corpus, gsoc_2018, "gsoc-2018.json");

}  // namespace

BENCHMARK_MAIN();
