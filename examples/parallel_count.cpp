// parallel_count: counts the records of a file with T threads over the
// library's balanced partitions, in the two ways a host can read them.
//
//   parallel_count [PATH] [--threads N] [--way handle|pread|both]
//
//   handle  The file is opened as a handle and cut into T partitions; each
//           worker counts the newlines of its chunk through the chunk's
//           pointer into the mapping, so the kernel maps every page it touches.
//   pread   The file is planned by path with positioned reads (nothing stays
//           open); each worker reads its planned range with pread into a
//           128 KiB buffer of its own.
//
// Prints the records, the seconds and the GB/s of each way (planning, threads
// and clean-up included) and, with both ways, checks that the counts agree:
// exit status 1 when they do not, 2 on a usage error or a failure. Without PATH it writes a CSV-like
// sample of 48 MiB to /tmp, counts it and removes it.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quarnel_core.hpp"

namespace {

// Newlines in [p, p + n). The byte counters take up to 255 steps of 32 bytes
// before they are summed, so the inner loop has no carries and compilers turn
// it into vector compares and subtractions at -O3 (tens of GB/s from cache).
std::uint64_t count_newlines(const char* p, std::size_t n) {
  std::uint64_t total = 0;
  while (n > 0) {
    const std::size_t block = std::min<std::size_t>(n, std::size_t{255} * 32);
    unsigned char lanes[32] = {};
    std::size_t i = 0;
    for (; i + 32 <= block; i += 32) {
      for (std::size_t k = 0; k < 32; ++k) {
        lanes[k] = static_cast<unsigned char>(lanes[k] + (p[i + k] == '\n'));
      }
    }
    for (const unsigned char lane : lanes) {
      total += lane;
    }
    for (; i < block; ++i) {
      total += p[i] == '\n';
    }
    p += block;
    n -= block;
  }
  return total;
}

// What one worker found in its part of the file.
struct Tally {
  std::uint64_t newlines = 0;
  bool ends_with_newline = false;  // only read for the file's last part
  std::string error;               // empty when the part was read
};

// Runs fn(i, tally) for i in [0, parts) on one thread each and returns the
// tallies in order.
template <class Fn>
std::vector<Tally> run_workers(std::size_t parts, Fn fn) {
  std::vector<Tally> tallies(parts);
  std::vector<std::thread> workers;
  workers.reserve(parts);
  for (std::size_t i = 0; i < parts; ++i) {
    workers.emplace_back([&fn, &tallies, i] { fn(i, tallies[i]); });
  }
  for (std::thread& w : workers) {
    w.join();
  }
  return tallies;
}

// A last record without a newline still counts.
std::uint64_t records_of(const std::vector<Tally>& tallies) {
  std::uint64_t records = 0;
  for (const Tally& t : tallies) {
    if (!t.error.empty()) {
      throw std::runtime_error(t.error);
    }
    records += t.newlines;
  }
  if (!tallies.empty() && !tallies.back().ends_with_newline) {
    ++records;
  }
  return records;
}

std::uint64_t count_by_handle(const std::string& path, unsigned threads) {
  quarnel::Engine engine(path);
  const std::uint64_t parts = engine.partition_records(threads);
  return records_of(run_workers(parts, [&engine](std::size_t i, Tally& tally) {
    const std::string_view chunk = engine.chunk(i);
    tally.newlines = count_newlines(chunk.data(), chunk.size());
    tally.ends_with_newline = chunk.back() == '\n';  // partitions are never empty
  }));
}

// Closes the descriptor on every way out.
struct Descriptor {
  explicit Descriptor(int opened) : fd(opened) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

std::uint64_t count_by_pread(const std::string& path, unsigned threads) {
  const std::vector<quarnel::ByteRange> ranges =
      quarnel::plan(path, threads, '\n', quarnel::SourceMode::Pread);
  const Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) {
    throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  }
  return records_of(run_workers(ranges.size(), [&](std::size_t i, Tally& tally) {
    constexpr std::size_t kBuffer = std::size_t{128} * 1024;  // stays in the core's cache
    const auto buffer = std::make_unique<char[]>(kBuffer);
    std::uint64_t at = ranges[i].start;
    char last = 0;
    while (at < ranges[i].end) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kBuffer, ranges[i].end - at));
      const ssize_t got = ::pread(file.fd, buffer.get(), want, static_cast<off_t>(at));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        tally.error = got == 0 ? "the file shrank while it was read" : std::strerror(errno);
        return;
      }
      tally.newlines += count_newlines(buffer.get(), static_cast<std::size_t>(got));
      last = buffer[static_cast<std::size_t>(got) - 1];
      at += static_cast<std::uint64_t>(got);
    }
    tally.ends_with_newline = last == '\n';
  }));
}

// A temporary CSV-like file of about `bytes`, removed when the object dies.
class Sample {
 public:
  explicit Sample(std::uint64_t bytes) {
    char name[] = "/tmp/quarnel-parallel-count-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) {
      throw std::runtime_error(std::string("cannot create a sample in /tmp: ") + std::strerror(errno));
    }
    path_ = name;
    const Descriptor file{fd};
    std::string block;
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    std::uint64_t written = 0;
    for (std::uint64_t id = 1; written < bytes; ++id) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      char line[64];
      const int n =
          std::snprintf(line, sizeof line, "%" PRIu64 ",customer-%05" PRIu64 ",%" PRIu64 ".%02u,", id,
                        (state >> 20) % 100000, (state >> 40) % 10000, static_cast<unsigned>(id % 100));
      block.append(line, static_cast<std::size_t>(n));
      block.append(static_cast<std::size_t>((state >> 33) % 80), 'x');  // records of 30 to 110 bytes
      block.push_back('\n');
      if (block.size() >= (1u << 20) || written + block.size() >= bytes) {
        if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
          throw std::runtime_error("cannot write the sample " + path_);
        }
        written += block.size();
        block.clear();
      }
    }
  }
  ~Sample() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  Sample(const Sample&) = delete;
  Sample& operator=(const Sample&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct Options {
  std::string path;  // empty: count a generated sample
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  bool handle = true;
  bool pread = true;
};

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--threads" && i + 1 < argc) {
      const long n = std::strtol(argv[++i], nullptr, 10);
      if (n < 1 || n > 1024) return false;
      o.threads = static_cast<unsigned>(n);
    } else if (arg == "--way" && i + 1 < argc) {
      const std::string_view way = argv[++i];
      if (way != "handle" && way != "pread" && way != "both") return false;
      o.handle = way != "pread";
      o.pread = way != "handle";
    } else if (!arg.starts_with("--") && o.path.empty()) {
      o.path = arg;
    } else {
      return false;
    }
  }
  return true;
}

template <class Count>
std::uint64_t timed(const char* way, const std::string& path, unsigned threads, std::uint64_t bytes,
                    Count count) {
  const auto start = std::chrono::steady_clock::now();
  const std::uint64_t records = count(path, threads);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%-7s records %" PRIu64 "  %.3f s  %.2f GB/s\n", way, records, seconds,
              seconds > 0 ? static_cast<double>(bytes) / seconds / 1e9 : 0.0);
  return records;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    std::fprintf(stderr, "usage: %s [PATH] [--threads N] [--way handle|pread|both]\n", argv[0]);
    return 2;
  }
  try {
    std::unique_ptr<Sample> sample;
    if (options.path.empty()) {
      sample = std::make_unique<Sample>(std::uint64_t{48} << 20);
      options.path = sample->path();
    }
    const Descriptor probe{::open(options.path.c_str(), O_RDONLY | O_CLOEXEC)};
    const off_t size = probe.fd < 0 ? -1 : ::lseek(probe.fd, 0, SEEK_END);
    if (size < 0) {
      throw std::runtime_error("cannot open " + options.path + ": " + std::strerror(errno));
    }
    const auto bytes = static_cast<std::uint64_t>(size);
    std::printf("%s: %.1f MiB, %u thread%s\n", sample ? "generated sample" : options.path.c_str(),
                static_cast<double>(bytes) / (1 << 20), options.threads,
                options.threads == 1 ? "" : "s");

    std::uint64_t by_handle = 0;
    std::uint64_t by_pread = 0;
    if (options.handle) {
      by_handle = timed("handle", options.path, options.threads, bytes, count_by_handle);
    }
    if (options.pread) {
      by_pread = timed("pread", options.path, options.threads, bytes, count_by_pread);
    }
    if (options.handle && options.pread) {
      if (by_handle != by_pread) {
        std::fprintf(stderr, "the two ways disagree: %" PRIu64 " vs %" PRIu64 " records\n", by_handle,
                     by_pread);
        return 1;
      }
      std::printf("both ways agree\n");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "parallel_count: %s\n", e.what());
    return 2;
  }
  return 0;
}
