/* SPDX-License-Identifier: Apache-2.0 */
// The other libraries that the comparison runs, each behind one call that
// does what a caller of that library would do to get MessagePack from JSON
// text (or JSON text from MessagePack). Each returns the output's size in
// bytes, or -1 when the library refused the input or ran out of resources.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// nlohmann::json: parse + to_msgpack, and from_msgpack + dump.
long long nlohmann_encode(std::string_view json);
long long nlohmann_decode(const std::vector<uint8_t>& msgpack);
// The bytes that nlohmann_decode is timed on: nlohmann's own MessagePack of
// the document (it can't read Korvel's empty-string byte).
bool nlohmann_pack(std::string_view json, std::vector<uint8_t>* out);

// RapidJSON's SAX reader straight into MpWriter. `iterative` selects the
// reader's non-recursive mode, which deep documents need.
long long rapidjson_encode(const char* json, size_t length, bool iterative);

// simdjson's DOM: the parser is kept from call to call, as its users do.
class SimdjsonPeer {
 public:
  // max_depth: nesting that the parser must accept.
  explicit SimdjsonPeer(size_t max_depth);
  ~SimdjsonPeer();
  SimdjsonPeer(const SimdjsonPeer&) = delete;
  SimdjsonPeer& operator=(const SimdjsonPeer&) = delete;

  // `json` must be followed by the library's padding (see padded()).
  long long parse_only(const char* json, size_t length);
  long long to_msgpack(const char* json, size_t length);

  // Bytes of readable padding simdjson needs after the text.
  static size_t padding();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bench
