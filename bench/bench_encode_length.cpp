// SPDX-License-Identifier: Apache-2.0
// The encoder's two entries side by side: json_to_msgpack on zero-terminated
// texts and json_to_msgpack_n on the same bytes, read where they lie; beside
// them the way json_to_msgpack_n used to work (the text copied into a block
// with a terminator, on the stack up to 4 KiB), to show what reading in place
// spares. Over twitter.json, citm_catalog.json, messages.ndjson (one message
// per call) and generated texts of 1 KB (256 different ones, one per call)
// and 64 MB. After a warm-up every row runs once per round, the rows
// interleaved (each input's in turn forwards and backwards); the best pass
// counts, and each ratio to json_to_msgpack comes with its spread (min..max
// of the per-round ratios).
//
// Usage: bench_encode_length [rounds [milliseconds per row and round]]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "compare/stress.h"
#include "convert/encoder_internal.h"
#include "corpus.h"
#include "rounds.h"
#include "korvel/convert.h"

namespace {

struct Input {
  std::string name;
  std::vector<std::string> texts;  // each zero-terminated by std::string
  size_t bytes = 0;
};

struct Row {
  const Input* input;
  std::string what;
  std::function<size_t()> pass;  // returns something of the work, so that it is not dropped
  const Row* reference = nullptr;
  std::vector<double> seconds;  // per round: the best pass
  double best() const { return *std::min_element(seconds.begin(), seconds.end()); }
};

// json_to_msgpack_n as it was: a copy with a terminator, then the terminated entry.
uint8_t* copied_then_terminated(const char* json, uint32_t length, uint32_t* size) {
  constexpr size_t kStackText = 4096;
  char small[kStackText + 1];
  char* copy = length > kStackText ? static_cast<char*>(std::malloc(size_t{length} + 1)) : small;
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, json, length);
  copy[length] = 0;
  uint8_t* data = korvel::detail::encode_terminated(copy, length, 0, true, size);
  if (copy != small) std::free(copy);
  return data;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
  const double millis = argc > 2 ? std::atof(argv[2]) : 200;
  std::vector<Input> inputs;
  for (const char* name : {"twitter.json", "citm_catalog.json", "messages.ndjson"}) {
    std::string content;
    if (!korvel::bench::read_corpus(name, &content)) continue;
    Input in;
    in.name = name;
    in.texts = korvel::bench::messages_of(name, content);
    inputs.push_back(std::move(in));
  }
  for (const bench::Shape shape : {bench::Shape::kFlatObject, bench::Shape::kIntArray}) {
    Input small;
    small.name = std::string(bench::shape_name(shape)) + " 1KB x256";
    for (uint32_t v = 0; v < 256; ++v) small.texts.push_back(bench::make_stress(shape, 1024, v));
    inputs.push_back(std::move(small));
    Input large;
    large.name = std::string(bench::shape_name(shape)) + " 64MB";
    large.texts.push_back(bench::make_stress(shape, size_t{64} << 20));
    inputs.push_back(std::move(large));
  }
  for (Input& in : inputs) {
    for (const std::string& t : in.texts) in.bytes += t.size();
  }

  std::vector<Row> rows;
  rows.reserve(3 * inputs.size());
  for (const Input& in : inputs) {
    const Input* input = &in;
    const auto each = [input](auto encode) {
      return [input, encode]() {
        size_t bytes = 0;
        for (const std::string& t : input->texts) {
          uint32_t size = 0;
          uint8_t* data = encode(t, &size);
          bytes += size;
          std::free(data);
        }
        return bytes;
      };
    };
    rows.push_back(Row{input, "json_to_msgpack",
                       each([](const std::string& t, uint32_t* size) { return json_to_msgpack(t.c_str(), size, 0); }),
                       nullptr, {}});
    const Row* reference = &rows.back();
    rows.push_back(Row{input, "json_to_msgpack_n", each([](const std::string& t, uint32_t* size) {
                         return json_to_msgpack_n(t.data(), static_cast<uint32_t>(t.size()), size, 0);
                       }),
                       reference, {}});
    rows.push_back(Row{input, "copy, then terminated", each([](const std::string& t, uint32_t* size) {
                         return copied_then_terminated(t.data(), static_cast<uint32_t>(t.size()), size);
                       }),
                       reference, {}});
  }
  for (int w = 0; w < 2; ++w) {
    for (Row& row : rows) korvel::bench::best_pass(row.pass, millis);
  }
  // Each input's rows run forwards in even rounds and backwards in odd ones, so that no row
  // always follows the same one.
  for (int r = 0; r < rounds; ++r) {
    for (size_t first = 0; first < rows.size(); first += 3) {
      for (size_t k = 0; k < 3; ++k) {
        Row& row = rows[first + (r % 2 == 0 ? k : 2 - k)];
        row.seconds.push_back(korvel::bench::best_pass(row.pass, millis));
      }
    }
  }
  std::printf("%d rounds, rows interleaved, %.0f ms per row and round; best pass per row.\n", rounds, millis);
  std::printf("Ratio: json_to_msgpack's best pass over the row's (above 1: faster), min..max of the\n"
              "per-round ratios.\n\n");
  std::printf("| %-22s | %-22s | %12s | %9s | %6s | %-11s |\n", "input", "row", "best pass us", "GB/s", "ratio",
              "spread");
  std::printf("|------------------------|------------------------|--------------|-----------|--------|-------------|\n");
  for (const Row& row : rows) {
    const double best = row.best();
    char ratio[16] = "", spread[32] = "";
    if (row.reference != nullptr) {
      const korvel::bench::Ratio r = korvel::bench::ratio_of(row.reference->seconds, row.seconds);
      std::snprintf(ratio, sizeof ratio, "%.3f", r.best);
      std::snprintf(spread, sizeof spread, "%.3f..%.3f", r.low, r.high);
    }
    std::printf("| %-22s | %-22s | %12.1f | %9.2f | %6s | %-11s |\n", row.input->name.c_str(), row.what.c_str(),
                best * 1e6, static_cast<double>(row.input->bytes) / best / 1e9, ratio, spread);
  }
  return 0;
}
