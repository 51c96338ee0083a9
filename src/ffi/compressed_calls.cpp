/*
 * Carries out the host's calls on compressed files: detecting the form, building, querying, saving
 * and restoring an index, planning over the decompressed bytes and reading ranges of them. Calls
 * that can fail check their arguments before opening a path or wrapping the host's reader, and
 * report a failure as null for an object or -1 for a number. The path and reader variants differ
 * mainly in the ByteSource they make, and meet in index_of, plan_with_index and read_with. An
 * index handle pairs a shared, immutable CompressedIndex with decode limits, which later calls use
 * unless the host gives its own.
 */
#include "ffi/compressed_calls.h"

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "compressed/compressed_file.h"
#include "compressed/compressed_index_format.h"
#include "compressed/compressed_source.h"
#include "compressed/compression_detect.h"
#include "compressed/compression_forms.h"
#include "ffi/export_helpers.h"
#include "ffi/plan_object.h"
#include "ffi/plan_options.h"
#include "source/callback_source.h"

namespace quarnel::ffi {
namespace {

constexpr const char* kPathIsNull = "path is null";
constexpr const char* kIndexIsNull = "index is null";
// This text lists the forms by number, while valid_compression asks the table; a form added to the
// table has to be added here by hand.
constexpr const char* kCompressionInvalid =
    "compression must be 0 (infer), 1 (none), 2 (gzip) or 3 (zstd)";
constexpr const char* kNotCompressed = "the file is not compressed: a plain file needs no index";
constexpr const char* kWindowLimitInvalid =
    "zstd_window_limit must be 0 (128 MiB) or a power of two from 1024 to 2147483648 (2 GiB)";

// The limits of a host's zstd_window_limit, whose 0 stands for the index's
// own when there is one.
DecodeLimits limits_for(std::uint64_t zstd_window_limit, const MmapEngineIndex* index) {
  // The host's own value wins over the index's, whether larger or smaller: for an index built with
  // 1048576, a read passing 2097152 uses 2097152, and a read passing 0 uses 1048576.
  if (zstd_window_limit != 0) {
    return DecodeLimits{zstd_window_limit};
  }
  return index != nullptr ? index->limits : DecodeLimits{};
}

// Infer, none, or a form of the table.
bool valid_compression(std::int32_t c) {
  // The range is tested before the cast, so that a number too large for one byte, such as 258, is
  // refused and cannot be cut down to a valid form such as 2. Negative numbers fail the lower
  // bound, and numbers without a form in the table fail the lookup.
  return c == MMAP_ENGINE_COMPRESSION_INFER || c == MMAP_ENGINE_COMPRESSION_NONE ||
         (c > MMAP_ENGINE_COMPRESSION_NONE && c <= 0xFF &&
          compression_form(static_cast<Compression>(c)) != nullptr);
}

// The host's value as a wanted form; nullopt for infer.
std::optional<Compression> wanted_form(std::int32_t c) {
  if (c == MMAP_ENGINE_COMPRESSION_INFER) {
    return std::nullopt;
  }
  // The cast does no checking: callers run valid_compression first. None passes through as a
  // wanted form of its own, distinct from infer.
  return static_cast<Compression>(c);
}

constexpr const char* kBuildFailed = "index build failed: ";
constexpr const char* kReadIsNull = "read is null";

// Returns the text of the first bad argument, or nullptr when all pass. Both ways of building an
// index use it, so they refuse the same values in the same order.
const char* check_build(std::int32_t compression, std::uint64_t spacing,
                        std::uint64_t zstd_window_limit) {
  if (!valid_compression(compression)) {
    return kCompressionInvalid;
  }
  // Zero passes because index_of later replaces it with kDefaultSpacing. The message spells out
  // both sizes, so it must change along with kLeastSpacing or kDefaultSpacing.
  if (spacing != 0 && spacing < kLeastSpacing) {
    return "spacing must be 0 (8 MiB) or at least 65536";
  }
  if (!valid_zstd_window_limit(zstd_window_limit)) {
    return kWindowLimitInvalid;
  }
  return nullptr;
}

// The index of `file`, or nullptr with "index build failed: " and why; a
// file known by its `path` (empty for a host's reader) is built over a
// mapping of it (build_file_index).
MmapEngineIndex* index_of(const ByteSource& file, std::string_view path, std::int32_t compression,
                          std::uint64_t spacing, std::uint32_t threads,
                          std::uint64_t zstd_window_limit) {
  // A null with its type, so that the failure helpers return an index pointer, just as
  // std::int32_t{-1} serves the calls that return numbers.
  constexpr MmapEngineIndex* kFailed = nullptr;
  Result<Compression> form = resolve_compression(file, wanted_form(compression));
  if (!form) {
    return fail_with(kBuildFailed, form.error(), kFailed);
  }
  // Tests the resolved form, not the host's argument, so a file that infer finds to be plain is
  // refused here too.
  if (form.value() == Compression::None) {
    return fail_with(kBuildFailed, IoError::invalid_input(kNotCompressed), kFailed);
  }
  const std::uint64_t every = spacing == 0 ? kDefaultSpacing : spacing;
  // There is no index yet to take limits from, so a zero means the defaults of DecodeLimits. The
  // same limits go into the handle below and govern later reads that pass zero.
  const DecodeLimits limits = limits_for(zstd_window_limit, nullptr);
  Result<CompressedIndex> built =
      path.empty() ? build_index(file, form.value(), every, threads, limits)
                   : build_file_index(path, file, form.value(), every, threads, limits);
  if (!built) {
    return fail_with(kBuildFailed, built.error(), kFailed);
  }
  // release() hands ownership to the host as a raw pointer. The index inside is const and held by
  // shared_ptr, so a source can be opened on it without copying its checkpoints and windows.
  return std::make_unique<MmapEngineIndex>(
             MmapEngineIndex{std::make_shared<const CompressedIndex>(std::move(built).value()), limits})
      .release();
}

// The checks of a range read with an index, the text of the first that fails.
const char* check_read(const MmapEngineIndex* index, std::uint64_t start, std::uint64_t end,
                       const std::uint8_t* out, std::uint64_t out_capacity,
                       std::uint64_t zstd_window_limit, std::string& text) {
  // Must come first, since the size check below dereferences the index.
  if (index == nullptr) {
    return kIndexIsNull;
  }
  // Must precede the capacity check: the offsets are unsigned, so with start 10 and end 4 the
  // difference end - start would wrap to a huge number.
  if (start > end) {
    return "start must not exceed end";
  }
  if (end > index->index->decompressed_size) {
    // The returned pointer points into the caller's string, which must therefore live until the
    // message has been reported.
    text = "end exceeds the decompressed size " + std::to_string(index->index->decompressed_size);
    return text.c_str();
  }
  // An empty range, such as start 7 and end 7, may come with a null buffer and zero capacity.
  if (out == nullptr && end > start) {
    return "out is null with a non-empty range";
  }
  if (out_capacity < end - start) {
    return "out_capacity is smaller than end - start";
  }
  if (!valid_zstd_window_limit(zstd_window_limit)) {
    return kWindowLimitInvalid;
  }
  return nullptr;
}

// Reads [start, end) of the decompressed bytes of `file` with `index`.
std::int32_t read_with(std::unique_ptr<ByteSource> file, const MmapEngineIndex* index,
                       std::uint64_t start, std::uint64_t end, std::uint8_t* out,
                       std::uint64_t zstd_window_limit) {
  constexpr const char* kPrefix = "range read failed: ";
  // Relies on check_read having passed: the index is not null, start does not exceed end, and out
  // has room for the range.
  Result<std::unique_ptr<CompressedSource>> source =
      CompressedSource::open(std::move(file), index->index, true, limits_for(zstd_window_limit, index));
  if (!source) {
    return fail_with(kPrefix, source.error(), std::int32_t{-1});
  }
  // The span covers end - start bytes, not the host's whole capacity, so the buffer beyond the
  // range is not offered for writing.
  Result<std::uint64_t> got = read_fully(*source.value(), start, std::span(out, end - start));
  if (!got) {
    return fail_with(kPrefix, got.error(), std::int32_t{-1});
  }
  return 0;
}

// The plan of `options` over the decompressed bytes of `file` with an index.
Result<std::vector<ByteRange>> plan_with_index(std::unique_ptr<ByteSource> file,
                                               std::shared_ptr<const CompressedIndex> index,
                                               const MmapEnginePlanOptions& accepted,
                                               const DecodeLimits& limits) {
  MmapEnginePlanOptions planned = accepted;
  // Has to run before the index is moved into the source below; after that move the pointer is
  // empty. The thread count is changed in a copy, leaving the caller's options as they were.
  planned.threads = counting_threads(*index, planned.threads);
  Result<std::unique_ptr<CompressedSource>> source =
      CompressedSource::open(std::move(file), std::move(index), false, limits);
  if (!source) {
    return std::move(source).error();
  }
  return plan_source(*source.value(), planned);
}

// The checks plan_compressed and plan_compressed_reader share after their
// first: the options' texts in the order of mmap_engine_plan_path.
const char* check_plan_options(const MmapEnginePlanOptions* options, MmapEnginePlanOptions& accepted) {
  // Must run first: it fills `accepted`, which the later checks read in place of the host's
  // struct.
  if (const char* bad = read_plan_options(options, accepted)) {
    return bad;
  }
  if (const char* bad = check_count(accepted)) {
    return bad;
  }
  if (!valid_source_mode(accepted.source_mode)) {
    return kSourceModeInvalid;
  }
  return check_quote(accepted);
}

}  // namespace

std::int32_t detect_compression(const char* path) {
  if (path == nullptr) {
    return fail(kPathIsNull, std::int32_t{-1});
  }
  Result<std::unique_ptr<ByteSource>> file = open_compressed_file(path);
  if (!file) {
    return fail_with("compression detection failed: ", file.error(), std::int32_t{-1});
  }
  Result<Compression> form = detect_compression(*file.value());
  if (!form) {
    return fail_with("compression detection failed: ", form.error(), std::int32_t{-1});
  }
  // The enum's numbers are the host's numbers, as in valid_compression, so the result can be
  // passed back as a `compression` argument.
  return static_cast<std::int32_t>(form.value());
}

MmapEngineIndex* index_build(const char* path, std::int32_t compression, std::uint64_t spacing,
                             std::uint32_t threads, std::uint64_t zstd_window_limit) {
  constexpr MmapEngineIndex* kFailed = nullptr;
  if (path == nullptr) {
    return fail(kPathIsNull, kFailed);
  }
  if (const char* bad = check_build(compression, spacing, zstd_window_limit)) {
    return fail(bad, kFailed);
  }
  Result<std::unique_ptr<ByteSource>> file = open_compressed_file(path);
  if (!file) {
    return fail_with(kBuildFailed, file.error(), kFailed);
  }
  // The source is only lent and stays open in this frame until the build returns. The path goes
  // along so that index_of chooses build_file_index.
  return index_of(*file.value(), path, compression, spacing, threads, zstd_window_limit);
}

// This and the three queries after it answer 0 for a null index and set no error text. For the
// form, 0 is the number of infer, so it cannot be taken for gzip or zstd.
std::int32_t index_compression(const MmapEngineIndex* index) noexcept {
  return index == nullptr ? 0 : static_cast<std::int32_t>(index->index->compression);
}
std::uint64_t index_decompressed_size(const MmapEngineIndex* index) noexcept {
  return index == nullptr ? 0 : index->index->decompressed_size;
}
// The size recorded in the index; no file is opened to find it.
std::uint64_t index_compressed_size(const MmapEngineIndex* index) noexcept {
  return index == nullptr ? 0 : index->index->file.size;
}
std::uint64_t index_checkpoints(const MmapEngineIndex* index) noexcept {
  return index == nullptr ? 0 : index->index->checkpoints.size();
}

// Can be called twice to size the buffer: for an index of 5000 bytes, a null `out` with capacity 0
// stores 5000 in *out_len and returns -2, and a second call with 5000 bytes of room copies them
// and returns 0. The index is serialized anew on each call.
std::int32_t index_serialize(const MmapEngineIndex* index, std::uint8_t* out, std::uint64_t capacity,
                             std::uint64_t* out_len) {
  if (index == nullptr) {
    return fail(kIndexIsNull, std::int32_t{-1});
  }
  if (out_len == nullptr) {
    return fail("out_len is null", std::int32_t{-1});
  }
  if (out == nullptr && capacity != 0) {
    return fail("out is null with non-zero capacity", std::int32_t{-1});
  }
  const std::vector<std::uint8_t> bytes = serialize_index(*index->index);
  *out_len = bytes.size();
  // The length is already stored by now, so the host learns the size it needs. A short buffer gets
  // -2 with no error text and nothing copied, which sets it apart from the -1 of a bad argument.
  if (bytes.size() > capacity) {
    return -2;
  }
  std::memcpy(out, bytes.data(), bytes.size());
  return 0;
}

MmapEngineIndex* index_deserialize(const std::uint8_t* data, std::uint64_t length) {
  constexpr MmapEngineIndex* kFailed = nullptr;
  // Null with length 0 is let through as an empty span, leaving the verdict to deserialize_index.
  if (data == nullptr && length > 0) {
    return fail("data is null", kFailed);
  }
  Result<CompressedIndex> read = deserialize_index(std::span(data, length));
  if (!read) {
    return fail_with("index refused: ", read.error(), kFailed);
  }
  // Serializing passes on the CompressedIndex without the handle's limits, so a restored handle
  // starts from the defaults. A host that built with a larger window limit has to pass it again
  // when reading.
  return std::make_unique<MmapEngineIndex>(
             MmapEngineIndex{std::make_shared<const CompressedIndex>(std::move(read).value()), {}})
      .release();
}

MmapEnginePlan* plan_compressed(const char* path, std::int32_t compression, const MmapEngineIndex* index,
                                const MmapEnginePlanOptions* options) {
  constexpr MmapEnginePlan* kFailed = nullptr;
  if (path == nullptr) {
    return fail(kPathIsNull, kFailed);
  }
  if (!valid_compression(compression)) {
    return fail(kCompressionInvalid, kFailed);
  }
  MmapEnginePlanOptions accepted{};
  if (const char* bad = check_plan_options(options, accepted)) {
    return fail(bad, kFailed);
  }
  // With infer, the given index decides the form. Any other value must match it: 2 (gzip) with a
  // zstd index is refused, and so is 1 (none) with a gzip index.
  if (index != nullptr && compression != MMAP_ENGINE_COMPRESSION_INFER &&
      compression != static_cast<std::int32_t>(index->index->compression)) {
    const std::string text =
        std::string("the index is of a ") + compression_name(index->index->compression) +
        " file, but compression asks for " + compression_name(static_cast<Compression>(compression));
    return fail(text.c_str(), kFailed);
  }
  const std::string_view name(path);
  // The lambda lets every step return its error early, while finish_plan alone turns the outcome
  // into a plan or a reported failure.
  return finish_plan([&]() -> Result<std::vector<ByteRange>> {
    Result<std::unique_ptr<ByteSource>> file = open_compressed_file(name);
    if (!file) {
      return std::move(file).error();
    }
    Result<std::shared_ptr<const CompressedIndex>> found =
        index != nullptr
            ? Result<std::shared_ptr<const CompressedIndex>>(index->index)
            : index_for_plan(name, *file.value(), wanted_form(compression), accepted.threads);
    if (!found) {
      return std::move(found).error();
    }
    // A null pointer inside a successful result means that no index applies, which is different
    // from the failure handled above.
    if (!found.value()) {
      // plan_with_source is given the path, not this open file, so the file is let go first.
      file.value().reset();  // a plain file: planned as plan_path plans it
      return plan_with_source(name, accepted.source_mode, accepted.window_bytes,
                              [&](const ByteSource& source) { return plan_source(source, accepted); });
    }
    // Planning takes no window limit from the host, hence the 0: a given index brings its own
    // limits, and one obtained by index_for_plan gets the defaults.
    return plan_with_index(std::move(file).value(), std::move(found).value(), accepted,
                           limits_for(0, index));
  }());
}

std::int32_t read_compressed(const char* path, const MmapEngineIndex* index, std::uint64_t start,
                             std::uint64_t end, std::uint8_t* out, std::uint64_t out_capacity,
                             std::uint64_t zstd_window_limit) {
  if (path == nullptr) {
    return fail(kPathIsNull, std::int32_t{-1});
  }
  // Declared outside the `if` because check_read may return a pointer into it.
  std::string text;
  if (const char* bad = check_read(index, start, end, out, out_capacity, zstd_window_limit, text)) {
    return fail(bad, std::int32_t{-1});
  }
  Result<std::unique_ptr<ByteSource>> file = open_compressed_file(path);
  if (!file) {
    return fail_with("range read failed: ", file.error(), std::int32_t{-1});
  }
  return read_with(std::move(file).value(), index, start, end, out, zstd_window_limit);
}

MmapEngineIndex* index_build_reader(std::uint64_t size, mmap_engine_read_fn read, void* context,
                                    std::int32_t compression, std::uint64_t spacing,
                                    std::uint32_t threads, std::uint64_t zstd_window_limit) {
  constexpr MmapEngineIndex* kFailed = nullptr;
  if (read == nullptr) {
    return fail(kReadIsNull, kFailed);
  }
  if (const char* bad = check_build(compression, spacing, zstd_window_limit)) {
    return fail(bad, kFailed);
  }
  // The temporary source lives until index_of has returned, so it covers the whole build and is
  // gone before the host gets the handle. The empty path selects build_index, which reads through
  // the callback.
  return index_of(CallbackSource(size, read, context), {}, compression, spacing, threads,
                  zstd_window_limit);
}

MmapEnginePlan* plan_compressed_reader(std::uint64_t size, mmap_engine_read_fn read, void* context,
                                       const MmapEngineIndex* index,
                                       const MmapEnginePlanOptions* options) {
  constexpr MmapEnginePlan* kFailed = nullptr;
  if (read == nullptr) {
    return fail(kReadIsNull, kFailed);
  }
  // Unlike plan_compressed, this call builds no index when none is given, so the host must bring
  // one.
  if (index == nullptr) {
    return fail(kIndexIsNull, kFailed);
  }
  MmapEnginePlanOptions accepted{};
  if (const char* bad = check_plan_options(options, accepted)) {
    return fail(bad, kFailed);
  }
  return finish_plan(plan_with_index(std::make_unique<CallbackSource>(size, read, context), index->index,
                                     accepted, index->limits));
}

std::int32_t read_compressed_reader(std::uint64_t size, mmap_engine_read_fn read, void* context,
                                    const MmapEngineIndex* index, std::uint64_t start, std::uint64_t end,
                                    std::uint8_t* out, std::uint64_t out_capacity,
                                    std::uint64_t zstd_window_limit) {
  if (read == nullptr) {
    return fail(kReadIsNull, std::int32_t{-1});
  }
  std::string text;
  if (const char* bad = check_read(index, start, end, out, out_capacity, zstd_window_limit, text)) {
    return fail(bad, std::int32_t{-1});
  }
  // Ownership of the callback source passes to read_with, so it ends with this call and is not
  // kept for the next range.
  return read_with(std::make_unique<CallbackSource>(size, read, context), index, start, end, out,
                   zstd_window_limit);
}

}  // namespace quarnel::ffi
