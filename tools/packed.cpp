// SPDX-License-Identifier: Apache-2.0
// The tool's walk over packed message bytes (see packed.h). It mirrors the
// library's reader so that `check` can say where a refused message goes
// wrong; the verdict itself always comes from the library.
#include "packed.h"

// The library's own table of packed forms, so that dump and check read them as it does.
#include "msgpack/forms.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

namespace korvel::cli {

static std::string format(const char* fmt, auto... args) {
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, fmt, args...);
  return buffer;
}

// Reads the item that starts at `off`. Returns false when the bytes end
// before the item does; `need` then says how many bytes it takes. The forms
// are the library's own description (msgpack/forms.h).
static bool read_item(const uint8_t* p, size_t n, size_t off, Item& it, size_t& need) {
  namespace forms = korvel::forms;
  const uint8_t b = p[off];
  const forms::FormInfo& f = forms::form_of(b);
  it = Item{};
  it.offset = off;
  it.form = forms::form_name(b);
  it.kind = ItemKind::kScalar;
  bool sized = false;  // the field is a length or count
  switch (f.form) {
    case forms::kFormPositiveFix: it.value = std::to_string(b); break;
    case forms::kFormNegativeFix: it.value = std::to_string(static_cast<int8_t>(b)); break;
    case forms::kFormNil: it.value = "null"; break;
    case forms::kFormEmptyStr: it.value = "\"\""; break;
    case forms::kFormFalse: it.value = "false"; break;
    case forms::kFormTrue: it.value = "true"; break;
    case forms::kFormUint: case forms::kFormInt: case forms::kFormFloat: break;
    case forms::kFormStr: it.kind = ItemKind::kStr; sized = true; break;
    case forms::kFormBin: it.kind = ItemKind::kBin; sized = true; break;
    case forms::kFormExt: it.kind = ItemKind::kExt; sized = true; break;
    case forms::kFormArray: it.kind = ItemKind::kArray; sized = true; break;
    case forms::kFormMap: it.kind = ItemKind::kMap; sized = true; break;
  }
  if (sized) it.count = f.fixed;
  size_t fixed = 1 + size_t{f.field};  // header bytes
  // An ext carries its type byte after the length (or straight after the
  // type byte for fixext).
  if (it.kind == ItemKind::kExt) fixed += 1;
  if (off + fixed > n) {
    need = fixed;
    return false;
  }
  const uint8_t* v = p + off + 1;
  if (sized && f.field != 0) it.count = forms::load_length(v, f.field);
  if (it.kind == ItemKind::kExt) it.ext_type = static_cast<int8_t>(p[off + fixed - 1]);
  it.header_size = fixed;
  it.size = fixed;
  switch (f.form) {
    case forms::kFormFloat:
      it.value = f.field == 4 ? format("%.9g", forms::load_float(v, 4)) : format("%.17g", forms::load_float(v, 8));
      break;
    case forms::kFormUint: it.value = std::to_string(forms::load_unsigned(v, f.field)); break;
    case forms::kFormInt: it.value = std::to_string(forms::load_signed(v, f.field)); break;
    default: break;
  }
  // Refused before its data is awaited (walk_packed says why).
  if (it.kind == ItemKind::kExt && !forms::ext_length_fits(static_cast<uint32_t>(it.count))) return true;
  if (it.kind == ItemKind::kStr || it.kind == ItemKind::kBin || it.kind == ItemKind::kExt) {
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
    r.status = WalkResult::kShort;
    r.offset = n;
    r.detail = "short: " + std::to_string(n) + " byte" + (n == 1 ? "" : "s") +
               ", a packed message has the header FA 01 and a value";
    return r;
  }
  if (p[0] != 0xFA || p[1] != 0x01) {
    r.status = WalkResult::kBadHeader;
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
    visit(header, -1, Role::kTop);
  }
  if (n == 2) {
    r.status = WalkResult::kNoValue;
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
      r.status = WalkResult::kTruncated;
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
      r.status = WalkResult::kTruncated;
      r.offset = off;
      r.detail = format("truncated: the %s at byte offset %zu takes %zu bytes, %zu %s left", it.form, off, need,
                        n - off, n - off == 1 ? "is" : "are");
      return r;
    }
    Role role = Role::kTop;
    if (!stack.empty()) {
      Frame& f = stack.back();
      role = f.map ? (f.index % 2 == 0 ? Role::kKey : Role::kValue) : Role::kElement;
    }
    int depth = static_cast<int>(stack.size());
    bool container = it.kind == ItemKind::kArray || it.kind == ItemKind::kMap;
    const bool is_map = it.kind == ItemKind::kMap;
    // The library's refusal rules: the depth, then the storage for the count.
    const korvel::forms::Refusal refusal =
        !container ? korvel::forms::Refusal::kNone
        : depth >= max_depth ? korvel::forms::Refusal::kTooDeep
                             : korvel::forms::container_refusal(it.count, is_map, static_cast<uint32_t>(depth));
    if (refusal == korvel::forms::Refusal::kTooDeep) {
      r.status = WalkResult::kTooDeep;
      r.offset = off;
      r.detail = format("nested too deeply: the %s at byte offset %zu would be container %d levels deep, at most %d "
                        "are accepted",
                        it.form, off, depth + 1, max_depth);
      return r;
    }
    if (refusal == korvel::forms::Refusal::kTooLarge) {
      r.status = WalkResult::kTooLarge;
      r.offset = off;
      r.detail = format("too large: the %s at byte offset %zu declares %" PRIu64 " %s, more than the reader takes",
                        it.form, off, it.count, is_map ? "pairs" : "items");
      return r;
    }
    if (it.kind == ItemKind::kExt && !korvel::forms::ext_length_fits(static_cast<uint32_t>(it.count))) {
      r.status = WalkResult::kTooLarge;
      r.offset = off;
      r.detail = format("too large: the %s at byte offset %zu declares %" PRIu64 " data bytes, more than the reader takes",
                        it.form, off, it.count);
      return r;
    }
    if (container) {
      // Each item takes at least a byte: a count that the rest of the
      // message can't hold is truncated at once. Large counts also answer
      // for what the open containers still expect.
      const uint64_t left = n - off - it.header_size;
      const auto owed = [&]() {
        uint64_t sum = 0;
        for (const Frame& f : stack) sum += f.left - 1;
        return sum;
      };
      if (korvel::forms::cannot_complete(it.count, is_map, left, owed)) {
        r.status = WalkResult::kTruncated;
        r.offset = off;
        r.detail = format("truncated: the %s at byte offset %zu declares %" PRIu64 " %s%s, the %" PRIu64
                          " byte%s left can't hold %s",
                          it.form, off, it.count, is_map ? "pair" : "item", it.count == 1 ? "" : "s", left,
                          left == 1 ? "" : "s", it.count == 1 ? "it" : "them");
        return r;
      }
    }
    visit(it, depth, role);
    off += it.size;
    if (container) {
      uint64_t items = it.kind == ItemKind::kMap ? it.count * 2 : it.count;
      if (items > 0) {
        stack.push_back({items, it.kind == ItemKind::kMap, 0, it.offset});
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
    r.status = WalkResult::kTrailing;
    r.offset = off;
    r.detail = format("trailing bytes: the value ends at byte offset %zu, %zu more byte%s", off, n - off,
                      n - off == 1 ? " follows" : "s follow");
  }
  return r;
}

}  // namespace korvel::cli
