// make_lines PATH [BYTES]: writes BYTES (default 1 GiB) of CSV-like records
// of about 100 bytes to PATH, for scripts that compare against other tools.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "bench_files.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s PATH [BYTES]\n", argv[0]);
    return 2;
  }
  const unsigned long long bytes =
      argc == 3 ? std::strtoull(argv[2], nullptr, 10) : quarnel::bench::kGiB;
  if (bytes == 0) {
    std::fprintf(stderr, "BYTES must be a positive number\n");
    return 2;
  }
  try {
    quarnel::bench::write_lines(argv[1], bytes);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
