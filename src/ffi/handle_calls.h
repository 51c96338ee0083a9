#pragma once
// The bodies of the handle exports of ffi/exports.cpp: each checks its
// arguments in the export's order, calls one scan or plan, and stores the
// outcome as the handle's table. Each sets the error text on failure and
// returns the export's sentinel; none catches: the export's guard does.

#include <cstdint>

#include "quarnel_core.h"

namespace quarnel::ffi {

// mmap_engine_open: a handle on the whole file mapped, or nullptr.
CEngineHandle* open_engine(const char* path);

// mmap_engine_scan_fixed: fixed pieces of chunk_size (0 counts as 1).
std::uint64_t scan_fixed(CEngineHandle* handle, std::uint64_t chunk_size);

// mmap_engine_get_chunk: piece `index` of the handle's table; 0 or -1.
std::int32_t get_chunk(const CEngineHandle* handle, std::uint64_t index, ChunkRef* out_chunk);

// mmap_engine_scan_chunks_ex and mmap_engine_scan_chunks_pattern: chunks of
// about chunk_size that end just after a delimiter.
std::uint64_t scan_chunks(CEngineHandle* handle, std::uint64_t chunk_size, std::uint8_t delimiter);
std::uint64_t scan_chunks_pattern(CEngineHandle* handle, std::uint64_t chunk_size,
                                  const std::uint8_t* delimiter, std::uint64_t delimiter_len);

// mmap_engine_partition_records, _pattern and _quoted: balanced partitions
// of the handle's mapping.
std::uint64_t partition_records(CEngineHandle* handle, std::uint64_t requested_partitions,
                                std::uint8_t delimiter);
std::uint64_t partition_records_pattern(CEngineHandle* handle, std::uint64_t requested_partitions,
                                        const std::uint8_t* delimiter, std::uint64_t delimiter_len);
std::uint64_t partition_records_quoted(CEngineHandle* handle, std::uint64_t requested_partitions,
                                       const std::uint8_t* delimiter, std::uint64_t delimiter_len,
                                       std::uint8_t quote, std::uint32_t threads);

}  // namespace quarnel::ffi
