/*
 * Makes the large input files for benchmarks and controls whether their pages sit in the page
 * cache. lines_1gib() and sparse_file() put their files under bench_dir() and rebuild one only
 * when size_of() reports a different length, so a file of the right length is reused whatever it
 * holds. Record data goes from write_lines() through a 1 MiB block to write_all(). Failed system
 * calls mostly surface through fail() as exceptions carrying the errno text.
 */
#include "bench_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace quarnel::bench {
namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

std::uint64_t size_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // No wanted size equals this value, so a file that cannot be examined counts as the wrong size
    // and gets made.
    return ~std::uint64_t{0};
  }
  return static_cast<std::uint64_t>(st.st_size);
}

void write_all(int fd, const std::uint8_t* data, std::size_t len, const std::string& path) {
  while (len > 0) {
    // write may accept fewer bytes than asked, so the loop moves on by what was taken; a call
    // interrupted by a signal is repeated.
    const ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write " + path);
    }
    data += n;
    len -= static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string bench_dir() {
  const char* env = std::getenv("QUARNEL_BENCH_DIR");
  std::string dir = (env != nullptr && *env != '\0') ? env : "/tmp/quarnel-bench";
  // EEXIST is the normal case on later runs. Only the last path component is created, so its
  // parent must exist.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    fail("mkdir " + dir);
  }
  return dir;
}

void write_lines(const std::string& path, std::uint64_t bytes) {
  const std::string tmp = path + ".part";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    fail("open " + tmp);
  }
  static constexpr std::string_view kFiller =
      "lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor incididunt ut "
      "labore et dolore magna aliqua ut enim ad minim veniam quis nostrud exercitation";
  std::vector<std::uint8_t> block;
  // A flush follows once the block reaches 1 MiB, so it overshoots by less than one record and the
  // 256 spare bytes prevent reallocation.
  block.reserve((std::size_t{1} << 20) + 256);
  // The fixed seed gives the same bytes for the same size on every run.
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  std::uint64_t written = 0;
  char line[256];
  for (std::uint64_t id = 1; written < bytes; ++id) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    const int target = 60 + static_cast<int>((state >> 33) % 81);  // 60..140 bytes
    int n = std::snprintf(line, sizeof line, "%llu,customer-%05llu,%llu.%02llu,",
                          static_cast<unsigned long long>(id),
                          static_cast<unsigned long long>((state >> 20) % 100000),
                          static_cast<unsigned long long>((state >> 40) % 10000),
                          static_cast<unsigned long long>(id % 100));
    // One byte is kept for the newline: target 100 with a 30-byte prefix gives 69 bytes of filler.
    const int pad = target - 1 - n;
    if (pad > 0) {
      std::memcpy(line + n, kFiller.data(), static_cast<std::size_t>(pad));
      n += pad;
    }
    line[n++] = '\n';
    std::uint64_t take = static_cast<std::uint64_t>(n);
    // With 30 bytes left and a 100-byte record, take becomes 30 and line[29] the newline.
    if (bytes - written <= take) {
      // The last record is cut to fit; it still ends with a newline.
      take = bytes - written;
      line[take - 1] = '\n';
    }
    block.insert(block.end(), line, line + take);
    written += take;
    if (block.size() >= (std::size_t{1} << 20)) {
      write_all(fd, block.data(), block.size(), tmp);
      block.clear();
    }
  }
  write_all(fd, block.data(), block.size(), tmp);
  if (::close(fd) != 0) {
    fail("close " + tmp);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    fail("rename " + tmp);
  }
}

const std::string& lines_1gib() {
  // The static initializer runs once per process, so later calls neither check nor warm the file
  // again.
  static const std::string path = [] {
    std::string p = bench_dir() + "/lines-1g.csv";
    if (size_of(p) != kGiB) {
      std::fprintf(stderr, "making %s (1 GiB, once)...\n", p.c_str());
      write_lines(p, kGiB);
    }
    warm(p);
    return p;
  }();
  return path;
}

std::string sparse_file(const std::string& name, std::uint64_t bytes) {
  std::string path = bench_dir() + "/" + name;
  if (size_of(path) != bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      fail("open " + path);
    }
    // Extending the just-emptied file leaves a hole that reads as zeros.
    if (::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
      ::close(fd);
      fail("ftruncate " + path);
    }
    ::close(fd);
  }
  return path;
}

void warm(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fail("open " + path);
  }
  std::vector<std::uint8_t> buf(std::size_t{1} << 20);
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += n;
  }
  ::close(fd);
}

void drop_cache(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

}  // namespace quarnel::bench
