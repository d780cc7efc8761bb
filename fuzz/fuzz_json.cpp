// SPDX-License-Identifier: Apache-2.0
// JSON text -> json_to_msgpack -> msgpack_to_json -> json_to_msgpack.
//
// Properties:
// - a text the tokenizer rejects, with white space after it too, gives no
//   message; a failure leaves the size 0; a message starts with FA 01;
// - a returned message decodes (msgpack_to_json, with the same map flag);
// - a text gives the message that it gives with white space after it: the
//   end of the text ends a number or word;
// - a strict JSON text encodes exactly when it nests at most 32 deep, its
//   message decodes to the text that the README's round-trip rules give
//   (fuzz/oracles/round_trip.h parses both), and encoding the decoded text
//   gives the same tree again, except that a float comes back as the
//   single-precision value of its six-decimal text;
// - the encoder's single pass either declines a text or writes the token
//   walk's bytes for it, and it takes every strict JSON text nested at most
//   32 deep that doesn't end in a primitive (the token walk takes those);
// - json_to_msgpack_n, reading the input's bytes where they lie (a block of
//   exactly their length), gives json_to_msgpack's message, or null when a
//   zero byte lies among them.
// The first input byte chooses whether the string map is used (the map is a
// fixed one, installed once, whose codes and texts are all distinct).
#include <cstdlib>

#include "convert/encoder_internal.h"
#include "map/string_map_internal.h"
#include "fuzz_common.h"
#include "oracles/round_trip.h"
#include "strict_json.h"

namespace {

using korvel::cli::Checker;
using korvel::cli::JsonInfo;

// ---- Tree comparison with the float rule ----------------------------------------

// The float that the text "%f" of `value` encodes to again.
uint32_t reencoded_float_bits(double value) {
  char text[400];
  std::snprintf(text, sizeof text, "%f", value);
  float f = static_cast<float>(std::strtod(text, nullptr));
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return bits;
}

uint32_t float_bits(double value) {
  float f = static_cast<float>(value);
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return bits;
}

bool has_positive_infinity(const msgpack_object& o) {
  switch (o.kind) {
    case kind_float: return std::isinf(o.payload.float_value) && o.payload.float_value > 0;
    case kind_array:
      for (uint32_t i = 0; i < o.payload.array.size; ++i)
        if (has_positive_infinity(o.payload.array.items[i])) return true;
      return false;
    case kind_map:
      for (uint32_t i = 0; i < o.payload.map.size; ++i)
        if (has_positive_infinity(o.payload.map.pairs[i].key) ||
            has_positive_infinity(o.payload.map.pairs[i].value))
          return true;
      return false;
    default: return false;
  }
}

// `first` is the tree of the original message, `second` that of the message
// made from its decoded text.
bool same_after_round_trip(const msgpack_object& first, const msgpack_object& second) {
  if (first.kind == kind_float) {
    if (second.kind != kind_float) return false;
    uint32_t want = reencoded_float_bits(first.payload.float_value);
    uint32_t got = float_bits(second.payload.float_value);
    float fw, fg;
    std::memcpy(&fw, &want, 4);
    std::memcpy(&fg, &got, 4);
    return want == got || (std::isnan(fw) && std::isnan(fg));
  }
  if (first.kind != second.kind) return false;
  switch (first.kind) {
    case kind_array:
      if (first.payload.array.size != second.payload.array.size) return false;
      for (uint32_t i = 0; i < first.payload.array.size; ++i)
        if (!same_after_round_trip(first.payload.array.items[i], second.payload.array.items[i])) return false;
      return true;
    case kind_map:
      if (first.payload.map.size != second.payload.map.size) return false;
      for (uint32_t i = 0; i < first.payload.map.size; ++i) {
        const msgpack_object_pair& a = first.payload.map.pairs[i];
        const msgpack_object_pair& b = second.payload.map.pairs[i];
        if (!same_after_round_trip(a.key, b.key) || !same_after_round_trip(a.value, b.value)) return false;
      }
      return true;
    default: return msgpack_object_equal(first, second) != 0;
  }
}

struct Message {
  uint32_t size = 0;  // before `bytes`: set by the call that initializes it
  uint8_t* bytes;
  Message(const std::string& json, int use_map) : bytes(json_to_msgpack(json.c_str(), &size, use_map)) {}
  ~Message() { std::free(bytes); }
};

const char kMap[] =
    "{\"version\": 3, \"type\": \"JsonStringMap\", \"k1\": \"temperature\", \"k2\": \"humidity\","
    " \"x\": \"a longer text with spaces\", \"u\": \"caf\\u00e9\"}";
// kMap's entries, for the round-trip rules.
const std::vector<fuzz::oracle::MapEntry> kMapEntries = {
    {"k1", "temperature"}, {"k2", "humidity"}, {"x", "a longer text with spaces"}, {"u", "caf\\u00e9"}};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FUZZ_CHECK(set_string_map(kMap, sizeof kMap - 1, KORVEL_MAP_FORMAT_JSON) == 5);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  int use_map = in.byte() & 1;
  std::string json(reinterpret_cast<const char*>(in.data()), in.size());
  json.resize(std::strlen(json.c_str()));  // the encoder reads up to the first NUL

  const auto token_count = [](const std::string& text) {
    jtok_state state;
    jtok_init(&state);
    jtok_token* tokens = nullptr;
    uint32_t capacity = 0;
    const int count = jtok_parse(&state, text.data(), static_cast<uint32_t>(text.size()), &tokens, &capacity);
    std::free(tokens);
    return count;
  };
  const int count = token_count(json);

  Message first(json, use_map);
  {
    Message spaced(json + " ", use_map);
    FUZZ_CHECK(spaced.size == first.size && (first.bytes == nullptr) == (spaced.bytes == nullptr));
    FUZZ_CHECK(first.bytes == nullptr || std::memcmp(first.bytes, spaced.bytes, first.size) == 0);
  }
  // A text that the tokenizer refuses, even with white space after it, gives no message.
  if (count < 0 && (count != JTOK_ERROR_PART || token_count(json + " ") < 0)) FUZZ_CHECK(first.bytes == nullptr);
  {
    uint32_t in_place_size = 7;
    uint8_t* in_place = json_to_msgpack_n(reinterpret_cast<const char*>(in.data()),
                                          static_cast<uint32_t>(in.size()), &in_place_size, use_map);
    if (json.size() != in.size()) {
      FUZZ_CHECK(in_place == nullptr && in_place_size == 0);
    } else {
      FUZZ_CHECK((in_place == nullptr) == (first.bytes == nullptr) && in_place_size == first.size);
      FUZZ_CHECK(in_place == nullptr || std::memcmp(in_place, first.bytes, first.size) == 0);
    }
    std::free(in_place);
  }
  JsonInfo info = Checker(json).run();
  const bool too_deep = info.depth > KORVEL_UNPACK_MAX_DEPTH;
  {
    const korvel::MapRef map(use_map != 0);
    const uint32_t length = static_cast<uint32_t>(json.size());
    uint8_t* direct = nullptr;
    uint32_t direct_size = 0;
    const auto result = korvel::detail::encode_direct(json.c_str(), length, map.get(), &direct, &direct_size);
    FUZZ_CHECK(result != korvel::detail::DirectResult::kNoMemory);
    if (result == korvel::detail::DirectResult::kDone) {
      uint32_t walked_size = 0;
      uint8_t* walked = korvel::detail::encode_by_tokens(json.c_str(), length, map.get(), &walked_size);
      FUZZ_CHECK(walked != nullptr && walked_size == direct_size &&
                 std::memcmp(walked, direct, direct_size) == 0);
      std::free(walked);
      std::free(direct);
    } else {
      FUZZ_CHECK(!info.valid || info.ends_in_primitive || too_deep);
    }
  }
  if (!first.bytes) {
    FUZZ_CHECK(first.size == 0);
    FUZZ_CHECK(!info.valid || too_deep);
    return 0;
  }
  FUZZ_CHECK(first.size >= 3 && first.bytes[0] == 0xFA && first.bytes[1] == 0x01);
  FUZZ_CHECK(!(info.valid && too_deep));

  char* text = msgpack_to_json(first.bytes, first.size, use_map);
  FUZZ_CHECK(text != nullptr);  // whatever encodes, decodes
  if (!info.valid) {
    std::free(text);
    return 0;
  }
  {
    std::string why;
    const bool holds =
        fuzz::oracle::round_trip_holds(json, text, use_map ? kMapEntries : std::vector<fuzz::oracle::MapEntry>{}, &why);
    if (!holds) std::fprintf(stderr, "round trip of %s: %s\n", json.substr(0, 200).c_str(), why.c_str());
    FUZZ_CHECK(holds);
  }

  Message second(text, use_map);
  std::free(text);

  msgpack_zone zone;
  FUZZ_CHECK(msgpack_zone_init(&zone, 2048));
  msgpack_object a, b;
  FUZZ_CHECK(msgpack_unpack(first.bytes + 2, first.size - 2, nullptr, &zone, &a) == unpack_success);
  if (!second.bytes) {
    // "inf" is not a token: a float that overflowed single precision can't come back.
    FUZZ_CHECK(has_positive_infinity(a));
  } else {
    FUZZ_CHECK(second.size >= 3);
    FUZZ_CHECK(msgpack_unpack(second.bytes + 2, second.size - 2, nullptr, &zone, &b) == unpack_success);
    FUZZ_CHECK(same_after_round_trip(a, b));
  }
  msgpack_zone_destroy(&zone);
  return 0;
}
