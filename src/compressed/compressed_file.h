#pragma once
// A compressed file named by its path, read the way each step wants: the
// index build over a mapping of the file where it maps (our own deflate
// decoder indexes a gzip member only over bytes in memory), everything else
// through positioned reads, so that a file shrunk under a plan's reads ends
// with a text rather than SIGBUS. Callers name the file; they never choose
// how its bytes are read.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "common/io_error.h"
#include "compressed/compressed_index.h"
#include "compressed/decode_limits.h"
#include "source/byte_source.h"

namespace quarnel {

// The compressed bytes of `path` for a plan's or a range's reads. Errors:
// those of the open.
Result<std::unique_ptr<ByteSource>> open_compressed_file(std::string_view path);

// The index of `file`, opened from `path` by open_compressed_file, as
// build_index makes it, built over a mapping of the path when it maps to
// file's length. The mapping lasts only for the build. A file replaced
// between the two opens is refused by the fingerprint when the index meets
// `file`.
Result<CompressedIndex> build_file_index(std::string_view path, const ByteSource& file, Compression form,
                                         std::uint64_t spacing, std::uint64_t threads,
                                         const DecodeLimits& limits = {});

// The index a plan of `path` (opened as `file`) needs when the host gave
// none: an empty pointer when the file is to be read as it is (resolve_compression's
// None for `wanted`), else build_file_index's at kDefaultSpacing. Errors:
// those of resolve_compression, and the build's as InvalidData "index build
// failed: " and its text, with its number.
Result<std::shared_ptr<const CompressedIndex>> index_for_plan(std::string_view path,
                                                              const ByteSource& file,
                                                              std::optional<Compression> wanted,
                                                              std::uint64_t threads);

}  // namespace quarnel
