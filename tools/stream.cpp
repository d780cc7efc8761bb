// SPDX-License-Identifier: Apache-2.0
// Batch conversion (see stream.h).
#include "stream.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "korvel/convert.h"
#include "msgpack/forms.h"
#include "packed.h"

namespace korvel::cli {

// ==== Delimiting packed messages ===================================================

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
    const forms::FormInfo& info = forms::form_of(data[at]);
    const size_t header = 1 + info.field;
    if (size - at < header) {
      e.reason = "truncated: the stream ends inside an item's header";
      return e;
    }
    const uint64_t n = info.field && info.form >= forms::form_str ? forms::load_length(data + at + 1, info.field)
                                                                  : info.fixed;
    uint64_t payload = 0, members = 0;
    switch (info.form) {
      case forms::form_str:
      case forms::form_bin: payload = n; break;
      case forms::form_ext: payload = 1 + n; break;  // the type byte, then the data
      case forms::form_array: members = n; break;
      case forms::form_map: members = 2 * n; break;
      default: break;  // scalars: the field is the value
    }
    if (size - at - header < payload) {
      e.reason = "truncated: the stream ends inside an item";
      return e;
    }
    at += header + static_cast<size_t>(payload);
    pending = pending - 1 + members;
  }
  e.size = at;
  return e;
}

std::string message_place(size_t index, size_t offset) {
  return "message " + std::to_string(index) + " at byte offset " + std::to_string(offset);
}

// The first offset in [from, until) from which a whole message can be read,
// or `until`.
static size_t next_message_start(const uint8_t* data, size_t size, size_t from, size_t until) {
  for (size_t q = from; q < until; ++q) {
    const void* found = std::memchr(data + q, 0xFA, until - q);
    if (!found) break;
    q = static_cast<size_t>(static_cast<const uint8_t*>(found) - data);
    if (q + 2 < size && data[q + 1] == 0x01 && packed_extent(data + q, size - q).size) return q;
  }
  return until;
}

size_t split_region(const uint8_t* data, size_t size, size_t from, size_t until, std::vector<StreamMessage>& messages,
                    std::vector<StreamFault>& faults) {
  size_t at = from, index = 1;
  while (at < size && at < until) {
    Extent e = packed_extent(data + at, size - at);
    if (e.size) {
      messages.push_back({index++, at, e.size});
      at += e.size;
      continue;
    }
    faults.push_back({index++, at, e.reason});
    // Go on from the next header that starts a whole message.
    const size_t next = next_message_start(data, size, at + 1, size);
    faults.back().reason += next < size ? "; " + std::to_string(next - at) + " bytes skipped"
                                        : "; the last " + std::to_string(size - at) + " bytes hold no whole message";
    at = next;
  }
  return at;
}

std::vector<StreamMessage> split_stream(const uint8_t* data, size_t size, std::vector<StreamFault>& faults) {
  std::vector<StreamMessage> messages;
  split_region(data, size, 0, size, messages, faults);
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
                  const std::function<void(size_t, JobResult&)>& emit) {
  if (threads <= 1 || jobs <= 1) {
    for (size_t i = 0; i < jobs; ++i) {
      JobResult r;
      work(i, r);
      emit(i, r);
    }
    return;
  }
  std::vector<JobResult> results(jobs);
  std::vector<char> done(jobs, 0);
  std::mutex mutex;
  std::condition_variable finished, room;
  std::vector<std::string> spare;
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
        // An output block that an earlier job filled, if one is free: fresh
        // memory costs a page fault per page.
        if (!spare.empty()) {
          results[i].out.swap(spare.back());
          spare.pop_back();
        }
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
    try {
      emit(emitted, results[emitted]);
    } catch (...) {
      // The output can't be written: no new jobs, and the threads are
      // joined before the failure goes on.
      {
        std::lock_guard lock(mutex);
        next = jobs;
      }
      room.notify_all();
      for (auto& t : pool) t.join();
      throw;
    }
    {
      std::lock_guard lock(mutex);
      results[emitted].out.clear();
      spare.push_back(std::move(results[emitted].out));
      results[emitted] = JobResult{};
      ++emitted;
    }
    room.notify_one();
  }
  room.notify_all();
  for (auto& t : pool) t.join();
}

// ==== Output ========================================================================

namespace {

// Where converted bytes go. On stdout, the tool writes through its own copy
// of the descriptor while descriptor 1 points at /dev/null: the encoder's one
// diagnostic line goes to standard output, and must not land in the stream.
class Sink {
 public:
  // Output to a terminal was refused before any work (check_output).
  explicit Sink(const std::string& path) {
    std::fflush(stdout);
    if (path.empty() || path == "-") {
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

// Emits each job's output, and its errors on stderr, in order. `before`
// runs first for each job, on the emitting thread, to finish what needs the
// jobs before it.
int convert_in_order(size_t jobs, const StreamOptions& options,
                     const std::function<void(size_t, JobResult&)>& work,
                     const std::function<void(size_t, JobResult&)>& before) {
  Sink sink(options.output);
  bool failed = false;
  run_in_order(jobs, options.threads, work, [&](size_t i, JobResult& r) {
    before(i, r);
    sink.write(r.out);
    if (!r.err.empty()) std::fputs(r.err.c_str(), stderr);
    failed |= r.failed;
  });
  sink.finish();
  return failed ? kExitFailed : kExitOk;
}

// The bytes of a file, mapped when it is a regular file (the threads then
// fault its pages in themselves), read otherwise.
class InputBytes {
 public:
  explicit InputBytes(const std::string& path) {
    if (path != "-" && !path.empty()) {
      int fd = open(path.c_str(), O_RDONLY);
      struct stat st;
      if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (p != MAP_FAILED) {
          name_ = path;
          data_ = static_cast<const char*>(p);
          size_ = static_cast<size_t>(st.st_size);
          mapped_ = true;
          close(fd);
          return;
        }
      }
      if (fd >= 0) close(fd);
    }
    Input in = read_input(path);
    name_ = in.name;
    copy_ = std::move(in.bytes);
    data_ = copy_.data();
    size_ = copy_.size();
  }
  ~InputBytes() {
    if (mapped_) munmap(const_cast<char*>(data_), size_);
  }
  InputBytes(const InputBytes&) = delete;
  InputBytes& operator=(const InputBytes&) = delete;
  const std::string& name() const { return name_; }
  const char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  std::string name_, copy_;
  const char* data_ = nullptr;
  size_t size_ = 0;
  bool mapped_ = false;
};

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

constexpr size_t kChunk = 256 * 1024;

int encode_lines(const std::string& path, const StreamOptions& options) {
  const InputBytes input(path);
  const char* const text = input.data();
  const size_t size = input.size();
  // Chunks of whole lines; each job counts its own lines, and the emitting
  // thread turns them into line numbers.
  std::vector<size_t> starts;
  for (size_t at = 0; at < size;) {
    starts.push_back(at);
    size_t end = at + kChunk;
    const void* nl = end < size ? std::memchr(text + end, '\n', size - end) : nullptr;
    at = nl ? static_cast<size_t>(static_cast<const char*>(nl) - text) + 1 : size;
  }
  starts.push_back(size);
  struct LineError {
    size_t line;    // in the chunk, from 0
    size_t column;  // 0: none
    std::string what;
  };
  std::vector<std::vector<LineError>> errors(starts.size() - 1);
  std::vector<size_t> lines(starts.size() - 1, 0);
  auto work = [&](size_t i, JobResult& r) {
    const size_t begin = starts[i], end = starts[i + 1];
    r.out.reserve((end - begin) / 8 * 7);
    std::string json;
    size_t line = 0;
    for (size_t at = begin; at < end; ++line) {
      const char* start = text + at;
      const void* nl = std::memchr(start, '\n', end - at);
      const size_t length = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) : end - at;
      at += length + 1;
      if (blank(start, length)) continue;
      if (const void* nul = std::memchr(start, '\0', length)) {
        errors[i].push_back({line, static_cast<size_t>(static_cast<const char*>(nul) - start) + 1, "NUL byte in JSON text"});
        continue;
      }
      json.assign(start, length);
      json += '\n';
      uint32_t packed_size = 0;
      uint8_t* packed = json_to_msgpack(json.c_str(), &packed_size, options.use_map ? 1 : 0);
      if (!packed) {
        // The encoder gives no message for text that isn't one value nested
        // at most 32 deep, even where the tokenizer takes it.
        Tokens t = tokenize(json);
        if (t.result < 0)
          errors[i].push_back({line, std::min(t.position, length) + 1, tokenizer_error(t.result)});
        else if (const size_t second = second_value_at(json))
          errors[i].push_back({line, second + 1, "a second JSON value on the line; a packed message holds exactly one"});
        else
          errors[i].push_back({line, 0, "not one complete JSON value nested at most 32 deep (or out of memory)"});
        continue;
      }
      r.out.append(reinterpret_cast<const char*>(packed), packed_size);
      std::free(packed);
    }
    lines[i] = line;
  };
  size_t first_line = 1;
  auto before = [&](size_t i, JobResult& r) {
    for (const LineError& e : errors[i]) {
      r.err += "korvel: ";
      r.err += input.name();
      r.err += ':';
      r.err += std::to_string(first_line + e.line);
      if (e.column) {
        r.err += ':';
        r.err += std::to_string(e.column);
      }
      r.err += ": ";
      r.err += e.what;
      r.err += '\n';
      r.failed = true;
    }
    errors[i].clear();
    first_line += lines[i];
  };
  return convert_in_order(starts.size() - 1, options, work, before);
}

// ==== decode --lines ===============================================================

int decode_stream(const std::string& path, const StreamOptions& options) {
  const InputBytes input(path);
  const auto* data = reinterpret_cast<const uint8_t*>(input.data());
  const size_t size = input.size();
  // Each job takes the messages that start in its stretch of bytes. Where
  // the first of them starts is a guess (the first header from which whole
  // messages follow) that the emitting thread checks against where the
  // previous stretch's last message ends; a wrong guess, rare since 0xFA is
  // no UTF-8 byte, is split again there.
  const size_t jobs = size ? (size + kChunk - 1) / kChunk : 1;
  struct Stretch {
    size_t begin = 0, end = 0;  // first message, and where the next one starts
    std::vector<StreamMessage> messages;
    std::vector<StreamFault> faults;
  };
  std::vector<Stretch> stretches(jobs);
  auto split = [&](Stretch& s, size_t from, size_t until) {
    s.messages.clear();
    s.faults.clear();
    s.begin = from;
    s.end = from < until ? split_region(data, size, from, until, s.messages, s.faults) : from;
  };
  auto decode_messages = [&](const Stretch& s, JobResult& r) {
    r.out.clear();
    for (const StreamMessage& m : s.messages) {
      char* json = msgpack_to_json(data + m.offset, static_cast<uint32_t>(m.size), options.use_map ? 1 : 0);
      if (!json) {
        r.failed = true;
        continue;  // reported by the emitting thread, which knows the index
      }
      r.out += json;
      r.out += '\n';
      std::free(json);
    }
  };
  auto work = [&](size_t i, JobResult& r) {
    const size_t from = i * kChunk, until = std::min(size, from + kChunk);
    split(stretches[i], i > 0 ? next_message_start(data, size, from, until) : from, until);
    decode_messages(stretches[i], r);
  };
  size_t expected = 0, index = 0;
  auto before = [&](size_t i, JobResult& r) {
    Stretch& s = stretches[i];
    const size_t until = std::min(size, (i + 1) * kChunk);
    if (s.begin != expected) {
      // The guess was wrong, or the previous stretch's last message runs
      // past this stretch's start.
      split(s, expected, until);
      r = JobResult{};
      decode_messages(s, r);
    }
    expected = std::max(s.end, expected);
    // Faults, and messages the decoder refused, with their place.
    size_t next_fault = 0;
    auto fault_lines = [&](size_t limit) {
      for (; next_fault < s.faults.size() && s.faults[next_fault].offset < limit; ++next_fault) {
        r.err += "korvel: " + input.name() + ": " +
                 message_place(index + s.faults[next_fault].index, s.faults[next_fault].offset) + ": " +
                 s.faults[next_fault].reason + "\n";
        r.failed = true;
      }
    };
    if (r.failed) {
      for (const StreamMessage& m : s.messages) {
        fault_lines(m.offset);
        char* json = msgpack_to_json(data + m.offset, static_cast<uint32_t>(m.size), options.use_map ? 1 : 0);
        if (json) {
          std::free(json);
          continue;
        }
        WalkResult walked = walk_packed(data + m.offset, m.size, [](const Item&, int, Role) {});
        r.err += "korvel: " + input.name() + ": " + message_place(index + m.index, m.offset) + ": " +
                 (walked.status != WalkResult::Ok ? walked.detail : std::string("refused by the decoder (out of memory?)")) +
                 "\n";
      }
    }
    fault_lines(SIZE_MAX);
    index += s.messages.size() + s.faults.size();
    s = Stretch{};
  };
  return convert_in_order(jobs, options, work, before);
}

}  // namespace korvel::cli
