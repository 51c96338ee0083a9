#pragma once
// The C plan options of a CSV plan in a dialect, for the tests and the fuzz
// target that hand the library's own dialect to its C exports.

#include <cstdint>

#include "csv/csv_dialect.h"
#include "quarnel_core.h"

namespace quarnel::testing {

inline MmapEnginePlanOptions csv_plan_options(const CsvDialect& d, std::uint64_t requested) {
  MmapEnginePlanOptions options = MMAP_ENGINE_PLAN_OPTIONS_INIT;
  options.requested_partitions = requested;
  options.rule = MMAP_ENGINE_RULE_CSV;
  options.csv.sep = d.sep;
  options.csv.quotechar = d.quotechar;
  options.csv.quoting = d.quoting ? 1 : 0;
  options.csv.doublequote = d.doublequote ? 1 : 0;
  options.csv.escapechar = d.escapechar;
  options.csv.comment = d.comment;
  options.csv.lineterminator = d.lineterminator;
  options.csv.skipinitialspace = d.skipinitialspace ? 1 : 0;
  options.csv.skip_blank_lines = d.skip_blank_lines ? 1 : 0;
  return options;
}

}  // namespace quarnel::testing
