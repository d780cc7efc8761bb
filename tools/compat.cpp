// SPDX-License-Identifier: Apache-2.0
// Map compatibility (see compat.h).
#include "compat.h"

#include <strings.h>

#include <unordered_map>

#include "trainer.h"

namespace korvel::cli {

// Well-formed UTF-8, with surrogates and the two-byte NUL allowed so that
// Modified UTF-8 passes too.
static bool loose_utf8(const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  for (size_t i = 0; i < n;) {
    unsigned char b = p[i];
    size_t more = b < 0x80 ? 0 : (b >= 0xC0 && b <= 0xDF) ? 1 : (b >= 0xE0 && b <= 0xEF) ? 2
                                                          : (b >= 0xF0 && b <= 0xF4) ? 3 : 99;
    if (more == 99 || n - i - 1 < more) return false;
    for (size_t k = 1; k <= more; ++k)
      if ((p[i + k] & 0xC0) != 0x80) return false;
    i += 1 + more;
  }
  return true;
}

bool may_be_message_string(const std::string& s) {
  // The encoder writes "" and the words null, true and false (any case) as
  // their own bytes, strings or not; "nil" only as a string.
  if (s.empty()) return false;
  if (s.size() <= 5 && settled_before_map(s) && strcasecmp(s.c_str(), "nil") != 0) return false;
  for (unsigned char c : s)
    if (c < 0x20) return false;
  return loose_utf8(s);
}

std::vector<CompatFault> compare_maps(const LoadedMap& old_map, const LoadedMap& new_map) {
  // First entry of each code, and of each text, as the lookups see them.
  auto firsts = [](const LoadedMap& m, bool by_code) {
    std::unordered_map<std::string, size_t> first;
    for (size_t i = 0; i < m.entries.size(); ++i) first.emplace(by_code ? m.entries[i].code : m.entries[i].text, i);
    return first;
  };
  const auto old_code = firsts(old_map, true), new_code = firsts(new_map, true);
  std::vector<CompatFault> faults;
  auto entry = [](const LoadedMap& m, size_t i) { return m.path + ": entry " + std::to_string(i + 1); };

  for (size_t i = 0; i < old_map.entries.size(); ++i) {
    const MapEntry& e = old_map.entries[i];
    if (old_code.at(e.code) != i) continue;  // OLD itself decodes this code by an earlier entry
    auto n = new_code.find(e.code);
    if (n == new_code.end()) {
      faults.push_back({entry(old_map, i) + ": code " + show_bytes(e.code) + " of " + show_bytes(e.text) +
                        " is not in " + new_map.path + ", which leaves it as it is"});
      continue;
    }
    const MapEntry& f = new_map.entries[n->second];
    if (f.text == e.text) continue;
    std::string why = entry(old_map, i) + ": code " + show_bytes(e.code) + " decodes as " + show_bytes(f.text) +
                      " under " + entry(new_map, n->second) + ", not as " + show_bytes(e.text);
    for (size_t k = n->second + 1; k < new_map.entries.size(); ++k)
      if (new_map.entries[k].code == e.code && new_map.entries[k].text == e.text) {
        why += " (entry " + std::to_string(k + 1) + " has the old pair, but the first match wins)";
        break;
      }
    faults.push_back({why});
  }

  for (size_t i = 0; i < old_map.entries.size(); ++i) {
    const MapEntry& e = old_map.entries[i];
    auto n = new_code.find(e.text);
    if (n == new_code.end() || old_code.count(e.text)) continue;  // an OLD code: judged above
    const MapEntry& f = new_map.entries[n->second];
    if (f.text == e.text) continue;
    faults.push_back({entry(old_map, i) + ": the text " + show_bytes(e.text) + " is the code of " +
                      entry(new_map, n->second) + ": a message holding it as it is decodes as " +
                      show_bytes(f.text)});
  }

  const auto old_text = firsts(old_map, false);
  for (size_t j = 0; j < new_map.entries.size(); ++j) {
    const MapEntry& f = new_map.entries[j];
    if (new_code.at(f.code) != j || old_code.count(f.code) || f.text == f.code) continue;
    if (old_text.count(f.code)) continue;  // reported above
    if (may_be_message_string(f.code))
      faults.push_back({entry(new_map, j) + ": the new code " + show_bytes(f.code) +
                        " can be a plain string of a message packed with " + old_map.path +
                        ", which would decode as " + show_bytes(f.text)});
  }
  return faults;
}

}  // namespace korvel::cli
