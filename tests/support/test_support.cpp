// SPDX-License-Identifier: Apache-2.0
#include "support/test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace korvel::test {

// Any character that isn't a hex digit is skipped, even between the two digits of a byte, and an
// odd digit left at the end is dropped: "C1 0a 7" gives C1 0A.
std::vector<uint8_t> hex(std::string_view text) {
  std::vector<uint8_t> out;
  int nibble = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    // -1 means no high half is waiting; for "C1", 12 is held first, then 12 << 4 | 1 gives 193.
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<uint8_t>(nibble << 4 | v));
      nibble = -1;
    }
  }
  return out;
}

std::string to_hex(const uint8_t* data, size_t size) {
  std::string out;
  char buf[4];
  for (size_t i = 0; i < size; ++i) {
    // Four bytes fit the longest piece exactly: a space, two digits and the terminator.
    std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", data[i]);
    out += buf;
  }
  return out;
}

std::string corpus_dir() {
  const char* env = std::getenv("KORVEL_CORPUS");
  // An empty variable counts as unset; a path that isn't a directory gives an empty string, which
  // callers take as no corpus.
  std::string dir = env && *env ? env : KORVEL_CORPUS_DIR;
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return dir;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::optional<std::string> read_corpus(const std::string& name) {
  std::string dir = corpus_dir();
  if (dir.empty()) return std::nullopt;
  return read_file(dir + "/" + name);
}

std::vector<std::string> suite_files(const std::string& prefix) {
  const std::string base = corpus_dir();
  if (base.empty()) return {};
  const std::string dir = base + "/jsontestsuite/test_parsing";
  std::vector<std::string> paths;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      // The dot test keeps "." and ".." out when the prefix is empty.
      if (name[0] != '.' && name.compare(0, prefix.size(), prefix) == 0) paths.push_back(dir + "/" + name);
    }
    closedir(d);
  }
  // readdir promises no order, so sorting keeps the list stable between runs.
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::string nested(int depth, const std::string& open, const std::string& inner, const std::string& close) {
  std::string json;
  for (int i = 0; i < depth; ++i) json += open;
  json += inner;
  for (int i = 0; i < depth; ++i) json += close;
  return json;
}

QuietStdout::QuietStdout() {
  // Text buffered earlier must reach the real stdout before descriptor 1 is redirected.
  std::fflush(stdout);
  saved_ = dup(1);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  close(null);
}

QuietStdout::~QuietStdout() {
  // Flushing before the restore sends text still buffered to /dev/null instead of the real stdout.
  std::fflush(stdout);
  dup2(saved_, 1);
  close(saved_);
}

}  // namespace korvel::test
