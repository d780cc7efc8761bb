/* SPDX-License-Identifier: Apache-2.0 */
// Batch conversion: NDJSON in, packed messages back to back out, and back.
// A packed message is self-delimiting, so a stream needs no framing; the
// work is cut into chunks that threads convert while the output keeps the
// input's order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cli.h"
#include "ordered_work.h"

namespace korvel::cli {

// Where the message that starts at data[0] ends: the header and one whole
// value. `size` is 0 when it can't be told, `reason` then says why, and
// `truncated` whether more bytes after data[size - 1] could have made it whole.
struct Extent {
  size_t size = 0;
  std::string reason;
  bool truncated = false;
};
Extent packed_extent(const uint8_t* data, size_t size);

// The messages of a packed stream. A stretch that is not a message is
// reported as a fault and skipped up to the next header from which a whole
// message follows.
struct StreamMessage {
  size_t index;  // 1-based
  size_t offset;
  size_t size;
};
struct StreamFault {
  size_t index;   // of the message that would have started here
  size_t offset;
  std::string reason;
};
std::vector<StreamMessage> split_stream(const uint8_t* data, size_t size, std::vector<StreamFault>& faults);
// The same for the messages that start in data[from .. until), the first one
// at `from`; indexes count from 1 there. Returns where the next message
// starts: at or past `until`, or `size`. `*cut` (when given) is set when a
// verdict depended on data ending at `size`: bytes past it, where data is
// only a part of the stream, could have changed it.
size_t split_region(const uint8_t* data, size_t size, size_t from, size_t until, std::vector<StreamMessage>& messages,
                    std::vector<StreamFault>& faults, bool* cut = nullptr);
// "message N at byte offset X"
std::string message_place(size_t index, size_t offset);

// Calls on_message(m) for each message and on_fault(f) for each fault, in
// the order in which they lie in the stream.
template <typename OnMessage, typename OnFault>
void in_stream_order(const std::vector<StreamMessage>& messages, const std::vector<StreamFault>& faults,
                     OnMessage&& on_message, OnFault&& on_fault) {
  size_t next_fault = 0;
  for (const StreamMessage& m : messages) {
    for (; next_fault < faults.size() && faults[next_fault].offset < m.offset; ++next_fault) on_fault(faults[next_fault]);
    on_message(m);
  }
  for (; next_fault < faults.size(); ++next_fault) on_fault(faults[next_fault]);
}

struct StreamOptions {
  bool use_map = false;
  unsigned threads = 1;
  std::string output;  // "" or "-" for stdout
  bool strict_json = false;   // refuse a line that is not RFC 8259 JSON
  bool auto_threads = false;  // -T 0: one per core where the input is large enough to pay
};
// encode --lines: one message per non-blank line of the file at `path`
// ("-" for stdin). Exit status.
int encode_lines(const std::string& path, const StreamOptions& options);
// decode --lines: one JSON text per line. Exit status.
int decode_stream(const std::string& path, const StreamOptions& options);

}  // namespace korvel::cli
