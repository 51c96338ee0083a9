// The index build and the plans of compressed files, through the C
// interface, beside a bare zlib inflate loop over the same file in the same
// process. bench/compressed.sh runs it after the command-line decompressors,
// on the same files, and prints one table.
//
//   quarnel_compressed_bench [--reps N] [--before LIB] FILE...
//
// For each file: the index build with 1 and 2 threads, a CSV plan of 64
// partitions (index included) with 1 and 2 threads, range reads with the
// index (the 64 equal ranges that make the whole file, and 256 reads of
// 64 KiB spread over it, where what a read checks past its end weighs
// most), the zlib loop for gzip files, and the index's size against the
// file's. Medians of N runs (default 3), files warm in the page cache. With
// --before, the index build and the range reads of another build of the
// library (LIB, a libquarnel_core.so loaded beside this one, say of the
// commit before a change) run too, in the same run, each with its own
// index.

#include <dlfcn.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "quarnel_core.h"

namespace {

using quarnel::bench::bind_symbol;
using quarnel::bench::median_seconds;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(),
               mmap_engine_last_error() ? mmap_engine_last_error() : "");
  std::exit(1);
}

// The plainest use of zlib: inflate every member to a buffer that is thrown
// away, as zlib's own example does.
std::uint64_t zlib_loop(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> ibuf(256 << 10);
  std::vector<unsigned char> obuf(256 << 10);
  z_stream s{};
  inflateInit2(&s, 15 + 16);
  std::uint64_t out = 0;
  for (;;) {
    if (s.avail_in == 0) {
      in.read(reinterpret_cast<char*>(ibuf.data()), static_cast<std::streamsize>(ibuf.size()));
      s.avail_in = static_cast<uInt>(in.gcount());
      s.next_in = ibuf.data();
      if (s.avail_in == 0) {
        break;
      }
    }
    s.next_out = obuf.data();
    s.avail_out = static_cast<uInt>(obuf.size());
    const int rc = inflate(&s, Z_NO_FLUSH);
    out += obuf.size() - s.avail_out;
    if (rc == Z_STREAM_END) {
      inflateReset(&s);
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      die("zlib loop");
    }
  }
  inflateEnd(&s);
  return out;
}

// The index build and range reads of another libquarnel_core.so, through
// its C interface.
struct OtherBuild {
  decltype(&mmap_engine_index_build) build = nullptr;
  decltype(&mmap_engine_index_free) free = nullptr;
  decltype(&mmap_engine_read_compressed) read = nullptr;
};

// Reads `count` ranges of `len` bytes spread evenly over `size` (len 0: the
// count equal ranges that make all of it) with `read`, into one buffer.
void read_ranges(decltype(&mmap_engine_read_compressed) read, const char* path,
                 const MmapEngineIndex* index, std::uint64_t size, std::uint64_t count,
                 std::uint64_t len, std::vector<std::uint8_t>& buf) {
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t start = size / count * i;
    const std::uint64_t end =
        len == 0 ? (i + 1 == count ? size : size / count * (i + 1)) : std::min(size, start + len);
    buf.resize(std::max<std::size_t>(buf.size(), end - start));
    if (read(path, index, start, end, buf.data(), buf.size()) != 0) {
      die(path);
    }
  }
}

OtherBuild load_other(const char* lib) {
  void* handle = dlopen(lib, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    std::exit(1);
  }
  OtherBuild other;
  bind_symbol(handle, "mmap_engine_index_build", other.build);
  bind_symbol(handle, "mmap_engine_index_free", other.free);
  bind_symbol(handle, "mmap_engine_read_compressed", other.read);
  return other;
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 3;
  std::optional<OtherBuild> before;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--reps") == 0 && i + 1 < argc) {
      reps = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--before") == 0 && i + 1 < argc) {
      before = load_other(argv[++i]);
    } else {
      files.emplace_back(argv[i]);
    }
  }
  std::printf("| file | what | seconds | decompressed MB/s |\n|---|---|---|---|\n");
  for (const std::string& path : files) {
    const char* name =
        std::strrchr(path.c_str(), '/') ? std::strrchr(path.c_str(), '/') + 1 : path.c_str();
    MmapEngineIndex* index = mmap_engine_index_build(path.c_str(), MMAP_ENGINE_COMPRESSION_INFER, 0, 1);
    if (index == nullptr) {
      die(path);
    }
    const double mb = static_cast<double>(mmap_engine_index_decompressed_size(index)) / 1e6;
    auto row = [&](const char* what, double seconds) {
      std::printf("| %s | %s | %.2f | %.0f |\n", name, what, seconds, mb / seconds);
      std::fflush(stdout);
    };
    for (const std::uint32_t threads : {1U, 2U}) {
      if (!before) {
        break;
      }
      const double t = median_seconds(reps, [&] {
        before->free(before->build(path.c_str(), MMAP_ENGINE_COMPRESSION_INFER, 0, threads));
      });
      row(threads == 1 ? "index build, 1 thread, before" : "index build, 2 threads, before", t);
    }
    for (const std::uint32_t threads : {1U, 2U}) {
      const double t = median_seconds(reps, [&] {
        mmap_engine_index_free(
            mmap_engine_index_build(path.c_str(), MMAP_ENGINE_COMPRESSION_INFER, 0, threads));
      });
      row(threads == 1 ? "index build, 1 thread" : "index build, 2 threads", t);
    }
    for (const std::uint32_t threads : {1U, 2U}) {
      MmapEnginePlanOptions o = MMAP_ENGINE_PLAN_OPTIONS_INIT;
      o.requested_partitions = 64;
      o.rule = MMAP_ENGINE_RULE_CSV;
      o.threads = threads;
      const double t = median_seconds(reps, [&] {
        MmapEnginePlan* plan =
            mmap_engine_plan_compressed(path.c_str(), MMAP_ENGINE_COMPRESSION_INFER, nullptr, &o);
        if (plan == nullptr) {
          die(path);
        }
        mmap_engine_plan_free(plan);
      });
      row(threads == 1 ? "CSV plan of 64, index included, 1 thread"
                       : "CSV plan of 64, index included, 2 threads",
          t);
    }
    {
      const std::uint64_t size = mmap_engine_index_decompressed_size(index);
      std::vector<std::uint8_t> buf;
      MmapEngineIndex* theirs = nullptr;
      if (before) {
        theirs = before->build(path.c_str(), MMAP_ENGINE_COMPRESSION_INFER, 0, 2);
        if (theirs == nullptr) {
          die(path);
        }
      }
      struct Reads {
        std::uint64_t count;
        std::uint64_t len;
        const char* what;
      };
      for (const Reads& r : {Reads{64, 0, "64 reads making the whole file"},
                             Reads{256, 64 << 10, "256 reads of 64 KiB spread over it"}}) {
        if (before) {
          row((std::string(r.what) + ", before").c_str(), median_seconds(reps, [&] {
                read_ranges(before->read, path.c_str(), theirs, size, r.count, r.len, buf);
              }));
        }
        row(r.what, median_seconds(reps, [&] {
              read_ranges(&mmap_engine_read_compressed, path.c_str(), index, size, r.count, r.len, buf);
            }));
      }
      if (theirs != nullptr) {
        before->free(theirs);
      }
    }
    if (mmap_engine_index_compression(index) == MMAP_ENGINE_COMPRESSION_GZIP) {
      row("zlib inflate loop", median_seconds(reps, [&] { (void)zlib_loop(path); }));
    }
    std::uint64_t len = 0;
    (void)mmap_engine_index_serialize(index, nullptr, 0, &len);
    const double compressed = static_cast<double>(mmap_engine_index_compressed_size(index));
    std::printf("| %s | index: %llu bytes, %llu checkpoints, %.3f%% of the %.0f MB file | | |\n", name,
                static_cast<unsigned long long>(len),
                static_cast<unsigned long long>(mmap_engine_index_checkpoints(index)),
                100.0 * static_cast<double>(len) / compressed, compressed / 1e6);
    mmap_engine_index_free(index);
  }
  return 0;
}
