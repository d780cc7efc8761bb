// SPDX-License-Identifier: Apache-2.0
// Batch conversion (see stream.h).
#include "stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "korvel/convert.h"
#include "packed.h"

namespace korvel::cli {

// ==== Delimiting packed messages ===================================================

static uint64_t load_be(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

Extent packed_extent(const uint8_t* data, size_t size) {
  Extent e;
  if (size < 2) {
    e.reason = "short: a message takes at least 3 bytes";
    return e;
  }
  if (data[0] != 0xFA || data[1] != 0x01) {
    char b[64];
    std::snprintf(b, sizeof b, "bad header %02X %02X, not FA 01", data[0], data[1]);
    e.reason = b;
    return e;
  }
  if (size == 2) {
    e.reason = "short: no value after the header";
    return e;
  }
  // Items still to come; a container adds its members. Every item takes at
  // least one byte, so more items than bytes left is a truncation already.
  uint64_t pending = 1;
  size_t at = 2;
  while (pending > 0) {
    if (at >= size || pending > size - at) {
      e.reason = "truncated: the stream ends inside the message's value";
      return e;
    }
    const uint8_t b = data[at];
    uint64_t length = 0, members = 0;  // payload bytes after the header; members to add
    size_t header = 1, count_bytes = 0;
    bool pairs = false, payload = false;
    if (b <= 0x7F || b >= 0xE0 || (b >= 0xC0 && b <= 0xC3)) {
    } else if (b <= 0x8F) {
      members = b & 0x0F, pairs = true;
    } else if (b <= 0x9F) {
      members = b & 0x0F;
    } else if (b <= 0xBF) {
      length = b & 0x1F;
    } else {
      switch (b) {
        case 0xC4: case 0xD9: count_bytes = 1, payload = true; break;
        case 0xC5: case 0xDA: count_bytes = 2, payload = true; break;
        case 0xC6: case 0xDB: count_bytes = 4, payload = true; break;
        case 0xC7: count_bytes = 1, payload = true, header = 2; break;  // ext: a type byte too
        case 0xC8: count_bytes = 2, payload = true, header = 2; break;
        case 0xC9: count_bytes = 4, payload = true, header = 2; break;
        case 0xCA: case 0xCE: case 0xD2: header = 5; break;
        case 0xCB: case 0xCF: case 0xD3: header = 9; break;
        case 0xCC: case 0xD0: header = 2; break;
        case 0xCD: case 0xD1: header = 3; break;
        case 0xD4: header = 3; break;
        case 0xD5: header = 4; break;
        case 0xD6: header = 6; break;
        case 0xD7: header = 10; break;
        case 0xD8: header = 18; break;
        case 0xDC: count_bytes = 2; break;
        case 0xDD: count_bytes = 4; break;
        case 0xDE: count_bytes = 2, pairs = true; break;
        case 0xDF: count_bytes = 4, pairs = true; break;
        default: break;
      }
    }
    if (count_bytes) {
      if (size - at < 1 + count_bytes) {
        e.reason = "truncated: the stream ends inside an item's header";
        return e;
      }
      const uint64_t n = load_be(data + at + 1, count_bytes);
      (payload ? length : members) = n;
      header += count_bytes;
    }
    if (pairs) members *= 2;
    if (size - at < header || size - at - header < length) {
      e.reason = "truncated: the stream ends inside an item";
      return e;
    }
    at += header + static_cast<size_t>(length);
    pending = pending - 1 + members;
  }
  e.size = at;
  return e;
}

std::string message_place(size_t index, size_t offset) {
  return "message " + std::to_string(index) + " at byte offset " + std::to_string(offset);
}

std::vector<StreamMessage> split_stream(const uint8_t* data, size_t size, std::vector<StreamFault>& faults) {
  std::vector<StreamMessage> messages;
  size_t at = 0, index = 1;
  while (at < size) {
    Extent e = packed_extent(data + at, size - at);
    if (e.size) {
      messages.push_back({index++, at, e.size});
      at += e.size;
      continue;
    }
    faults.push_back({index++, at, e.reason});
    // Go on from the next header that starts a whole message.
    size_t next = size;
    for (size_t q = at + 1; q + 2 < size; ++q) {
      const void* found = std::memchr(data + q, 0xFA, size - q);
      if (!found) break;
      q = static_cast<size_t>(static_cast<const uint8_t*>(found) - data);
      if (q + 2 < size && data[q + 1] == 0x01 && packed_extent(data + q, size - q).size) {
        next = q;
        break;
      }
    }
    faults.back().reason += next < size ? "; " + std::to_string(next - at) + " bytes skipped"
                                        : "; the last " + std::to_string(size - at) + " bytes hold no whole message";
    at = next;
  }
  return messages;
}

// ==== Ordered work on threads ======================================================

unsigned thread_count(uint64_t requested) {
  if (requested == 0) {
    unsigned cores = std::thread::hardware_concurrency();
    return cores ? cores : 1;
  }
  return static_cast<unsigned>(std::min<uint64_t>(requested, 1024));
}

void run_in_order(size_t jobs, unsigned threads, const std::function<void(size_t, JobResult&)>& work,
                  const std::function<void(JobResult&)>& emit) {
  if (threads <= 1 || jobs <= 1) {
    for (size_t i = 0; i < jobs; ++i) {
      JobResult r;
      work(i, r);
      emit(r);
    }
    return;
  }
  std::vector<JobResult> results(jobs);
  std::vector<char> done(jobs, 0);
  std::mutex mutex;
  std::condition_variable finished, room;
  size_t next = 0, emitted = 0;
  const size_t window = static_cast<size_t>(threads) * 4;
  auto worker = [&] {
    for (;;) {
      size_t i;
      {
        std::unique_lock lock(mutex);
        room.wait(lock, [&] { return next >= jobs || next < emitted + window; });
        if (next >= jobs) return;
        i = next++;
      }
      work(i, results[i]);
      {
        std::lock_guard lock(mutex);
        done[i] = 1;
      }
      finished.notify_one();
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < std::min<size_t>(threads, jobs); ++t) pool.emplace_back(worker);
  while (emitted < jobs) {
    {
      std::unique_lock lock(mutex);
      finished.wait(lock, [&] { return done[emitted] != 0; });
    }
    emit(results[emitted]);
    results[emitted] = JobResult{};
    {
      std::lock_guard lock(mutex);
      ++emitted;
    }
    room.notify_all();
  }
  for (auto& t : pool) t.join();
}

// ==== Output ========================================================================

namespace {

// Where converted bytes go. On stdout, the tool writes through its own copy
// of the descriptor while descriptor 1 points at /dev/null: the encoder's one
// diagnostic line goes to standard output, and must not land in the stream.
class Sink {
 public:
  Sink(const std::string& path, bool binary, bool force) {
    std::fflush(stdout);
    if (path.empty() || path == "-") {
      if (binary && !force && isatty(STDOUT_FILENO) == 1)
        fail(kExitUsage, "refusing to write binary output to a terminal (use -o FILE, a pipe, or -f)");
      name_ = "<stdout>";
      fd_ = dup(STDOUT_FILENO);
    } else {
      name_ = path;
      fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    if (fd_ < 0) fail(kExitUsage, name_ + ": " + std::strerror(errno));
    saved_stdout_ = dup(STDOUT_FILENO);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, STDOUT_FILENO);
      close(null);
    }
  }
  ~Sink() { close_all(); }
  void write(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        int saved = errno;
        close_all();
        fail(kExitUsage, name_ + ": " + std::strerror(saved));
      }
      done += static_cast<size_t>(n);
    }
  }
  void finish() {
    if (fd_ >= 0 && close(fd_) != 0) {
      int saved = errno;
      fd_ = -1;
      close_all();
      fail(kExitUsage, name_ + ": " + std::strerror(saved));
    }
    fd_ = -1;
    close_all();
  }

 private:
  void close_all() {
    if (saved_stdout_ >= 0) {
      std::fflush(stdout);
      dup2(saved_stdout_, STDOUT_FILENO);
      close(saved_stdout_);
      saved_stdout_ = -1;
    }
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  std::string name_;
  int fd_ = -1;
  int saved_stdout_ = -1;
};

// Emits each job's output, and its errors on stderr, in order.
int convert_in_order(size_t jobs, const StreamOptions& options, bool binary,
                     const std::function<void(size_t, JobResult&)>& work) {
  Sink sink(options.output, binary, options.force);
  bool failed = false;
  run_in_order(jobs, options.threads, work, [&](JobResult& r) {
    sink.write(r.out);
    if (!r.err.empty()) std::fputs(r.err.c_str(), stderr);
    failed |= r.failed;
  });
  sink.finish();
  return failed ? kExitFailed : kExitOk;
}

// Position of the second top-level value of `text`, which tokenizes cleanly.
size_t second_value_at(const std::string& text) {
  Tokens t = tokenize(text);
  if (t.list.empty()) return 0;
  const jtok_token& first = t.list[0];
  size_t end = static_cast<size_t>(first.type == JTOK_STRING ? first.end + 1 : first.end);
  for (const jtok_token& k : t.list)
    if (static_cast<size_t>(k.start) >= end) return static_cast<size_t>(k.type == JTOK_STRING ? k.start - 1 : k.start);
  return 0;
}

bool blank(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != ' ' && p[i] != '\t' && p[i] != '\r') return false;
  return true;
}

}  // namespace

// ==== encode --lines ===============================================================

int encode_lines(const Input& input, const StreamOptions& options) {
  constexpr size_t kChunk = 256 * 1024;
  struct Chunk {
    size_t begin, end, first_line;
  };
  const std::string& text = input.bytes;
  std::vector<Chunk> chunks;
  size_t line = 1;
  for (size_t at = 0; at < text.size();) {
    Chunk c{at, at, line};
    size_t end = std::min(text.size(), at + kChunk);
    // Whole lines only: the chunk ends after the line feed at or past `end`.
    const void* nl = end < text.size() ? std::memchr(text.data() + end, '\n', text.size() - end) : nullptr;
    c.end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - text.data()) + 1 : text.size();
    for (const char* p = text.data() + at; (p = static_cast<const char*>(std::memchr(p, '\n', text.data() + c.end - p)));
         ++p)
      ++line;
    chunks.push_back(c);
    at = c.end;
  }
  auto work = [&](size_t i, JobResult& r) {
    const Chunk& c = chunks[i];
    size_t number = c.first_line;
    std::string json;
    for (size_t at = c.begin; at < c.end; ++number) {
      const char* start = text.data() + at;
      const void* nl = std::memchr(start, '\n', c.end - at);
      size_t length = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) : c.end - at;
      at += length + 1;
      if (blank(start, length)) continue;
      auto report = [&](size_t column, const std::string& what) {
        r.err += "korvel: ";
        r.err += input.name;
        r.err += ':';
        r.err += std::to_string(number);
        if (column) {
          r.err += ':';
          r.err += std::to_string(column);
        }
        r.err += ": ";
        r.err += what;
        r.err += '\n';
        r.failed = true;
      };
      if (const void* nul = std::memchr(start, '\0', length)) {
        report(static_cast<size_t>(static_cast<const char*>(nul) - start) + 1, "NUL byte in JSON text");
        continue;
      }
      json.assign(start, length);
      json += '\n';
      uint32_t size = 0;
      uint8_t* packed = json_to_msgpack(json.c_str(), &size, options.use_map ? 1 : 0);
      if (!packed) {
        Tokens t = tokenize(json);
        if (t.result < 0)
          report(std::min(t.position, length) + 1, tokenizer_error(t.result));
        else
          report(0, "the encoder refused the message (out of memory?)");
        continue;
      }
      if (packed_extent(packed, size).size != size) {
        report(second_value_at(json) + 1, "a second JSON value on the line; a packed message holds exactly one");
      } else {
        r.out.append(reinterpret_cast<const char*>(packed), size);
      }
      std::free(packed);
    }
  };
  return convert_in_order(chunks.size(), options, true, work);
}

// ==== decode --lines ===============================================================

int decode_stream(const Input& input, const StreamOptions& options) {
  const auto* data = reinterpret_cast<const uint8_t*>(input.bytes.data());
  std::vector<StreamFault> faults;
  std::vector<StreamMessage> messages = split_stream(data, input.bytes.size(), faults);
  // Jobs of about 256 KB of messages; faults are reported with the job they
  // come before, so that the errors keep the stream's order.
  constexpr size_t kChunk = 256 * 1024;
  struct Chunk {
    size_t first, last;  // messages [first, last)
  };
  std::vector<Chunk> chunks;
  for (size_t i = 0; i < messages.size();) {
    Chunk c{i, i};
    size_t bytes = 0;
    while (c.last < messages.size() && (bytes < kChunk || c.last == c.first)) bytes += messages[c.last++].size;
    chunks.push_back(c);
    i = c.last;
  }
  if (chunks.empty() || !faults.empty()) chunks.push_back({messages.size(), messages.size()});
  size_t fault_at = 0;
  std::vector<std::string> fault_text(chunks.size());
  for (size_t k = 0; k < chunks.size(); ++k) {
    size_t limit = chunks[k].last < messages.size() ? messages[chunks[k].last].offset : SIZE_MAX;
    if (k + 1 == chunks.size()) limit = SIZE_MAX;
    for (; fault_at < faults.size() && faults[fault_at].offset < limit; ++fault_at)
      fault_text[k] += "korvel: " + input.name + ": " + message_place(faults[fault_at].index, faults[fault_at].offset) +
                       ": " + faults[fault_at].reason + "\n";
  }
  auto work = [&](size_t k, JobResult& r) {
    for (size_t i = chunks[k].first; i < chunks[k].last; ++i) {
      const StreamMessage& m = messages[i];
      char* json = msgpack_to_json(data + m.offset, static_cast<uint32_t>(m.size), options.use_map ? 1 : 0);
      if (!json) {
        WalkResult walked = walk_packed(data + m.offset, m.size, [](const Item&, int, Role) {});
        r.err += "korvel: " + input.name + ": " + message_place(m.index, m.offset) + ": " +
                 (walked.status != WalkResult::Ok ? walked.detail
                                                  : std::string("refused by the decoder (out of memory?)")) +
                 "\n";
        r.failed = true;
        continue;
      }
      r.out += json;
      r.out += '\n';
      std::free(json);
    }
    // Faults found while splitting come after the messages before them.
    if (!fault_text[k].empty()) {
      r.err += fault_text[k];
      r.failed = true;
    }
  };
  return convert_in_order(chunks.size(), options, false, work);
}

}  // namespace korvel::cli
