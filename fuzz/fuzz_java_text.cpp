// SPDX-License-Identifier: Apache-2.0
// Bytes -> the Java binding's checks and mends of the decoder's text.
//
// Properties: the vector checks give the scalar checks' verdicts (the UTF-8
// check classifies whole 16-byte blocks, a way of its own), and so does the
// check that copies as it reads, whose copy of a text it passes is the text;
// the UTF-8 mend gives standard UTF-8, and gives the text itself exactly when
// the check passes it; both mends come out the same on both paths (the UTF-16 mend's
// vector path expands whole blocks of one- to three-byte sequences, another way
// of its own); and Modified UTF-8 with no zero byte comes back byte for byte
// from its UTF-16 mend.
#include <cstring>
#include <vector>

#include "fuzz_common.h"
#include "jni/java_text.h"

namespace jt = korvel::java_text;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const bool utf8 = jt::is_utf8<false>(data, size);
  FUZZ_CHECK(jt::is_utf8<true>(data, size) == utf8);
  FUZZ_CHECK(jt::is_modified_utf8<true>(data, size) == jt::is_modified_utf8<false>(data, size));
  for (const bool vector_path : {true, false}) {
    std::vector<uint8_t> copy(size);
    const bool copied = vector_path ? jt::copy_if_utf8<true>(data, size, copy.data())
                                    : jt::copy_if_utf8<false>(data, size, copy.data());
    FUZZ_CHECK(copied == utf8);
    FUZZ_CHECK(!copied || size == 0 || std::memcmp(copy.data(), data, size) == 0);
  }

  std::vector<uint8_t> vector(size * jt::kMaxMendedPerByte + 1), scalar(vector.size());
  vector.resize(jt::mend_to_utf8<true>(data, size, vector.data()));
  scalar.resize(jt::mend_to_utf8<false>(data, size, scalar.data()));
  FUZZ_CHECK(vector == scalar);
  FUZZ_CHECK(jt::is_utf8<true>(vector.data(), vector.size()));
  FUZZ_CHECK(utf8 == (vector.size() == size && std::memcmp(vector.data(), data, size) == 0));

  std::vector<uint16_t> units(size + 1), scalar_units(size + 1);
  units.resize(jt::mend_to_utf16<true>(data, size, units.data()));
  scalar_units.resize(jt::mend_to_utf16<false>(data, size, scalar_units.data()));
  FUZZ_CHECK(units == scalar_units);
  if (jt::is_modified_utf8<false>(data, size) && std::memchr(data, 0, size) == nullptr) {
    std::vector<uint8_t> back(units.size() * jt::kMaxBytesPerUnit + 1);
    back.resize(jt::to_modified_utf8<true>(units.data(), units.size(), back.data()));
    FUZZ_CHECK(back.size() == size && std::memcmp(back.data(), data, size) == 0);
  }
  return 0;
}
