/* SPDX-License-Identifier: Apache-2.0 */
// Generated inputs that stress one shape of JSON each, at any size: the same
// seed and size give the same text on every run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace bench {

enum class Shape {
  kIntArray,      // [123,-45,...]: one wide flat array of integers
  kFlatObject,    // {"k000001":..., ...}: one wide flat object
  kDeepNesting,   // [[[...]]] 100,000 levels deep (less when the size is smaller)
  kLongStrings,   // an array of strings of some kilobytes each
  kFloatArray,    // [3.14159,-2.5e-7,...]
  kEscapeStrings, // strings dense with \" \\ \n \u00e9 escapes
};

inline constexpr Shape kAllShapes[] = {Shape::kIntArray,    Shape::kFlatObject,  Shape::kDeepNesting,
                                       Shape::kLongStrings, Shape::kFloatArray, Shape::kEscapeStrings};

const char* shape_name(Shape shape);

// A JSON text of about `size` bytes (within a few hundred bytes); each
// `variant` gives different content of the same shape.
std::string make_stress(Shape shape, size_t size, uint32_t variant = 0);

inline constexpr size_t kDeepestNesting = 100000;

}  // namespace bench
