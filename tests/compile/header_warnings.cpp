// Compiled by tests/check_compile.cmake with every warning the compiler has
// that does not fight C++20 itself, as errors: a project that builds with
// such flags must be able to include quarnel_core.hpp. Every template and
// overload of the header is used, so that all of it is instantiated.

#include <cstddef>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "quarnel_core.hpp"

std::size_t use_everything(const char* path);
std::size_t use_everything(const char* path) {
  std::size_t total = 0;
  try {
    quarnel::Engine engine(path);
    quarnel::Engine other{std::string(path)};
    other = std::move(engine);
    total += other.scan_fixed(1) + other.scan_chunks(1) + other.scan_chunks(1, "\r\n");
    total += other.partition_records(2) + other.partition_records(2, std::string_view("ab"));
    total += other.size();
    for (std::string_view chunk : other.chunks()) {
      total += chunk.size();
    }
    for (std::span<const std::byte> chunk : other.chunk_spans()) {
      total += chunk.size();
    }
    const quarnel::ChunkRange<std::string_view> range = other.chunks();
    total += range.size() + (range.empty() ? 1 : 0);
    total += other.chunk(0).size() + other.chunk_bytes(0).size() + other.chunk_ref(0).len;
    total += other.native_handle() != nullptr ? 1U : 0U;
    const std::vector<quarnel::ByteRange> ranges = quarnel::plan(path, 2);
    const std::vector<quarnel::ByteRange> by_char =
        quarnel::plan(path, 2, ',', quarnel::SourceMode::Windowed, quarnel::kDefaultWindowBytes);
    total += ranges.size() + by_char.size();
    quarnel::CsvDialect dialect;
    dialect.escapechar = '\\';
    total +=
        quarnel::plan_csv(path, 2, dialect, quarnel::SourceMode::Mmap, quarnel::kDefaultWindowBytes, 2)
            .size();
    total += quarnel::plan_quoted(path, 2).size() + other.partition_csv(2, dialect, 2);
    total += other.partition_records_quoted(2);
  } catch (const quarnel::Error& e) {
    total += e.code() == std::errc::no_such_file_or_directory ? 1U : 0U;
    total += static_cast<std::size_t>(e.os_error());
  }
  return total;
}
