/* SPDX-License-Identifier: Apache-2.0 */
// The korvel tool's shared pieces: failures and exit codes, files, JSON
// positions, messages split out of corpus files, and the installed map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/jtok.h"

namespace korvel::cli {

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // a failed check or conversion
constexpr int kExitUsage = 2;   // wrong usage, or a file that can't be read or written

// Thrown to leave the tool with a status once the message has been printed.
struct Exit {
  int status;
};

// Prints "korvel: <message>" on stderr and throws Exit{status}.
[[noreturn]] void fail(int status, const std::string& message);
// "korvel: <message>" on stderr: a failure that the run goes on past.
void report(const std::string& message);
// "korvel: warning: <message>" on stderr, unless -q asked for quiet.
void warn(const std::string& message);
// -q: no warnings, hints, progress or summaries on stderr; failures still.
void set_quiet(bool quiet);
bool is_quiet();

// "1 message", "2 messages"; `many` for plurals not made with an s.
std::string count_of(uint64_t n, std::string_view one, std::string_view many = {});
// "a map", "an array", "an int 8", "a uint 8": for the tool's own words.
std::string with_article(std::string_view noun);

// The whole of a file, or of stdin for "-". `name` is what messages call it.
struct Input {
  std::string name;
  std::string bytes;
};
// What a zero byte does to the reading: nothing; end it, since no JSON text
// holds one (the bytes read stop soon after it, never at the input's end);
// end it where the input starts as JSON text does; or end it unless the
// input starts with a packed message's header (after any other start, no
// byte changes what a reader says of one message).
enum class AtNul { kRead, kStop, kStopInJson, kStopUnlessPacked };
// Fails with kExitUsage when the file can't be read. Input longer than
// `max_size` is refused (kExitFailed) as too long for a `kind` ("JSON
// text"): a file by its size before it is read, stdin once it has passed it.
// On a terminal, stdin is announced by a one-line hint.
Input read_input(const std::string& path, size_t max_size = SIZE_MAX, const char* kind = "file",
                 AtNul at_nul = AtNul::kRead);
// The rest of a file already open, which stays open; as read_input otherwise.
Input read_open_file(std::FILE* file, const std::string& name, size_t max_size, const char* kind, AtNul at_nul);
// Fails (kExitFailed) with "name:L:C: NUL byte in JSON text" at the first one.
void refuse_nul(const std::string& name, std::string_view text);
// The hint that the tool reads `kind` from a terminal, unless quiet.
void hint_if_terminal(const char* kind);
// The longest JSON text the tool reads: with the line feed that
// split_messages adds, the tokens' signed 32-bit offsets still reach its end.
constexpr size_t kMaxJsonText = 0x7FFFFFFE;
// A JSON text: a zero byte in it fails (refuse_nul) once it is read.
Input read_json_input(const std::string& path);
bool is_stdin_terminal();

// Refuses, before any work is done, an output that would clobber something:
// binary output on a terminal unless forced, an output file that is one of
// the `inputs` (the same file under any name; "-" is stdin) even when
// forced, and an existing regular file unless forced. Devices and pipes
// (-o /dev/null) are written to as they are. Fails with kExitUsage.
void check_output(const std::string& path, bool binary, bool force, const std::vector<std::string>& inputs);

// Writes to `path`, or to stdout for "" or "-". Binary output is refused on a
// terminal unless forced.
void write_output(const std::string& path, std::string_view bytes, bool binary, bool force);

// 1-based line and byte column of `offset` in `text`.
struct Position {
  size_t line;
  size_t column;
};
Position position_at(std::string_view text, size_t offset);
std::string where(const std::string& name, std::string_view text, size_t offset);  // "name:L:C"

// Bytes of `json` once the white space outside strings is dropped: the size
// of the same message re-serialised compactly.
size_t compact_size(std::string_view json);

// A byte string quoted for display: control bytes, DEL, bytes outside whole
// UTF-8 sequences, backslash and double quote escaped as \xNN / \\ / \", at
// most `limit` bytes shown.
std::string show_bytes(std::string_view bytes, size_t limit = 64);

// Tokens of a text, owned.
struct Tokens {
  std::vector<jtok_token> list;
  int result = 0;       // jtok_parse's result
  size_t position = 0;  // where the tokenizer stopped
};
Tokens tokenize(std::string_view text);
std::string tokenizer_error(int result);
// The failure "file:line:column: WHAT reason" for a text the tokenizer
// refused; a UTF-8 byte-order mark where a value should start is named.
std::string json_error(const std::string& name, std::string_view text, const Tokens& tokens,
                       const std::string& what = "");

// Why the encoder gives no message for the tokens of one value, which the
// tokenizer took, and where in `text` that shows: a key outside any object,
// a key without a value, a value missing after its ':', two values where one
// goes, a key in an array, nesting deeper than a packed message holds.
// `offset` is npos where nothing in the text shows it (memory ran out).
struct Refusal {
  size_t offset;
  std::string reason;
};
Refusal encoder_refusal(std::string_view text, const jtok_token* tokens, size_t count);
// Whether the tokens of a value start with a key, outside any object. The
// encoder takes `"a":` for the string alone; the tool refuses it.
bool key_outside_object(std::string_view text, const jtok_token* tokens, size_t count);
// What the tool finds wrong with `text`, one whole text: the tokenizer's
// fault or a refusal as above, with its offset in `text`; an empty reason
// where it finds nothing.
Refusal text_refusal(std::string_view text);
// "name:L:C: reason", or "name: reason" without a place.
std::string refusal_text(const std::string& name, std::string_view text, const Refusal& refusal);

// Empty when `text` is RFC 8259 JSON; else "not RFC 8259 JSON: RULE", and
// `*offset` where the text breaks it.
std::string strict_json_fault(std::string_view text, size_t* offset);
// Fails (kExitFailed) with "name:L:C: not RFC 8259 JSON: RULE".
void refuse_lenient_json(const std::string& name, std::string_view text);

// One JSON value out of a file: its extent and its tokens.
struct Message {
  size_t begin;  // offset in the file
  size_t end;
  size_t first_token;
  size_t token_count;
  size_t packed_size = 0;  // bytes of its message without a map, once drop_bad_messages kept it
};

// A file split into its top-level JSON values: one for a .json file, one per
// line for NDJSON; a key outside any object goes with its value. `text` is
// the file with a line feed appended (see split_messages).
struct MessageFile {
  std::string name;
  std::string text;
  Tokens tokens;
  std::vector<Message> messages;
};
// Fails (kExitFailed) with file:line:column when the text is not JSON. With
// `bad_lines`, NDJSON keeps its good lines: each line that is no JSON is
// left out, and its "file:line:column: reason" added there.
MessageFile split_messages(Input input, std::vector<std::string>* bad_lines = nullptr);
// The regular files under each path: directories are walked for *.json,
// *.ndjson and *.jsonl, in name order.
std::vector<std::string> expand_paths(const std::vector<std::string>& paths);

// The message's text, as json_to_msgpack takes it.
std::string message_text(const MessageFile& file, const Message& message);

// Whether bytes that are no packed message start as JSON text does, and the
// hint that says so.
bool looks_like_json(const uint8_t* data, size_t size);
constexpr const char* kLooksLikeJson = "; this looks like JSON text, not a packed message ('korvel encode' makes one)";

// ---- Conversions through the library ------------------------------------------

// Null result means the library refused (or ran out of memory).
bool encode(const std::string& json, bool use_map, std::vector<uint8_t>& out);
bool decode(const uint8_t* data, size_t size, bool use_map, std::string& out);

// ---- The string map ---------------------------------------------------------------

struct MapEntry {
  std::string code;
  std::string text;
};

struct LoadedMap {
  std::string path;
  int format = 0;  // KORVEL_MAP_FORMAT_JSON or KORVEL_MAP_FORMAT_LINES
  int version = 0;
  std::vector<MapEntry> entries;  // as the library read them
};

// -1: from the content; else KORVEL_MAP_FORMAT_JSON / _LINES.
int detect_map_format(std::string_view text);
// Installs the map at `path` in the library and reads back its entries.
// Fails with kExitUsage when it can't be read or (unless `allow_empty`)
// gives no entries, kExitFailed when it isn't a map in its form.
LoadedMap load_map(const std::string& path, int forced_format, bool allow_empty);

// ---- Progress on stderr -------------------------------------------------------

class Progress {
 public:
  Progress(std::string label, uint64_t total);
  ~Progress();
  // Counts `amount` more done; a non-empty `item` names what is at work now.
  void advance(uint64_t amount, std::string_view item = {});
  void finish();

 private:
  std::string label_;
  std::string shown_item_;  // as given
  std::string item_;        // as shown
  uint64_t total_;
  uint64_t done_ = 0;
  int shown_ = -1;
  bool active_;
};

// The end of `text` in at most `width` columns (one a UTF-8 character),
// "..." in front when some of it is cut. A path keeps its file name.
std::string keep_end(std::string_view text, size_t width);

}  // namespace korvel::cli
