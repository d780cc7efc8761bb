// SPDX-License-Identifier: Apache-2.0
// Loads libKorvel.so, converts with a string map on more threads at once than
// the library keeps reader slots for statically, replaces the map meanwhile,
// and closes the library with a map still installed. Run under valgrind or
// LeakSanitizer: nothing the library took may be left once it is unloaded.
// The main thread itself only installs maps, which takes no reader slot, so
// nothing keeps the library mapped at dlclose.
//
// Usage: korvel_unload path/to/libKorvel.so
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "korvel/korvel.h"

namespace {

constexpr int kThreads = 80;  // beyond the 64 static slots
const char kMap[] = "{\"version\": 3, \"a1\": \"alpha\", \"b1\": \"beta\"}";
const char kOtherMap[] = "3\na1|alpha\nb1|beta\n";
const char kMessage[] = "{\"alpha\": [\"beta\", 1, true]}";

template <typename F>
F find(void* lib, const char* name) {
  void* f = dlsym(lib, name);
  if (f == nullptr) {
    std::fprintf(stderr, "no %s in the library\n", name);
    std::exit(1);
  }
  return reinterpret_cast<F>(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s libKorvel.so\n", argv[0]);
    return 2;
  }
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  const auto set = find<decltype(&set_string_map)>(lib, "set_string_map");
  const auto encode = find<decltype(&json_to_msgpack)>(lib, "json_to_msgpack");
  const auto decode = find<decltype(&msgpack_to_json)>(lib, "msgpack_to_json");

  if (set(kMap, sizeof kMap - 1, KORVEL_MAP_FORMAT_JSON) != 3) return 1;
  // The message encoded with the map and decoded again, as every thread must get it.
  auto round_trip = [&] {
    uint32_t size = 0;
    uint8_t* bytes = encode(kMessage, &size, 1);
    char* text = bytes != nullptr ? decode(bytes, size, 1) : nullptr;
    std::string out = text != nullptr ? text : "<null>";
    std::free(text);
    std::free(bytes);
    return out;
  };
  std::string want;
  std::thread([&] { want = round_trip(); }).join();
  std::atomic<int> converted{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      if (round_trip() != want) ++wrong;
      // Every thread keeps its slot until all have converted.
      ++converted;
      while (converted.load() < kThreads) std::this_thread::yield();
    });
    if (t == kThreads / 2 && set(kOtherMap, sizeof kOtherMap - 1, KORVEL_MAP_FORMAT_LINES) != 3) ++wrong;
  }
  for (auto& t : threads) t.join();
  if (wrong.load() != 0) {
    std::fprintf(stderr, "%d conversions went wrong\n", wrong.load());
    return 1;
  }
  if (dlclose(lib) != 0) {
    std::fprintf(stderr, "dlclose: %s\n", dlerror());
    return 1;
  }
  if (dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD) != nullptr) {
    std::fprintf(stderr, "the library is still loaded after dlclose\n");
    return 1;
  }
  std::printf("unload: %d threads converted with the map, library closed\n", kThreads);
  return 0;
}
