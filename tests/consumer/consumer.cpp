// A consumer of the installed quarnel_core: writes a file, cuts it through the
// C++ face, by handle and by path, and checks that both agree and cover it.
//
//   consumer FILE     prints "consumer ok: ..." and exits 0 when all is well

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "quarnel_core.hpp"

extern "C" std::uint32_t abi_seen_from_c(void);

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: consumer FILE\n");
    return 2;
  }
  const std::string path = argv[1];
  std::string contents;
  for (int i = 0; i < 1000; ++i) {
    contents += "record " + std::to_string(i) + "\n";
  }
  std::ofstream(path, std::ios::binary) << contents;

  try {
    quarnel::Engine engine(path);
    const std::uint64_t n = engine.partition_records(4);
    std::string joined;
    for (std::string_view chunk : engine.chunks()) {
      joined += chunk;
    }
    const auto plan = quarnel::plan(path, 4);
    if (n != 4 || plan.size() != n || joined != contents || plan.back().end != contents.size() ||
        abi_seen_from_c() != mmap_engine_abi_version()) {
      std::fprintf(stderr, "consumer: unexpected result (%llu partitions)\n",
                   static_cast<unsigned long long>(n));
      return 1;
    }
    std::printf("consumer ok: %zu ranges, interface 0x%x\n", plan.size(),
                static_cast<unsigned>(abi_seen_from_c()));
  } catch (const quarnel::Error& e) {
    std::fprintf(stderr, "consumer: %s\n", e.what());
    return 1;
  }
  return 0;
}
