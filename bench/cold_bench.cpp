// Plans of a cold file: before each plan the file's pages are dropped from
// the page cache (posix_fadvise POSIX_FADV_DONTNEED); after it, the pages
// that the plan brought in are counted with mincore. Every road is timed this
// way, and again warm (the file read through once, nothing dropped). CSV
// plans (pandas' dialect, with 1 and 2 threads) read the whole file on every
// road.
//
//   quarnel_cold_bench [FILE] [--long] [--reps N] [--only TEXT] [--lib NAME=PATH]...
//
// FILE defaults to the 1 GiB file of records of bench/bench_files.h. --long
// plans files of long records instead (made in the bench directory, 4.5 GiB
// in all, removed at the end): records of 4 MiB + 4567 and 128 MiB + 8901
// bytes, 512 MiB with no delimiter but the last byte, 1 GiB with none at
// all, 1 GiB of 4 MiB records, and 2^64 - 1 partitions of a sparse 1 GiB
// file, each on the handle and the three path modes. Each
// library is loaded with dlopen, so one run can put two builds side by side
// (--lib base=/tmp/cold-base/build/libquarnel_core.so); the runs of the
// libraries take turns at going first, so that both see the same machine. Without --lib the
// library of this build is measured. Prints a Markdown table of medians.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench_files.h"
#include "quarnel_core.h"

namespace {

// The exports a plan needs, taken from one loaded library.
struct Library {
  std::string name;
  void* handle = nullptr;
  CEngineHandle* (*open)(const char*) = nullptr;
  void (*free)(CEngineHandle*) = nullptr;
  std::uint64_t (*partition_records)(CEngineHandle*, std::uint64_t, std::uint8_t) = nullptr;
  std::uint64_t (*partition_records_pattern)(CEngineHandle*, std::uint64_t, const std::uint8_t*,
                                             std::uint64_t) = nullptr;
  std::uint64_t (*scan_chunks)(CEngineHandle*, std::uint64_t) = nullptr;
  std::uint64_t (*scan_chunks_pattern)(CEngineHandle*, std::uint64_t, const std::uint8_t*,
                                       std::uint64_t) = nullptr;
  std::int32_t (*plan)(const char*, std::uint64_t, const std::uint8_t*, std::uint64_t, std::int32_t,
                       std::uint64_t, ByteRange*, std::uint64_t, std::uint64_t*) = nullptr;
  MmapEnginePlan* (*plan_path)(const char*, const MmapEnginePlanOptions*) = nullptr;
  std::uint64_t (*plan_count)(const MmapEnginePlan*) = nullptr;
  void (*plan_free)(MmapEnginePlan*) = nullptr;
};

template <class F>
void bind(void* lib, const char* symbol, F& out) {
  void* p = ::dlsym(lib, symbol);
  if (p == nullptr) {
    throw std::runtime_error(std::string("missing ") + symbol);
  }
  out = reinterpret_cast<F>(p);  // NOLINT(bugprone-casting-through-void)
}

Library load(const std::string& name, const std::string& path) {
  Library l;
  l.name = name;
  l.handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (l.handle == nullptr) {
    throw std::runtime_error("dlopen " + path + ": " + ::dlerror());
  }
  bind(l.handle, "mmap_engine_open", l.open);
  bind(l.handle, "mmap_engine_free", l.free);
  bind(l.handle, "mmap_engine_partition_records", l.partition_records);
  bind(l.handle, "mmap_engine_partition_records_pattern", l.partition_records_pattern);
  bind(l.handle, "mmap_engine_scan_chunks", l.scan_chunks);
  bind(l.handle, "mmap_engine_scan_chunks_pattern", l.scan_chunks_pattern);
  bind(l.handle, "mmap_engine_plan_partition_ranges", l.plan);
  bind(l.handle, "mmap_engine_plan_path", l.plan_path);
  bind(l.handle, "mmap_engine_plan_count", l.plan_count);
  bind(l.handle, "mmap_engine_plan_free", l.plan_free);
  return l;
}

constexpr std::uint64_t kWindow = std::uint64_t{1} << 20;
constexpr std::uint64_t kChunk = std::uint64_t{1} << 20;

// A two-byte delimiter that every record holds once (",customer-..."), for
// the pattern roads.
const std::uint8_t kPattern[] = {',', 'c'};
const std::uint8_t kNewline = '\n';

// One road: runs one plan over `path` and returns the count it gave.
struct Road {
  std::string name;
  std::uint64_t targets;  // how many targets the plan places, for the per-target column
  std::function<std::uint64_t(const Library&, const std::string&)> run;
  std::string path{};  // the file it plans; empty for the file named on the command line
};

std::uint64_t with_handle(const Library& l, const std::string& path,
                          const std::function<std::uint64_t(CEngineHandle*)>& scan) {
  CEngineHandle* h = l.open(path.c_str());
  if (h == nullptr) {
    throw std::runtime_error("open failed");
  }
  const std::uint64_t n = scan(h);
  l.free(h);
  return n;
}

// `requested` partitions (parts when 0) into room for `parts` ranges.
std::uint64_t by_path(const Library& l, const std::string& path, std::uint64_t parts,
                      const std::uint8_t* delim, std::uint64_t len, std::int32_t mode,
                      std::uint64_t requested = 0) {
  std::vector<ByteRange> out(parts);
  std::uint64_t count = 0;
  if (l.plan(path.c_str(), requested == 0 ? parts : requested, delim, len, mode, kWindow, out.data(),
             out.size(), &count) != 0) {
    throw std::runtime_error("plan failed");
  }
  return count;
}

// A CSV plan (pandas' default dialect) by path.
std::uint64_t csv_by_path(const Library& l, const std::string& path, std::uint64_t parts,
                          std::int32_t mode, std::uint32_t threads) {
  MmapEnginePlanOptions options = MMAP_ENGINE_PLAN_OPTIONS_INIT;
  options.requested_partitions = parts;
  options.source_mode = mode;
  options.window_bytes = kWindow;
  options.threads = threads;
  options.rule = MMAP_ENGINE_RULE_CSV;
  MmapEnginePlan* plan = l.plan_path(path.c_str(), &options);
  if (plan == nullptr) {
    throw std::runtime_error("csv plan failed");
  }
  const std::uint64_t n = l.plan_count(plan);
  l.plan_free(plan);
  return n;
}

std::vector<Road> roads(std::uint64_t file_len) {
  std::vector<Road> out;
  for (const std::uint64_t parts : {std::uint64_t{64}, std::uint64_t{1024}}) {
    const std::string p = ", " + std::to_string(parts);
    const std::uint64_t targets = parts - 1;
    out.push_back(
        {"handle, partition_records" + p, targets, [parts](const Library& l, const std::string& path) {
           return with_handle(l, path,
                              [&](CEngineHandle* h) { return l.partition_records(h, parts, '\n'); });
         }});
    out.push_back({"handle, partition_records_pattern \",c\"" + p, targets,
                   [parts](const Library& l, const std::string& path) {
                     return with_handle(l, path, [&](CEngineHandle* h) {
                       return l.partition_records_pattern(h, parts, kPattern, sizeof kPattern);
                     });
                   }});
    for (const std::int32_t mode :
         {MMAP_ENGINE_SOURCE_MMAP, MMAP_ENGINE_SOURCE_WINDOWED, MMAP_ENGINE_SOURCE_PREAD}) {
      const std::string label = mode == MMAP_ENGINE_SOURCE_WINDOWED
                                    ? "path mode 1 (1 MiB window)"
                                    : "path mode " + std::to_string(mode);
      out.push_back({label + p, targets, [parts, mode](const Library& l, const std::string& path) {
                       return by_path(l, path, parts, &kNewline, 1, mode);
                     }});
    }
    out.push_back(
        {"path mode 2 \",c\"" + p, targets, [parts](const Library& l, const std::string& path) {
           return by_path(l, path, parts, kPattern, sizeof kPattern, MMAP_ENGINE_SOURCE_PREAD);
         }});
  }
  // CSV plans read the whole file, on every road, with 1 and 2 threads.
  for (const std::uint32_t threads : {1u, 2u}) {
    for (const std::int32_t mode :
         {MMAP_ENGINE_SOURCE_MMAP, MMAP_ENGINE_SOURCE_WINDOWED, MMAP_ENGINE_SOURCE_PREAD}) {
      out.push_back({"csv, path mode " + std::to_string(mode) + ", " + std::to_string(threads) +
                         " thread" + (threads == 1 ? "" : "s") + ", 64",
                     63, [mode, threads](const Library& l, const std::string& path) {
                       return csv_by_path(l, path, 64, mode, threads);
                     }});
    }
  }
  const std::uint64_t chunks = file_len / kChunk;
  out.push_back({"handle, scan_chunks 1 MiB", chunks, [](const Library& l, const std::string& path) {
                   return with_handle(l, path,
                                      [&](CEngineHandle* h) { return l.scan_chunks(h, kChunk); });
                 }});
  out.push_back({"handle, scan_chunks_pattern 1 MiB \",c\"", chunks,
                 [](const Library& l, const std::string& path) {
                   return with_handle(l, path, [&](CEngineHandle* h) {
                     return l.scan_chunks_pattern(h, kChunk, kPattern, sizeof kPattern);
                   });
                 }});
  return out;
}

// Writes `bytes` bytes of records of `record` bytes ('x'..., then a newline)
// to `path`; a record of 0 bytes writes no newline at all, and a record
// longer than the file leaves one newline, as its last byte.
void write_records(const std::string& path, std::uint64_t bytes, std::uint64_t record) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  std::vector<char> buf(std::size_t{1} << 20);
  for (std::uint64_t at = 0; at < bytes;) {
    const std::uint64_t n = std::min<std::uint64_t>(buf.size(), bytes - at);
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint64_t pos = at + i;
      const bool end =
          record == 0 ? false : (record > bytes ? pos + 1 == bytes : (pos + 1) % record == 0);
      buf[i] = end ? '\n' : 'x';
    }
    if (::write(fd, buf.data(), n) != static_cast<ssize_t>(n)) {
      ::close(fd);
      throw std::runtime_error("cannot write " + path);
    }
    at += n;
  }
  // Dirty pages cannot be dropped: the first cold plan would find them warm.
  ::fsync(fd);
  ::close(fd);
}

// The files of long records and their roads: the handle and the three path
// modes, each with the file's number of partitions.
// With `only`, the files none of whose roads it names are not made.
std::vector<Road> long_roads(std::vector<std::string>& made, const std::string& only) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  struct File {
    const char* name;
    const char* label;
    std::uint64_t bytes;
    std::uint64_t record;  // 0: no delimiter at all
    std::uint64_t parts;
  };
  const File files[] = {
      {"long-4m.csv", "512 MiB, records of 4 MiB + 4567 bytes", 512 * kMiB, 4 * kMiB + 4567, 64},
      {"long-128m.csv", "512 MiB, records of 128 MiB + 8901 bytes", 512 * kMiB, 128 * kMiB + 8901, 8},
      {"long-last.csv", "512 MiB, no delimiter but the last byte", 512 * kMiB, 1024 * kMiB, 64},
      {"long-none-1g.csv", "1 GiB, no delimiter", 1024 * kMiB, 0, 2},
      {"long-4m-1g.csv", "1 GiB, records of 4 MiB + 1 byte", 1024 * kMiB, 4 * kMiB + 1, 64},
  };
  std::vector<Road> out;
  auto add = [&](const std::string& label, const std::string& path, std::uint64_t parts) {
    const std::string p =
        label + ", " + (parts == ~std::uint64_t{0} ? std::string("2^64-1") : std::to_string(parts));
    const std::uint64_t targets = std::min<std::uint64_t>(parts - 1, 1 << 30);
    out.push_back({p + ": handle", targets,
                   [parts](const Library& l, const std::string& file) {
                     return with_handle(
                         l, file, [&](CEngineHandle* h) { return l.partition_records(h, parts, '\n'); });
                   },
                   path});
    for (const std::int32_t mode :
         {MMAP_ENGINE_SOURCE_MMAP, MMAP_ENGINE_SOURCE_WINDOWED, MMAP_ENGINE_SOURCE_PREAD}) {
      out.push_back({p + ": mode " + std::to_string(mode), targets,
                     [parts, mode](const Library& l, const std::string& file) {
                       // 2^64 - 1 partitions give one range here; no buffer that large is needed.
                       return by_path(l, file, std::min<std::uint64_t>(parts, 1 << 16), &kNewline, 1,
                                      mode, parts);
                     },
                     path});
    }
  };
  const auto wanted = [&](const std::string& label) {
    for (const char* road : {": handle", ": mode 0", ": mode 1", ": mode 2"}) {
      if ((label + road).find(only) != std::string::npos) return true;
    }
    return false;
  };
  for (const File& f : files) {
    if (!wanted(std::string(f.label) + ", " + std::to_string(f.parts))) {
      continue;
    }
    const std::string path = quarnel::bench::bench_dir() + "/" + f.name;
    std::fprintf(stderr, "making %s...\n", path.c_str());
    write_records(path, f.bytes, f.record);
    made.push_back(path);
    add(f.label, path, f.parts);
  }
  if (wanted("1 GiB sparse, one record, 2^64-1")) {
    const std::string sparse = quarnel::bench::sparse_file("long-sparse-1g", 1024 * kMiB);
    made.push_back(sparse);
    add("1 GiB sparse, one record", sparse, ~std::uint64_t{0});
  }
  return out;
}

// The file's pages in the page cache.
std::uint64_t resident_bytes(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size == 0) {
    throw std::runtime_error("cannot stat " + path);
  }
  const auto len = static_cast<std::size_t>(st.st_size);
  void* map = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) {
    throw std::runtime_error("cannot map " + path);
  }
  const long page = ::sysconf(_SC_PAGESIZE);
  std::vector<unsigned char> in((len + static_cast<std::size_t>(page) - 1) /
                                static_cast<std::size_t>(page));
  if (::mincore(map, len, in.data()) != 0) {
    ::munmap(map, len);
    throw std::runtime_error("mincore failed");
  }
  ::munmap(map, len);
  std::uint64_t pages = 0;
  for (const unsigned char c : in) pages += c & 1;
  return pages * static_cast<std::uint64_t>(page);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// CPU time of this process, kernel time included: steadier than the wall
// clock on a shared machine, and it counts the system calls a plan makes.
double cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Result {
  std::vector<double> cold_s, cold_bytes, warm_s, warm_cpu_s;
  std::uint64_t count = 0;
};

}  // namespace

int main(int argc, char** argv) {
  try {
    std::string path;
    int reps = 5;
    std::string only;  // runs only the roads whose name holds this text
    bool long_records = false;
    std::vector<std::pair<std::string, std::string>> libs;
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      if (a == "--reps" && i + 1 < argc) {
        reps = std::atoi(argv[++i]);
      } else if (a == "--long") {
        long_records = true;
      } else if (a == "--only" && i + 1 < argc) {
        only = argv[++i];
      } else if (a == "--lib" && i + 1 < argc) {
        const std::string named = argv[++i];
        const auto eq = named.find('=');
        libs.emplace_back(named.substr(0, eq), named.substr(eq + 1));
      } else {
        path = a;
      }
    }
    std::vector<std::string> made;  // files this run made, removed at the end
    std::vector<Road> all;
    if (long_records) {
      all = long_roads(made, only);
    } else {
      if (path.empty()) {
        path = quarnel::bench::lines_1gib();
      }
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
      all = roads(static_cast<std::uint64_t>(st.st_size));
    }
    for (Road& r : all) {
      if (r.path.empty()) r.path = path;
    }
    if (libs.empty()) {
      libs.emplace_back("this build", QUARNEL_CORE_PATH);
    }
    std::vector<Library> loaded;
    loaded.reserve(libs.size());
    for (const auto& [name, lib] : libs) loaded.push_back(load(name, lib));

    std::erase_if(all, [&](const Road& r) { return r.name.find(only) == std::string::npos; });

    std::vector<std::string> files;
    for (const Road& road : all) {
      if (std::find(files.begin(), files.end(), road.path) == files.end()) files.push_back(road.path);
    }
    // A virtual machine's disk may be cached by its host, so the first read
    // of a file would be the only one from the disk itself: every file is
    // read once first, so that every cold plan starts alike, and the
    // libraries take turns at going first.
    for (const std::string& file : files) {
      quarnel::bench::warm(file);
      quarnel::bench::drop_cache(file);
    }
    // results[road][library]
    std::vector<std::vector<Result>> results(all.size(), std::vector<Result>(loaded.size()));
    for (int r = 0; r < reps; ++r) {
      for (std::size_t k = 0; k < all.size(); ++k) {
        for (std::size_t turn = 0; turn < loaded.size(); ++turn) {
          const std::size_t li = (turn + static_cast<std::size_t>(r)) % loaded.size();
          const std::string& file = all[k].path;
          quarnel::bench::drop_cache(file);
          const std::uint64_t before = resident_bytes(file);  // about 0 after the drop
          const auto t0 = std::chrono::steady_clock::now();
          results[k][li].count = all[k].run(loaded[li], file);
          results[k][li].cold_s.push_back(seconds_since(t0));
          const std::uint64_t after = resident_bytes(file);
          results[k][li].cold_bytes.push_back(static_cast<double>(after - std::min(before, after)));
        }
      }
      std::fprintf(stderr, "cold round %d of %d done\n", r + 1, reps);
    }
    for (const std::string& file : files) {
      quarnel::bench::drop_cache(file);
      quarnel::bench::warm(file);
    }
    for (int r = 0; r < 3 * reps; ++r) {
      for (std::size_t k = 0; k < all.size(); ++k) {
        for (std::size_t li = 0; li < loaded.size(); ++li) {
          const double c0 = cpu_seconds();
          const auto t0 = std::chrono::steady_clock::now();
          all[k].run(loaded[li], all[k].path);
          results[k][li].warm_s.push_back(seconds_since(t0));
          results[k][li].warm_cpu_s.push_back(cpu_seconds() - c0);
        }
      }
    }

    std::printf(
        "| road | library | ranges | cold time | cold: brought into the page cache | per target "
        "| warm time | warm CPU time |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    for (std::size_t k = 0; k < all.size(); ++k) {
      for (std::size_t li = 0; li < loaded.size(); ++li) {
        const Result& res = results[k][li];
        const double bytes = median(res.cold_bytes);
        std::printf("| %s | %s | %llu | %.1f ms | %.2f MiB | %.1f KiB | %.0f us | %.0f us |\n",
                    all[k].name.c_str(), loaded[li].name.c_str(),
                    static_cast<unsigned long long>(res.count), median(res.cold_s) * 1e3,
                    bytes / (1 << 20),
                    bytes / 1024.0 / static_cast<double>(std::max<std::uint64_t>(all[k].targets, 1)),
                    median(res.warm_s) * 1e6, median(res.warm_cpu_s) * 1e6);
      }
    }
    for (const std::string& file : files) quarnel::bench::drop_cache(file);
    for (const std::string& file : made) ::unlink(file.c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cold_bench: %s\n", e.what());
    return 1;
  }
}
