// SPDX-License-Identifier: Apache-2.0
// What the commands share: their options, and the corpus files they read.
#pragma once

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

Args parse_args(const std::string& command, const std::vector<std::string>& argv,
                const std::vector<OptionSpec>& specs);
uint64_t number_option(const std::string& command, const Args& args, const char* name, uint64_t fallback);
extern const OptionSpec kMapSpec, kJsonSpec, kLinesSpec, kMapJsonSpec, kMapLinesSpec, kThreadsSpec, kStrictSpec;
int map_format_option(const std::string& command, const Args& args, const char* json = "json",
                      const char* lines = "lines");
std::optional<LoadedMap> map_option(const std::string& command, const Args& args);
std::string single_input(const std::string& command, const Args& args);
std::vector<std::string> inputs_with_map(const std::string& in, const Args& args);
StreamOptions stream_options(const std::string& command, const Args& args, bool use_map);
const uint8_t* bytes_of(const std::string& s);
MessageFile read_messages(const std::string& path, bool packed_too, bool use_map);
std::string percent(uint64_t part, uint64_t whole);
std::vector<uint8_t> encode_or_fail(const MessageFile& file, const Message& m, bool use_map);

struct Verdict {
  bool ok;
  std::string reason;  // with the byte offset, when refused
  Item top{};          // the value, when accepted
};
Verdict diagnose(const uint8_t* msg, size_t size);

// Runs fn(path) for each input, going on past one that can't be read (its
// message is out already) unless --strict asks to stop there. Exit status 1
// when any was skipped.
template <typename Fn>
int keep_going(const std::vector<std::string>& paths, bool strict, Fn&& fn) {
  int status = kExitOk;
  for (const auto& path : paths) {
    try {
      if (fn(path) != kExitOk) status = kExitFailed;
    } catch (const Exit&) {
      if (strict) throw;
      status = kExitFailed;
    }
  }
  return status;
}

// Reads the files (expanded) one by one, with a progress bar over their
// bytes. A file that can't be read or isn't JSON is reported and skipped,
// unless `strict` stops the run there. Returns the number skipped.
template <typename Fn>
size_t for_each_file(const std::vector<std::string>& files, const char* label, bool strict, Fn&& fn,
                     bool packed_too = false, bool use_map = false) {
  uint64_t total = 0;
  for (const auto& f : files) {
    std::error_code ec;
    uint64_t size = f == "-" ? 0 : std::filesystem::file_size(f, ec);
    if (!ec) total += size;
  }
  Progress progress(label, total);
  size_t skipped = 0;
  for (const auto& f : files) {
    progress.advance(0, f);
    size_t size = 0;
    try {
      MessageFile file = read_messages(f, packed_too, use_map);
      size = file.text.size() - 1;
      fn(file);
    } catch (const Exit&) {
      if (strict) throw;
      ++skipped;
    }
    progress.advance(size);
  }
  progress.finish();
  if (skipped)
    std::fprintf(stderr, "korvel: %zu of %s skipped\n", skipped, count_of(files.size(), "file").c_str());
  return skipped;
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
