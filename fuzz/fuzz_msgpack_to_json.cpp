// SPDX-License-Identifier: Apache-2.0
// Packed bytes -> msgpack_to_json, without and with the installed string map,
// and msgpack_object_print with an entries array of the caller's.
//
// Properties: a text comes back exactly when the message is at least three
// bytes, has the header FA 01 and its body unpacks as exactly one value; the
// direct printer refuses exactly what msgpack_unpack refuses, for the same
// reason (its verdict equals unpack's result: bytes after the value, cut
// short, or malformed); the text is the one a plain reference printer
// (C-locale printf for numbers) makes from the decoded tree, with codes
// looked up first-match-wins.
#include "convert/decoder_internal.h"
#include "oracle_print.h"

namespace {

// Installed map: a duplicate code (the first one wins) and an empty code.
const char kMap[] = "{\"k1\": \"hello\", \"k\": \"world\", \"k1\": \"shadowed\", \"\": \"EMPTY\", \"q\": \"a\\\"b\"}";
const string_map_entry kInstalled[] = {{const_cast<char*>("k1"), const_cast<char*>("hello")},
                                       {const_cast<char*>("k"), const_cast<char*>("world")},
                                       {const_cast<char*>("k1"), const_cast<char*>("shadowed")},
                                       {const_cast<char*>(""), const_cast<char*>("EMPTY")},
                                       {const_cast<char*>("q"), const_cast<char*>("a\\\"b")},
                                       {nullptr, nullptr}};
// Handed straight to msgpack_object_print: the walk ends at the first entry
// with a null member, so "late" is never found.
const string_map_entry kCallers[] = {{const_cast<char*>("a"), const_cast<char*>("AAA")},
                                     {const_cast<char*>("\xC3\xA9"), const_cast<char*>("e-acute")},
                                     {const_cast<char*>("a"), const_cast<char*>("second")},
                                     {const_cast<char*>("x"), nullptr},
                                     {const_cast<char*>("late"), const_cast<char*>("never")},
                                     {nullptr, nullptr}};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FUZZ_CHECK(set_string_map(kMap, sizeof kMap - 1, KORVEL_MAP_FORMAT_JSON) == 6);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint32_t len = static_cast<uint32_t>(size);
  char* plain = msgpack_to_json(data, len, 0);
  char* mapped = msgpack_to_json(data, len, 1);

  bool accepted = false;
  msgpack_zone zone;
  FUZZ_CHECK(msgpack_zone_init(&zone, 2048));
  msgpack_object tree;
  if (len >= 3 && data[0] == 0xFA && data[1] == 0x01) {
    const int unpacked = msgpack_unpack(data + 2, len - 2, nullptr, &zone, &tree);
    accepted = unpacked == unpack_success;
    for (int use_map : {0, 1}) {
      char* text = nullptr;
      FUZZ_CHECK(korvel::detail::body_to_json(data + 2, len - 2, use_map, &text) == unpacked);
      FUZZ_CHECK((text != nullptr) == accepted);
      std::free(text);
    }
  }
  FUZZ_CHECK((plain != nullptr) == accepted);
  FUZZ_CHECK((mapped != nullptr) == accepted);

  if (accepted) {
    std::string want;
    fuzz::reference_print(want, tree, nullptr, false);
    FUZZ_CHECK(want == plain);
    want.clear();
    fuzz::reference_print(want, tree, kInstalled, false);
    FUZZ_CHECK(want == mapped);

    char* text = static_cast<char*>(std::calloc(1, 1));
    FUZZ_CHECK(text);
    FUZZ_CHECK(msgpack_object_print(&text, tree, kCallers) == 1);
    want.clear();
    fuzz::reference_print(want, tree, kCallers, false);
    FUZZ_CHECK(text && want == text);
    std::free(text);
  }
  msgpack_zone_destroy(&zone);
  std::free(plain);
  std::free(mapped);
  return 0;
}
