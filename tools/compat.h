/* SPDX-License-Identifier: Apache-2.0 */
// Whether a new string map decodes every message packed with an old one to
// the same text. A packed message does not say which map packed it, so an
// app that swaps maps must be sure of this before it ships the new one.
#pragma once

#include <string>
#include <vector>

#include "cli.h"

namespace korvel::cli {

// One entry at fault: which map, which entry, and what goes wrong.
struct CompatFault {
  std::string message;
};

// The breaks that the two maps' entries show by themselves:
// - a code of OLD that NEW's first match for it decodes to another text, or
//   that NEW lacks;
// - a text of OLD that is a code of NEW (where a message holds that text as
//   it is, NEW decodes it as something else);
// - a code new in NEW that a message packed with OLD may hold as a plain
//   string, because valid JSON can hold it.
std::vector<CompatFault> compare_maps(const LoadedMap& old_map, const LoadedMap& new_map);

// Whether `s` may be the raw text of a string in a valid JSON message, from
// a file (UTF-8) or from Java (Modified UTF-8), or the spelling of a bare word
// that the encoder writes as a string.
bool may_be_message_string(const std::string& s);

}  // namespace korvel::cli
