// SPDX-License-Identifier: Apache-2.0
#include "compare/peers.h"

#include <nlohmann/json.hpp>
#include <rapidjson/reader.h>
#include <simdjson.h>

#include <exception>

#include "compare/mp_writer.h"

namespace bench {

// ---- nlohmann::json -----------------------------------------------------------

long long nlohmann_encode(std::string_view json) {
  // Parse errors and std::bad_alloc both derive from std::exception, so either one becomes -1.
  try {
    const nlohmann::json document = nlohmann::json::parse(json.begin(), json.end());
    const std::vector<uint8_t> packed = nlohmann::json::to_msgpack(document);
    return static_cast<long long>(packed.size());
  } catch (const std::exception&) {
    return -1;
  }
}

// The conversion finishes before the assignment, so a refused input leaves *out as it was.
bool nlohmann_pack(std::string_view json, std::vector<uint8_t>* out) {
  try {
    *out = nlohmann::json::to_msgpack(nlohmann::json::parse(json.begin(), json.end()));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

long long nlohmann_decode(const std::vector<uint8_t>& msgpack) {
  // dump() can throw as well as from_msgpack(): by default it rejects strings that are not valid
  // UTF-8.
  try {
    const nlohmann::json document = nlohmann::json::from_msgpack(msgpack);
    const std::string text = document.dump();
    return static_cast<long long>(text.size());
  } catch (const std::exception&) {
    return -1;
  }
}

// ---- RapidJSON -----------------------------------------------------------------

namespace {

// SAX learns a container's count at its end, so containers get a 32-bit
// header that is patched then.
struct SaxToMsgpack : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, SaxToMsgpack> {
  MpWriter out;
  // Offsets of the headers whose containers have not ended, innermost last.
  std::vector<size_t> open;

  // Returning true tells the reader to go on; false would stop the parse. The comma form writes
  // first and then yields true.
  bool Null() { return out.nil(), true; }
  bool Bool(bool b) { return out.boolean(b), true; }
  bool Int(int i) { return out.integer(i), true; }
  bool Uint(unsigned u) { return out.unsigned_integer(u), true; }
  bool Int64(int64_t i) { return out.integer(i), true; }
  bool Uint64(uint64_t u) { return out.unsigned_integer(u), true; }
  bool Double(double d) { return out.real(d), true; }
  bool String(const char* s, rapidjson::SizeType n, bool) { return out.string(s, n), true; }
  // A key is written as an ordinary string, since a MessagePack map is a plain run of key, value,
  // key, value.
  bool Key(const char* s, rapidjson::SizeType n, bool) { return out.string(s, n), true; }
  bool StartObject() { return open.push_back(out.open_container(true)), true; }
  bool EndObject(rapidjson::SizeType n) { return close(n); }
  bool StartArray() { return open.push_back(out.open_container(false)), true; }
  bool EndArray(rapidjson::SizeType n) { return close(n); }

  // Patches the innermost open header. For [1,[2]] the headers start at offsets 0 and 6; the inner
  // one closes first with count 1, then the outer with 2, and the output is 12 bytes. For objects
  // n counts members, which matches the pairs a map header expects.
  bool close(size_t n) {
    out.patch_count(open.back(), n);
    open.pop_back();
    return true;
  }
};

}  // namespace

long long rapidjson_encode(const char* json, size_t length, bool iterative) {
  try {
    SaxToMsgpack handler;
    rapidjson::Reader reader;
    // The stream is bounded by length, so the text needs no terminating NUL.
    rapidjson::MemoryStream stream(json, length);
    const rapidjson::ParseResult ok =
        iterative ? reader.Parse<rapidjson::kParseIterativeFlag>(stream, handler)
                  : reader.Parse<rapidjson::kParseDefaultFlags>(stream, handler);
    if (!ok) return -1;
    return static_cast<long long>(handler.out.size());
  } catch (const std::exception&) {
    return -1;
  }
}

// ---- simdjson ------------------------------------------------------------------

struct SimdjsonPeer::Impl {
  simdjson::dom::parser parser;
  size_t max_depth;
  // Explicit stack: the walk must not recurse on deep documents.
  struct Frame {
    bool is_object;
    simdjson::dom::array::iterator array_at, array_end;
    simdjson::dom::object::iterator object_at, object_end;
  };
  // Containers still being walked, innermost last. Kept between calls so that its storage is
  // reused.
  std::vector<Frame> stack;

  // Allocates only when the text outgrows the parser's buffers or the depth limit differs, so
  // repeated calls on the same input reuse them.
  bool ready(size_t length) {
    if (parser.capacity() >= length && parser.max_depth() == max_depth) return true;
    return parser.allocate(length, max_depth) == simdjson::SUCCESS;
  }

  static size_t count(simdjson::dom::array a) {
    size_t n = a.size();  // saturates at 0xFFFFFF
    // At the saturation value the true size is unknown, so the elements are counted one by one.
    if (n == 0xFFFFFF) {
      n = 0;
      for (auto it = a.begin(); it != a.end(); ++it) ++n;
    }
    return n;
  }
  static size_t count(simdjson::dom::object o) {
    size_t n = o.size();
    if (n == 0xFFFFFF) {
      n = 0;
      for (auto it = o.begin(); it != o.end(); ++it) ++n;
    }
    return n;
  }

  // Writes a scalar, or opens a container and pushes its frame.
  bool write(simdjson::dom::element e, MpWriter& out) {
    using T = simdjson::dom::element_type;
    // The type is settled by the switch, so the value_unsafe() calls in each case cannot meet an
    // error result.
    switch (e.type()) {
      case T::ARRAY: {
        simdjson::dom::array a = e.get_array().value_unsafe();
        // Only the header and the frame are made here; the loop in to_msgpack writes the children
        // later. The count must therefore be known up front, unlike in the SAX handler.
        out.array_header(count(a));
        Frame f{};
        f.is_object = false;
        f.array_at = a.begin();
        f.array_end = a.end();
        stack.push_back(f);
        return true;
      }
      case T::OBJECT: {
        simdjson::dom::object o = e.get_object().value_unsafe();
        out.map_header(count(o));
        Frame f{};
        f.is_object = true;
        f.object_at = o.begin();
        f.object_end = o.end();
        stack.push_back(f);
        return true;
      }
      case T::INT64: out.integer(e.get_int64().value_unsafe()); return true;
      case T::UINT64: out.unsigned_integer(e.get_uint64().value_unsafe()); return true;
      case T::DOUBLE: out.real(e.get_double().value_unsafe()); return true;
      case T::STRING: {
        std::string_view s = e.get_string().value_unsafe();
        out.string(s.data(), s.size());
        return true;
      }
      case T::BOOL: out.boolean(e.get_bool().value_unsafe()); return true;
      case T::NULL_VALUE: out.nil(); return true;
    }
    return false;
  }
};

SimdjsonPeer::SimdjsonPeer(size_t max_depth) : impl_(std::make_unique<Impl>()) {
  impl_->max_depth = max_depth;
}
// Defined here, where Impl is complete; unique_ptr cannot delete the incomplete type that the
// header declares.
SimdjsonPeer::~SimdjsonPeer() = default;

size_t SimdjsonPeer::padding() { return simdjson::SIMDJSON_PADDING; }

long long SimdjsonPeer::parse_only(const char* json, size_t length) {
  if (!impl_->ready(length)) return -1;
  simdjson::dom::element root;
  // false stops simdjson from copying the text into a padded buffer of its own, so it may read
  // past length into the caller's padding.
  if (impl_->parser.parse(json, length, false).get(root) != simdjson::SUCCESS) return -1;
  return static_cast<long long>(length);
}

long long SimdjsonPeer::to_msgpack(const char* json, size_t length) {
  if (!impl_->ready(length)) return -1;
  simdjson::dom::element root;
  if (impl_->parser.parse(json, length, false).get(root) != simdjson::SUCCESS) return -1;
  try {
    MpWriter out;
    auto& stack = impl_->stack;
    // A call that failed midway may have left frames, whose iterators refer to an earlier
    // document.
    stack.clear();
    // A scalar root pushes no frame, so the loop below does not run and the output is that one
    // value.
    if (!impl_->write(root, out)) return -1;
    // Each turn takes one child of the innermost container or pops it when exhausted. A child
    // container lands on top and is finished before its parent goes on, which keeps the output in
    // document order.
    while (!stack.empty()) {
      Impl::Frame& f = stack.back();
      if (f.is_object) {
        if (f.object_at == f.object_end) {
          // Nothing is written at the end of a container, as its header already holds the count.
          stack.pop_back();
          continue;
        }
        simdjson::dom::key_value_pair kv = *f.object_at;
        ++f.object_at;  // before write(): it may grow the stack and move f
        out.string(kv.key.data(), kv.key.size());
        if (!impl_->write(kv.value, out)) return -1;
      } else {
        if (f.array_at == f.array_end) {
          stack.pop_back();
          continue;
        }
        simdjson::dom::element e = *f.array_at;
        ++f.array_at;
        if (!impl_->write(e, out)) return -1;
      }
    }
    return static_cast<long long>(out.size());
  } catch (const std::exception&) {
    return -1;
  }
}

}  // namespace bench
