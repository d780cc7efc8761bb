// SPDX-License-Identifier: Apache-2.0
#include "compare/stress.h"

#include <cstdint>
#include <cstdio>

namespace bench {

namespace {

// Small, fast and the same everywhere (unlike std::uniform_*_distribution).
struct Rng {
  // Must not be zero: the shifts and XORs would then return zero forever.
  uint64_t s;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  // Gives 0 to n - 1; n must not be 0.
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
};

void append_int(std::string& out, Rng& rng) {
  // Mixed magnitudes, so that every integer form is taken.
  static const uint32_t kMagnitudes[] = {100, 1000, 70000, 2000000000};
  const uint32_t m = kMagnitudes[rng.below(4)];
  // Below the chosen bound, then negated about one time in three. Zero stays "0", as an integer
  // has no negative zero.
  long long v = static_cast<long long>(rng.below(m));
  if (rng.below(3) == 0) v = -v;
  out += std::to_string(v);
}

void append_text(std::string& out, Rng& rng, size_t length) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz     ABCDEFGHIJ0123456789.,;-";
  // The - 1 leaves out the terminating NUL. The letters hold no quote or backslash, so the text
  // can stand in a JSON string unescaped.
  for (size_t i = 0; i < length; ++i) out += kLetters[rng.below(sizeof kLetters - 1)];
}

void append_escaped(std::string& out, Rng& rng, size_t length) {
  static const char* const kPieces[] = {"\\\"", "\\\\", "\\n", "\\t", "\\u00e9", "\\/", "ab", "\\r"};
  // Whole pieces only, so no escape is cut in half. The longest piece is 6 bytes, so the result
  // can pass length by up to 5.
  const size_t start = out.size();
  while (out.size() - start < length) out += kPieces[rng.below(8)];
}

}  // namespace

const char* shape_name(Shape shape) {
  switch (shape) {
    case Shape::kIntArray: return "int_array";
    case Shape::kFlatObject: return "flat_object";
    case Shape::kDeepNesting: return "deep_nesting";
    case Shape::kLongStrings: return "long_strings";
    case Shape::kFloatArray: return "float_array";
    case Shape::kEscapeStrings: return "escape_strings";
  }
  return "?";
}

std::string make_stress(Shape shape, size_t size, uint32_t variant) {
  // The seed depends on nothing but the three arguments, so equal arguments give the same text on
  // each run.
  Rng rng{0x9E3779B97F4A7C15ull ^ size ^ (static_cast<uint64_t>(shape) << 56) ^
          (static_cast<uint64_t>(variant) * 0xD1B54A32D192ED03ull)};
  for (int i = 0; i < 4; ++i) rng.next();
  std::string out;
  out.reserve(size + 256);
  const bool object = shape == Shape::kFlatObject;
  out += object ? '{' : '[';
  size_t item = 0;
  // Checked before each item, not after, so the last item can carry the text past size. A size of
  // 3 or less gives an empty container.
  while (out.size() + 2 < size) {
    // The increment happens here, so keys count from 1: the first is "key0000001". The running
    // number keeps keys distinct.
    if (item++ > 0) out += ',';
    switch (shape) {
      case Shape::kIntArray: append_int(out, rng); break;
      case Shape::kFlatObject: {
        char key[24];
        std::snprintf(key, sizeof key, "\"key%07zu\":", item);
        out += key;
        if (rng.below(2) == 0) {
          append_int(out, rng);
        } else {
          out += '"';
          append_text(out, rng, 4 + rng.below(16));
          out += '"';
        }
        break;
      }
      case Shape::kDeepNesting: {
        // One block as deep as the room left allows, up to the deepest.
        size_t room = size - out.size();
        // Splits the room between opening and closing brackets: 100 bytes left give depth 48, a
        // block of 97 bytes, unless kDeepestNesting is lower. With 8 bytes or fewer the block is
        // [1]. The enclosing array adds one more level.
        size_t depth = room > 8 ? (room - 4) / 2 : 1;
        if (depth > kDeepestNesting) depth = kDeepestNesting;
        out.append(depth, '[');
        out += '1';
        out.append(depth, ']');
        break;
      }
      case Shape::kLongStrings: {
        size_t room = size - out.size();
        size_t length = 1024 + rng.below(3072);
        // Lengths run from 1024 to 4095 and are cut to the room at the end: 500 bytes left give
        // 496 letters, 498 with the quotes.
        if (length + 4 > room) length = room > 8 ? room - 4 : 1;
        out += '"';
        append_text(out, rng, length);
        out += '"';
        break;
      }
      case Shape::kFloatArray: {
        char number[40];
        // Keeps the top 53 bits, as many as a double holds exactly, and divides by 2^53, which
        // gives a value from 0 up to but not including 1.
        const double mantissa = static_cast<double>(rng.next() >> 11) / 9007199254740992.0;
        // From -10 to 10; used only by the exponent form below.
        const int exponent = static_cast<int>(rng.below(21)) - 10;
        // Three spellings in turn by chance: six fixed decimals within 1000 of zero, up to 17
        // significant digits below 1000, and scientific notation with an exponent.
        switch (rng.below(3)) {
          case 0: std::snprintf(number, sizeof number, "%.6f", (mantissa - 0.5) * 2000); break;
          case 1: std::snprintf(number, sizeof number, "%.17g", mantissa * 1000); break;
          default: std::snprintf(number, sizeof number, "%.9e", (mantissa - 0.5) * __builtin_pow(10.0, exponent)); break;
        }
        out += number;
        break;
      }
      case Shape::kEscapeStrings:
        out += '"';
        // Asks for 16 to 127 bytes as written, counting each escape at its source length.
        append_escaped(out, rng, 16 + rng.below(112));
        out += '"';
        break;
    }
  }
  out += object ? '}' : ']';
  return out;
}

}  // namespace bench
