/* SPDX-License-Identifier: Apache-2.0 */
// The public corpus as the benchmarks read it: a file's path (environment
// KORVEL_CORPUS, else the build's corpus directory), its contents, and its
// messages.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace korvel::bench {

inline std::string corpus_path(const std::string& name) {
  const char* env = std::getenv("KORVEL_CORPUS");
  return std::string(env && *env ? env : KORVEL_CORPUS_DIR) + "/" + name;
}

inline bool read_file(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

// The corpus file `name` into *content; false, having said so on stderr,
// when it is absent (the benchmark goes on without it).
inline bool read_corpus(const char* name, std::string* content) {
  if (read_file(corpus_path(name), content)) return true;
  std::fprintf(stderr, "skipping %s: not in the corpus (set KORVEL_CORPUS)\n", name);
  return false;
}

// The file's messages: the whole file, or one per line for .ndjson.
inline std::vector<std::string> messages_of(const std::string& name, const std::string& content) {
  std::vector<std::string> messages;
  if (name.size() > 7 && name.compare(name.size() - 7, 7, ".ndjson") == 0) {
    size_t start = 0;
    while (start < content.size()) {
      size_t end = content.find('\n', start);
      if (end == std::string::npos) end = content.size();
      if (end > start) messages.push_back(content.substr(start, end - start) + "\n");
      start = end + 1;
    }
  } else {
    messages.push_back(content);
  }
  return messages;
}

}  // namespace korvel::bench
