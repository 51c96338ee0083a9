/*
 * Maps a compressed form to the functions that detect, index and decode it, so that callers need
 * not branch on the form. build_index finds the row by the form it is given and stamps that form
 * into the finished index; open_cursor later finds the row by that stamp.
 */
#include "compressed/compression_forms.h"

#include <algorithm>
#include <array>

#include "common/internal_error.h"
#include "compressed/gzip/gzip_header.h"
#include "compressed/gzip/gzip_index.h"
#include "compressed/zstd/zstd_frames.h"

namespace quarnel {
namespace {

// Pieces that decode on their own (BGZF blocks, zstd frames) are
// checkpointed at most kPieceSpacing apart, whatever the spacing asked.
constexpr std::array<CompressionForm, 2> kForms{{
    {Compression::Gzip, "gzip", gzip_leads,
     [](const ByteSource& file, std::uint64_t spacing, std::uint64_t threads, const DecodeLimits&) {
       // Hands over both the asked spacing and the capped one, where the zstd row passes the
       // capped one alone.
       return build_gzip_index(file, spacing, std::min(spacing, kPieceSpacing), threads);
     },
     [](const ByteSource& file, const CompressedIndex& index, const Checkpoint& point,
        const DecodeLimits&) { return open_gzip_cursor(file, index, point); }},
    {Compression::Zstd, "zstd", zstd_leads,
     [](const ByteSource& file, std::uint64_t spacing, std::uint64_t threads,
        const DecodeLimits& limits) {
       return build_zstd_index(file, std::min(spacing, kPieceSpacing), threads, limits.zstd_window);
     },
     [](const ByteSource& file, const CompressedIndex& index, const Checkpoint& point,
        const DecodeLimits& limits) {
       return open_zstd_cursor(file, index, point, limits.zstd_window);
     }},
}};

// For callers that must already hold a compressed form: None has no row, so it throws here instead
// of returning an error.
const CompressionForm& row_of(Compression id) {
  const CompressionForm* form = compression_form(id);
  if (form == nullptr) {
    throw InternalError("a compressed index of no compressed form");
  }
  return *form;
}

}  // namespace

std::span<const CompressionForm> compression_forms() noexcept { return kForms; }

const CompressionForm* compression_form(Compression id) noexcept {
  const auto* found = std::find_if(kForms.begin(), kForms.end(),
                                   [id](const CompressionForm& form) { return form.id == id; });
  return found == kForms.end() ? nullptr : found;
}

Result<CompressedIndex> build_index(const ByteSource& file, Compression form, std::uint64_t spacing,
                                    std::uint64_t threads, const DecodeLimits& limits) {
  const CompressionForm& row = row_of(form);
  // Taken before the decoding, so the print never describes a later state of the file than the
  // bytes indexed, and a failure here costs no decoding.
  Result<FileFingerprint> print = fingerprint(file);
  if (!print) {
    return std::move(print).error();
  }
  // Too small a spacing is raised, not refused.
  spacing = std::max(spacing, kLeastSpacing);
  Result<CompressedIndex> built = row.build(file, spacing, threads, limits);
  if (!built) {
    return built;
  }
  built.value().compression = form;
  built.value().file = print.value();
  // Records the spacing after the raise above but without the kPieceSpacing cap, which a row
  // applies to its own argument.
  built.value().spacing = spacing;
  return built;
}

Result<std::unique_ptr<DecodeCursor>> open_cursor(const ByteSource& file, const CompressedIndex& index,
                                                  const Checkpoint& point, const DecodeLimits& limits) {
  return row_of(index.compression).cursor(file, index, point, limits);
}

}  // namespace quarnel
