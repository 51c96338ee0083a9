#pragma once
// The record behind a CEngineHandle.

#include <cstdint>
#include <variant>
#include <vector>

#include "mmap/mmap_file.h"
#include "quarnel_core.h"

namespace quarnel::ffi {

// Fixed-size pieces: two numbers whatever the file's size; each piece is
// computed when it is fetched.
struct FixedTable {
  std::uint64_t chunk_size;  // >= 1
  std::uint64_t count;       // ceil(mapping length / chunk_size), >= 1
};

// None, a range list (never empty), or fixed-size pieces.
using ChunkLayout = std::variant<std::monostate, std::vector<ByteRange>, FixedTable>;

// One open file and its current chunk table. Carries no lock: the table is
// only read by get_chunk, and replaced by calls that the host must not
// overlap with any other call on the same handle.
struct Engine {
  explicit Engine(MmapFile file) noexcept : mapping(std::move(file)) {}

  MmapFile mapping;  // never changes between open and free
  ChunkLayout table;
};

}  // namespace quarnel::ffi
