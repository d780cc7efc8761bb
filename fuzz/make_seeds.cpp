// SPDX-License-Identifier: Apache-2.0
// Writes seed inputs for every fuzz target, made at run time from a JSON
// corpus directory (the public corpus is used in place, never copied into the
// repository): each small JSON file and each line of the .ndjson files becomes
// a JSON seed, its packed message a seed of the packed-side targets, and its
// strings a map text in both forms.
//
// Usage: make_seeds <corpus dir> <output dir>; writes <output>/<target>/*.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "korvel/korvel.h"

namespace {

constexpr size_t kMaxSeed = 64 * 1024;  // what the fuzz script allows as -max_len
constexpr size_t kMaxLines = 60;         // lines taken from each .ndjson file

std::vector<std::string> list(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

bool read(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

void write(const std::string& dir, const std::string& name, const std::string& bytes) {
  mkdir(dir.c_str(), 0755);
  std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
}

// The strings of a JSON text, in order, as the tokenizer sees them.
std::vector<std::string> strings_of(const std::string& json) {
  std::vector<std::string> out;
  jtok_state state;
  jtok_init(&state);
  jtok_token* tokens = nullptr;
  uint32_t capacity = 0;
  int n = jtok_parse(&state, json.data(), static_cast<uint32_t>(json.size()), &tokens, &capacity);
  for (int i = 0; i < n; ++i)
    if (tokens[i].type == JTOK_STRING)
      out.emplace_back(json.data() + tokens[i].start, static_cast<size_t>(tokens[i].end - tokens[i].start));
  std::free(tokens);
  return out;
}

// A session of the stateful target over a stream: a new unpacker of 16
// bytes, the stream fed in pieces of 61 bytes, each followed by a few
// executes; every fourth piece releases the zone, every fifth resets it.
std::string zone_unpacker_session(const std::string& stream) {
  std::string s("\x10\x10", 2);
  size_t piece = 0;
  for (size_t at = 0; at < stream.size(); at += 61, ++piece) {
    const size_t n = stream.size() - at < 61 ? stream.size() - at : 61;
    s += '\x04';
    s += static_cast<char>(n);
    s += stream.substr(at, n);
    s += "\x06\x06\x06\x06";
    if (piece % 4 == 3) s += '\x0b';
    if (piece % 5 == 4) s += '\x0a';
  }
  return s;
}

void seeds_from(const std::string& out, const std::string& name, const std::string& json, int* count) {
  if (json.size() > kMaxSeed || json.find('\0') != std::string::npos) return;
  ++*count;
  write(out + "/fuzz_json", name, std::string(1, static_cast<char>(*count & 1)) + json);
  write(out + "/fuzz_jtok", name, std::string("\x10\x00", 2) + json);
  write(out + "/fuzz_java_text", name, json);

  uint32_t size = 0;
  uint8_t* packed = json_to_msgpack(json.c_str(), &size, 0);
  if (packed && size > 2) {
    std::string message(reinterpret_cast<char*>(packed), size);
    write(out + "/fuzz_msgpack_to_json", name, message);
    write(out + "/fuzz_unpack_pack", name, message.substr(2));
    // initial size 16, keep zones, pieces of 1, 7 and 64 bytes
    write(out + "/fuzz_unpacker_stream", name, std::string("\x10\x03\x03\x00\x06\x3f", 6) + message.substr(2));
    write(out + "/fuzz_zone_unpacker", name, zone_unpacker_session(message.substr(2)));
  }
  std::free(packed);

  std::vector<std::string> strings = strings_of(json);
  if (strings.size() >= 2) {
    std::string lines = "7\n";
    for (size_t i = 0; i + 1 < strings.size() && i < 400; i += 2) lines += strings[i] + "|" + strings[i + 1] + "\n";
    write(out + "/fuzz_string_map", name + ".lines", lines);
    write(out + "/fuzz_string_map", name, json);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <corpus dir> <output dir>\n", argv[0]);
    return 2;
  }
  std::string corpus = argv[1], out = argv[2];
  mkdir(out.c_str(), 0755);
  for (const char* target : {"fuzz_json", "fuzz_jtok", "fuzz_msgpack_to_json", "fuzz_unpack_pack",
                             "fuzz_unpacker_stream", "fuzz_zone_unpacker", "fuzz_string_map",
                             "fuzz_java_text"})
    mkdir((out + "/" + target).c_str(), 0755);

  int count = 0;
  std::string text;
  for (const std::string& name : list(corpus)) {
    const std::string path = corpus + "/" + name;
    if (name.size() > 7 && name.compare(name.size() - 7, 7, ".ndjson") == 0 && read(path, &text)) {
      std::istringstream lines(text);
      std::string line;
      for (size_t i = 0; i < kMaxLines && std::getline(lines, line); ++i)
        seeds_from(out, name + "." + std::to_string(i), line + "\n", &count);
    } else if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0 && read(path, &text)) {
      seeds_from(out, name, text, &count);
    }
  }
  const std::string suite = corpus + "/jsontestsuite/test_parsing";
  for (const std::string& name : list(suite))
    if (read(suite + "/" + name, &text)) seeds_from(out, name, text, &count);
  std::fprintf(stderr, "make_seeds: %d seeds from %s\n", count, corpus.c_str());
  return 0;
}
