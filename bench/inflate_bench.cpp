// The checkpoints of a one-member gzip file (the 1 GiB sample, gzip -6) on
// 1, 2 and 4 threads, and our decoder alone, side by side with what a user
// would otherwise run over the same file: zlib's inflate loop, and the
// commands `gzip -dc`, `pigz -dc`, `igzip -dc` and rapidgzip (PyPI, found
// through $QUARNEL_RAPIDGZIP, else build/venv/bin/rapidgzip) on 1 and 2
// threads, each writing to /dev/null. Bytes processed are the decompressed
// bytes, so every rate compares the same work. $QUARNEL_GZ_SAMPLE names
// another one-member gzip file to run on instead (under 4 GiB inflated).

// zlib's next_in as a pointer to const.
#define ZLIB_CONST
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_files.h"
#include "compressed/gzip/gzip_header.h"
#include "compressed/gzip/gzip_member.h"
#include "deflate/deflate_decoder.h"

namespace {

namespace inflate = quarnel::inflate;

const std::string& sample_gz() {
  static const std::string path = [] {
    const char* other = std::getenv("QUARNEL_GZ_SAMPLE");
    if (other != nullptr && *other != '\0') {
      return std::string(other);
    }
    const std::string& csv = quarnel::bench::lines_1gib();
    std::string gz = csv + ".gz";
    std::ifstream probe(gz, std::ios::binary);
    if (!probe) {
      std::fprintf(stderr, "making %s with gzip -6 (once)...\n", gz.c_str());
      const std::string command =
          "gzip -6 -c '" + csv + "' > '" + gz + ".tmp' && mv '" + gz + ".tmp' '" + gz + "'";
      if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "gzip failed\n");
        std::exit(1);
      }
    }
    return gz;
  }();
  return path;
}

const std::vector<std::uint8_t>& sample_bytes() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::ifstream in(sample_gz(), std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
  }();
  return bytes;
}

// The decompressed size, from the trailer's ISIZE.
std::uint64_t output_size() {
  static const std::uint64_t size = [] {
    const std::vector<std::uint8_t>& b = sample_bytes();
    std::uint64_t n = 0;
    for (int i = 3; i >= 0; --i) {
      n = (n << 8) | b[b.size() - 4 + static_cast<std::size_t>(i)];
    }
    return n;
  }();
  return size;
}

void BM_Checkpoints(benchmark::State& state) {
  const std::vector<std::uint8_t>& member = sample_bytes();
  const auto threads = static_cast<unsigned>(state.range(0));
  for (auto _ : state) {
    auto index = quarnel::build_one_member_gzip_checkpoints(member, std::uint64_t{4} << 20, threads);
    if (!index) {
      state.SkipWithError(index.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(index.value().crc32);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * output_size()));
}
BENCHMARK(BM_Checkpoints)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// The decoder alone: one pass over the deflate data, output slid through a
// 1 MiB buffer, no CRC.
void BM_OurInflate(benchmark::State& state) {
  const std::vector<std::uint8_t>& member = sample_bytes();
  const std::uint64_t header = quarnel::gzip_header_size(member).value();
  std::vector<std::uint8_t> buf(inflate::kWindowSize + (std::size_t{1} << 20));
  for (auto _ : state) {
    inflate::DeflateDecoder inflater(member, header * 8);
    std::size_t pos = 0;
    for (;;) {
      const inflate::Status s = inflater.run(buf.data(), pos, buf.size());
      if (s == inflate::Status::OutputFull) {
        std::copy(buf.end() - inflate::kWindowSize, buf.end(), buf.begin());
        pos = inflate::kWindowSize;
      } else if (s != inflate::Status::Boundary) {
        if (s == inflate::Status::Error) {
          state.SkipWithError(inflater.error());
          return;
        }
        break;
      }
    }
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * output_size()));
}
BENCHMARK(BM_OurInflate)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// zlib's inflate loop, with the CRC it computes as it goes.
void BM_ZlibInflate(benchmark::State& state) {
  const std::vector<std::uint8_t>& member = sample_bytes();
  std::vector<std::uint8_t> out(std::size_t{1} << 20);
  for (auto _ : state) {
    z_stream z{};
    inflateInit2(&z, 31);
    z.next_in = member.data();
    z.avail_in = static_cast<uInt>(member.size());
    int ret = Z_OK;
    while (ret == Z_OK) {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      ret = ::inflate(&z, Z_NO_FLUSH);
    }
    inflateEnd(&z);
    if (ret != Z_STREAM_END) {
      state.SkipWithError("zlib failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * output_size()));
}
BENCHMARK(BM_ZlibInflate)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

std::string rapidgzip() {
  const char* env = std::getenv("QUARNEL_RAPIDGZIP");
  return env != nullptr && *env != '\0' ? env : "build/venv/bin/rapidgzip";
}

// A command over the sample, its output to /dev/null.
void BM_Command(benchmark::State& state, const std::string& program, const std::string& args) {
  const std::string command = program + " " + args + " '" + sample_gz() + "' > /dev/null";
  if (std::system((program + " --help > /dev/null 2>&1").c_str()) != 0) {
    state.SkipWithError((program + " not found").c_str());
    return;
  }
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError(("failed: " + command).c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * output_size()));
}
BENCHMARK_CAPTURE(BM_Command, gzip_dc, std::string("gzip"), std::string("-dc"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Command, pigz_dc, std::string("pigz"), std::string("-dc"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Command, igzip_dc, std::string("igzip"), std::string("-dc"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Command, rapidgzip_1_thread, rapidgzip(), std::string("-d -c -P 1"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Command, rapidgzip_2_threads, rapidgzip(), std::string("-d -c -P 2"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace
