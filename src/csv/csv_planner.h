#pragma once

#include <cstdint>
#include <vector>

#include "common/io_error.h"
#include "csv/csv_dialect.h"
#include "quarnel_core.h"
#include "source/byte_source.h"

namespace quarnel {

// find_csv_partitions over any ByteSource: one that exposes its bytes is
// handed to it; otherwise the file is read front to back through piece
// readers in pieces of up to block_size bytes (memory stays bounded by a few
// of them and the block summaries). With threads > 1, up to that many threads
// (no more than the online processors, none for less than min_part bytes)
// each read and summarise one stretch of the file through a reader of their
// own, and the calling thread then reads only from each target to its record
// end. The result never depends on the number of threads or the way of
// reading. Requests of 0 and 1 and empty sources read nothing. Throws
// InternalError for a dialect with a problem, before anything else; a read
// error ends the plan with that error and no ranges.
Result<std::vector<ByteRange>> plan_csv_partitions(const ByteSource& source,
                                                   std::uint64_t requested_partitions,
                                                   const CsvDialect& dialect, std::uint64_t threads,
                                                   std::uint64_t block_size, std::uint64_t min_part);

}  // namespace quarnel
