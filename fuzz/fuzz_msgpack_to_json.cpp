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
#include <cstdarg>

#include "convert/decoder_internal.h"
#include "fuzz_common.h"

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

void append_bytes(std::string& out, const char* bytes, uint32_t size) {
  for (uint32_t i = 0; i < size && bytes[i] != 0; ++i) out += bytes[i];
}

void append_format(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void append_format(std::string& out, const char* format, ...) {
  char buffer[400];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  out += buffer;
}

void reference_print(std::string& out, const msgpack_object& o, const string_map_entry* entries, bool key) {
  switch (o.kind) {
    case kind_nil: out += key ? "\"null\"" : "null"; break;
    case kind_boolean: out += o.payload.boolean ? "\"true\"" : "\"false\""; break;
    case kind_positive_integer:
      append_format(out, "%llu", static_cast<unsigned long long>(o.payload.unsigned_value));
      break;
    case kind_negative_integer:
      append_format(out, "%lli", static_cast<long long>(o.payload.signed_value));
      break;
    case kind_float: append_format(out, "%f", o.payload.float_value); break;
    case kind_str: {
      out += '"';
      const char* text = nullptr;
      for (const string_map_entry* e = entries; e && e->code && e->text; ++e) {
        if (std::strlen(e->code) == o.payload.str.size &&
            std::memcmp(e->code, o.payload.str.bytes, o.payload.str.size) == 0) {
          text = e->text;
          break;
        }
      }
      if (text) out += text;
      else append_bytes(out, o.payload.str.bytes, o.payload.str.size);
      out += '"';
      break;
    }
    case kind_bin:
      out += '"';
      append_bytes(out, o.payload.bin.bytes, o.payload.bin.size);
      out += '"';
      break;
    case kind_ext:
      append_format(out, "(ext: %i)", static_cast<int>(o.payload.ext.type));
      out += '"';
      append_bytes(out, o.payload.ext.bytes, o.payload.ext.size);
      out += '"';
      break;
    case kind_empty_str: out += "\"\""; break;
    case kind_array:
      out += '[';
      for (uint32_t i = 0; i < o.payload.array.size; ++i) {
        if (i) out += ", ";
        reference_print(out, o.payload.array.items[i], entries, false);
      }
      out += ']';
      break;
    case kind_map:
      out += '{';
      for (uint32_t i = 0; i < o.payload.map.size; ++i) {
        if (i) out += ", ";
        reference_print(out, o.payload.map.pairs[i].key, entries, true);
        out += ':';
        reference_print(out, o.payload.map.pairs[i].value, entries, false);
      }
      out += '}';
      break;
    default: FUZZ_CHECK(!"the unpacker made an object of no kind");
  }
}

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
    reference_print(want, tree, nullptr, false);
    FUZZ_CHECK(want == plain);
    want.clear();
    reference_print(want, tree, kInstalled, false);
    FUZZ_CHECK(want == mapped);

    char* text = static_cast<char*>(std::calloc(1, 1));
    FUZZ_CHECK(text);
    FUZZ_CHECK(msgpack_object_print(&text, tree, kCallers) == 1);
    want.clear();
    reference_print(want, tree, kCallers, false);
    FUZZ_CHECK(text && want == text);
    std::free(text);
  }
  msgpack_zone_destroy(&zone);
  std::free(plain);
  std::free(mapped);
  return 0;
}
