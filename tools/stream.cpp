// SPDX-License-Identifier: Apache-2.0
// Batch conversion (see stream.h).
#include "stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

// The converters' inner entries leave a result in its block as it is (no
// fitting copy) and print no diagnostic line: a stream's messages are many.
#include "convert/decoder_internal.h"
#include "convert/encoder_internal.h"
#include "korvel/convert.h"
// The table of packed forms: a stream is cut where its messages end.
#include "msgpack/forms.h"
#include "packed.h"

namespace korvel::cli {

// ==== Delimiting packed messages ===================================================

Extent packed_extent(const uint8_t* data, size_t size) {
  Extent e;
  if (size < 2) {
    e.reason = "short: a message takes at least 3 bytes";
    e.truncated = true;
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
    e.truncated = true;
    return e;
  }
  // Items still to come; a container adds its members. Every item takes at
  // least one byte, so more items than bytes left is a truncation already.
  uint64_t pending = 1;
  size_t at = 2;
  while (pending > 0) {
    if (at >= size || pending > size - at) {
      e.reason = "truncated: the stream ends inside the message's value";
      e.truncated = true;
      return e;
    }
    const forms::FormInfo& info = forms::form_of(data[at]);
    const size_t header = 1 + info.field;
    if (size - at < header) {
      e.reason = "truncated: the stream ends inside an item's header";
      e.truncated = true;
      return e;
    }
    const uint64_t n = info.field && info.form >= forms::kFormStr ? forms::load_length(data + at + 1, info.field)
                                                                  : info.fixed;
    uint64_t payload = 0, members = 0;
    switch (info.form) {
      case forms::kFormStr:
      case forms::kFormBin: payload = n; break;
      case forms::kFormExt: payload = 1 + n; break;  // the type byte, then the data
      case forms::kFormArray: members = n; break;
      case forms::kFormMap: members = 2 * n; break;
      default: break;  // scalars: the field is the value
    }
    if (size - at - header < payload) {
      e.reason = "truncated: the stream ends inside an item";
      e.truncated = true;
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
// or `until`. `*cut` is set when a header there starts a message that data
// ends inside.
static size_t next_message_start(const uint8_t* data, size_t size, size_t from, size_t until, bool* cut) {
  for (size_t q = from; q < until; ++q) {
    const void* found = std::memchr(data + q, 0xFA, until - q);
    if (!found) break;
    q = static_cast<size_t>(static_cast<const uint8_t*>(found) - data);
    if (q + 1 < size && data[q + 1] != 0x01) continue;
    const Extent e = packed_extent(data + q, size - q);
    if (e.size) return q;
    if (e.truncated) *cut = true;
  }
  return until;
}

size_t split_region(const uint8_t* data, size_t size, size_t from, size_t until, std::vector<StreamMessage>& messages,
                    std::vector<StreamFault>& faults, bool* cut) {
  bool ignored = false;
  if (cut == nullptr) cut = &ignored;
  size_t at = from, index = 1;
  while (at < size && at < until) {
    Extent e = packed_extent(data + at, size - at);
    if (e.size) {
      messages.push_back({index++, at, e.size});
      at += e.size;
      continue;
    }
    if (e.truncated) *cut = true;
    faults.push_back({index++, at, e.reason});
    if (at == 0 && looks_like_json(data, size)) faults.back().reason += kLooksLikeJson;
    // Go on from the next header that starts a whole message.
    const size_t next = next_message_start(data, size, at + 1, size, cut);
    if (next == size) *cut = true;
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


// ==== Output ========================================================================

namespace {

// Where converted bytes go, written to the descriptor as they come (the
// encoder's diagnostic line is silenced for the whole tool).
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
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  std::string name_;
  int fd_ = -1;
};

// Emits each job's output, and its errors on stderr, in order. `before`
// runs first for each job, on the emitting thread, to finish what needs the
// jobs before it.
int convert_in_order(size_t jobs, const StreamOptions& options,
                     const std::function<void(size_t, JobResult&)>& work,
                     const std::function<void(size_t, JobResult&)>& before) {
#if defined(__GLIBC__)
  // The threads' blocks come from the heap and go back to it, with no
  // mapping made or dropped for each (glibc maps blocks of 128 KiB and more
  // on their own, and gives the heap's free top back at once): every change
  // of the mappings stops the other threads' page faults, and undoing the
  // mappings at the end cost as much as a fifth of an all-cores run.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_TOP_PAD, 16 << 20);
#endif
  Sink sink(options.output);
  bool failed = false;
  run_in_order(jobs, options.threads, work, [&](size_t i, JobResult& r) {
    before(i, r);
    sink.write(r.out);
    if (!r.err.empty()) std::fputs(r.err.c_str(), stderr);
    failed |= r.failed;
    // The result goes to a later job as it is.
    r.err.clear();
    r.failed = false;
  });
  sink.finish();
  return failed ? kExitFailed : kExitOk;
}

// A stream's bytes. A regular file is read piece by piece by the threads
// that convert the pieces: nothing is mapped, so no thread waits for the
// page-table changes of another, and at the end there is no mapping to
// tear down (on a 100 MB file that alone took longer than converting it on
// all cores). Anything else (a pipe, a terminal) is read whole first, or
// with AtNul::kStop up to soon after its first zero byte.
class StreamInput {
 public:
  StreamInput(const std::string& path, const char* kind, AtNul at_nul) {
    if (path != "-" && !path.empty()) {
      fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st;
      const bool known = fd_ >= 0 && fstat(fd_, &st) == 0;
      if (known && S_ISREG(st.st_mode)) {
        name_ = path;
        size_ = static_cast<size_t>(st.st_size);
        return;
      }
      if (fd_ >= 0 && (!known || S_ISDIR(st.st_mode))) {
        close(fd_);
        fd_ = -1;
      }
    }
    // A named pipe is read where it was opened: opened again, it would lose
    // what its writer wrote in between.
    Input in;
    if (fd_ >= 0) {
      std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(fdopen(fd_, "rb"), &std::fclose);
      if (!file) {
        const int saved = errno;
        close(fd_);
        fail(kExitUsage, path + ": " + std::strerror(saved));
      }
      fd_ = -1;  // the file closes it
      in = read_open_file(file.get(), path, SIZE_MAX, kind, at_nul);
    } else {
      in = read_input(path, SIZE_MAX, kind, at_nul);
    }
    name_ = in.name;
    whole_ = std::move(in.bytes);
    size_ = whole_.size();
  }
  ~StreamInput() {
    if (fd_ >= 0) close(fd_);
  }
  StreamInput(const StreamInput&) = delete;
  StreamInput& operator=(const StreamInput&) = delete;
  const std::string& name() const { return name_; }
  size_t size() const { return size_; }

  // Copies bytes [from, from + n), all within the input, to out.
  void read(size_t from, size_t n, char* out) const {
    if (fd_ < 0) {
      std::memcpy(out, whole_.data() + from, n);
      return;
    }
    while (n > 0) {
      const ssize_t got = pread(fd_, out, n, static_cast<off_t>(from));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) fail(kExitUsage, name_ + ": " + std::strerror(errno));
      if (got == 0) fail(kExitUsage, name_ + ": the file became shorter while it was read");
      out += got;
      from += static_cast<size_t>(got);
      n -= static_cast<size_t>(got);
    }
  }

 private:
  std::string name_, whole_;
  int fd_ = -1;
  size_t size_ = 0;
};

// Bytes [begin, end) of the input, copied into a job's own block, which the
// job may write to; one byte more after them is always writable. It grows
// on request up to the input's end, for the line or message that runs past
// the piece a job started with.
class Window {
 public:
  Window(const StreamInput& input, std::string& block) : input_(input), block_(block) {}
  // Holds [from, until), both cut at the input's end.
  void load(size_t from, size_t until) {
    begin_ = std::min(from, input_.size());
    end_ = begin_;
    extend(until);
  }
  // Holds twice as many bytes (at least 64 KiB more); false when it holds
  // the rest of the input already.
  bool grow() {
    if (end_ == input_.size()) return false;
    extend(end_ + std::max<size_t>(end_ - begin_, 64 * 1024));
    return true;
  }
  size_t begin() const { return begin_; }
  size_t end() const { return end_; }
  char* data() { return block_.data(); }
  // The byte at `offset` of the input, which lies in [begin, end].
  char* at(size_t offset) { return block_.data() + (offset - begin_); }
  // The input's offset of a byte in the block.
  size_t offset_of(const void* p) const {
    return begin_ + static_cast<size_t>(static_cast<const char*>(p) - block_.data());
  }

 private:
  void extend(size_t until) {
    until = std::min(until, input_.size());
    if (until <= end_) return;
    // The block keeps its size: growing a string fills its new bytes first.
    if (block_.size() < until - begin_ + 1) block_.resize(until - begin_ + 1);
    input_.read(end_, until - end_, at(end_));
    end_ = until;
  }
  const StreamInput& input_;
  std::string& block_;
  size_t begin_ = 0, end_ = 0;
};

bool blank(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != ' ' && p[i] != '\t' && p[i] != '\r') return false;
  return true;
}

}  // namespace

// ==== encode --lines ===============================================================

// Input a thread must have to pay for itself: starting it, and the pages
// its fresh blocks fault in, cost as much as converting a few megabytes.
constexpr size_t kBytesPerThread = 4 << 20;

// -T 0 runs a thread per kBytesPerThread of input, one per core at most:
// one below that size.
static StreamOptions fitted(StreamOptions options, size_t input_size) {
  if (options.auto_threads)
    options.threads = static_cast<unsigned>(std::clamp<size_t>(input_size / kBytesPerThread, 1, options.threads));
  return options;
}

constexpr size_t kChunk = 256 * 1024;

int encode_lines(const std::string& path, const StreamOptions& given) {
  const StreamInput input(path, "JSON text", AtNul::kStop);
  const size_t size = input.size();
  const StreamOptions options = fitted(given, size);
  // Job i converts the lines that start in [i * kChunk, (i + 1) * kChunk):
  // each job finds its own first line, so nothing reads the input before
  // the threads do. Each counts its lines, and the emitting thread turns
  // them into line numbers.
  const size_t jobs = size ? (size + kChunk - 1) / kChunk : 1;
  struct LineError {
    size_t line;    // in the chunk, from 0
    size_t column;  // 0: none
    std::string what;
  };
  std::vector<std::vector<LineError>> errors(result_slots(options.threads));
  std::vector<size_t> lines(errors.size(), 0);
  const int use_map = options.use_map ? 1 : 0;
  auto work = [&](size_t i, JobResult& r) {
    const size_t from = i * kChunk, until = std::min(size, from + kChunk);
    r.out.clear();
    std::vector<LineError>& faults = errors[r.slot];
    faults.clear();
    lines[r.slot] = 0;
    if (from >= until) return;
    thread_local std::string block;
    Window w(input, block);
    // From the byte before the chunk: a line starts where the one before it
    // ends. Some slack after the chunk finishes most last lines.
    w.load(i > 0 ? from - 1 : 0, until + 16 * 1024);
    size_t at = from;
    if (i > 0) {
      const void* nl = std::memchr(w.at(from - 1), '\n', until - from);
      if (!nl) return;  // a line from an earlier chunk runs through this one
      at = w.offset_of(nl) + 1;
    }
    // Room for messages as long as their lines (most are shorter), the same
    // for every job: a result handed on then keeps its block, where one that
    // grows is copied into fresh pages.
    r.out.reserve(kChunk + kChunk / 8);
    size_t line = 0;
    for (; at < until; ++line) {
      // The line's end, or a zero byte before it: no JSON text holds one,
      // and nothing after it is read.
      const char *nl = nullptr, *nul = nullptr;
      for (size_t from = at;;) {
        const size_t n = w.end() - from;
        nl = static_cast<const char*>(std::memchr(w.at(from), '\n', n));
        nul = static_cast<const char*>(std::memchr(w.at(from), '\0', nl ? static_cast<size_t>(nl - w.at(from)) : n));
        if (nl || nul) break;
        from = w.end();
        if (!w.grow()) break;
      }
      if (nul) {
        faults.push_back({line, w.offset_of(nul) - at + 1, "NUL byte in JSON text; nothing after it is read"});
        r.last = true;
        ++line;
        break;
      }
      const size_t line_end = nl ? w.offset_of(nl) : size;
      const size_t length = line_end - at;
      char* start = w.at(at);
      at = line_end + 1;
      if (blank(start, length)) continue;
      if (options.strict_json) {
        size_t at_fault = 0;
        std::string fault = strict_json_fault(std::string_view(start, length), &at_fault);
        if (!fault.empty()) {
          faults.push_back({line, at_fault + 1, std::move(fault)});
          continue;
        }
      }
      // The encoder gives no message for text that isn't one value nested
      // at most 32 deep, even where the tokenizer takes it; it takes a key
      // outside any object with nothing after its ':' for the string alone.
      const std::string_view text(start, length);
      Refusal why{0, {}};
      if (text[text.find_first_not_of(" \t\r")] == '"') why = text_refusal(text);
      uint8_t* packed = nullptr;
      uint32_t packed_size = 0;
      if (why.reason.empty()) {
        // The line ends in the window's own block, which may be written to:
        // its newline becomes the terminator, and the line is converted
        // where it lies.
        start[length] = '\0';
        packed = detail::encode_terminated(start, length, use_map, false, &packed_size, detail::ResultBlock::kAsIs);
        if (!packed) why = text_refusal(text);
        if (!packed && why.reason.empty()) why = {std::string::npos, "out of memory"};
      }
      if (!packed) {
        faults.push_back({line, why.offset == std::string::npos ? 0 : why.offset + 1, why.reason});
        continue;
      }
      r.out.append(reinterpret_cast<const char*>(packed), packed_size);
      std::free(packed);
    }
    lines[r.slot] = line;
  };
  size_t first_line = 1;
  auto before = [&](size_t, JobResult& r) {
    for (const LineError& e : errors[r.slot]) {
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
    first_line += lines[r.slot];
  };
  return convert_in_order(jobs, options, work, before);
}

// ==== decode --lines ===============================================================

int decode_stream(const std::string& path, const StreamOptions& given) {
  const StreamInput input(path, "input", AtNul::kRead);
  const StreamOptions options = fitted(given, input.size());
  const size_t size = input.size();
  // Each job takes the messages that start in its stretch of bytes. Where
  // the first of them starts is a guess (the first header from which whole
  // messages follow) that the emitting thread checks against where the
  // previous stretch's last message ends; a wrong guess, rare since 0xFA is
  // no UTF-8 byte, is split again there.
  const size_t jobs = size ? (size + kChunk - 1) / kChunk : 1;
  struct Stretch {
    size_t begin = 0, end = 0;  // first message, and where the next one starts
    size_t base = 0;            // where the job's block starts in the input
    std::vector<StreamMessage> messages;
    std::vector<StreamFault> faults;
    std::vector<size_t> refused;  // of `messages`, the ones the decoder refused
  };
  std::vector<Stretch> stretches(result_slots(options.threads));
  // The messages that start in [from, until), the first one at `from` or,
  // with `guess`, at the first header there from which one follows. They are
  // read into `block`, which grows until no verdict depends on where it ends.
  auto split = [&](Stretch& s, std::string& block, size_t from, size_t until, bool guess) {
    Window w(input, block);
    w.load(from, until + 16 * 1024);
    for (;;) {
      s.messages.clear();
      s.faults.clear();
      const auto* d = reinterpret_cast<const uint8_t*>(w.data());
      const size_t length = w.end() - w.begin(), stop = std::min(until, w.end()) - w.begin();
      bool cut = false;
      const size_t first = guess ? next_message_start(d, length, 0, stop, &cut) : 0;
      s.end = first < stop ? split_region(d, length, first, stop, s.messages, s.faults, &cut) : first;
      s.begin = w.begin() + first;
      s.end += w.begin();
      if (!cut || !w.grow()) break;
    }
    s.base = w.begin();
    for (StreamMessage& m : s.messages) m.offset += s.base;
    for (StreamFault& f : s.faults) f.offset += s.base;
  };
  const int use_map = options.use_map ? 1 : 0;
  auto bytes_of = [](const Stretch& s, const std::string& block, const StreamMessage& m) {
    return reinterpret_cast<const uint8_t*>(block.data()) + (m.offset - s.base);
  };
  // The text with its length, its block as it is: it is copied out and freed at once.
  auto decode = [&](const Stretch& s, const std::string& block, const StreamMessage& m, size_t* length) {
    return detail::decode_message(bytes_of(s, block, m), static_cast<uint32_t>(m.size), use_map, length,
                                  detail::ResultBlock::kAsIs);
  };
  auto decode_messages = [&](Stretch& s, const std::string& block, JobResult& r) {
    r.out.clear();
    // Room for text half as long again as the messages (most are shorter),
    // the same for every job: a result handed on then keeps its block, where
    // one that grows is copied into fresh pages.
    r.out.reserve(kChunk + kChunk / 2);
    s.refused.clear();
    for (const StreamMessage& m : s.messages) {
      size_t length;
      char* json = decode(s, block, m, &length);
      if (!json) {
        // Reported by the emitting thread, which knows the index.
        s.refused.push_back(static_cast<size_t>(&m - s.messages.data()));
        continue;
      }
      r.out.append(json, length);
      r.out += '\n';
      std::free(json);
    }
  };
  auto work = [&](size_t i, JobResult& r) {
    const size_t from = i * kChunk, until = std::min(size, from + kChunk);
    // The block is the thread's own and holds just this stretch: the
    // emitting thread reads the stretch again where it needs its bytes.
    thread_local std::string block;
    split(stretches[r.slot], block, from, until, i > 0);
    decode_messages(stretches[r.slot], block, r);
  };
  size_t expected = 0, index = 0;
  std::string block;  // the emitting thread's
  auto before = [&](size_t i, JobResult& r) {
    Stretch& s = stretches[r.slot];
    const size_t until = std::min(size, (i + 1) * kChunk);
    if (s.begin != expected) {
      // The guess was wrong, or the previous stretch's last message runs
      // past this stretch's start.
      s = Stretch{expected, expected, 0, {}, {}, {}};
      if (expected < until) split(s, block, expected, until, false);
      decode_messages(s, block, r);
    } else if (!s.refused.empty()) {
      // The bytes of the refused messages, for the report.
      std::vector<size_t> refused = std::move(s.refused);
      split(s, block, s.begin, until, false);
      s.refused = std::move(refused);
    }
    expected = std::max(s.end, expected);
    // Faults, and messages the decoder refused, with their place.
    size_t next_refused = 0;
    in_stream_order(
        s.messages, s.faults,
        [&](const StreamMessage& m) {
          if (next_refused == s.refused.size() || &m - s.messages.data() != static_cast<ptrdiff_t>(s.refused[next_refused]))
            return;
          ++next_refused;
          WalkResult walked = walk_packed(bytes_of(s, block, m), m.size, [](const Item&, int, Role) {});
          r.err += "korvel: " + input.name() + ": " + message_place(index + m.index, m.offset) + ": " +
                   (walked.status != WalkResult::kOk ? walked.detail : std::string("refused by the decoder (out of memory?)")) +
                   "\n";
        },
        [&](const StreamFault& f) {
          r.err += "korvel: " + input.name() + ": " + message_place(index + f.index, f.offset) + ": " + f.reason + "\n";
        });
    r.failed = !s.faults.empty() || !s.refused.empty();
    index += s.messages.size() + s.faults.size();
    s = Stretch{};
  };
  return convert_in_order(jobs, options, work, before);
}

}  // namespace korvel::cli
