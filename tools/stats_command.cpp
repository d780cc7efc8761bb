// SPDX-License-Identifier: Apache-2.0
// stats: the JSON, packed and mapped sizes of a corpus.

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "command.h"

namespace korvel::cli {

// Sums for one file, or over all of them in `total`; apart from `messages`, the fields count
// bytes.
struct Sizes {
  uint64_t messages = 0, json = 0, compact = 0, packed = 0, mapped = 0;
  void add(const Sizes& o) {
    messages += o.messages;
    json += o.json;
    compact += o.compact;
    packed += o.packed;
    mapped += o.mapped;
  }
};

int cmd_stats(const std::vector<std::string>& argv) {
  const std::string command = "stats";
  Args args = parse_args(command, argv,
                         {kMapSpec, kMapJsonSpec, kMapLinesSpec, kAllowEmptyMapSpec, kStrictSpec, kStrictJsonSpec});
  std::optional<LoadedMap> map = map_option(command, args);
  std::vector<std::pair<std::string, Sizes>> rows;
  Sizes total;
  CorpusOptions options = corpus_options(args);
  options.packed_too = true;
  options.use_map = map.has_value();
  // The callback only gathers rows. The table is printed after the run, once the total is known.
  const CorpusRun run = for_each_file(expand_paths(corpus_paths(args)), "measuring", options, [&](const MessageFile& file) {
    Sizes s;
    for (const Message& m : file.messages) {
      ++s.messages;
      // A view into the file's text, so measuring a message copies nothing here.
      std::string_view text = std::string_view(file.text).substr(m.begin, m.end - m.begin);
      s.json += text.size();
      s.compact += compact_size(text);
      s.packed += m.packed_size;
      // Without a map `mapped` stays 0, and its two columns are left out of the header and the
      // rows alike.
      if (map) s.mapped += encode_or_fail(file, m, true).size();
    }
    total.add(s);
    rows.emplace_back(file.name, s);
  });
  std::printf("%-32s %8s %10s %10s %10s %7s", "file", "messages", "json", "compact", "packed", "ratio");
  if (map) std::printf(" %10s %7s", "mapped", "ratio");
  std::printf("\n");
  auto print_row = [&](const std::string& name, const Sizes& s) {
    // The widths repeat those of the header above and must change with them. A name longer than 32
    // characters is not cut but pushes its row to the right. Both ratios are taken against the
    // compact JSON size, not the size as written.
    std::printf("%-32s %8" PRIu64 " %10" PRIu64 " %10" PRIu64 " %10" PRIu64 " %7s", name.c_str(), s.messages, s.json,
                s.compact, s.packed, percent(s.packed, s.compact).c_str());
    if (map) std::printf(" %10" PRIu64 " %7s", s.mapped, percent(s.mapped, s.compact).c_str());
    std::printf("\n");
  };
  for (const auto& [name, s] : rows) print_row(name, s);
  // With a single file the total would repeat its row.
  if (rows.size() > 1) print_row("total", total);
  // The table is already out by now. The larger status wins, so a run that measured nothing
  // reports at least kExitFailed, even if run.status is lower.
  if (run.messages == 0) fail(std::max(run.status, kExitFailed), "no message was measured");
  return run.status;
}

}  // namespace korvel::cli
