// SPDX-License-Identifier: Apache-2.0
// The tool's walk over packed message bytes (see packed.h). It mirrors the
// library's reader so that `check` can say where a refused message goes
// wrong; the verdict itself always comes from the library.
#include "packed.h"

#include "korvel/object.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

namespace korvel::cli {

static uint64_t be(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

static std::string format(const char* fmt, auto... args) {
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, fmt, args...);
  return buffer;
}

// Reads the item that starts at `off`. Returns false when the bytes end
// before the item does; `need` then says how many bytes it takes.
static bool read_item(const uint8_t* p, size_t n, size_t off, Item& it, size_t& need) {
  uint8_t b = p[off];
  it = Item{};
  it.offset = off;
  it.kind = ItemKind::Scalar;
  size_t fixed = 1;      // header bytes
  size_t len_bytes = 0;  // bytes of a length or count after the type byte
  auto sized = [&](ItemKind kind, const char* form, size_t lb) {
    it.kind = kind;
    it.form = form;
    len_bytes = lb;
    fixed = 1 + lb;
  };
  if (b <= 0x7F) {
    it.form = "positive fixint";
    it.value = std::to_string(b);
  } else if (b <= 0x8F) {
    it.kind = ItemKind::Map;
    it.form = "fixmap";
    it.count = b & 0x0F;
  } else if (b <= 0x9F) {
    it.kind = ItemKind::Array;
    it.form = "fixarray";
    it.count = b & 0x0F;
  } else if (b <= 0xBF) {
    it.kind = ItemKind::Str;
    it.form = "fixstr";
    it.count = b & 0x1F;
  } else if (b >= 0xE0) {
    it.form = "negative fixint";
    it.value = std::to_string(static_cast<int8_t>(b));
  } else {
    switch (b) {
      case 0xC0: it.form = "nil"; it.value = "null"; break;
      case 0xC1: it.form = "empty str"; it.value = "\"\""; break;
      case 0xC2: it.form = "false"; it.value = "false"; break;
      case 0xC3: it.form = "true"; it.value = "true"; break;
      case 0xC4: sized(ItemKind::Bin, "bin 8", 1); break;
      case 0xC5: sized(ItemKind::Bin, "bin 16", 2); break;
      case 0xC6: sized(ItemKind::Bin, "bin 32", 4); break;
      case 0xC7: sized(ItemKind::Ext, "ext 8", 1); break;
      case 0xC8: sized(ItemKind::Ext, "ext 16", 2); break;
      case 0xC9: sized(ItemKind::Ext, "ext 32", 4); break;
      case 0xCA: it.form = "float 32"; fixed = 5; break;
      case 0xCB: it.form = "float 64"; fixed = 9; break;
      case 0xCC: it.form = "uint 8"; fixed = 2; break;
      case 0xCD: it.form = "uint 16"; fixed = 3; break;
      case 0xCE: it.form = "uint 32"; fixed = 5; break;
      case 0xCF: it.form = "uint 64"; fixed = 9; break;
      case 0xD0: it.form = "int 8"; fixed = 2; break;
      case 0xD1: it.form = "int 16"; fixed = 3; break;
      case 0xD2: it.form = "int 32"; fixed = 5; break;
      case 0xD3: it.form = "int 64"; fixed = 9; break;
      case 0xD4: it.kind = ItemKind::Ext; it.form = "fixext 1"; it.count = 1; break;
      case 0xD5: it.kind = ItemKind::Ext; it.form = "fixext 2"; it.count = 2; break;
      case 0xD6: it.kind = ItemKind::Ext; it.form = "fixext 4"; it.count = 4; break;
      case 0xD7: it.kind = ItemKind::Ext; it.form = "fixext 8"; it.count = 8; break;
      case 0xD8: it.kind = ItemKind::Ext; it.form = "fixext 16"; it.count = 16; break;
      case 0xD9: sized(ItemKind::Str, "str 8", 1); break;
      case 0xDA: sized(ItemKind::Str, "str 16", 2); break;
      case 0xDB: sized(ItemKind::Str, "str 32", 4); break;
      case 0xDC: sized(ItemKind::Array, "array 16", 2); break;
      case 0xDD: sized(ItemKind::Array, "array 32", 4); break;
      case 0xDE: sized(ItemKind::Map, "map 16", 2); break;
      case 0xDF: sized(ItemKind::Map, "map 32", 4); break;
    }
  }
  // An ext carries its type byte after the length (or straight after the
  // type byte for fixext).
  if (it.kind == ItemKind::Ext) fixed += 1;
  if (off + fixed > n) {
    need = fixed;
    return false;
  }
  if (len_bytes) it.count = be(p + off + 1, len_bytes);
  if (it.kind == ItemKind::Ext) it.ext_type = static_cast<int8_t>(p[off + fixed - 1]);
  it.header_size = fixed;
  it.size = fixed;
  const uint8_t* v = p + off + 1;
  switch (b) {
    case 0xCA: {
      uint32_t bits = static_cast<uint32_t>(be(v, 4));
      float f;
      std::memcpy(&f, &bits, 4);
      it.value = format("%.9g", static_cast<double>(f));
      break;
    }
    case 0xCB: {
      uint64_t bits = be(v, 8);
      double d;
      std::memcpy(&d, &bits, 8);
      it.value = format("%.17g", d);
      break;
    }
    case 0xCC: case 0xCD: case 0xCE: case 0xCF:
      it.value = std::to_string(be(v, fixed - 1));
      break;
    case 0xD0: it.value = std::to_string(static_cast<int8_t>(be(v, 1))); break;
    case 0xD1: it.value = std::to_string(static_cast<int16_t>(be(v, 2))); break;
    case 0xD2: it.value = std::to_string(static_cast<int32_t>(be(v, 4))); break;
    case 0xD3: it.value = std::to_string(static_cast<int64_t>(be(v, 8))); break;
    default: break;
  }
  if (it.kind == ItemKind::Str || it.kind == ItemKind::Bin || it.kind == ItemKind::Ext) {
    if (it.count > n - off - fixed) {
      need = fixed + it.count;
      return false;
    }
    it.payload = p + off + fixed;
    it.size = fixed + it.count;
  }
  return true;
}

WalkResult walk_packed(const uint8_t* p, size_t n,
                       const std::function<void(const Item&, int, Role)>& visit, int max_depth) {
  WalkResult r;
  if (n < 2) {
    r.status = WalkResult::Short;
    r.offset = n;
    r.detail = "short: " + std::to_string(n) + " byte" + (n == 1 ? "" : "s") +
               ", a packed message has the header FA 01 and a value";
    return r;
  }
  if (p[0] != 0xFA || p[1] != 0x01) {
    r.status = WalkResult::BadHeader;
    r.offset = p[0] != 0xFA ? 0 : 1;
    r.detail = format("bad header %02X %02X, a packed message starts with FA 01", p[0], p[1]);
    return r;
  }
  {
    Item header{};
    header.offset = 0;
    header.header_size = header.size = 2;
    header.form = "header";
    header.value = "packed message";
    visit(header, -1, Role::Top);
  }
  if (n == 2) {
    r.status = WalkResult::NoValue;
    r.offset = 2;
    r.detail = "short: no value after the header FA 01";
    return r;
  }
  struct Frame {
    uint64_t left;  // items still to come
    bool map;
    uint64_t index;
    size_t offset;
  };
  std::vector<Frame> stack;
  size_t off = 2;
  bool done = false;
  while (!done) {
    if (off >= n) {
      r.status = WalkResult::Truncated;
      r.offset = n;
      const Frame& f = stack.back();
      r.detail = format("truncated: the message ends at byte offset %zu, where the container at offset %zu still "
                        "expects %" PRIu64 " more item%s",
                        n, f.offset, f.left, f.left == 1 ? "" : "s");
      return r;
    }
    Item it;
    size_t need = 0;
    if (!read_item(p, n, off, it, need)) {
      r.status = WalkResult::Truncated;
      r.offset = off;
      r.detail = format("truncated: the %s at byte offset %zu takes %zu bytes, %zu %s left", it.form, off, need,
                        n - off, n - off == 1 ? "is" : "are");
      return r;
    }
    Role role = Role::Top;
    if (!stack.empty()) {
      Frame& f = stack.back();
      role = f.map ? (f.index % 2 == 0 ? Role::Key : Role::Value) : Role::Element;
    }
    int depth = static_cast<int>(stack.size());
    bool container = it.kind == ItemKind::Array || it.kind == ItemKind::Map;
    if (container && depth >= max_depth) {
      r.status = WalkResult::TooDeep;
      r.offset = off;
      r.detail = format("nested too deeply: the %s at byte offset %zu would be container %d levels deep, at most %d "
                        "are accepted",
                        it.form, off, depth + 1, max_depth);
      return r;
    }
    if (container) {
      // The reader sizes a container's records up front, in 32 bits.
      uint64_t record = it.kind == ItemKind::Map ? sizeof(msgpack_object_pair) : sizeof(msgpack_object);
      if (it.count > UINT32_MAX / record) {
        r.status = WalkResult::TooLarge;
        r.offset = off;
        r.detail = format("too large: the %s at byte offset %zu declares %" PRIu64 " %s, more than the reader takes",
                          it.form, off, it.count, it.kind == ItemKind::Map ? "pairs" : "items");
        return r;
      }
      // Each item takes at least a byte: a count that the rest of the
      // message can't hold is truncated at once. Large counts also answer
      // for what the open containers still expect.
      uint64_t items = it.kind == ItemKind::Map ? it.count * 2 : it.count;
      if (items != 0) {
        uint64_t wanted = items;
        if (it.count >= 16)
          for (const Frame& f : stack) wanted += f.left - 1;
        const uint64_t left = n - off - it.header_size;
        if (wanted > left) {
          r.status = WalkResult::Truncated;
          r.offset = off;
          r.detail = format("truncated: the %s at byte offset %zu declares %" PRIu64 " %s%s, the %" PRIu64
                            " byte%s left can't hold %s",
                            it.form, off, it.count, it.kind == ItemKind::Map ? "pair" : "item",
                            it.count == 1 ? "" : "s", left, left == 1 ? "" : "s", it.count == 1 ? "it" : "them");
          return r;
        }
      }
    }
    visit(it, depth, role);
    off += it.size;
    if (container) {
      uint64_t items = it.kind == ItemKind::Map ? it.count * 2 : it.count;
      if (items > 0) {
        stack.push_back({items, it.kind == ItemKind::Map, 0, it.offset});
        continue;
      }
    }
    // One item of the parent is complete; close every container it finishes.
    while (true) {
      if (stack.empty()) {
        done = true;
        break;
      }
      Frame& f = stack.back();
      ++f.index;
      if (--f.left > 0) break;
      stack.pop_back();
    }
  }
  if (off < n) {
    r.status = WalkResult::Trailing;
    r.offset = off;
    r.detail = format("trailing bytes: the value ends at byte offset %zu, %zu more byte%s", off, n - off,
                      n - off == 1 ? " follows" : "s follow");
  }
  return r;
}

}  // namespace korvel::cli
