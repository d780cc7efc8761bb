/* SPDX-License-Identifier: Apache-2.0 */
// The MessagePack writer that the peer parsers feed: plain MessagePack, the
// same choices as Korvel's encoder where they are comparable (integers in
// their smallest form, numbers that are not integers as float 32, strings as
// str), into one malloc'd block that doubles from 8192 bytes, as Korvel's
// output does. Header-only so that the compiler inlines it into each peer's
// callbacks.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace bench {

// Each write reserves the room it may need, fills it through the returned pointer, then advances
// size_ by the bytes used. A pointer from reserve() or data() holds only until the next write,
// which may move the block.
class MpWriter {
 public:
  MpWriter() {
    data_ = static_cast<uint8_t*>(std::malloc(8192));
    if (data_ == nullptr) throw std::bad_alloc();
    capacity_ = 8192;
  }
  ~MpWriter() { std::free(data_); }
  MpWriter(const MpWriter&) = delete;
  MpWriter& operator=(const MpWriter&) = delete;

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

  void nil() { byte(0xC0); }
  void boolean(bool value) { byte(value ? 0xC3 : 0xC2); }

  void integer(int64_t value) {
    // From here on the value is negative; the unsigned forms cover the rest.
    if (value >= 0) return unsigned_integer(static_cast<uint64_t>(value));
    // Room for the longest form, a type byte and 8 value bytes, so the branches need no check of
    // their own. Unused bytes are overwritten by the next write.
    uint8_t* p = reserve(9);
    // From -32 to -1 the low byte is the whole encoding: -1 becomes FF and -32 becomes E0.
    if (value >= -32) {
      p[0] = static_cast<uint8_t>(value);
      size_ += 1;
    } else if (value >= INT8_MIN) {
      p[0] = 0xD0;
      p[1] = static_cast<uint8_t>(value);
      size_ += 2;
    } else if (value >= INT16_MIN) {
      // For example -200 becomes D1 FF 38.
      p[0] = 0xD1;
      be16(p + 1, static_cast<uint16_t>(value));
      size_ += 3;
    } else if (value >= INT32_MIN) {
      p[0] = 0xD2;
      be32(p + 1, static_cast<uint32_t>(value));
      size_ += 5;
    } else {
      p[0] = 0xD3;
      be64(p + 1, static_cast<uint64_t>(value));
      size_ += 9;
    }
  }

  void unsigned_integer(uint64_t value) {
    uint8_t* p = reserve(9);
    if (value <= 0x7F) {
      p[0] = static_cast<uint8_t>(value);
      size_ += 1;
    } else if (value <= 0xFF) {
      p[0] = 0xCC;
      p[1] = static_cast<uint8_t>(value);
      size_ += 2;
    } else if (value <= 0xFFFF) {
      // For example 300 becomes CD 01 2C.
      p[0] = 0xCD;
      be16(p + 1, static_cast<uint16_t>(value));
      size_ += 3;
    } else if (value <= 0xFFFFFFFFu) {
      p[0] = 0xCE;
      be32(p + 1, static_cast<uint32_t>(value));
      size_ += 5;
    } else {
      p[0] = 0xCF;
      be64(p + 1, value);
      size_ += 9;
    }
  }

  void real(double value) {
    uint8_t* p = reserve(5);
    // Narrowing to float drops precision, so the output is always 5 bytes: 1.5 becomes CA 3F C0 00
    // 00.
    const float single = static_cast<float>(value);
    uint32_t bits;
    std::memcpy(&bits, &single, 4);
    p[0] = 0xCA;
    be32(p + 1, bits);
    size_ += 5;
  }

  void string(const char* text, size_t length) {
    // 5 is the longest header, a type byte and a 32-bit length; the shorter headers use less of
    // it.
    uint8_t* p = reserve(5 + length);
    if (length <= 31) {
      p[0] = static_cast<uint8_t>(0xA0 | length);
      p += 1;
    } else if (length <= 0xFF) {
      p[0] = 0xD9;
      p[1] = static_cast<uint8_t>(length);
      p += 2;
    } else if (length <= 0xFFFF) {
      p[0] = 0xDA;
      be16(p + 1, static_cast<uint16_t>(length));
      p += 3;
    } else {
      p[0] = 0xDB;
      be32(p + 1, static_cast<uint32_t>(length));
      p += 5;
    }
    std::memcpy(p, text, length);
    // Derived from p, which has moved past a header of varying length: a 40-byte string takes a
    // 2-byte header and adds 42.
    size_ = static_cast<size_t>(p - data_) + length;
  }

  void array_header(size_t count) { container_header(count, 0x90, 0xDC); }
  void map_header(size_t count) { container_header(count, 0x80, 0xDE); }

  // For writers that learn a container's count only at its end (SAX): a
  // 32-bit header now, patched by patch_count.
  size_t open_container(bool is_map) {
    uint8_t* p = reserve(5);
    p[0] = is_map ? 0xDF : 0xDD;
    // An offset rather than a pointer, because the block may move before the count is known.
    const size_t at = size_;
    size_ += 5;
    return at;
  }
  // Skips the type byte at `at` and overwrites the 4 count bytes that open_container left unset.
  // Without this call the header is incomplete.
  void patch_count(size_t at, size_t count) { be32(data_ + at + 1, static_cast<uint32_t>(count)); }

 private:
  // Up to 15 the count sits in the type byte: 3 array elements give 93. The 32-bit type byte
  // follows the 16-bit one, DC then DD for arrays and DE then DF for maps. A map's count is in
  // pairs.
  void container_header(size_t count, uint8_t fix, uint8_t wide16) {
    uint8_t* p = reserve(5);
    if (count <= 15) {
      p[0] = static_cast<uint8_t>(fix | count);
      size_ += 1;
    } else if (count <= 0xFFFF) {
      p[0] = wide16;
      be16(p + 1, static_cast<uint16_t>(count));
      size_ += 3;
    } else {
      p[0] = static_cast<uint8_t>(wide16 + 1);
      be32(p + 1, static_cast<uint32_t>(count));
      size_ += 5;
    }
  }

  void byte(uint8_t value) { *reserve(1) = value, size_ += 1; }

  uint8_t* reserve(size_t count) {
    // The subtraction cannot wrap, since size_ never exceeds capacity_.
    if (capacity_ - size_ < count) grow(count);
    return data_ + size_;
  }

  void grow(size_t count) {
    // Doubles until the request fits beside the bytes in use: with 8000 of 8192 used, a request
    // for 20000 passes over 16384 and ends at 32768.
    size_t capacity = capacity_ * 2;
    while (capacity - size_ < count) capacity *= 2;
    auto* moved = static_cast<uint8_t*>(std::realloc(data_, capacity));
    // realloc leaves the old block valid on failure, and data_ still points to it, so the
    // destructor frees it.
    if (moved == nullptr) throw std::bad_alloc();
    data_ = moved;
    capacity_ = capacity;
  }

  static void be16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
  }
  static void be32(uint8_t* p, uint32_t v) {
    // MessagePack is big-endian, so the swap suits a little-endian host. memcpy is used because p,
    // just after a type byte, may be unaligned.
    v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
  }
  static void be64(uint8_t* p, uint64_t v) {
    v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
  }

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace bench
