/*
 * Opens a compressed file for positioned reads and builds its checkpoint index, from a mapping
 * where one can be had. index_for_plan settles the form first, and only a compressed form goes on
 * to build_file_index, which opens the path a second time.
 */
#include "compressed/compressed_file.h"

#include <utility>

#include "compressed/compression_detect.h"
#include "compressed/compression_forms.h"

namespace quarnel {

Result<std::unique_ptr<ByteSource>> open_compressed_file(std::string_view path) {
  Result<PreadSource> opened = PreadSource::open(path);
  if (!opened) {
    return std::move(opened).error();
  }
  return std::unique_ptr<ByteSource>(std::make_unique<PreadSource>(std::move(opened).value()));
}

Result<CompressedIndex> build_file_index(std::string_view path, const ByteSource& file, Compression form,
                                         std::uint64_t spacing, std::uint64_t threads,
                                         const DecodeLimits& limits) {
  // A failed mapping is no error: the build then reads `file` itself. It does the same when the
  // lengths differ, as when the path was replaced by a longer file between the two opens.
  if (Result<MmapSource> mapped = MmapSource::open(path); mapped && mapped.value().len() == file.len()) {
    return build_index(mapped.value(), form, spacing, threads, limits);
  }
  return build_index(file, form, spacing, threads, limits);
}

Result<std::shared_ptr<const CompressedIndex>> index_for_plan(std::string_view path,
                                                              const ByteSource& file,
                                                              std::optional<Compression> wanted,
                                                              std::uint64_t threads) {
  Result<Compression> form = resolve_compression(file, wanted);
  if (!form) {
    return std::move(form).error();
  }
  if (form.value() == Compression::None) {
    return std::shared_ptr<const CompressedIndex>();
  }
  Result<CompressedIndex> built = build_file_index(path, file, form.value(), kDefaultSpacing, threads);
  if (!built) {
    // The prefix keeps the kind, so a Changed from the build stays Changed; an Os error becomes
    // Other with its errno.
    return built.error().prefixed("index build failed: ");
  }
  return std::shared_ptr<const CompressedIndex>(
      std::make_shared<CompressedIndex>(std::move(built).value()));
}

}  // namespace quarnel
