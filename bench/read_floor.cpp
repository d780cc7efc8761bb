// SPDX-License-Identifier: Apache-2.0
// The floor under the stream mode's all-cores run: N threads doing nothing
// but reading a file in the tool's pieces (256 KiB, pread into a block of
// their own, one byte of each looked at). A conversion on N threads can't
// finish before this does, whatever it converts. With `huge`, each block is
// 2 MiB aligned with huge pages advised for it, so that one page backs it.
// Usage: read_floor FILE THREADS [huge]   (prints the seconds taken)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  const bool huge = argc == 4 && std::string(argv[3]) == "huge";
  if (argc != 3 && !huge) {
    std::fprintf(stderr, "usage: read_floor FILE THREADS [huge]\n");
    return 2;
  }
  const int fd = open(argv[1], O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    std::perror(argv[1]);
    return 2;
  }
  const size_t size = static_cast<size_t>(st.st_size), piece = 256 * 1024;
  const unsigned threads = static_cast<unsigned>(std::atoi(argv[2])) ?: std::thread::hardware_concurrency();
  std::atomic<size_t> next{0};
  std::atomic<unsigned> seen{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      const size_t huge_page = size_t{2} << 20;
      char* block = static_cast<char*>(huge ? std::aligned_alloc(huge_page, huge_page) : std::malloc(piece));
      if (block == nullptr) return;
      if (huge) madvise(block, huge_page, MADV_HUGEPAGE);
      unsigned sum = 0;
      for (size_t i; (i = next++) * piece < size;) {
        const size_t n = std::min(piece, size - i * piece);
        if (pread(fd, block, n, static_cast<off_t>(i * piece)) > 0) sum += static_cast<unsigned char>(block[n / 2]);
      }
      std::free(block);
      seen += sum;
    });
  }
  for (auto& t : pool) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.6f\n", seconds);
  return seen == 0xFFFFFFFFu ? 1 : 0;  // keeps the reads
}
