#pragma once
// The bodies of the compressed-file exports: argument checks in their
// documented order, one call of the source layer, and the translation of its
// outcome into a sentinel and a text.

#include <cstdint>
#include <memory>

#include "compressed/compressed_index.h"
#include "compressed/decode_limits.h"
#include "quarnel_core.h"

// The record behind an MmapEngineIndex. Immutable once built; shared with
// the sources reading through it, so that a plan never copies the windows.
// The limits it was built with stay with it in this process (not in its
// bytes): plans with it, and reads not given others, decode within them.
struct MmapEngineIndex {
  std::shared_ptr<const quarnel::CompressedIndex> index;
  quarnel::DecodeLimits limits;
};

namespace quarnel::ffi {

std::int32_t detect_compression(const char* path);
MmapEngineIndex* index_build(const char* path, std::int32_t compression, std::uint64_t spacing,
                             std::uint32_t threads, std::uint64_t zstd_window_limit);
std::int32_t index_compression(const MmapEngineIndex* index) noexcept;
std::uint64_t index_decompressed_size(const MmapEngineIndex* index) noexcept;
std::uint64_t index_compressed_size(const MmapEngineIndex* index) noexcept;
std::uint64_t index_checkpoints(const MmapEngineIndex* index) noexcept;
std::int32_t index_serialize(const MmapEngineIndex* index, std::uint8_t* out, std::uint64_t capacity,
                             std::uint64_t* out_len);
MmapEngineIndex* index_deserialize(const std::uint8_t* data, std::uint64_t length);
MmapEnginePlan* plan_compressed(const char* path, std::int32_t compression, const MmapEngineIndex* index,
                                const MmapEnginePlanOptions* options);
std::int32_t read_compressed(const char* path, const MmapEngineIndex* index, std::uint64_t start,
                             std::uint64_t end, std::uint8_t* out, std::uint64_t out_capacity,
                             std::uint64_t zstd_window_limit);

// The same over the compressed bytes a host reads for the library.
MmapEngineIndex* index_build_reader(std::uint64_t size, mmap_engine_read_fn read, void* context,
                                    std::int32_t compression, std::uint64_t spacing,
                                    std::uint32_t threads, std::uint64_t zstd_window_limit);
MmapEnginePlan* plan_compressed_reader(std::uint64_t size, mmap_engine_read_fn read, void* context,
                                       const MmapEngineIndex* index,
                                       const MmapEnginePlanOptions* options);
std::int32_t read_compressed_reader(std::uint64_t size, mmap_engine_read_fn read, void* context,
                                    const MmapEngineIndex* index, std::uint64_t start, std::uint64_t end,
                                    std::uint8_t* out, std::uint64_t out_capacity,
                                    std::uint64_t zstd_window_limit);

}  // namespace quarnel::ffi
