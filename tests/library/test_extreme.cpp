// SPDX-License-Identifier: Apache-2.0
// Extreme input: nesting far beyond any stack, packed nesting beyond the
// limit, headers that declare sizes up to 2^32 - 1, and a JSON text of 2 GiB.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "convert/decoder_internal.h"
#include "korvel/korvel.h"
#include "support/test_support.h"

namespace {

using korvel::test::hex;

// Runs `f` on a thread with a small stack, so that recursion on the input's
// depth shows as a crash.
template <class F>
void on_small_stack(F f) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
  pthread_t thread;
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<F*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, trampoline, &f), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
}

// A million levels take no call stack in the tokenizer or the encoder; the
// text is far deeper than a message may nest, so there is no message.
TEST(Extreme, JsonNestedAMillionDeepFails) {
  constexpr size_t kDepth = 1000000;
  const std::string json = std::string(kDepth, '[') + std::string(kDepth, ']');
  uint8_t* message = nullptr;
  uint32_t size = 7;
  int tokens = 0;
  testing::internal::CaptureStdout();
  on_small_stack([&] {
    jtok_state state;
    jtok_init(&state);
    // Room for every token at once: growing by the exported function's steps
    // of 50 costs a copy each where realloc can't move pages (sanitizers).
    uint32_t capacity = static_cast<uint32_t>(kDepth);
    jtok_token* array = static_cast<jtok_token*>(std::malloc(sizeof(jtok_token) * capacity));
    tokens = jtok_parse(&state, json.data(), static_cast<uint32_t>(json.size()), &array, &capacity);
    std::free(array);
    message = json_to_msgpack(json.c_str(), &size, 0);
  });
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to parse JSON: -2\n");
  EXPECT_EQ(tokens, static_cast<int>(kDepth));
  EXPECT_EQ(message, nullptr);
  EXPECT_EQ(size, 0u);
  std::free(message);
}

// Every decoding entry point, over a body (no FA 01 header).
struct Decoded {
  int unpack;         // msgpack_unpack
  int unpack_next;    // msgpack_unpack_next
  int streamed;       // msgpack_unpacker_next after feeding the whole body
  bool json;          // msgpack_to_json gave a text
  int printer;        // the direct printer's verdict, in msgpack_unpack's terms
};

Decoded decode_everywhere(const std::vector<uint8_t>& body) {
  Decoded d{};
  const uint32_t len = static_cast<uint32_t>(body.size());
  msgpack_zone zone;
  EXPECT_TRUE(msgpack_zone_init(&zone, 2048));
  msgpack_object tree;
  d.unpack = msgpack_unpack(body.data(), len, nullptr, &zone, &tree);
  msgpack_zone_destroy(&zone);

  msgpack_unpacked result{nullptr, {}};
  d.unpack_next = msgpack_unpack_next(&result, body.data(), len, nullptr);
  msgpack_zone_free(result.zone);
  result.zone = nullptr;

  msgpack_unpacker* u = msgpack_unpacker_new(64);
  EXPECT_NE(u, nullptr);
  EXPECT_TRUE(msgpack_unpacker_reserve_buffer(u, len));
  std::memcpy(msgpack_unpacker_buffer(u), body.data(), len);
  msgpack_unpacker_buffer_consumed(u, len);
  d.streamed = msgpack_unpacker_next(u, &result);
  msgpack_zone_free(result.zone);
  msgpack_unpacker_free(u);

  std::vector<uint8_t> message{0xFA, 0x01};
  message.insert(message.end(), body.begin(), body.end());
  char* text = msgpack_to_json(message.data(), len + 2, 0);
  d.json = text != nullptr;
  std::free(text);
  d.printer = korvel::detail::body_to_json(body.data(), len, 0, &text);
  std::free(text);
  return d;
}

TEST(Extreme, PackedNestingBeyond32IsRejected) {
  // depth, innermost: 32 arrays around a 1 decode; a 33rd container, even an
  // empty one, is refused by every entry point.
  std::vector<uint8_t> ok(32, 0x91);
  ok.push_back(0x01);
  Decoded d = decode_everywhere(ok);
  EXPECT_EQ(d.unpack, unpack_success);
  EXPECT_EQ(d.unpack_next, unpack_success);
  EXPECT_EQ(d.streamed, unpack_success);
  EXPECT_TRUE(d.json);
  for (const char* innermost : {"91 01", "90", "80", "DC 00 00", "DF 00 00 00 00", "81 01 02"}) {
    SCOPED_TRACE(innermost);
    std::vector<uint8_t> deep(32, 0x91);
    for (uint8_t b : hex(innermost)) deep.push_back(b);
    d = decode_everywhere(deep);
    EXPECT_EQ(d.unpack, unpack_parse_error);
    EXPECT_EQ(d.unpack_next, unpack_parse_error);
    EXPECT_EQ(d.streamed, unpack_parse_error);
    EXPECT_FALSE(d.json);
    EXPECT_EQ(d.printer, unpack_parse_error);
  }
  // Maps count as containers too: 32 single-pair maps, then one more.
  std::vector<uint8_t> maps;
  for (int i = 0; i < 33; ++i) maps.insert(maps.end(), {0x81, 0x01});
  maps.push_back(0x01);
  EXPECT_EQ(decode_everywhere(maps).unpack, unpack_parse_error);
}

// A few header bytes declaring a huge container or payload, with nothing
// after them, at every depth. With the whole input at hand a container that
// can't be completed is incomplete at once and nothing is reserved for it;
// storage beyond 32 bits (count x record size) is a parse error, on 64-bit
// builds as on the 32-bit target. A str or bin waits for its bytes. The
// streaming unpacker can't know that more bytes won't come: it may wait or
// refuse, but never succeeds (and test_alloc_failure shows what it reserves).
TEST(Extreme, HugeDeclaredSizesAtEveryDepth) {
  const uint64_t object_limit = UINT32_MAX / sizeof(msgpack_object);
  const uint64_t pair_limit = UINT32_MAX / sizeof(msgpack_object_pair);
  const uint32_t counts[] = {0x10, 0xFFFF, 0x10000, 0xFFFFFF, 0x5555555, 0xAAAAAAA, 0xFFFFFFF,
                             0x10000000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
  struct Header {
    uint8_t byte;
    uint64_t limit;  // counts above this overflow 32 bits of storage
  } headers[] = {{0xDD, object_limit}, {0xDF, pair_limit}, {0xDB, UINT64_MAX}, {0xC6, UINT64_MAX}, {0xC9, UINT64_MAX}};
  for (const Header& h : headers) {
    for (uint32_t count : counts) {
      for (int depth = 0; depth < KORVEL_UNPACK_MAX_DEPTH; ++depth) {
        SCOPED_TRACE(testing::Message() << std::hex << "header " << int(h.byte) << " count " << count << std::dec
                                        << " depth " << depth);
        std::vector<uint8_t> body(static_cast<size_t>(depth), 0x91);
        body.insert(body.end(), {h.byte, static_cast<uint8_t>(count >> 24), static_cast<uint8_t>(count >> 16),
                                 static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)});
        Decoded d = decode_everywhere(body);
        int want = count > h.limit ? unpack_parse_error : unpack_incomplete;
        if (h.byte == 0xC9 && count == 0xFFFFFFFF) {
          // length + 1 type byte does not fit in 32 bits: never an object.
          EXPECT_TRUE(d.unpack == unpack_incomplete || d.unpack == unpack_parse_error);
          want = d.unpack;
        }
        EXPECT_EQ(d.unpack, want);
        EXPECT_EQ(d.unpack_next, want);
        EXPECT_EQ(d.printer, d.unpack);
        EXPECT_NE(d.streamed, unpack_success);
        EXPECT_FALSE(d.json);
      }
    }
  }
}

TEST(Extreme, DeclaredCountBeyondTheBytesLeftIsIncomplete) {
  // Whatever the kind and wherever it stands: no storage for what can't come.
  for (const char* body : {"DC FF FF", "DC FF FF 01 02 03", "DE 00 10 01", "92 01 DC 00 10 01 02 03"}) {
    SCOPED_TRACE(body);
    Decoded d = decode_everywhere(hex(body));
    EXPECT_EQ(d.unpack, unpack_incomplete);
    EXPECT_EQ(d.unpack_next, unpack_incomplete);
    EXPECT_EQ(d.streamed, unpack_incomplete);
    EXPECT_FALSE(d.json);
    EXPECT_EQ(d.printer, unpack_incomplete);
  }
}

// A container whose element storage would pass 32 bits is refused by every
// reader, at its header, however many bytes follow. The smallest such count
// with every element there: before, the direct printer of 64-bit builds
// printed it (a 512 MB text for 179 MB of zeros) while msgpack_unpack refused
// it. The elements are zero bytes (fixint 0) of an anonymous mapping that is
// never written, so the input costs address space, not memory.
class ZeroBytes {
 public:
  explicit ZeroBytes(size_t size) : size_(size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    data_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
  }
  ~ZeroBytes() {
    if (data_) munmap(data_, size_);
  }
  ZeroBytes(const ZeroBytes&) = delete;
  ZeroBytes& operator=(const ZeroBytes&) = delete;
  uint8_t* data() const { return data_; }

 private:
  uint8_t* data_;
  size_t size_;
};

TEST(Extreme, CountWhoseStorageWouldPass32BitsIsRefusedByEveryReader) {
  struct Form {
    uint8_t header;
    size_t record;
    uint32_t per_item;  // bytes per element (one per array item, two per pair)
  } forms[] = {{0xDD, sizeof(msgpack_object), 1}, {0xDF, sizeof(msgpack_object_pair), 2}};
  for (const Form& f : forms) {
    const uint32_t limit = static_cast<uint32_t>(UINT32_MAX / f.record);  // the largest count that fits
    SCOPED_TRACE(testing::Message() << std::hex << int(f.header) << std::dec << " limit " << limit);
    // Header and a few bytes: at the limit the count is too long for the
    // bytes (incomplete); one past it, the storage rule comes first.
    for (const uint32_t count : {limit, limit + 1}) {
      std::vector<uint8_t> body = {f.header, static_cast<uint8_t>(count >> 24), static_cast<uint8_t>(count >> 16),
                                   static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count), 0, 0, 0};
      const Decoded d = decode_everywhere(body);
      const int want = count == limit ? unpack_incomplete : unpack_parse_error;
      EXPECT_EQ(d.unpack, want) << count;
      EXPECT_EQ(d.printer, want) << count;
      EXPECT_FALSE(d.json);
    }
    // One past the limit with every element there.
    const uint64_t count = uint64_t{limit} + 1;
    const size_t size = 2 + 5 + static_cast<size_t>(count * f.per_item);
    ZeroBytes message(size);
    if (!message.data()) GTEST_SKIP() << "could not map " << size << " bytes of address space";
    const uint8_t head[] = {0xFA, 0x01, f.header, static_cast<uint8_t>(count >> 24), static_cast<uint8_t>(count >> 16),
                            static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
    std::memcpy(message.data(), head, sizeof head);
    const uint32_t len = static_cast<uint32_t>(size);
    EXPECT_EQ(msgpack_to_json(message.data(), len, 0), nullptr);
    char* text = nullptr;
    EXPECT_EQ(korvel::detail::body_to_json(message.data() + 2, len - 2, 1, &text), unpack_parse_error);
    EXPECT_EQ(text, nullptr);
    msgpack_zone zone;
    ASSERT_TRUE(msgpack_zone_init(&zone, 2048));
    msgpack_object tree;
    EXPECT_EQ(msgpack_unpack(message.data() + 2, len - 2, nullptr, &zone, &tree), unpack_parse_error);
    EXPECT_EQ(msgpack_zone_is_empty(&zone), 1);  // refused before anything was reserved
    msgpack_zone_destroy(&zone);
  }
}

// ---- A JSON text of 2 GiB ------------------------------------------------------------

// 2 GiB + 1 MiB of white space ending in "[1] " and a NUL, without 2 GiB of
// memory: one 1 MiB page run of spaces mapped again and again, then a last
// piece with the tail.
class HugeText {
 public:
  static constexpr size_t kPiece = size_t{1} << 20;
  static constexpr size_t kPieces = 2049;  // 2 GiB + 1 MiB

  HugeText() {
    if (sizeof(void*) < 8) return;
    int fd = memfd_create("korvel-spaces", 0);
    if (fd < 0) return;
    int tail_fd = memfd_create("korvel-tail", 0);
    if (tail_fd < 0 || ftruncate(fd, kPiece) != 0 || ftruncate(tail_fd, kPiece) != 0) {
      close(fd);
      if (tail_fd >= 0) close(tail_fd);
      return;
    }
    std::vector<char> spaces(kPiece, ' ');
    bool written = write(fd, spaces.data(), kPiece) == static_cast<ssize_t>(kPiece);
    std::memcpy(spaces.data() + kPiece - 5, "[1] ", 5);  // ends with the NUL
    written = written && write(tail_fd, spaces.data(), kPiece) == static_cast<ssize_t>(kPiece);
    size_ = kPiece * (kPieces + 1);
    void* base = written ? mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)
                         : MAP_FAILED;
    if (base != MAP_FAILED) {
      text_ = static_cast<char*>(base);
      for (size_t i = 0; i <= kPieces && text_; ++i) {
        void* at = text_ + i * kPiece;
        void* got = mmap(at, kPiece, PROT_READ, MAP_SHARED | MAP_FIXED, i == kPieces ? tail_fd : fd, 0);
        if (got != at) {
          munmap(text_, size_);
          text_ = nullptr;
        }
      }
    }
    close(fd);
    close(tail_fd);
  }
  ~HugeText() {
    if (text_) munmap(text_, size_);
  }
  const char* text() const { return text_; }
  size_t length() const { return size_ - 1; }  // up to the final NUL

 private:
  char* text_ = nullptr;
  size_t size_ = 0;
};

TEST(Extreme, JsonTextOfTwoGiBFailsCleanly) {
  if (sizeof(void*) < 8) GTEST_SKIP() << "a 2 GiB text does not fit the address space of a 32-bit process";
  HugeText huge;
  if (!huge.text()) GTEST_SKIP() << "could not map 2 GiB of address space";
  ASSERT_EQ(std::strlen(huge.text() + huge.length() - 10), 10u);
  ASSERT_GT(huge.length(), size_t{0x80000000});

  uint32_t size = 99;
  EXPECT_EQ(json_to_msgpack(huge.text(), &size, 0), nullptr);
  EXPECT_EQ(size, 0u);

  // The tokenizer reaches the array, whose offset is beyond 31 bits: refused
  // at that byte, with nothing made.
  jtok_state state;
  jtok_init(&state);
  jtok_token* tokens = nullptr;
  uint32_t capacity = 0;
  const uint32_t length = static_cast<uint32_t>(std::min<size_t>(huge.length(), UINT32_MAX));
  int r = jtok_parse(&state, huge.text(), length, &tokens, &capacity);
  EXPECT_EQ(r, JTOK_ERROR_INVAL);
  EXPECT_EQ(state.position, static_cast<uint32_t>(huge.length() - 4));
  EXPECT_EQ(state.next_token, 0u);
  std::free(tokens);
}

}  // namespace
