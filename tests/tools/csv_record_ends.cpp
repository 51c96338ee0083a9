// Test-only command line: the record ends, or a plan, of CSV files in a
// dialect, for the differential test against pandas
// (python/tests/test_csv_pandas.py).
//
//   csv_record_ends [--sep B] [--quotechar B] [--quote-none] [--no-doublequote]
//                   [--escapechar B] [--comment B] [--lineterminator B]
//                   [--skipinitialspace] [--keep-blank-lines]
//                   [--partitions K [--threads T] [--mode mmap|windowed|pread]]
//                   FILE...
//
// B is a byte in decimal. For each file, one line: its record ends, or with
// --partitions the ends of the plan's ranges but the last, separated by
// spaces; or "refused" for a file the machine refuses (it reaches kRefused),
// or whose plan is refused so.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "csv/csv_dialect.h"
#include "csv/csv_machine.h"
#include "csv/csv_planner.h"
#include "source/byte_source.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: csv_record_ends [dialect flags] [--partitions K --threads T --mode M] FILE...\n");
  return 2;
}

// The record ends, or nullopt for a file the machine refuses.
std::optional<std::vector<std::uint64_t>> record_ends(const quarnel::CsvMachine& machine,
                                                      quarnel::ByteSpan bytes) {
  std::vector<std::uint64_t> ends;
  std::uint8_t state = quarnel::CsvMachine::kFileStart;
  std::uint64_t min_pos = 0;
  for (std::uint64_t at = 0; at < bytes.size();) {
    const quarnel::CsvScan r = machine.scan(bytes.subspan(at), at, state, min_pos);
    at += r.consumed;
    if (r.record_end != quarnel::kNoRecordEnd) {
      ends.push_back(r.record_end);
      min_pos = r.record_end + 1;
    }
  }
  if (const std::optional<std::uint64_t> p = machine.pending_at_end(state, bytes.size())) {
    ends.push_back(*p);
  }
  if (state == quarnel::CsvMachine::kRefused) {
    return std::nullopt;
  }
  return ends;
}

}  // namespace

int main(int argc, char** argv) {
  quarnel::CsvDialect dialect;
  std::optional<std::uint64_t> partitions;
  std::uint64_t threads = 1;
  std::string mode = "pread";
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> long {
      if (i + 1 >= argc) {
        std::exit(usage());
      }
      return std::strtol(argv[++i], nullptr, 10);
    };
    if (arg == "--sep")
      dialect.sep = static_cast<std::uint8_t>(value());
    else if (arg == "--quotechar")
      dialect.quotechar = static_cast<std::uint8_t>(value());
    else if (arg == "--quote-none")
      dialect.quoting = false;
    else if (arg == "--no-doublequote")
      dialect.doublequote = false;
    else if (arg == "--escapechar")
      dialect.escapechar = static_cast<std::int16_t>(value());
    else if (arg == "--comment")
      dialect.comment = static_cast<std::int16_t>(value());
    else if (arg == "--lineterminator")
      dialect.lineterminator = static_cast<std::int16_t>(value());
    else if (arg == "--skipinitialspace")
      dialect.skipinitialspace = true;
    else if (arg == "--keep-blank-lines")
      dialect.skip_blank_lines = false;
    else if (arg == "--partitions")
      partitions = static_cast<std::uint64_t>(value());
    else if (arg == "--threads")
      threads = static_cast<std::uint64_t>(value());
    else if (arg == "--mode") {
      if (i + 1 >= argc) return usage();
      mode = argv[++i];
    } else if (arg.starts_with("--"))
      return usage();
    else
      files.emplace_back(arg);
  }
  if (const char* problem = quarnel::csv_dialect_problem(dialect)) {
    std::fprintf(stderr, "%s\n", problem);
    return 2;
  }
  const quarnel::CsvMachine machine(dialect);
  for (const std::string& path : files) {
    std::unique_ptr<quarnel::ByteSource> source;
    if (mode == "mmap") {
      auto opened = quarnel::MmapSource::open(path);
      if (!opened)
        return std::fprintf(stderr, "%s: %s\n", path.c_str(), opened.error().to_string().c_str()), 1;
      source = std::make_unique<quarnel::MmapSource>(std::move(opened).value());
    } else if (mode == "windowed") {
      auto opened = quarnel::WindowedMmapSource::open(path, 65536);
      if (!opened)
        return std::fprintf(stderr, "%s: %s\n", path.c_str(), opened.error().to_string().c_str()), 1;
      source = std::make_unique<quarnel::WindowedMmapSource>(std::move(opened).value());
    } else {
      auto opened = quarnel::PreadSource::open(path);
      if (!opened)
        return std::fprintf(stderr, "%s: %s\n", path.c_str(), opened.error().to_string().c_str()), 1;
      source = std::make_unique<quarnel::PreadSource>(std::move(opened).value());
    }
    std::optional<std::vector<std::uint64_t>> out;
    if (partitions) {
      // Small blocks, so that files of a few hundred bytes are still read in
      // many pieces.
      auto planned = quarnel::plan_csv_partitions(*source, *partitions, dialect, threads, 7, 1);
      if (planned.ok()) {
        out.emplace();
        for (std::size_t r = 0; r + 1 < planned.value().size(); ++r) {
          out->push_back(planned.value()[r].end);
        }
      } else if (planned.error().message() != quarnel::kCsvRefusal) {
        return std::fprintf(stderr, "%s: %s\n", path.c_str(), planned.error().to_string().c_str()), 1;
      }
    } else {
      std::vector<std::uint8_t> bytes(source->len());
      auto read = quarnel::read_fully(*source, 0, bytes);
      if (!read)
        return std::fprintf(stderr, "%s: %s\n", path.c_str(), read.error().to_string().c_str()), 1;
      out = record_ends(machine, bytes);
    }
    std::string line = out ? "" : "refused";
    for (const std::uint64_t v : out ? *out : std::vector<std::uint64_t>{}) {
      line += (line.empty() ? "" : " ") + std::to_string(v);
    }
    std::printf("%s\n", line.c_str());
  }
  return 0;
}
