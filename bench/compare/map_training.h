/* SPDX-License-Identifier: Apache-2.0 */
// A simple string map for an input: its most frequent long strings, each
// given a short code that does not occur as a string in the input.
#pragma once

#include <string>
#include <vector>

namespace bench {

// The map in the JSON form, ready for set_string_map with format 1, holding
// at most `limit` entries; empty when the inputs have no string worth a code.
std::string train_map(const std::vector<std::string>& texts, size_t limit = 256);

}  // namespace bench
