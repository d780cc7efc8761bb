// SPDX-License-Identifier: Apache-2.0
// Korvel: the strict JSON tokenizer.
//
// One pass over the text, no byte copied. The result for a text is fixed by a
// simple model: "the innermost open container" is the open token with the
// highest index, found by searching backwards through the tokens made so far.
// That search is quadratic on wide or deep documents, so the pass keeps a
// stack of the open tokens (in index order) that answers it in constant time;
// the stack is rebuilt from the tokens when a call resumes, and if it ever
// can't grow the pass falls back to the backward search for the rest of the
// call, so memory pressure never changes a result.

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/inline_stack.h"
#include "korvel/jtok.h"
#include "tokenizer/scan.h"
#include "tokenizer/tokenizer_internal.h"

namespace korvel {
namespace {

using scan::skip_space;

// MARK: - Token array

constexpr uint32_t kStep = 50;

// Largest token count whose array the allocator could give: no object is
// larger than PTRDIFF_MAX bytes (matters on 32-bit).
constexpr uint64_t kMaxTokensBySize = PTRDIFF_MAX / sizeof(jtok_token);
// Token indices travel as int32 (parent) and the count as an int result.
constexpr uint32_t kMaxTokens =
    kMaxTokensBySize < static_cast<uint64_t>(INT32_MAX) ? static_cast<uint32_t>(kMaxTokensBySize)
                                                        : static_cast<uint32_t>(INT32_MAX);

struct Array {
  jtok_token** tokens;  // the caller's variables, kept current after every change
  uint32_t* capacity;
  TokenGrowth growth;
};

// Enlarges a full array. On failure nothing changes.
bool grow(Array& a) noexcept {
  const uint32_t cap = *a.capacity;
  if (cap >= kMaxTokens) return false;
  uint32_t next;
  if (a.growth == TokenGrowth::kFixedSteps) {
    next = cap > kMaxTokens - kStep ? kMaxTokens : cap + kStep;
  } else {
    next = cap > kMaxTokens / 2 ? kMaxTokens : (cap < kStep ? kStep : cap * 2);
  }
  void* p = realloc(*a.tokens, static_cast<size_t>(next) * sizeof(jtok_token));
  if (p == nullptr) return false;
  *a.tokens = static_cast<jtok_token*>(p);
  *a.capacity = next;
  return true;
}

// Takes the next token (index returned through `index`), enlarging the array
// when it is full. The array may move: callers refetch *a.tokens afterwards.
inline bool take_token(Array& a, uint32_t* next_token, int32_t type, uint32_t* index) noexcept {
  if (*next_token >= kMaxTokens) return false;
  if (*next_token >= *a.capacity && !grow(a)) return false;
  jtok_token* t = *a.tokens + *next_token;
  t->type = type;
  t->start = -1;
  t->end = -1;
  t->size = 0;
  *index = (*next_token)++;
  return true;
}

// Adds the string or primitive token covering text[start, end), end being its
// closing quote or delimiter. 0, or the error: JTOK_ERROR_INVAL when end
// can't be described as an offset, JTOK_ERROR_NOMEM when there is no room.
inline int add_leaf(Array& a, uint32_t* next_token, int32_t parent, int32_t type, uint32_t start,
                    uint32_t end, uint32_t max_offset) noexcept {
  if (end > max_offset) return JTOK_ERROR_INVAL;
  uint32_t index;
  if (!take_token(a, next_token, type, &index)) return JTOK_ERROR_NOMEM;
  jtok_token* t = *a.tokens;
  t[index].start = static_cast<int32_t>(start);
  t[index].end = static_cast<int32_t>(end);
  if (parent != -1) t[parent].size++;
  return 0;
}

// The error of a string or primitive that didn't end well.
inline int error_of(scan::ValueEnd end) noexcept {
  return end == scan::ValueEnd::kInvalid ? JTOK_ERROR_INVAL : JTOK_ERROR_PART;
}

// MARK: - Open containers

inline bool is_open(const jtok_token& t) noexcept { return t.start != -1 && t.end == -1; }
inline bool is_container(const jtok_token& t) noexcept {
  return t.type == JTOK_OBJECT || t.type == JTOK_ARRAY;
}

// The indices of the open tokens, lowest first. Lives on the C stack until it
// outgrows it; if the heap can't hold it, `lost` is set and every question is
// answered by the backward search over the tokens instead.
class OpenStack {
 public:
  bool lost() const noexcept { return lost_; }

  void push(uint32_t index) noexcept {
    if (lost_) return;
    if (!items_.push(index)) {
      // Without room for the stack, the backward search answers from here
      // on; what the stack held is given back to a heap that is short.
      items_.clear();
      lost_ = true;
    }
  }
  void pop() noexcept { items_.pop(); }
  bool empty() const noexcept { return items_.empty(); }
  uint32_t top() const noexcept { return items_.top(); }
  // Entry i counted from the top (0 = top).
  uint32_t from_top(uint32_t i) const noexcept { return items_[items_.size() - 1 - i]; }
  uint32_t size() const noexcept { return static_cast<uint32_t>(items_.size()); }

 private:
  InlineStack<uint32_t, 256> items_;
  bool lost_ = false;
};

// Highest open token at or below `below` - 1, or -1.
int32_t search_open(const jtok_token* tokens, uint32_t below) noexcept {
  for (uint32_t i = below; i-- > 0;) {
    if (is_open(tokens[i])) return static_cast<int32_t>(i);
  }
  return -1;
}

// Highest open object or array, or -1.
int32_t search_open_container(const jtok_token* tokens, uint32_t below) noexcept {
  for (uint32_t i = below; i-- > 0;) {
    if (is_container(tokens[i]) && is_open(tokens[i])) return static_cast<int32_t>(i);
  }
  return -1;
}

// MARK: - The pass

int run(jtok_state* state, const char* json, uint32_t length, jtok_token** tokens,
        uint32_t* capacity, TokenGrowth growth, uint32_t max_offset) noexcept {
  // A state that can't belong to this array would make the pass read or write
  // outside it: refuse it before touching anything.
  if (json == nullptr) length = 0;
  const bool fresh_array = *tokens == nullptr || *capacity == 0;
  if (state->parent < -1 || (state->parent >= 0 && static_cast<uint32_t>(state->parent) >= state->next_token) ||
      (fresh_array ? state->next_token != 0 : state->next_token > *capacity)) {
    return JTOK_ERROR_INVAL;
  }

  if (fresh_array) {
    // A block passed in with capacity 0 is released rather than leaked;
    // realloc does both in one step.
    *capacity = kStep;
    void* p = realloc(*tokens, kStep * sizeof(jtok_token));
    if (p == nullptr) {
      free(*tokens);
      *tokens = nullptr;
      return JTOK_ERROR_NOMEM;
    }
    *tokens = static_cast<jtok_token*>(p);
  }

  Array array{tokens, capacity, growth};
  const unsigned char* text = reinterpret_cast<const unsigned char*>(json);
  uint32_t pos = state->position;
  uint32_t next = state->next_token;
  int32_t parent = state->parent;
  int result = 0;

  OpenStack open;
  for (uint32_t i = 0; i < next; ++i) {
    if (is_open((*tokens)[i])) open.push(i);
  }

  for (; pos < length && text[pos] != 0; ++pos) {
    const unsigned char c = text[pos];
    switch (c) {
      case '{':
      case '[': {
        if (pos > max_offset) {
          result = JTOK_ERROR_INVAL;
          goto done;
        }
        uint32_t index;
        if (!take_token(array, &next, c == '{' ? JTOK_OBJECT : JTOK_ARRAY, &index)) {
          result = JTOK_ERROR_NOMEM;
          goto done;
        }
        jtok_token* t = *tokens;
        if (parent != -1) t[parent].size++;
        t[index].start = static_cast<int32_t>(pos);
        parent = static_cast<int32_t>(index);
        open.push(index);
        break;
      }

      case '}':
      case ']': {
        jtok_token* t = *tokens;
        const int32_t inner =
            open.lost() ? search_open(t, next) : (open.empty() ? -1 : static_cast<int32_t>(open.top()));
        if (inner == -1 || t[inner].type != (c == '}' ? JTOK_OBJECT : JTOK_ARRAY) ||
            pos >= max_offset) {
          result = JTOK_ERROR_INVAL;
          goto done;
        }
        t[inner].end = static_cast<int32_t>(pos + 1);
        if (open.lost()) {
          parent = search_open(t, static_cast<uint32_t>(inner));
        } else {
          open.pop();
          parent = open.empty() ? -1 : static_cast<int32_t>(open.top());
        }
        break;
      }

      case '"': {
        const uint32_t q = pos;
        const scan::ValueEnd end = scan::scan_string(text, q, length, &pos);
        const int error = end != scan::ValueEnd::kComplete
                              ? error_of(end)
                              : add_leaf(array, &next, parent, JTOK_STRING, q + 1, pos, max_offset);
        if (error != 0) {
          pos = q;
          result = error;
          goto done;
        }
        break;
      }

      case ' ':
      case '\t':
      case '\n':
      case '\r':
        // Indentation comes in runs: skip them here rather than one
        // dispatch per byte.
        pos = skip_space(text, pos + 1, length) - 1;
        break;

      case ':':
        parent = static_cast<int32_t>(next) - 1;
        // The space after a separator is skipped here, sparing the run of
        // white space a dispatch of its own (one compare lets every byte
        // that can't be white space through).
        if (pos + 1 < length && text[pos + 1] <= ' ') pos = skip_space(text, pos + 1, length) - 1;
        break;

      case ',': {
        if (pos + 1 < length && text[pos + 1] <= ' ') pos = skip_space(text, pos + 1, length) - 1;
        if (parent == -1) break;
        const jtok_token* t = *tokens;
        if (is_container(t[parent])) break;
        int32_t found = -1;
        if (open.lost()) {
          found = search_open_container(t, next);
        } else {
          // Every open token this pass makes is a container, so the top
          // answers at once; only a resumed array with odd tokens walks on.
          for (uint32_t i = 0; i < open.size(); ++i) {
            const uint32_t k = open.from_top(i);
            if (is_container(t[k])) {
              found = static_cast<int32_t>(k);
              break;
            }
          }
        }
        if (found != -1) parent = found;
        break;
      }

      case '-': case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7':
      case '8': case '9': case 't': case 'f': case 'n': {
        if (parent != -1) {
          const jtok_token& p = (*tokens)[parent];
          if (p.type == JTOK_OBJECT || (p.type == JTOK_STRING && p.size != 0)) {
            result = JTOK_ERROR_INVAL;
            goto done;
          }
        }
        const uint32_t first = pos;
        const scan::ValueEnd end = scan::scan_primitive(text, first, length, &pos);
        const int error = end != scan::ValueEnd::kComplete
                              ? error_of(end)
                              : add_leaf(array, &next, parent, JTOK_PRIMITIVE, first, pos, max_offset);
        if (error != 0) {
          pos = first;
          result = error;
          goto done;
        }
        --pos;  // the loop's step lands on the delimiter, handled as any byte
        break;
      }

      default:
        result = JTOK_ERROR_INVAL;
        goto done;
    }
  }

  if (open.lost() ? search_open(*tokens, next) != -1 : !open.empty()) {
    result = JTOK_ERROR_PART;
  } else {
    result = static_cast<int>(next);
  }

done:
  state->position = pos;
  state->next_token = next;
  state->parent = parent;
  return result;
}

}  // namespace

int tokenize(jtok_state* state, const char* json, uint32_t length, jtok_token** tokens,
             uint32_t* capacity, TokenGrowth growth) noexcept {
  return run(state, json, length, tokens, capacity, growth, static_cast<uint32_t>(INT32_MAX));
}

namespace detail {
int tokenize_with_offset_limit(jtok_state* state, const char* json, uint32_t length,
                               jtok_token** tokens, uint32_t* capacity, TokenGrowth growth,
                               uint32_t max_offset) noexcept {
  if (max_offset > static_cast<uint32_t>(INT32_MAX)) max_offset = static_cast<uint32_t>(INT32_MAX);
  return run(state, json, length, tokens, capacity, growth, max_offset);
}
}  // namespace detail

}  // namespace korvel

extern "C" {

KORVEL_API void jtok_init(jtok_state* state) noexcept {
  if (state == nullptr) return;
  state->position = 0;
  state->next_token = 0;
  state->parent = -1;
}

KORVEL_API int jtok_parse(jtok_state* state, const char* json, uint32_t length, jtok_token** tokens,
                          uint32_t* capacity) noexcept {
  if (state == nullptr || tokens == nullptr || capacity == nullptr) return JTOK_ERROR_INVAL;
  return korvel::tokenize(state, json, length, tokens, capacity, korvel::TokenGrowth::kFixedSteps);
}

}  // extern "C"
