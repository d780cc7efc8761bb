// SPDX-License-Identifier: Apache-2.0
// The korvel tool's shared pieces (see cli.h).
#include "cli.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>

// The installed map's entries as the library read them, which no public call lists.
#include "map/string_map_internal.h"
#include "korvel/convert.h"
#include "korvel/string_map.h"
#include "korvel/unpack.h"
#include "strict_json.h"

namespace korvel::cli {

// Throws Exit instead of ending the process, so the stack unwinds and locals such as the open file
// in read_input are released. Stdout is flushed first, so output already produced comes before the
// message when both streams go to one place. Code after a call to this does not run.
void fail(int status, const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "korvel: %s\n", message.c_str());
  throw Exit{status};
}

// Prints the same line as fail but returns, for a fault after which the run goes on. The quiet
// setting does not silence it.
void report(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "korvel: %s\n", message.c_str());
}

// Read by warn, hint_if_terminal and the Progress constructor; fail and report ignore it. It is a
// plain bool without a lock, so set it before any other thread can read it.
static bool quiet_run = false;
void set_quiet(bool quiet) { quiet_run = quiet; }
bool is_quiet() { return quiet_run; }

void warn(const std::string& message) {
  if (quiet_run) return;
  std::fflush(stdout);
  std::fprintf(stderr, "korvel: warning: %s\n", message.c_str());
}

// ==== Words =====================================================================

std::string count_of(uint64_t n, std::string_view one, std::string_view many) {
  // count_of(1, "byte") gives "1 byte" and count_of(3, "byte") gives "3 bytes"; `many` is needed
  // only where adding an "s" does not make the plural. Zero takes the plural too.
  std::string out = std::to_string(n) + ' ';
  if (n == 1) return out.append(one);
  if (many.empty()) return out.append(one) + 's';
  return out.append(many);
}

std::string with_article(std::string_view noun) {
  // Goes by the first letter alone. "u" is not in the list, so a noun such as "UTF-8 text" gets
  // "a". The empty test comes first because noun[0] may not be read on an empty view.
  const bool vowel = !noun.empty() && std::strchr("aeioAEIO", noun[0]) != nullptr;
  return (vowel ? "an " : "a ") + std::string(noun);
}

// ==== Files =====================================================================

// Stops once `out` holds more than `max_size` bytes, or at a zero byte as
// `at_nul` says: no text holding one is read to its end.
static bool read_stream(std::FILE* file, std::string& out, size_t max_size, AtNul at_nul) {
  char buffer[1 << 16];
  size_t n;
  // Asked only after a chunk that holds a zero byte, and judges by the start of everything read so
  // far, not by that chunk. With kStopUnlessPacked, input that begins with the bytes FA 01 is read
  // on, since zero bytes are normal there.
  auto stops = [&] {
    const auto* data = reinterpret_cast<const uint8_t*>(out.data());
    switch (at_nul) {
      case AtNul::kStop: return true;
      case AtNul::kStopInJson: return looks_like_json(data, out.size());
      case AtNul::kStopUnlessPacked: return out.size() >= 2 && (data[0] != 0xFA || data[1] != 0x01);
      default: return false;
    }
  };
  // The size is tested before each read, so `out` can end up past max_size by as much as one 64
  // KiB buffer. The excess is how read_open_file learns that the input is too long; it must not be
  // trimmed here.
  while (out.size() <= max_size && (n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    out.append(buffer, n);
    if (at_nul != AtNul::kRead && std::memchr(buffer, '\0', n) && stops()) break;
  }
  // fread returns 0 both at the end and on an error; only ferror tells them apart.
  return !std::ferror(file);
}

void hint_if_terminal(const char* kind) {
  if (!is_quiet() && isatty(STDIN_FILENO) == 1)
    std::fprintf(stderr, "korvel: reading %s from the terminal; end it with Ctrl-D, or name a file\n", kind);
}

// `size` 0: not known, the stream went on past the limit.
[[noreturn]] static void too_long(const std::string& name, uint64_t size, size_t max_size, const char* kind) {
  fail(kExitFailed, name + ": too long for " + with_article(kind) + ": " + (size ? count_of(size, "byte") + ", " : "") +
                        "the tool reads at most " + count_of(max_size, "byte"));
}

// Leaves `file` open, since its owner differs: read_input closes a named file through its
// unique_ptr, while stdin stays open. It returns only when the input is within max_size, though it
// may have been cut short after a zero byte as at_nul allows.
Input read_open_file(std::FILE* file, const std::string& name, size_t max_size, const char* kind, AtNul at_nul) {
  Input input;
  input.name = name;
  struct stat st;
  // A regular file that is too large is refused before a byte of it is read, and the message can
  // give its size. Pipes, and files that grow while being read, are caught by the check after the
  // read.
  if (fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > max_size)
    too_long(input.name, static_cast<uint64_t>(st.st_size), max_size, kind);
  if (!read_stream(file, input.bytes, max_size, at_nul)) fail(kExitUsage, input.name + ": " + std::strerror(errno));
  if (input.bytes.size() > max_size) too_long(input.name, 0, max_size, kind);
  return input;
}

Input read_input(const std::string& path, size_t max_size, const char* kind, AtNul at_nul) {
  // An empty path and "-" both mean stdin, here as in check_output and write_output. A file really
  // named "-" has to be given as "./-".
  const bool from_stdin = path.empty() || path == "-";
  if (from_stdin) {
    hint_if_terminal(kind);
    return read_open_file(stdin, "<stdin>", max_size, kind, at_nul);
  }
  std::error_code ec;
  // On Linux fopen can open a directory for reading and only the read fails, so this check gives
  // the plainer message. A path that cannot be examined counts as no directory here, and fopen
  // then reports the reason.
  if (std::filesystem::is_directory(path, ec)) fail(kExitUsage, path + ": is a directory");
  // The unique_ptr closes the file also when read_open_file leaves through fail, which throws.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) fail(kExitUsage, path + ": " + std::strerror(errno));
  return read_open_file(file.get(), path, max_size, kind, at_nul);
}

// Names the first NUL by line and column. The encoder takes its text as a C string and would see
// only what comes before that byte.
void refuse_nul(const std::string& name, std::string_view text) {
  if (const void* nul = std::memchr(text.data(), '\0', text.size())) {
    const size_t at = static_cast<size_t>(static_cast<const char*>(nul) - text.data());
    fail(kExitFailed, where(name, text, at) + ": NUL byte in JSON text");
  }
}

Input read_json_input(const std::string& path) {
  // Reading may stop at the first zero byte because refuse_nul rejects such a text on the next
  // line anyway; the part read is enough to give the position.
  Input input = read_input(path, kMaxJsonText, "JSON text", AtNul::kStop);
  refuse_nul(input.name, input.bytes);
  return input;
}

bool is_stdin_terminal() { return isatty(STDIN_FILENO) == 1; }

// Only binary output to a terminal is refused; text, a pipe, a file or `force` passes.
static void refuse_terminal(bool binary, bool force) {
  if (binary && !force && isatty(STDOUT_FILENO) == 1)
    fail(kExitUsage, "refusing to write binary output to a terminal (use -o FILE, a pipe, or -f)");
}

// Has to run before write_output, whose fopen with "wb" empties an existing file at once: by then
// an input that is also the output would be lost.
void check_output(const std::string& path, bool binary, bool force, const std::vector<std::string>& inputs) {
  const bool to_stdout = path.empty() || path == "-";
  if (to_stdout) refuse_terminal(binary, force);
  struct stat out;
  // A new file; opening it will say what stands in the way.
  if ((to_stdout ? fstat(STDOUT_FILENO, &out) : stat(path.c_str(), &out)) != 0) return;
  // Directories are refused, but devices and pipes pass the next line: there is no content to
  // overwrite, so neither the comparison with the inputs nor -f concerns them.
  if (!to_stdout && S_ISDIR(out.st_mode)) fail(kExitUsage, path + ": is a directory");
  if (!S_ISREG(out.st_mode)) return;
  const std::string shown = to_stdout ? "<stdout>" : path;
  // The match is by device and inode, so hard links, symbolic links and redirected streams are
  // recognized under any name. This refusal does not look at `force`: -f permits overwriting some
  // other file, not the input.
  for (const auto& in : inputs) {
    const bool from_stdin = in.empty() || in == "-";
    struct stat st;
    if ((from_stdin ? fstat(STDIN_FILENO, &st) : stat(in.c_str(), &st)) == 0 && st.st_dev == out.st_dev &&
        st.st_ino == out.st_ino)
      fail(kExitUsage, shown + ": the output is the input" +
                           (from_stdin ? " on stdin" : in == path ? "" : " " + in + (to_stdout ? "" : " under another name")) +
                           (to_stdout ? "; refusing to write into it" : "; refusing to overwrite it"));
  }
  // A shell's redirection made stdout the file: it is the user's choice.
  if (!force && !to_stdout) fail(kExitUsage, path + ": already exists; use -f to overwrite it");
}

// Checks the terminal again for stdout but does not ask whether a named file exists; that is
// check_output's part.
void write_output(const std::string& path, std::string_view bytes, bool binary, bool force) {
  if (path.empty() || path == "-") {
    refuse_terminal(binary, force);
    // fwrite may only fill the buffer, so the flush is part of the test: a full disk or a closed
    // pipe may show up only there.
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || std::fflush(stdout) != 0)
      fail(kExitUsage, "<stdout>: " + std::string(std::strerror(errno)));
    return;
  }
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) fail(kExitUsage, path + ": " + std::strerror(errno));
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // Taken before fclose, which may change errno. A failed write thus keeps its own reason, and
  // fclose's error is used only when the write itself went well.
  int saved = errno;
  // Closing writes out what is still buffered, so it can fail although fwrite accepted all the
  // bytes.
  if (std::fclose(file) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (!ok) fail(kExitUsage, path + ": " + std::strerror(saved));
}

// ==== Text positions ==============================================================

Position position_at(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  Position p{1, 1};
  size_t line_start = 0;
  for (size_t i = 0; i < offset; ++i)
    if (text[i] == '\n') {
      ++p.line;
      line_start = i + 1;
    }
  p.column = offset - line_start + 1;
  return p;
}

std::string where(const std::string& name, std::string_view text, size_t offset) {
  Position p = position_at(text, offset);
  return name + ":" + std::to_string(p.line) + ":" + std::to_string(p.column);
}

// The size the text would have without white space between its tokens, found without building it.
// `{"a b": 1}` is 10 bytes and gives 9: the blank inside the string counts, the one after the
// colon does not. The text is not checked for being JSON.
size_t compact_size(std::string_view json) {
  size_t size = 0;
  bool in_string = false;
  for (size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (in_string) {
      ++size;
      // An escape is taken as a pair, so that the quote in \" does not end the string. A backslash
      // that is the last byte has no partner and counts alone.
      if (c == '\\' && i + 1 < json.size()) {
        ++size;
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
      ++size;
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      ++size;
    }
  }
  return size;
}

// Shows at most `limit` input bytes; escapes can make the result longer. Of 40 bytes with a limit
// of 32, the first 32 are shown, followed by `... (40 bytes)`.
std::string show_bytes(std::string_view bytes, size_t limit) {
  std::string out = "\"";
  size_t shown = std::min(bytes.size(), limit);
  for (size_t i = 0; i < shown; ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x80) {
      // Whole UTF-8 sequences as they are; any other byte (a code of one
      // byte of 0x80 and above, say) escaped.
      size_t more = c >= 0xC2 && c <= 0xDF ? 1 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xF0 && c <= 0xF4 ? 3 : 0;
      // A sequence that the limit cuts through is not whole, and its bytes are escaped one by one,
      // so the result never ends in half a character.
      bool whole = more > 0 && i + more < shown;
      for (size_t k = 1; whole && k <= more; ++k) whole = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
      if (whole) {
        // Moves past the continuation bytes only; the loop's own ++i accounts for the lead byte.
        out.append(bytes.substr(i, more + 1));
        i += more;
        continue;
      }
    }
    if (c < 0x20 || c >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  if (shown < bytes.size()) out += "... (" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

// ==== Tokens and messages =========================================================

Tokens tokenize(std::string_view text) {
  Tokens tokens;
  // One byte more than the limit is let through because split_values adds a line feed to a text
  // that may already be kMaxJsonText long.
  if (text.size() > kMaxJsonText + 1) {
    tokens.result = JTOK_ERROR_NOMEM;
    return tokens;
  }
  jtok_state state;
  jtok_init(&state);
  jtok_token* array = nullptr;
  uint32_t capacity = 0;
  tokens.result = jtok_parse(&state, text.data(), static_cast<uint32_t>(text.size()), &array, &capacity);
  tokens.position = state.position;
  // The array is copied and freed whatever the result was, so a refused text can still leave
  // tokens in the list. Callers must look at `result` first: negative means refused.
  if (array) {
    tokens.list.assign(array, array + state.next_token);
    std::free(array);
  }
  return tokens;
}

std::string tokenizer_error(int result) {
  switch (result) {
    case JTOK_ERROR_INVAL: return "invalid JSON";
    case JTOK_ERROR_PART: return "the text ends inside a value or with an object or array still open";
    case JTOK_ERROR_NOMEM: return "out of memory while tokenizing";
    default: return "tokenizer error " + std::to_string(result);
  }
}

// `at` must not be past the end of the text, as substr would throw; fewer than three bytes left
// simply do not match.
static bool bom_at(std::string_view text, size_t at) { return text.substr(at, 3) == "\xEF\xBB\xBF"; }

std::string json_error(const std::string& name, std::string_view text, const Tokens& tokens, const std::string& what) {
  // Running out of memory has no place in the text.
  if (tokens.result == JTOK_ERROR_NOMEM) return name + ": " + what + tokenizer_error(tokens.result);
  // The tokenizer may have been given one line feed more than `text` holds, so its position can
  // lie past the end. A byte-order mark is looked for at the start of any line, since NDJSON is
  // also read line by line.
  const size_t at = std::min(tokens.position, text.size());
  if (bom_at(text, at) && (at == 0 || text[at - 1] == '\n'))
    return where(name, text, at) + ": " + what +
           "a UTF-8 byte-order mark (bytes EF BB BF) before the JSON value; save the text without it";
  return where(name, text, at) + ": " + what + tokenizer_error(tokens.result);
}

static size_t skip_white_space(std::string_view text, size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
  return at;
}

// Where a value ends in the text: a string token covers only the bytes
// between its quotes.
static size_t extent_begin(const jtok_token& t) {
  // The string "ab" at offset 0 has start 1 and end 3; with its quotes it covers 0 up to, but not
  // including, 4. Other tokens already cover their whole text.
  return static_cast<size_t>(t.type == JTOK_STRING ? t.start - 1 : t.start);
}
static size_t extent_end(const jtok_token& t) {
  return static_cast<size_t>(t.type == JTOK_STRING ? t.end + 1 : t.end);
}

// A string token with a size above 0 has a value attached, which makes it a key. In `"a":` the
// value is missing and the size stays 0, so the colon after the string has to be found in the
// text.
bool key_outside_object(std::string_view text, const jtok_token* tokens, size_t count) {
  if (count == 0 || tokens[0].type != JTOK_STRING) return false;
  // With nothing after its ':', the key has no value to count.
  const size_t after = skip_white_space(text, extent_end(tokens[0]));
  return tokens[0].size > 0 || (after < text.size() && text[after] == ':');
}

namespace {

// The encoder's walk over one value's tokens, told where it goes wrong.
class RefusalWalk {
 public:
  RefusalWalk(std::string_view text, const jtok_token* tokens, size_t count)
      : text_(text), tokens_(tokens), count_(count) {}

  // An empty reason where nothing is wrong.
  Refusal run() {
    if (count_ == 0) return {0, "no JSON value"};
    if (key_outside_object(text_, tokens_, count_)) return {begin_of(0), "a key " + quoted(0) + " outside any object"};
    // After a refusal the walk returns count_, so the test for a second value finds nothing left.
    // A smaller index means the first value ended properly and another follows.
    const size_t end = walk(0, 0);
    if (refusal_.reason.empty() && end < count_)
      refuse(begin_of(end), "a second JSON value; a packed message holds exactly one");
    return refusal_;
  }

 private:
  size_t begin_of(size_t i) const { return extent_begin(tokens_[i]); }
  size_t after(size_t i) const { return extent_end(tokens_[i]); }
  std::string quoted(size_t i) const {
    const jtok_token& t = tokens_[i];
    return show_bytes(text_.substr(static_cast<size_t>(t.start), static_cast<size_t>(t.end - t.start)), 32);
  }
  size_t skip_ws(size_t at) const { return skip_white_space(text_, at); }
  // Keeps the first reason only. Returning count_ makes each caller believe the tokens have run
  // out, so the loops wind down; the "missing" refusals they then raise are dropped here.
  size_t refuse(size_t at, std::string reason) {
    if (refusal_.reason.empty()) refusal_ = {at, std::move(reason)};
    return count_;
  }

  // The index after the value at tokens_[i] and all it holds.
  size_t walk(size_t i, int depth) {
    if (i >= count_) return refuse(text_.size(), "a value is missing");
    const jtok_token& t = tokens_[i];
    if (t.type == JTOK_OBJECT || t.type == JTOK_ARRAY) {
      // The outermost value has depth 0, so exactly KORVEL_UNPACK_MAX_DEPTH containers may be
      // nested and the next one is refused. The limit also bounds this function's recursion.
      if (depth >= KORVEL_UNPACK_MAX_DEPTH)
        return refuse(begin_of(i), "nested more than " + std::to_string(KORVEL_UNPACK_MAX_DEPTH) +
                                       " deep; a packed message holds at most that");
      size_t j = i + 1;
      // `size` counts the members or elements, not the tokens below them, so each step goes on
      // from the index where the previous value ended.
      for (int n = 0; n < t.size; ++n) {
        if (j >= count_) return refuse(text_.size(), "a value is missing");
        j = t.type == JTOK_OBJECT ? member(j, depth + 1) : element(j, depth + 1);
      }
      return j;
    }
    if (t.type == JTOK_STRING && t.size > 0) return refuse(begin_of(i), "a key " + quoted(i) + " where a value goes");
    return i + 1;
  }
  size_t element(size_t i, int depth) {
    if (tokens_[i].type == JTOK_STRING && tokens_[i].size > 0)
      return refuse(begin_of(i), "a key " + quoted(i) + " with a value in an array; arrays hold values only");
    return walk(i, depth);
  }
  size_t member(size_t i, int depth) {
    const jtok_token& key = tokens_[i];
    // Two cases with different places: `{"a":}` has its colon at offset 4, so the fault is put at
    // offset 5, where the value should stand; `{"a"}` has none, and the key itself is named.
    if (key.size == 0) {
      const size_t at = skip_ws(after(i));
      if (at < text_.size() && text_[at] == ':')
        return refuse(skip_ws(at + 1), "a value is missing after the key " + quoted(i));
      return refuse(begin_of(i), "the key " + quoted(i) + " has no value");
    }
    size_t j = walk(i + 1, depth);
    // A key should hold one value. In `{"a":1 2}` a key size of 2 would point at the 2 as the
    // place where a comma may be missing.
    if (key.size > 1 && j < count_)
      return refuse(begin_of(j), "two values for the key " + quoted(i) + " (a comma missing before this one?)");
    return j;
  }

  std::string_view text_;
  const jtok_token* tokens_;
  size_t count_;
  Refusal refusal_{std::string::npos, {}};
};

}  // namespace

// For a text the encoder did not convert. When the walk finds no fault in the tokens, memory is
// the reason left, and npos says that it has no place in the text.
Refusal encoder_refusal(std::string_view text, const jtok_token* tokens, size_t count) {
  Refusal why = RefusalWalk(text, tokens, count).run();
  if (why.reason.empty()) return {std::string::npos, "out of memory"};
  return why;
}

std::string refusal_text(const std::string& name, std::string_view text, const Refusal& refusal) {
  if (refusal.offset == std::string::npos) return name + ": " + refusal.reason;
  return where(name, text, refusal.offset) + ": " + refusal.reason;
}

// An empty result means the text is strict JSON, and `offset` is then left as it was.
std::string strict_json_fault(std::string_view text, size_t* offset) {
  const JsonInfo info = Checker(text).run();
  if (info.valid) return {};
  *offset = info.offset;
  return std::string("not RFC 8259 JSON: ") + info.rule;
}

void refuse_lenient_json(const std::string& name, std::string_view text) {
  size_t at = 0;
  const std::string fault = strict_json_fault(text, &at);
  if (!fault.empty()) fail(kExitFailed, where(name, text, at) + ": " + fault);
}

// The top-level values of `tokens`, which were read from file.text at
// `base`, appended to the file's tokens and messages.
static void add_messages(MessageFile& file, const std::vector<jtok_token>& tokens, size_t base) {
  // Tokens of earlier lines stay in the list, so first_token is an index into the file's whole
  // list, not into `tokens`.
  const size_t first = file.tokens.list.size();
  for (jtok_token t : tokens) {
    t.start += static_cast<int32_t>(base);
    t.end += static_cast<int32_t>(base);
    file.tokens.list.push_back(t);
  }
  const auto& list = file.tokens.list;
  size_t i = first;
  while (i < list.size()) {
    Message m;
    m.begin = extent_begin(list[i]);
    m.end = extent_end(list[i]);
    m.first_token = i;
    // A key outside any object takes its values along: `"a":1` is one text
    // that is wrong, not two values.
    size_t values = list[i].type == JTOK_STRING ? static_cast<size_t>(std::max(list[i].size, 0)) : 0;
    // Tokens that start before m.end are nested in the value and skipped. Each value of a stray
    // key then moves m.end on: for `"a":1` it goes from 3 to 5, and both tokens become one
    // message.
    size_t j = i + 1;
    for (;;) {
      while (j < list.size() && static_cast<size_t>(list[j].start) < m.end) ++j;
      if (values == 0 || j == list.size()) break;
      --values;
      m.end = extent_end(list[j]);
    }
    m.token_count = j - i;
    file.messages.push_back(m);
    i = j;
  }
}

// NDJSON whose whole text the tokenizer refuses, read line by line: each
// line that is no JSON is one fault, and the other lines are kept. False
// when the text is no NDJSON: not named so (*.ndjson, *.jsonl), and its
// first line alone is no value.
static bool split_lines(MessageFile& file, std::vector<std::string>* bad_lines) {
  std::string_view text(file.text);
  const std::string ext = std::filesystem::path(file.name).extension().string();
  // True while the first non-blank line still has to prove that the text is NDJSON. With one of
  // the two extensions it starts false, so even a bad first line is only listed.
  bool first = ext != ".ndjson" && ext != ".jsonl";
  std::vector<Message> messages;
  for (size_t begin = 0; begin < text.size();) {
    const size_t end = text.find('\n', begin);
    // split_values has already put a line feed at the end of the text, so the search finds one for
    // each line. The line keeps it so that a number at its end is complete for the tokenizer.
    std::string_view line = text.substr(begin, end + 1 - begin);  // with its line feed
    if (line.find_first_not_of(" \t\r\n") != std::string_view::npos) {
      Tokens t = tokenize(line);
      if (t.result < 0) {
        // Nothing has been added to the file or to bad_lines yet, so the caller can still report
        // the fault of the whole text.
        if (first) return false;
        // The text is cut before the line's own line feed, so a fault at the end of the line is
        // placed there and not at the start of the next. Starting from the file's first byte keeps
        // the line number right.
        bad_lines->push_back(json_error(file.name, text.substr(0, begin + line.size() - 1),
                                        Tokens{{}, t.result, begin + t.position}));
      } else {
        add_messages(file, t.list, begin);
      }
      first = false;
    }
    begin = end + 1;
  }
  return true;
}

// The values of file.text, a whole text; false when the tokenizer refuses
// it, and file.tokens says why and where.
static bool split_values(MessageFile& file) {
  // The tokenizer resumes where its input ends, so a number that ends the
  // text waits for more: a line feed after it ends it.
  file.text += '\n';
  Tokens tokens = tokenize(file.text);
  file.tokens.result = tokens.result;
  file.tokens.position = tokens.position;
  if (tokens.result < 0) return false;
  add_messages(file, tokens.list, 0);
  return true;
}

MessageFile split_messages(Input input, std::vector<std::string>* bad_lines) {
  MessageFile file;
  file.name = std::move(input.name);
  file.text = std::move(input.bytes);
  refuse_nul(file.name, file.text);
  // The length without the line feed that split_values adds; errors are placed within the text as
  // it was given.
  const size_t given = file.text.size();
  if (!split_values(file)) {
    // Lack of memory is not retried line by line. Without bad_lines the caller accepts no partial
    // result, and one fault fails the whole file.
    if (file.tokens.result != JTOK_ERROR_NOMEM && bad_lines && split_lines(file, bad_lines)) return file;
    fail(kExitFailed, json_error(file.name, std::string_view(file.text).substr(0, given), file.tokens));
  }
  return file;
}

// Returns an empty reason when the text is one value that the encoder's rules accept. The offsets
// come from a copy with a line feed added, so they are brought back within `text`.
Refusal text_refusal(std::string_view text) {
  MessageFile file;
  file.text = text;
  if (!split_values(file))
    return {file.tokens.result == JTOK_ERROR_NOMEM ? std::string::npos : std::min(file.tokens.position, text.size()),
            tokenizer_error(file.tokens.result)};
  Refusal why = RefusalWalk(file.text, file.tokens.list.data(), file.tokens.list.size()).run();
  if (why.offset != std::string::npos) why.offset = std::min(why.offset, text.size());
  return why;
}

static bool is_json_file(const std::filesystem::path& p) {
  std::string ext = p.extension().string();
  return ext == ".json" || ext == ".ndjson" || ext == ".jsonl";
}

// Files found in a directory are sorted, because the directory walk has no fixed order; the
// arguments keep theirs. A path named directly is taken whatever its extension, and one that does
// not exist is left for the later open to report.
std::vector<std::string> expand_paths(const std::vector<std::string>& paths) {
  std::vector<std::string> files;
  for (const auto& path : paths) {
    std::error_code ec;
    if (path != "-" && std::filesystem::is_directory(path, ec)) {
      std::vector<std::string> found;
      for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
           !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec) && is_json_file(it->path())) found.push_back(it->path().string());
      }
      // An error while stepping through the directory ends the loop with `ec` set; stopping here
      // avoids going on with only some of its files.
      if (ec) fail(kExitUsage, path + ": " + ec.message());
      std::sort(found.begin(), found.end());
      if (found.empty()) warn(path + ": no *.json, *.ndjson or *.jsonl files in this directory");
      files.insert(files.end(), found.begin(), found.end());
    } else {
      files.push_back(path);
    }
  }
  return files;
}

std::string message_text(const MessageFile& file, const Message& message) {
  return file.text.substr(message.begin, message.end - message.begin);
}

// ==== Conversions ===================================================================

bool looks_like_json(const uint8_t* data, size_t size) {
  size_t i = size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF ? 3 : 0;
  while (i < size && (data[i] == ' ' || data[i] == '\t' || data[i] == '\n' || data[i] == '\r')) ++i;
  // The zero byte is excluded first because strchr also finds the terminator of its string. Only
  // the first byte after a byte-order mark and white space is judged, so this is a guess at the
  // format and no check of the text.
  return i < size && data[i] != 0 && std::strchr("{[\"-0123456789tfn", data[i]) != nullptr;
}

bool encode(const std::string& json, bool use_map, std::vector<uint8_t>& out) {
  uint32_t size = 0;
  // The text goes in as a C string, without its length, so it ends at the first NUL. The buffer
  // returned belongs to the caller and is released with free; `out` is left alone on failure.
  uint8_t* packed = json_to_msgpack(json.c_str(), &size, use_map ? 1 : 0);
  if (!packed) return false;
  out.assign(packed, packed + size);
  std::free(packed);
  return true;
}

bool decode(const uint8_t* data, size_t size, bool use_map, std::string& out) {
  // The library takes a 32-bit size; without this test a larger one would be cut down by the cast
  // and only part of the data decoded.
  if (size > UINT32_MAX) return false;
  char* text = msgpack_to_json(data, static_cast<uint32_t>(size), use_map ? 1 : 0);
  if (!text) return false;
  out = text;
  std::free(text);
  return true;
}

// ==== The string map ===================================================================

int detect_map_format(std::string_view text) {
  // A byte-order mark is no sign of either form (the JSON form refuses it).
  if (bom_at(text, 0)) text.remove_prefix(3);
  // The first character that is not white space decides: `{` or `[` means the JSON form, anything
  // else, such as the 3 in "3\na1|alpha", the line form. A blank text counts as the line form.
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    return (c == '{' || c == '[') ? KORVEL_MAP_FORMAT_JSON : KORVEL_MAP_FORMAT_LINES;
  }
  return KORVEL_MAP_FORMAT_LINES;
}

// Installs the map for the whole process, so call it before encode or decode with use_map. A
// negative forced_format means that the format is detected.
LoadedMap load_map(const std::string& path, int forced_format, bool allow_empty) {
  Input input = read_input(path, UINT32_MAX, "string map");
  LoadedMap map;
  map.path = input.name;
  map.format = forced_format >= 0 ? forced_format : detect_map_format(input.bytes);
  int result = set_string_map(input.bytes.data(), static_cast<uint32_t>(input.bytes.size()), map.format);
  if (result < 1) {
    if (result == 0) fail(kExitFailed, map.path + ": out of memory while installing the string map");
    if (map.format == KORVEL_MAP_FORMAT_JSON) {
      // The library only says that it refused the map, so the text is tokenized again to find a
      // reason and a place to show.
      Tokens t = tokenize(input.bytes);
      if (t.result < 0) fail(kExitFailed, json_error(map.path, input.bytes, t, "not a string map in the JSON form: "));
      if (t.result == 0) fail(kExitFailed, map.path + ": not a string map in the JSON form: no JSON value");
      fail(kExitFailed, map.path + ": not a string map in the JSON form: its \"type\" is not \"JsonStringMap\"");
    }
    fail(kExitFailed, map.path + ": the string map could not be installed (out of memory)");
  }
  map.version = string_map_version();
  MapRef ref(true);
  if (const string_map_entry* e = ref ? map_entries(ref.get()) : nullptr) {
    // The list has no count; an entry without a code or a text ends it.
    for (; e->code && e->text; ++e) map.entries.push_back({e->code, e->text});
  }
  // A file of something else (packed messages, say) reads as a line-form
  // map of no entries: a run with it would quietly use no map.
  if (map.entries.empty() && !allow_empty)
    fail(kExitUsage, map.path + ": the string map has no entries (is it a map?); --allow-empty-map uses it as it is");
  return map;
}

// ==== Progress =============================================================================

Progress::Progress(std::string label, uint64_t total)
    : label_(std::move(label)), total_(total), active_(isatty(STDERR_FILENO) == 1 && total > 0 && !is_quiet()) {}

Progress::~Progress() { finish(); }

void Progress::advance(uint64_t amount, std::string_view item) {
  // Progress beyond the total is held at 100%, which also keeps `filled` within the bar's width.
  done_ = std::min(total_, done_ + amount);
  if (!active_) return;
  int percent = static_cast<int>(done_ * 100 / total_);
  // Compared with the name as given, not with the cleaned copy: a name with control bytes would
  // otherwise differ each time and redraw the line on every call.
  const bool new_item = !item.empty() && item != shown_item_;
  if (percent == shown_ && !new_item) return;
  shown_ = percent;
  if (new_item) {
    // A file name may hold any byte but '/' and NUL; control bytes would
    // move the cursor or clear the screen.
    shown_item_ = item;
    item_ = item;
    for (char& c : item_)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  constexpr int kWidth = 30;
  // At 50% this gives 15 marks and 15 dots.
  int filled = percent * kWidth / 100;
  std::string bar(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(kWidth - filled), '.');
  // The line stays short of the last column, so that the terminal never
  // wraps it and the next \r redraws it in place.
  size_t columns = 80;
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) columns = size.ws_col;
  const size_t used = label_.size() + kWidth + 10;  // " [", "] ", "100%", " " and the last column
  // With a label of 4 bytes `used` is 44, which leaves 36 of 80 columns for the name. The
  // comparison keeps the unsigned subtraction from wrapping on a narrow terminal.
  std::string name = columns > used ? keep_end(item_, columns - used) : std::string();
  std::fprintf(stderr, "\r\033[K%s [%s] %3d%% %s", label_.c_str(), bar.c_str(), percent, name.c_str());
  std::fflush(stderr);
}

// Counts one column for each UTF-8 character by its lead byte. keep_end("abcdefgh", 6) keeps three
// characters after the dots: "...fgh". A width of 3 or less leaves room for dots only.
std::string keep_end(std::string_view text, size_t width) {
  auto is_lead = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; };
  size_t columns = 0;
  for (char c : text) columns += is_lead(c);
  if (columns <= width) return std::string(text);
  if (width <= 3) return std::string(width, '.');
  // Keep the last width - 3 characters, from the lead byte of the first.
  size_t start = text.size(), kept = 0;
  // Goes backwards and stops right on a lead byte, so no character is cut in two.
  while (start > 0 && kept < width - 3)
    if (is_lead(text[--start])) ++kept;
  return "..." + std::string(text.substr(start));
}

// Clears the line once; the destructor's call after an earlier one does nothing, and advance draws
// no more.
void Progress::finish() {
  if (!active_) return;
  std::fprintf(stderr, "\r\033[K");
  std::fflush(stderr);
  active_ = false;
}

}  // namespace korvel::cli
