// SPDX-License-Identifier: Apache-2.0
// What the commands share: their options, and the corpus files they read.
#pragma once

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "options.h"
#include "packed.h"
#include "stream.h"

namespace korvel::cli {

Args parse_args(const std::string& command, const std::vector<std::string>& argv, std::vector<OptionSpec> specs);
uint64_t number_option(const std::string& command, const Args& args, const char* name, uint64_t fallback);
extern const OptionSpec kMapSpec, kJsonSpec, kLinesSpec, kMapJsonSpec, kMapLinesSpec, kThreadsSpec, kStrictSpec,
    kStrictJsonSpec, kAllowEmptyMapSpec;
int map_format_option(const std::string& command, const Args& args, const char* json = "json",
                      const char* lines = "lines");
std::optional<LoadedMap> map_option(const std::string& command, const Args& args);
std::string single_input(const std::string& command, const Args& args);
std::vector<std::string> inputs_with_map(const std::string& in, const Args& args);
// Where the output goes: -o OUT, or "-" for stdout (-c, or by default).
std::string output_option(const std::string& command, const Args& args);
extern const OptionSpec kToStdoutSpec;
StreamOptions stream_options(const std::string& command, const Args& args, bool use_map);
const uint8_t* bytes_of(const std::string& s);
MessageFile read_messages(const std::string& path, bool packed_too, bool use_map,
                          std::vector<std::string>* bad_lines = nullptr);
std::string percent(uint64_t part, uint64_t whole);
// The message packed, or false with `*reason` ("file:L:C: why") where the
// encoder, or the tool for a key outside any object, gives none.
bool pack_message(const MessageFile& file, const Message& m, bool use_map, std::vector<uint8_t>& out,
                  std::string* reason);
std::vector<uint8_t> encode_or_fail(const MessageFile& file, const Message& m, bool use_map);

struct Verdict {
  bool ok;
  std::string reason;  // with the byte offset, when refused
  Item top{};          // the value, when accepted
};
Verdict diagnose(const uint8_t* msg, size_t size);

// Runs fn(path) for each input, going on past one that can't be read (its
// message is out already) unless --strict asks to stop there. The worst
// status: 2 when a file could not be read, else 1 when any failed.
template <typename Fn>
int keep_going(const std::vector<std::string>& paths, bool strict, Fn&& fn) {
  int status = kExitOk;
  for (const auto& path : paths) {
    try {
      status = std::max(status, fn(path));
    } catch (const Exit& e) {
      if (strict) throw;
      status = std::max(status, e.status);
    }
  }
  return status;
}

struct CorpusOptions {
  bool strict = false;       // stop at the first file, line or message that fails
  bool strict_json = false;  // a message that is not RFC 8259 JSON fails
  bool packed_too = false;   // a file of packed messages is read as the JSON they decode to
  bool use_map = false;      // ... through the installed map
};

// Leaves out of `file` each message that the encoder refuses or (with
// strict_json) that is not RFC 8259 JSON, each reported with its place;
// --strict fails at the first. Each message kept carries its packed size
// without a map, so that no command encodes it again for that. Returns how
// many were left out.
size_t drop_bad_messages(MessageFile& file, const CorpusOptions& options);
// --strict and --strict-json as given.
CorpusOptions corpus_options(const Args& args);
// The files named, or stdin when none is.
std::vector<std::string> corpus_paths(const Args& args);

// What a run over a corpus met: its exit status so far (the worst: 1 when
// something was left out, 2 when a file could not be read) and how many
// messages the commands saw.
struct CorpusRun {
  int status = kExitOk;
  uint64_t messages = 0;
};

// Reads the files (expanded) one by one, with a progress bar over their
// bytes. A file that can't be read or isn't JSON, an NDJSON line that isn't,
// and a message left out by drop_bad_messages are reported and skipped
// (the rest is still read), unless --strict stops the run there.
template <typename Fn>
CorpusRun for_each_file(const std::vector<std::string>& files, const char* label, const CorpusOptions& options,
                        Fn&& fn) {
  check_output("-", false, true, files);  // what goes to stdout must not land in an input
  uint64_t total = 0;
  for (const auto& f : files) {
    std::error_code ec;
    uint64_t size = f == "-" ? 0 : std::filesystem::file_size(f, ec);
    if (!ec) total += size;
  }
  Progress progress(label, total);
  CorpusRun run;
  size_t skipped = 0, left_out = 0;
  for (const auto& f : files) {
    progress.advance(0, f);
    size_t size = 0;
    try {
      std::vector<std::string> bad_lines;
      MessageFile file = read_messages(f, options.packed_too, options.use_map, &bad_lines);
      for (const std::string& line : bad_lines) {
        if (options.strict) fail(kExitFailed, line);
        report(line);
      }
      left_out += bad_lines.size() + drop_bad_messages(file, options);
      if (left_out) run.status = std::max(run.status, kExitFailed);
      size = file.text.size() - 1;
      run.messages += file.messages.size();
      fn(file);
    } catch (const Exit& e) {
      if (options.strict) throw;
      run.status = std::max(run.status, e.status);
      ++skipped;
    }
    progress.advance(size);
  }
  progress.finish();
  if (skipped) report(std::to_string(skipped) + " of " + count_of(files.size(), "file") + " skipped");
  if (left_out) report(count_of(left_out, "message") + " left out");
  return run;
}

int cmd_encode(const std::vector<std::string>& argv);
int cmd_decode(const std::vector<std::string>& argv);
int cmd_check(const std::vector<std::string>& argv);
int cmd_dump(const std::vector<std::string>& argv);
int cmd_stats(const std::vector<std::string>& argv);
int cmd_map_train(const std::vector<std::string>& argv);
int cmd_map_check(const std::vector<std::string>& argv);
int cmd_map_compat(const std::vector<std::string>& argv);

}  // namespace korvel::cli
