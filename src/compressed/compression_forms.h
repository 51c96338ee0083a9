#pragma once
// The compressed forms this library reads, one row each: its name, how its
// leading bytes are told, how its index is built and how a cursor decodes
// from a checkpoint. Detection, index builds and reads go through this
// table alone, so a new form is a row here and a folder beside gzip/ and
// zstd/ (and its value in MMAP_ENGINE_COMPRESSION_*).

#include <cstdint>
#include <memory>
#include <span>

#include "common/io_error.h"
#include "compressed/compressed_index.h"
#include "compressed/decode_cursor.h"
#include "compressed/decode_limits.h"
#include "source/byte_source.h"

namespace quarnel {

struct CompressionForm {
  Compression id;
  const char* name;  // as texts name it: "gzip", "zstd"
  // Whether a file whose first bytes are `head` (up to kDetectBytes) is of
  // this form; an error refuses bytes that claim the form but break it (a
  // gzip method other than deflate).
  Result<bool> (*leads)(std::span<const std::uint8_t> head);
  // Every byte of `file` checked, checkpoints about `spacing` (at least
  // kLeastSpacing) apart, on up to `threads` threads where the form's pieces
  // allow, decoding within `limits`.
  Result<CompressedIndex> (*build)(const ByteSource& file, std::uint64_t spacing, std::uint64_t threads,
                                   const DecodeLimits& limits);
  // A cursor over `file` starting at `point` of `index`, decoding within
  // `limits`.
  Result<std::unique_ptr<DecodeCursor>> (*cursor)(const ByteSource& file, const CompressedIndex& index,
                                                  const Checkpoint& point, const DecodeLimits& limits);
};

// Every form, in the order detection tries them.
std::span<const CompressionForm> compression_forms() noexcept;

// The row of `id`; nullptr for None.
const CompressionForm* compression_form(Compression id) noexcept;

// The index of `file`, compressed as `form` (Gzip or Zstd), checking every
// byte of it, with checkpoints about `spacing` apart, on up to `threads`
// threads where the file's pieces allow, decoding within `limits`;
// fingerprinted. Errors: those of the form's builder (build_gzip_index,
// build_zstd_index).
Result<CompressedIndex> build_index(const ByteSource& file, Compression form, std::uint64_t spacing,
                                    std::uint64_t threads, const DecodeLimits& limits = {});

// A cursor over `file` (the compressed bytes; it may outlive neither) that
// starts at `point` of `index`, decoding within `limits`.
Result<std::unique_ptr<DecodeCursor>> open_cursor(const ByteSource& file, const CompressedIndex& index,
                                                  const Checkpoint& point, const DecodeLimits& limits);

}  // namespace quarnel
