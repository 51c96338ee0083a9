/*
 * Puts memory-mapped files, in-memory spans and descriptors read by position behind one interface:
 * a length, a positioned read, an optional view of the whole content, and readers that hand out
 * views. Sources whose bytes all lie in one span answer read_at by copying from it; the others
 * pass the read on to their windowed file or descriptor. On top of read_at, read_fully repeats
 * short reads and read_pieces walks a range through one buffer. I/O failures travel as Result
 * values, while a read_at that reports too many bytes throws InternalError.
 */
#include "source/byte_source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "common/internal_error.h"
#include "mmap/open_file.h"
#include "mmap/pread_fully.h"
#include "mmap/sys.h"

namespace quarnel {
namespace {

// Hands out views of a reader for a plan that reads everything.
class ViewPieceReader final : public PieceReader {
 public:
  ViewPieceReader(std::unique_ptr<ViewReader> reader, std::uint64_t piece)
      : reader_(std::move(reader)), piece_(piece) {}

  Result<bool> visit(std::uint64_t from, std::uint64_t to,
                     const std::function<void(std::span<const std::uint8_t>)>& each) override {
    return visit_views(*reader_, from, to, piece_, each);
  }

 private:
  std::unique_ptr<ViewReader> reader_;
  std::uint64_t piece_;
};

// Copies [offset, offset + buf.size()) of `bytes`, cut at its end.
std::uint64_t copy_out(ByteSpan bytes, std::uint64_t offset, std::span<std::uint8_t> buf) noexcept {
  // Testing the offset first keeps the subtraction below from wrapping. A result of 0 is what
  // read_fully takes for the end of the source.
  if (buf.empty() || offset >= bytes.size()) {
    return 0;
  }
  // With 10 bytes, offset 8 and a buffer of 4, this copies 2.
  const std::uint64_t n = std::min<std::uint64_t>(buf.size(), bytes.size() - offset);
  std::memcpy(buf.data(), bytes.data() + offset, n);
  return n;
}

}  // namespace

// Asks again for the unfilled rest until the buffer is full or a read gives 0, so a count below
// buf.size() means the source ended. If 6 of 10 bytes arrive first, the next call asks for 4 at
// offset + 6. After an error the count is lost, though buf may already hold bytes from earlier
// reads.
Result<std::uint64_t> read_fully(const ByteSource& source, std::uint64_t offset,
                                 std::span<std::uint8_t> buf) {
  std::uint64_t filled = 0;
  while (filled < buf.size()) {
    Result<std::uint64_t> got = source.read_at(offset + filled, buf.subspan(filled));
    if (!got) {
      return std::move(got).error();
    }
    if (got.value() == 0) {
      break;
    }
    // Checked before filled grows, which keeps filled <= buf.size(), so neither this subtraction
    // nor the next subspan can go out of range.
    if (got.value() > buf.size() - filled) {
      // Searching past what was placed would read beyond the caller's buffer.
      throw InternalError("byte source reported more bytes than its buffer holds");
    }
    filled += got.value();
  }
  return filled;
}

// Every piece reuses buf, so the span passed to each holds its bytes only until the next read. The
// range 0 to 10 with a buffer of 4 gives pieces of 4, 4 and 2. A source that ends before `to` is
// no error: the result is still true, and the caller has to count bytes to notice.
Result<bool> read_pieces(const ByteSource& source, std::uint64_t from, std::uint64_t to,
                         std::span<std::uint8_t> buf,
                         const std::function<void(std::span<const std::uint8_t>)>& each) {
  while (from < to) {
    const std::uint64_t want = std::min<std::uint64_t>(to - from, buf.size());
    Result<std::uint64_t> got = read_fully(source, from, buf.first(want));
    if (!got) {
      return std::move(got).error();
    }
    if (got.value() == 0) {
      break;
    }
    each(buf.first(got.value()));
    from += got.value();
  }
  return true;
}

// The default ignores the plan: a source with a whole span is viewed in place, any other is read
// through a CopyReader.
std::unique_ptr<ViewReader> ByteSource::reader(const ReadPlan& /*plan*/) const {
  if (const std::optional<std::span<const std::uint8_t>> whole = as_slice()) {
    return std::make_unique<SpanReader>(*whole);
  }
  return std::make_unique<CopyReader>(*this);
}

// Goes through reader(), so a source with its own override uses that here too. A buffer length of
// 0 becomes a piece size of 1.
std::unique_ptr<PieceReader> ByteSource::piece_reader(std::uint64_t buffer_len) const {
  return std::make_unique<ViewPieceReader>(reader(ReadPlan{.reads = Reads::Everything}),
                                           std::max<std::uint64_t>(buffer_len, 1));
}

// --- MmapSource -------------------------------------------------------------

Result<MmapSource> MmapSource::open(std::string_view path) {
  Result<MmapFile> file = MmapFile::open_path(path);
  if (!file) {
    return std::move(file).error();
  }
  // The planner reads from targets forward; read-ahead is what it wants.
  file.value().advise_sequential();
  return MmapSource(std::move(file).value());
}

std::uint64_t MmapSource::len() const { return file_.len(); }

Result<std::uint64_t> MmapSource::read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const {
  return copy_out(file_.as_slice(), offset, buf);
}

std::optional<std::span<const std::uint8_t>> MmapSource::as_slice() const { return file_.as_slice(); }

// Replaces the default so that the plan reaches the mapping.
std::unique_ptr<ViewReader> MmapSource::reader(const ReadPlan& plan) const {
  return map_reader(file_, plan);
}

// --- MappingSource ----------------------------------------------------------

std::uint64_t MappingSource::len() const { return file_.len(); }

Result<std::uint64_t> MappingSource::read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const {
  return copy_out(file_.as_slice(), offset, buf);
}

std::optional<std::span<const std::uint8_t>> MappingSource::as_slice() const { return file_.as_slice(); }

std::unique_ptr<ViewReader> MappingSource::reader(const ReadPlan& plan) const {
  return map_reader(file_, plan);
}

// --- SpanSource -------------------------------------------------------------

std::uint64_t SpanSource::len() const { return bytes_.size(); }

Result<std::uint64_t> SpanSource::read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const {
  return copy_out(bytes_, offset, buf);
}

std::optional<std::span<const std::uint8_t>> SpanSource::as_slice() const { return bytes_; }

// --- WindowedMmapSource -----------------------------------------------------

Result<WindowedMmapSource> WindowedMmapSource::open(std::string_view path, std::uint64_t window_bytes) {
  Result<WindowedMmapFile> file = WindowedMmapFile::open_path(path, window_bytes);
  if (!file) {
    return std::move(file).error();
  }
  return WindowedMmapSource(std::move(file).value());
}

std::uint64_t WindowedMmapSource::len() const { return file_.file_len(); }

Result<std::uint64_t> WindowedMmapSource::read_at(std::uint64_t offset,
                                                  std::span<std::uint8_t> buf) const {
  return file_.read_at(offset, buf);
}

// No one span covers the file, so callers must use read_at or reader().
std::optional<std::span<const std::uint8_t>> WindowedMmapSource::as_slice() const {
  return std::nullopt;
}

std::unique_ptr<ViewReader> WindowedMmapSource::reader(const ReadPlan& plan) const {
  return window_reader(file_, plan);
}

// --- PreadSource ------------------------------------------------------------

Result<PreadSource> PreadSource::open(std::string_view path) {
  // c_str() ends at the first NUL for the system, so a path with one inside would open a
  // different, shorter name.
  if (path.find('\0') != std::string_view::npos) {
    return IoError::invalid_input("file name contained an unexpected NUL byte");
  }
  // The bytes go to the system as given: a path need not be valid UTF-8.
  const std::string c_path(path);

  Result<OpenedFile> opened = open_for_reading(c_path.c_str(), kPositionedReadRules);
  if (!opened) {
    return std::move(opened).error();
  }
  return PreadSource(opened.value().size, std::move(opened.value().fd));
}

std::uint64_t PreadSource::len() const { return len_; }

// Reads are cut at len_, the size found on opening, so bytes appended later are not returned. With
// len_ 100, offset 96 and a buffer of 10, n is 4.
Result<std::uint64_t> PreadSource::read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const {
  if (buf.empty() || offset >= len_) {
    return std::uint64_t{0};
  }
  const std::uint64_t n = std::min<std::uint64_t>(buf.size(), len_ - offset);
  return pread_fully(file_.get(), buf.first(n), offset);
}

std::optional<std::span<const std::uint8_t>> PreadSource::as_slice() const { return std::nullopt; }

}  // namespace quarnel
