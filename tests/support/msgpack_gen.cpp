// SPDX-License-Identifier: Apache-2.0
#include "support/msgpack_gen.h"

#include <algorithm>

namespace korvel::test {

namespace {

void put_be(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace

MsgpackGen::MsgpackGen(uint64_t seed, MsgpackGenOptions options) : rng_(seed), options_(options) {}

uint32_t MsgpackGen::pick(uint32_t below) {
  return below == 0 ? 0 : static_cast<uint32_t>(rng_() % below);
}

uint32_t MsgpackGen::payload_size() {
  // Mostly short, sometimes up to the limit, so that every length form has
  // sizes on both sides of its boundaries.
  const uint32_t small = std::min<uint32_t>(options_.max_payload, 40);
  return pick(4) == 0 ? pick(options_.max_payload + 1) : pick(small + 1);
}

std::vector<uint8_t> MsgpackGen::value() {
  std::vector<uint8_t> out;
  append_value(out);
  return out;
}

std::vector<uint8_t> MsgpackGen::stream(uint32_t count) {
  std::vector<uint8_t> out;
  for (uint32_t i = 0; i < count; ++i) append_value(out);
  return out;
}

void MsgpackGen::container_header(std::vector<uint8_t>& out, bool map, uint32_t count) {
  // Any form whose count field can hold the count: the decoder must not care
  // whether the writer chose the shortest one.
  const uint32_t form = count <= 15 ? pick(3) : 1 + pick(2);
  if (form == 0) {
    out.push_back(static_cast<uint8_t>((map ? 0x80 : 0x90) | count));
  } else if (form == 1) {
    out.push_back(map ? 0xDE : 0xDC);
    put_be(out, count, 2);
  } else {
    out.push_back(map ? 0xDF : 0xDD);
    put_be(out, count, 4);
  }
}

void MsgpackGen::payload_form(std::vector<uint8_t>& out) {
  const uint32_t family = pick(3);  // str, bin, ext
  uint32_t size = payload_size();
  if (family == 0) {
    const uint32_t form = size <= 31 ? pick(4) : 1 + pick(3);
    if (form == 0) {
      out.push_back(static_cast<uint8_t>(0xA0 | size));
    } else if (form == 1 && size <= 255) {
      out.push_back(0xD9);
      put_be(out, size, 1);
    } else if (form <= 2 && size <= 65535) {
      out.push_back(0xDA);
      put_be(out, size, 2);
    } else {
      out.push_back(0xDB);
      put_be(out, size, 4);
    }
  } else if (family == 1) {
    const uint32_t form = pick(3);
    if (form == 0 && size <= 255) {
      out.push_back(0xC4);
      put_be(out, size, 1);
    } else if (form <= 1 && size <= 65535) {
      out.push_back(0xC5);
      put_be(out, size, 2);
    } else {
      out.push_back(0xC6);
      put_be(out, size, 4);
    }
  } else {
    static constexpr uint8_t kFixext[] = {0xD4, 0xD5, 0xD6, 0xD7, 0xD8};
    static constexpr uint32_t kFixextSize[] = {1, 2, 4, 8, 16};
    const uint32_t form = pick(8);
    if (form < 5) {
      size = kFixextSize[form];
      out.push_back(kFixext[form]);
    } else if (form == 5 && size <= 255) {
      out.push_back(0xC7);
      put_be(out, size, 1);
    } else if (form <= 6 && size <= 65535) {
      out.push_back(0xC8);
      put_be(out, size, 2);
    } else {
      out.push_back(0xC9);
      put_be(out, size, 4);
    }
    out.push_back(static_cast<uint8_t>(rng_()));  // the type, any signed value
  }
  for (uint32_t i = 0; i < size; ++i) out.push_back(static_cast<uint8_t>(rng_()));
}

void MsgpackGen::scalar(std::vector<uint8_t>& out) {
  switch (pick(11)) {
    case 0:  // positive fixint
      out.push_back(static_cast<uint8_t>(pick(0x80)));
      break;
    case 1:  // negative fixint
      out.push_back(static_cast<uint8_t>(0xE0 | pick(0x20)));
      break;
    case 2: {  // nil, empty string, false, true
      static constexpr uint8_t kSingles[] = {0xC0, 0xC1, 0xC2, 0xC3};
      out.push_back(kSingles[pick(4)]);
      break;
    }
    case 3: {  // empty string again: the one departure from the format
      out.push_back(0xC1);
      break;
    }
    case 4: {  // float 32
      uint32_t bits = static_cast<uint32_t>(rng_());
      if (!options_.allow_nan && (bits & 0x7F800000u) == 0x7F800000u && (bits & 0x007FFFFFu) != 0)
        bits &= ~0x40000000u;
      out.push_back(0xCA);
      put_be(out, bits, 4);
      break;
    }
    case 5: {  // float 64
      uint64_t bits = rng_();
      const uint64_t exponent = 0x7FF0000000000000ull;
      if (!options_.allow_nan && (bits & exponent) == exponent && (bits & 0x000FFFFFFFFFFFFFull) != 0)
        bits &= ~0x4000000000000000ull;
      out.push_back(0xCB);
      put_be(out, bits, 8);
      break;
    }
    case 6:
    case 7: {  // uint 8 to 64, int 8 to 64: values of every width in every form
      const uint32_t width = pick(4);  // 1, 2, 4, 8 bytes
      const int bytes = 1 << width;
      uint64_t v = rng_();
      if (pick(2) == 0) v >>= pick(64);  // small values in wide forms too
      out.push_back(static_cast<uint8_t>((pick(2) == 0 ? 0xCC : 0xD0) + width));
      put_be(out, v, bytes);
      break;
    }
    default:
      payload_form(out);
      break;
  }
}

void MsgpackGen::append_value(std::vector<uint8_t>& out) {
  nodes_left_ = options_.max_nodes;
  // Now and then dive: force one path of single containers to a chosen depth,
  // up to the nesting limit, so the deepest trees are common enough.
  uint32_t dive = pick(8) == 0 ? 1 + pick(options_.max_depth) : 0;

  // The pending element counts of open containers, innermost last.
  std::vector<uint32_t> open;
  do {
    if (nodes_left_ > 0) --nodes_left_;
    const uint32_t depth = static_cast<uint32_t>(open.size());
    const bool diving = dive > depth;
    const bool can_open = depth < options_.max_depth;
    if (can_open && (diving || (nodes_left_ > 0 && pick(4) == 0))) {
      const bool map = pick(2) == 0;
      uint32_t count = pick(4) == 0 ? pick(options_.max_container + 1) : pick(5);
      count = std::min(count, nodes_left_);
      if (diving && count == 0) count = 1;
      container_header(out, map, count);
      if (count > 0) {
        open.push_back(map ? count * 2 : count);
        continue;
      }
    } else {
      scalar(out);
    }
    // One value is finished, which ends any dive; close every container that
    // it completes.
    dive = 0;
    while (!open.empty() && --open.back() == 0) open.pop_back();
  } while (!open.empty());
}

}  // namespace korvel::test
