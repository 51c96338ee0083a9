// parallel_count: counts the records of a file with T threads over the
// library's balanced partitions, in the two ways a host can read them.
// scripts/main.sh builds it and runs it; --help prints the usage.
//
//   handle  The file is opened as a handle and cut into T partitions; each
//           worker counts the newlines of its chunk through the chunk's
//           pointer into the mapping, so the kernel maps every page it touches.
//   pread   The file is planned by path with positioned reads (nothing stays
//           open); each worker reads its planned range with pread into a
//           128 KiB buffer of its own.
//
// Prints the records, the seconds and the GB/s of each way (planning, threads
// and clean-up included) and, with both ways, checks that the counts agree.
// Without a file it writes a CSV-like sample of 48 MiB to /tmp, counts it and
// removes it.

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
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

#include "count_newlines.h"
#include "quarnel_core.hpp"

namespace {

using examples::count_newlines;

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

constexpr unsigned kMaxThreads = 1024;

// The cores this process may run on: under an affinity mask (taskset, a
// container's cpuset) that is fewer than the machine has, and a thread per
// core of the machine would only queue for the few it may use.
unsigned usable_cores() {
  struct Free {
    void operator()(cpu_set_t* set) const { CPU_FREE(set); }
  };
  // The mask of a machine with more CPUs than the set holds is refused with
  // EINVAL: ask again with room for twice as many.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 22); cpus *= 2) {
    const std::unique_ptr<cpu_set_t, Free> set(CPU_ALLOC(cpus));
    if (!set) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    if (::sched_getaffinity(0, size, set.get()) == 0) {
      const int count = CPU_COUNT_S(size, set.get());
      if (count > 0) return std::min(static_cast<unsigned>(count), kMaxThreads);
      break;
    }
    if (errno != EINVAL) break;
  }
  return std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads);
}

struct Options {
  std::string path;  // empty: count a generated sample
  unsigned threads = usable_cores();
  bool handle = true;
  bool pread = true;
  bool help = false;
};

void print_usage(std::FILE* out, const char* name) {
  std::fprintf(out, "usage: %s [FILE] [--threads N] [--way handle|pread|both]\n", name);
}

void print_help(const char* name) {
  print_usage(stdout, name);
  std::printf(
      "\n"
      "Counts the records (newline-ended lines; a last line without one counts too)\n"
      "of FILE, or of a generated 48 MiB CSV-like sample, with one thread per\n"
      "partition of libquarnel_core's balanced plan, and prints each way's time.\n"
      "\n"
      "  FILE           a regular file; without one, a sample is written to /tmp\n"
      "  --threads N    threads and partitions, a whole number from 1 to %u\n"
      "                 (default: one per core it may run on, here %u)\n"
      "  --way WAY      handle: through the handle's mapping; pread: positioned\n"
      "                 reads of the planned ranges; both (default): each, and\n"
      "                 check that the counts agree\n"
      "  -h, --help     this text\n"
      "\n"
      "Exit status: 0 counted (and the ways agree), 1 the ways disagree,\n"
      "2 a usage error or a failure.\n",
      kMaxThreads, usable_cores());
}

// A whole number from 1 to kMaxThreads, and nothing else: no sign, spaces,
// fraction or trailing text.
bool parse_threads(std::string_view text, unsigned& threads) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value < 1 ||
      value > kMaxThreads) {
    return false;
  }
  threads = value;
  return true;
}

// Fills `o` from the command line, or returns what was wrong with it.
std::string parse(int argc, char** argv, Options& o) {
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (!options_done && arg.starts_with("-") && arg != "-") {
      if (arg == "--") {
        options_done = true;
        continue;
      }
      if (arg == "-h" || arg == "--help") {
        o.help = true;
        return "";
      }
      // --threads N or --threads=N, and the same for --way.
      std::string_view name = arg;
      std::string_view value;
      bool has_value = false;
      if (const auto eq = arg.find('='); eq != std::string_view::npos) {
        name = arg.substr(0, eq);
        value = arg.substr(eq + 1);
        has_value = true;
      }
      if (name != "--threads" && name != "--way") {
        return "unknown option " + std::string(name);
      }
      if (!has_value) {
        if (i + 1 >= argc) return std::string(name) + " needs a value";
        value = argv[++i];
      }
      if (name == "--threads") {
        if (!parse_threads(value, o.threads)) {
          return "--threads wants a whole number from 1 to " + std::to_string(kMaxThreads) + ", not \"" +
                 std::string(value) + "\"";
        }
      } else {
        if (value != "handle" && value != "pread" && value != "both") {
          return "--way wants handle, pread or both, not \"" + std::string(value) + "\"";
        }
        o.handle = value != "pread";
        o.pread = value != "handle";
      }
    } else if (o.path.empty()) {
      if (arg.empty()) return "the file name is empty";
      o.path = arg;
    } else {
      return "one FILE only; \"" + std::string(arg) + "\" is a second";
    }
  }
  return "";
}

// What the system says about `path`, for a failure whose text does not: the
// library reports a refused open or mapping as "failed to open or map file"
// alone. Empty when nothing looks wrong.
std::string reason_for(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
  if (S_ISDIR(st.st_mode)) return "it is a directory";
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  ::close(fd);
  if (st.st_size == 0) return "it is empty";
  return "";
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
  const char* name = argc > 0 ? argv[0] : "parallel_count";
  Options options;
  if (const std::string wrong = parse(argc, argv, options); !wrong.empty()) {
    std::fprintf(stderr, "%s: %s\n", name, wrong.c_str());
    print_usage(stderr, name);
    std::fprintf(stderr, "(%s --help says more)\n", name);
    return 2;
  }
  if (options.help) {
    print_help(name);
    return 0;
  }
  try {
    std::unique_ptr<Sample> sample;
    if (options.path.empty()) {
      sample = std::make_unique<Sample>(std::uint64_t{48} << 20);
      options.path = sample->path();
    }
    // The size only of a regular file: a directory's or a device's would be
    // a figure of nothing. The library then says what it makes of the rest.
    struct stat st {};
    const bool regular = ::stat(options.path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    const auto bytes = regular ? static_cast<std::uint64_t>(st.st_size) : 0;
    const char* shown = sample ? "generated sample" : options.path.c_str();
    const char* plural = options.threads == 1 ? "" : "s";
    if (regular && bytes >= (1u << 20)) {
      std::printf("%s: %.1f MiB, %u thread%s\n", shown, static_cast<double>(bytes) / (1 << 20),
                  options.threads, plural);
    } else if (regular) {
      std::printf("%s: %" PRIu64 " bytes, %u thread%s\n", shown, bytes, options.threads, plural);
    }
    std::fflush(stdout);

    std::uint64_t by_handle = 0;
    std::uint64_t by_pread = 0;
    try {
      if (options.handle) {
        by_handle = timed("handle", options.path, options.threads, bytes, count_by_handle);
      }
      if (options.pread) {
        by_pread = timed("pread", options.path, options.threads, bytes, count_by_pread);
      }
    } catch (const quarnel::Error& e) {
      if (e.os_error() != 0) {
        // The wrapper has already added the system's reason and the path.
        std::fprintf(stderr, "%s: %s\n", name, e.what());
        return 2;
      }
      const std::string reason = reason_for(options.path);
      std::fprintf(stderr, "%s: %s: %s%s%s%s\n", name, options.path.c_str(), e.what(),
                   reason.empty() ? "" : " (", reason.c_str(), reason.empty() ? "" : ")");
      return 2;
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
    std::fprintf(stderr, "%s: %s\n", name, e.what());
    return 2;
  }
  return 0;
}
