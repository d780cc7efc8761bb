/* SPDX-License-Identifier: Apache-2.0 */
// A generator of random, valid MessagePack values as this library reads them:
// every form of the format (fixint to map 32, all ext and bin sizes, the
// non-shortest forms too) plus the byte 0xC1 for the empty string, nested up
// to 32 containers deep. Deterministic for a given seed.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace korvel::test {

struct MsgpackGenOptions {
  // Deepest nesting of containers (the decoder accepts 32).
  uint32_t max_depth = 32;
  // Upper bound on elements (or pairs) of one container.
  uint32_t max_container = 20;
  // Upper bound on the payload of one str, bin or ext; payloads above 255 and
  // above 65535 reach the 16- and 32-bit length forms' natural use.
  uint32_t max_payload = 300;
  // Rough upper bound on the values in one generated tree.
  uint32_t max_nodes = 200;
  // Floats from random bits may be NaN, which never compares equal; off by
  // default so that trees can be compared.
  bool allow_nan = false;
};

class MsgpackGen {
 public:
  explicit MsgpackGen(uint64_t seed, MsgpackGenOptions options = {});

  // One complete value.
  std::vector<uint8_t> value();
  // Appends one complete value to `out`.
  void append_value(std::vector<uint8_t>& out);
  // `count` values one after the other, as a stream carries them.
  std::vector<uint8_t> stream(uint32_t count);

  std::mt19937_64& rng() { return rng_; }

 private:
  void scalar(std::vector<uint8_t>& out);
  void payload_form(std::vector<uint8_t>& out);
  void container_header(std::vector<uint8_t>& out, bool map, uint32_t count);
  uint32_t pick(uint32_t below);  // uniform in [0, below)
  uint32_t payload_size();

  std::mt19937_64 rng_;
  MsgpackGenOptions options_;
  uint32_t nodes_left_ = 0;
};

}  // namespace korvel::test
