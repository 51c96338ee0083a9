#pragma once
// Telling a compressed file by its first bytes, whatever its name says: a
// ".csv" that is gzip inside is read as gzip, a ".gz" that is not as it is.

#include <cstdint>
#include <optional>
#include <span>

#include "common/io_error.h"
#include "compressed/compressed_index.h"
#include "source/byte_source.h"

namespace quarnel {

// As many leading bytes as detection looks at.
inline constexpr std::uint64_t kDetectBytes = 16;

// The form of bytes that begin with `head` (the first min(kDetectBytes, size)
// bytes): Gzip (1f 8b), Zstd (a zstd frame or a skippable frame), None for
// anything else, including nothing. A form this library does not read is
// refused: Limit "the file is <form>-compressed, which this library does
// not read (it reads gzip and zstd)", for zip, bzip2, xz, lz4, lzip and
// compress (.Z), and InvalidData "the file is gzip with compression method
// M, not deflate" (gzip defines no other). A zstd dictionary is refused
// where the frames are read (zstd_frames.h).
Result<Compression> detect_compression(std::span<const std::uint8_t> head);

// Reads the head of `file` and detects. Errors: those of the read, then those
// above.
Result<Compression> detect_compression(const ByteSource& file);

// The form to read `file` as when the host asks for `wanted` (None, Gzip,
// Zstd, or nullopt for "infer"): detection's answer for infer; the asked form
// when the head agrees; otherwise InvalidData "compression is gzip, but the
// file is not gzip (it starts with ...)" and the like. None is always taken
// at its word.
Result<Compression> resolve_compression(const ByteSource& file, std::optional<Compression> wanted);

const char* compression_name(Compression form) noexcept;

}  // namespace quarnel
