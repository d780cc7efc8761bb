// SPDX-License-Identifier: Apache-2.0
// The string map's cost, and the compression peer beside it: ns per message
// to encode and to decode, with and without the map, and zstd level 1 with a
// dictionary compressing and decompressing the same messages, one call per
// message as an app makes them; sizes as a percentage of the JSON; the map's
// install time and the heap it holds per entry.
//
// Two sets: messages.ndjson with a map trained on all of it, and the held-out
// split, a map trained on the odd lines converting the even lines. The maps
// are files written by the trainer (scripts/bench.sh trains them); the zstd
// dictionary is trained on the same messages with ZDICT_trainFromBuffer. Rows
// run interleaved in rounds after a warm-up round; a row's figure is its best
// pass over all rounds, a ratio's spread the smallest and largest of the
// rounds' ratios.
//
// Usage: bench_map [--quick] [--rounds=N] [--pass-ms=N] MAP [SPLIT_MAP]
#include <malloc.h>
#include <zdict.h>
#include <zstd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "corpus.h"
#include "korvel/korvel.h"
#include "rounds.h"

namespace {

using korvel::bench::best_pass;
using korvel::bench::ratio_of;

struct Set {
  const char* name;
  std::string map;                         // the map file's bytes
  std::vector<std::string> train, test;    // messages the map was trained on, and those converted
  std::vector<std::vector<uint8_t>> packed, packed_map, compressed;
  ZSTD_CDict* cdict = nullptr;
  ZSTD_DDict* ddict = nullptr;
  size_t dict_bytes = 0;
};

std::vector<uint8_t> encode(const std::string& json, int use_map) {
  uint32_t size = 0;
  uint8_t* data = json_to_msgpack_n(json.data(), static_cast<uint32_t>(json.size()), &size, use_map);
  std::vector<uint8_t> out;
  if (data != nullptr) out.assign(data, data + size);
  std::free(data);
  return out;
}

void install(const Set& s) {
  if (set_string_map(s.map.data(), static_cast<uint32_t>(s.map.size()), KORVEL_MAP_FORMAT_JSON) < 2) {
    std::fprintf(stderr, "bench_map: the map of %s did not install\n", s.name);
    std::exit(1);
  }
}

bool prepare(Set* s) {
  install(*s);
  size_t total = 0;
  std::vector<size_t> sizes;
  std::string samples;
  for (const std::string& m : s->train) {
    samples += m;
    sizes.push_back(m.size());
    total += m.size();
  }
  std::vector<char> dict(9 * 1024);
  const size_t got = ZDICT_trainFromBuffer(dict.data(), dict.size(), samples.data(), sizes.data(),
                                           static_cast<unsigned>(sizes.size()));
  if (ZDICT_isError(got)) {
    std::fprintf(stderr, "bench_map: no zstd dictionary for %s: %s\n", s->name, ZDICT_getErrorName(got));
    return false;
  }
  s->dict_bytes = got;
  s->cdict = ZSTD_createCDict(dict.data(), got, 1);
  s->ddict = ZSTD_createDDict(dict.data(), got);
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  for (const std::string& m : s->test) {
    s->packed.push_back(encode(m, 0));
    s->packed_map.push_back(encode(m, 1));
    std::vector<uint8_t> z(ZSTD_compressBound(m.size()));
    z.resize(ZSTD_compress_usingCDict(cctx, z.data(), z.size(), m.data(), m.size(), s->cdict));
    s->compressed.push_back(std::move(z));
  }
  ZSTD_freeCCtx(cctx);
  (void)total;
  return true;
}

enum Row { kEncode, kEncodeMap, kDecode, kDecodeMap, kCompress, kDecompress, kRows };
const char* const kRowNames[kRows] = {"encode, no map", "encode, map", "decode, no map",
                                      "decode, map", "zstd -1 + dict compress", "zstd decompress"};

// One pass of a row over the set's messages.
size_t pass(const Set& s, int row, ZSTD_CCtx* cctx, ZSTD_DCtx* dctx, std::vector<char>* buffer) {
  size_t sink = 0;
  const size_t n = s.test.size();
  for (size_t i = 0; i < n; ++i) {
    switch (row) {
      case kEncode:
      case kEncodeMap: {
        uint32_t size = 0;
        uint8_t* data = json_to_msgpack_n(s.test[i].data(), static_cast<uint32_t>(s.test[i].size()), &size,
                                          row == kEncodeMap);
        sink += size;
        std::free(data);
        break;
      }
      case kDecode:
      case kDecodeMap: {
        const auto& p = row == kDecodeMap ? s.packed_map[i] : s.packed[i];
        char* text = msgpack_to_json(p.data(), static_cast<uint32_t>(p.size()), row == kDecodeMap);
        sink += text != nullptr ? static_cast<size_t>(text[0]) : 0;
        std::free(text);
        break;
      }
      case kCompress:
        sink += ZSTD_compress_usingCDict(cctx, buffer->data(), buffer->size(), s.test[i].data(), s.test[i].size(),
                                         s.cdict);
        break;
      default:
        sink += ZSTD_decompress_usingDDict(dctx, buffer->data(), buffer->size(), s.compressed[i].data(),
                                           s.compressed[i].size(), s.ddict);
        break;
    }
  }
  return sink;
}

double percent(const std::vector<std::vector<uint8_t>>& out, size_t json_bytes) {
  size_t n = 0;
  for (const auto& o : out) n += o.size();
  return 100.0 * static_cast<double>(n) / static_cast<double>(json_bytes);
}

// Heap in use, by the allocator's count (its chunk overhead included).
size_t heap_in_use() { return mallinfo2().uordblks; }

void install_figures(const Set& s, int rounds) {
  free_string_map();
  const size_t before = heap_in_use();
  install(s);
  const size_t held = heap_in_use() - before;
  const int entries = set_string_map(s.map.data(), static_cast<uint32_t>(s.map.size()), KORVEL_MAP_FORMAT_JSON) - 1;
  double best = 1e9;
  for (int r = 0; r < rounds * 4; ++r) {
    const auto start = std::chrono::steady_clock::now();
    install(s);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::printf("  map: %d entries, %zu bytes of file; install %.1f us (best of %d); heap held %zu bytes, %.1f per entry\n",
              entries, s.map.size(), best * 1e6, rounds * 4, held, static_cast<double>(held) / entries);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 15;
  double pass_ms = 30;
  std::vector<std::string> maps;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      rounds = 5;
      pass_ms = 10;
    } else if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
      rounds = std::atoi(argv[i] + 9);
    } else if (std::strncmp(argv[i], "--pass-ms=", 10) == 0) {
      pass_ms = std::atof(argv[i] + 10);
    } else {
      maps.emplace_back(argv[i]);
    }
  }
  std::string content;
  if (maps.empty() || !korvel::bench::read_corpus("messages.ndjson", &content)) {
    std::fprintf(stderr, "usage: bench_map [--quick] [--rounds=N] [--pass-ms=N] MAP [SPLIT_MAP]\n");
    return maps.empty() ? 2 : 0;
  }
  const std::vector<std::string> all = korvel::bench::messages_of("messages.ndjson", content);
  std::vector<Set> sets(maps.size());
  for (size_t k = 0; k < maps.size(); ++k) {
    Set& s = sets[k];
    if (!korvel::bench::read_file(maps[k], &s.map)) {
      std::fprintf(stderr, "bench_map: can't read %s\n", maps[k].c_str());
      return 1;
    }
    if (k == 0) {
      s.name = "messages.ndjson, trained map";
      s.train = s.test = all;
    } else {
      s.name = "held-out split (train odd lines, convert even lines)";
      for (size_t i = 0; i < all.size(); ++i) (i % 2 == 0 ? s.train : s.test).push_back(all[i]);
    }
    if (!prepare(&s)) return 1;
  }

  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  std::vector<char> buffer(1 << 20);
  for (Set& s : sets) {
    install(s);
    // times[row][round]: seconds per message of the round's best pass.
    std::vector<std::vector<double>> times(kRows);
    for (int round = -1; round < rounds; ++round) {
      for (int row = 0; row < kRows; ++row) {
        const double t = best_pass([&] { return pass(s, row, cctx, dctx, &buffer); }, pass_ms) /
                         static_cast<double>(s.test.size());
        if (round >= 0) times[row].push_back(t);
      }
    }
    size_t json_bytes = 0;
    for (const std::string& m : s.test) json_bytes += m.size();
    std::printf("%s: %zu messages, %zu JSON bytes; zstd dictionary %zu bytes\n", s.name, s.test.size(), json_bytes,
                s.dict_bytes);
    const double sizes[kRows] = {percent(s.packed, json_bytes), percent(s.packed_map, json_bytes),
                                 100, 100, percent(s.compressed, json_bytes), 100};
    for (int row = 0; row < kRows; ++row) {
      const double best = *std::min_element(times[row].begin(), times[row].end());
      std::printf("  %-26s %8.0f ns/message", kRowNames[row], best * 1e9);
      if (row == kEncode || row == kEncodeMap || row == kCompress) std::printf("   size %5.1f%% of JSON", sizes[row]);
      std::printf("\n");
    }
    auto show = [&](const char* what, int of, int to, double target, bool at_most) {
      const auto r = ratio_of(times[of], times[to]);
      const bool met = at_most ? r.high <= target : r.low >= target;
      std::printf("  %-44s %5.2fx (rounds %.2f..%.2f)  target %s %.1fx: %s\n", what, r.best, r.low, r.high,
                  at_most ? "<=" : ">=", target, met ? "met" : (at_most ? r.best <= target : r.best >= target)
                                                                      ? "met at best, not every round"
                                                                      : "NOT met");
    };
    show("encode, map / no map (time)", kEncodeMap, kEncode, 1.3, true);
    show("decode, map / no map (time)", kDecodeMap, kDecode, 1.3, true);
    show("zstd compress / encode with map (time)", kCompress, kEncodeMap, 2.0, false);
    show("zstd decompress / decode with map (time)", kDecompress, kDecodeMap, 1.5, false);
    install_figures(s, rounds);
  }
  ZSTD_freeCCtx(cctx);
  ZSTD_freeDCtx(dctx);
  for (Set& s : sets) {
    ZSTD_freeCDict(s.cdict);
    ZSTD_freeDDict(s.ddict);
  }
  free_string_map();
  return 0;
}
