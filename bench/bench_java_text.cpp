// SPDX-License-Identifier: Apache-2.0
// The Java bytes API's decode, natively and piece by piece, over the decoded
// texts of twitter.json, citm_catalog.json and messages.ndjson (the messages
// the bytes API packs, so the texts are standard UTF-8): the UTF-8 check on
// its vector path beside its scalar twin, and the steps of one
// msgpackToJsonBytes call that run outside the VM (the decode itself, with
// the text's block as the binding takes it, and the check). Then the String
// API's mend of the decoded text into UTF-16, vector path beside scalar twin,
// over the texts in Java's form (what messages packed from Java strings
// decode to: supplementary characters as surrogates in three-byte form).
// After a warm-up every row runs once per round, the rows interleaved; the
// best pass counts, and each ratio to its scalar twin comes with its spread
// over the rounds.
//
// Usage: bench_java_text [rounds [milliseconds per row and round]]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "convert/decoder_internal.h"
#include "corpus.h"
#include "rounds.h"
#include "jni/java_text.h"
#include "korvel/convert.h"

namespace {

namespace jt = korvel::java_text;

struct File {
  std::string name;
  std::vector<std::vector<uint8_t>> packed;
  std::vector<std::string> texts;
  size_t text_bytes = 0;
  std::vector<std::vector<uint8_t>> java_texts;  // the same texts in Java's form
  size_t java_text_bytes = 0;
  size_t units = 0;  // the most units a text mends to
};

struct Row {
  const File* file;
  std::string what;
  std::function<size_t()> pass;  // returns something of the work, so that it is not dropped
  size_t bytes;                  // text bytes a pass reads
  const Row* reference = nullptr;
  std::vector<double> seconds;   // per round: the best pass
  const Row* ascii_runs = nullptr;  // the vector mend: also held against the ASCII-runs mend
  double best() const { return *std::min_element(seconds.begin(), seconds.end()); }
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
  const double millis = argc > 2 ? std::atof(argv[2]) : 150;
  std::vector<File> files;
  for (const char* name : {"twitter.json", "citm_catalog.json", "messages.ndjson"}) {
    std::string content;
    if (!korvel::bench::read_corpus(name, &content)) continue;
    File f;
    f.name = name;
    for (const std::string& json : korvel::bench::messages_of(name, content)) {
      uint32_t size = 0;
      uint8_t* packed = json_to_msgpack_n(json.data(), static_cast<uint32_t>(json.size()), &size, 0);
      if (packed == nullptr) continue;
      f.packed.emplace_back(packed, packed + size);
      std::free(packed);
      char* text = msgpack_to_json(f.packed.back().data(), size, 0);
      f.texts.emplace_back(text);
      f.text_bytes += f.texts.back().size();
      std::free(text);
      const std::string& t = f.texts.back();
      std::vector<uint16_t> units(t.size());
      units.resize(jt::mend_to_utf16<false>(reinterpret_cast<const uint8_t*>(t.data()), t.size(), units.data()));
      std::vector<uint8_t> java(units.size() * jt::kMaxBytesPerUnit);
      java.resize(jt::to_modified_utf8<false>(units.data(), units.size(), java.data()));
      f.java_text_bytes += java.size();
      f.units = std::max(f.units, java.size());
      f.java_texts.push_back(std::move(java));
    }
    files.push_back(std::move(f));
  }
  if (files.empty()) return 0;

  std::vector<Row> rows;
  rows.reserve(7 * files.size());
  for (const File& f : files) {
    const File* file = &f;
    auto check = [file](bool vector) {
      return [file, vector]() {
        size_t valid = 0;
        for (const std::string& t : file->texts) {
          const auto* s = reinterpret_cast<const uint8_t*>(t.data());
          valid += vector ? jt::is_utf8<true>(s, t.size()) : jt::is_utf8<false>(s, t.size());
        }
        return valid;
      };
    };
    rows.push_back(Row{file, "is_utf8 scalar", check(false), f.text_bytes, nullptr, {}});
    const Row* scalar = &rows.back();
    rows.push_back(Row{file, "is_utf8 vector", check(true), f.text_bytes, scalar, {}});
    // The decode as the binding calls it; with the check, all that runs outside the VM.
    auto decode = [file](bool check) {
      return [file, check]() {
        size_t bytes = 0;
        for (const auto& m : file->packed) {
          size_t length = 0;
          char* text = korvel::detail::decode_message(m.data(), static_cast<uint32_t>(m.size()), 0,
                                                      &length, korvel::detail::ResultBlock::kAsIs);
          bytes += check ? jt::is_utf8(reinterpret_cast<const uint8_t*>(text), length) : length;
          std::free(text);
        }
        return bytes;
      };
    };
    rows.push_back(Row{file, "decode (block as is)", decode(false), f.text_bytes, nullptr, {}});
    rows.push_back(Row{file, "decode + is_utf8", decode(true), f.text_bytes, nullptr, {}});
    // The mend into one unit buffer as large as the largest text asks (the binding's is on
    // the stack, or allocated for the call).
    // Beside them the mend that takes only runs of ASCII 16 bytes at a time (x86 without SSSE3).
    using Mend = size_t (*)(const uint8_t*, size_t, uint16_t*) noexcept;
    auto mend = [file](Mend how) {
      return [file, how, units = std::vector<uint16_t>(file->units)]() mutable {
        size_t count = 0;
        for (const auto& t : file->java_texts) count += how(t.data(), t.size(), units.data());
        return count;
      };
    };
    rows.push_back(Row{file, "mend16 scalar", mend(jt::mend_to_utf16<false>), f.java_text_bytes, nullptr, {}});
    const Row* mend_scalar = &rows.back();
    rows.push_back(Row{file, "mend16 ASCII runs", mend(jt::detail::mend_to_utf16_by_steps<true>),
                       f.java_text_bytes, mend_scalar, {}});
    const Row* mend_ascii_runs = &rows.back();
    rows.push_back(Row{file, "mend16 vector", mend(jt::mend_to_utf16<true>), f.java_text_bytes, mend_scalar, {},
                       mend_ascii_runs});
  }
  for (int w = 0; w < 3; ++w) {
    for (Row& row : rows) korvel::bench::best_pass(row.pass, millis);
  }
  for (int r = 0; r < rounds; ++r) {
    for (Row& row : rows) row.seconds.push_back(korvel::bench::best_pass(row.pass, millis));
  }
  std::printf("%d rounds, rows interleaved, %.0f ms per row and round; best pass per row.\n", rounds, millis);
  std::printf("Ratio: the scalar twin's best pass over the row's, min..max of the per-round ratios;\n"
              "for the vector mend also the ASCII-runs mend's over its.\n\n");
  std::printf("| %-17s | %-20s | %12s | %9s | %7s | %-13s | %-24s |\n", "file", "row", "best pass us", "GB/s text",
              "ratio", "spread", "over ASCII runs (spread)");
  std::printf("|-------------------|----------------------|--------------|-----------|---------|---------------|"
              "--------------------------|\n");
  // The ratio of `of`'s best pass to the row's, and its min..max over the rounds.
  const auto ratio_of = [](const Row& row, const Row* of, char* ratio, size_t ratio_size, char* spread,
                           size_t spread_size) {
    if (of == nullptr) return;
    const korvel::bench::Ratio r = korvel::bench::ratio_of(of->seconds, row.seconds);
    std::snprintf(ratio, ratio_size, "%.2f", r.best);
    std::snprintf(spread, spread_size, "%.2f..%.2f", r.low, r.high);
  };
  for (const Row& row : rows) {
    const double best = row.best();
    char ratio[16] = "", spread[32] = "", ascii_ratio[16] = "", ascii_spread[32] = "", ascii[64] = "";
    ratio_of(row, row.reference, ratio, sizeof ratio, spread, sizeof spread);
    ratio_of(row, row.ascii_runs, ascii_ratio, sizeof ascii_ratio, ascii_spread, sizeof ascii_spread);
    if (row.ascii_runs != nullptr) std::snprintf(ascii, sizeof ascii, "%s (%s)", ascii_ratio, ascii_spread);
    std::printf("| %-17s | %-20s | %12.1f | %9.2f | %7s | %-13s | %-24s |\n", row.file->name.c_str(),
                row.what.c_str(), best * 1e6, static_cast<double>(row.bytes) / best / 1e9, ratio, spread, ascii);
  }
  return 0;
}
