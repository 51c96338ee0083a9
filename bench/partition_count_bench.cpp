// Plans of compressed files by partition count: what a plan of many more
// targets than the file's checkpoints costs, for each rule, with the index
// built beforehand (the plan alone is timed).
//
//   quarnel_partition_count_bench [--reps N] [--partitions P,P,...] [--threads T] [--before LIB] FILE...
//
// For each file and each P (default 8,6000,8000,100000): the delimiter, quote
// parity and CSV plans with T threads (default 1), medians of N runs (default 3), files
// warm in the page cache. With --before, the same plans through another
// build of the library (LIB, a libquarnel_core.so loaded beside this one,
// say of the commit before a change), in the same run, with an index that
// build made.

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "quarnel_core.h"

namespace {

using quarnel::bench::bind_symbol;
using quarnel::bench::median_seconds;

// The calls the bench makes, of this build or of another.
struct Library {
  const char* name = "this build";
  decltype(&mmap_engine_index_build) index_build = &mmap_engine_index_build;
  decltype(&mmap_engine_index_free) index_free = &mmap_engine_index_free;
  decltype(&mmap_engine_plan_compressed) plan = &mmap_engine_plan_compressed;
  decltype(&mmap_engine_plan_free) plan_free = &mmap_engine_plan_free;
  decltype(&mmap_engine_plan_count) plan_count = &mmap_engine_plan_count;
  decltype(&mmap_engine_last_error) last_error = &mmap_engine_last_error;
};

Library load_other(const char* lib) {
  void* handle = dlopen(lib, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    std::exit(1);
  }
  Library other;
  other.name = "before";
  bind_symbol(handle, "mmap_engine_index_build", other.index_build);
  bind_symbol(handle, "mmap_engine_index_free", other.index_free);
  bind_symbol(handle, "mmap_engine_plan_compressed", other.plan);
  bind_symbol(handle, "mmap_engine_plan_free", other.plan_free);
  bind_symbol(handle, "mmap_engine_plan_count", other.plan_count);
  bind_symbol(handle, "mmap_engine_last_error", other.last_error);
  return other;
}

std::vector<std::uint64_t> parse_counts(const char* list) {
  std::vector<std::uint64_t> counts;
  for (const char* at = list; *at != '\0';) {
    char* end = nullptr;
    counts.push_back(std::strtoull(at, &end, 10));
    at = *end == ',' ? end + 1 : end;
  }
  return counts;
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 3;
  std::uint32_t threads = 1;
  std::vector<std::uint64_t> counts = {8, 6000, 8000, 100000};
  std::vector<Library> libraries = {Library{}};
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--reps") == 0 && i + 1 < argc) {
      reps = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--partitions") == 0 && i + 1 < argc) {
      counts = parse_counts(argv[++i]);
    } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      threads = static_cast<std::uint32_t>(std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--before") == 0 && i + 1 < argc) {
      libraries.insert(libraries.begin(), load_other(argv[++i]));
    } else {
      files.emplace_back(argv[i]);
    }
  }
  struct Rule {
    const char* name;
    std::uint32_t rule;
  };
  const Rule rules[] = {{"delimiter", MMAP_ENGINE_RULE_DELIMITER},
                        {"quote parity", MMAP_ENGINE_RULE_QUOTE_PARITY},
                        {"CSV", MMAP_ENGINE_RULE_CSV}};
  std::printf("| file | build | rule | partitions | ranges | seconds |\n|---|---|---|---|---|---|\n");
  for (const std::string& path : files) {
    const char* name =
        std::strrchr(path.c_str(), '/') ? std::strrchr(path.c_str(), '/') + 1 : path.c_str();
    for (const Library& lib : libraries) {
      MmapEngineIndex* index = lib.index_build(path.c_str(), MMAP_ENGINE_COMPRESSION_INFER, 0, 1);
      if (index == nullptr) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), lib.last_error());
        return 1;
      }
      for (const Rule& rule : rules) {
        for (const std::uint64_t count : counts) {
          MmapEnginePlanOptions o = MMAP_ENGINE_PLAN_OPTIONS_INIT;
          o.requested_partitions = count;
          o.rule = rule.rule;
          o.threads = threads;
          std::uint64_t ranges = 0;
          const double t = median_seconds(reps, [&] {
            MmapEnginePlan* plan = lib.plan(path.c_str(), MMAP_ENGINE_COMPRESSION_INFER, index, &o);
            if (plan == nullptr) {
              std::fprintf(stderr, "%s: %s\n", path.c_str(), lib.last_error());
              std::exit(1);
            }
            ranges = lib.plan_count(plan);
            lib.plan_free(plan);
          });
          std::printf("| %s | %s | %s | %llu | %llu | %.3f |\n", name, lib.name, rule.name,
                      static_cast<unsigned long long>(count), static_cast<unsigned long long>(ranges),
                      t);
          std::fflush(stdout);
        }
      }
      lib.index_free(index);
    }
  }
  return 0;
}
