// SPDX-License-Identifier: Apache-2.0
// Conversion throughput: json_to_msgpack and msgpack_to_json over corpus files
// (messages.ndjson one message per call), with and without a string map.
// Encode reports MB/s of JSON input, decode MB/s of JSON text output.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "corpus.h"
#include "korvel/convert.h"
#include "korvel/string_map.h"
#include "support/frequent_map.h"

namespace {

using korvel::bench::read_corpus;
using korvel::bench::messages_of;
using korvel::test::frequent_string_map;

// Measures conversion speed in both directions over whole corpus files. main loads each file once,
// encodes its messages with and without a string map, and records input and decoded text sizes;
// the timed functions then only convert and free. The string map is shared state outside Corpus,
// so each benchmark installs or clears it before its loop and frees it afterwards. Registered
// benchmarks hold pointers into the corpus list, which must outlive the run.
struct Corpus {
  std::string name;
  std::vector<std::string> json;
  std::vector<std::vector<uint8_t>> packed;
  std::vector<std::vector<uint8_t>> packed_with_map;
  std::string map;
  size_t json_bytes = 0;
  size_t text_bytes = 0;          // decoded text, no map
  size_t text_bytes_with_map = 0; // decoded text, with the map
};

// Copies the converter's malloc-style block into a vector and frees it; a failed conversion yields
// an empty vector.
std::vector<uint8_t> encode(const std::string& json, int use_map) {
  uint32_t size = 0;
  uint8_t* data = json_to_msgpack(json.c_str(), &size, use_map);
  std::vector<uint8_t> bytes;
  if (data != nullptr) bytes.assign(data, data + size);
  free(data);
  return bytes;
}

// Counts up to the terminator, which is left out; a null result counts as 0.
size_t decoded_length(const std::vector<uint8_t>& bytes, int use_map) {
  char* text = msgpack_to_json(bytes.data(), static_cast<uint32_t>(bytes.size()), use_map);
  const size_t n = text != nullptr ? std::char_traits<char>::length(text) : 0;
  free(text);
  return n;
}

void install(const Corpus& corpus, bool with_map) {
  if (with_map) {
    set_string_map(corpus.map.data(), static_cast<uint32_t>(corpus.map.size()), 1);
  } else {
    free_string_map();
  }
}

void bench_encode(benchmark::State& state, const Corpus* corpus, bool with_map) {
  install(*corpus, with_map);
  // One iteration converts every message of the file, and releasing each result is part of the
  // measured time.
  for (auto _ : state) {
    for (const std::string& json : corpus->json) {
      uint32_t size = 0;
      uint8_t* data = json_to_msgpack(json.c_str(), &size, with_map ? 1 : 0);
      benchmark::DoNotOptimize(data);
      free(data);
    }
  }
  // Two messages of 300 and 500 bytes give json_bytes 800, so 10 iterations report 8000 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus->json_bytes));
  free_string_map();
}

void bench_decode(benchmark::State& state, const Corpus* corpus, bool with_map) {
  install(*corpus, with_map);
  // The bytes must match the flag passed below: those packed with the map are decoded with it.
  const auto& packed = with_map ? corpus->packed_with_map : corpus->packed;
  for (auto _ : state) {
    for (const auto& bytes : packed) {
      char* text = msgpack_to_json(bytes.data(), static_cast<uint32_t>(bytes.size()), with_map ? 1 : 0);
      benchmark::DoNotOptimize(text);
      free(text);
    }
  }
  // Lengths were summed in main, so the timed loop never has to measure its output.
  const size_t text_bytes = with_map ? corpus->text_bytes_with_map : corpus->text_bytes;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text_bytes));
  free_string_map();
}

}  // namespace

int main(int argc, char** argv) {
  static std::vector<Corpus> corpora;
  for (const char* name : {"twitter.json", "citm_catalog.json", "canada.json", "messages.ndjson"}) {
    std::string content;
    // A file that can't be read is left out, and the others still run.
    if (!read_corpus(name, &content)) continue;
    Corpus c;
    c.name = name;
    c.json = messages_of(name, content);
    c.map = frequent_string_map(content);
    for (const auto& json : c.json) {
      c.json_bytes += json.size();
      c.packed.push_back(encode(json, 0));
      c.text_bytes += decoded_length(c.packed.back(), 0);
    }
    // The map has to be in place before the second pass, since both encoding and decoding there
    // ask for it.
    set_string_map(c.map.data(), static_cast<uint32_t>(c.map.size()), 1);
    for (const auto& json : c.json) {
      c.packed_with_map.push_back(encode(json, 1));
      c.text_bytes_with_map += decoded_length(c.packed_with_map.back(), 1);
    }
    free_string_map();
    corpora.push_back(std::move(c));
  }
  // Registration waits until the vector is complete, because a later push_back could reallocate it
  // and leave the &c pointers dangling.
  for (const Corpus& c : corpora) {
    benchmark::RegisterBenchmark(("encode/" + c.name).c_str(), bench_encode, &c, false);
    benchmark::RegisterBenchmark(("encode_map/" + c.name).c_str(), bench_encode, &c, true);
    benchmark::RegisterBenchmark(("decode/" + c.name).c_str(), bench_decode, &c, false);
    benchmark::RegisterBenchmark(("decode_map/" + c.name).c_str(), bench_decode, &c, true);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
