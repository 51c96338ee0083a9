#pragma once
// ByteSource: a read-only, random-access view of one file's bytes, which may
// or may not hold the whole file in memory.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "common/io_error.h"
#include "mmap/mmap_file.h"
#include "mmap/unique_fd.h"
#include "mmap/windowed_mmap_file.h"
#include "source/view_reader.h"

namespace quarnel {

class PieceReader;

// All operations are const and may overlap; destruction must not overlap any
// of them. The length is fixed at open.
class ByteSource {
 public:
  ByteSource() = default;
  ByteSource(const ByteSource&) = delete;
  ByteSource& operator=(const ByteSource&) = delete;
  virtual ~ByteSource() = default;

  // The number of bytes in the source, as recorded at open.
  virtual std::uint64_t len() const = 0;
  // Copies up to buf.size() bytes starting at `offset`, never past len(), to
  // the start of buf and returns how many. 0 for an empty buf or an offset at
  // or past len(). After an error no byte of buf is to be relied on.
  virtual Result<std::uint64_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const = 0;
  // The whole contents, when the source holds them in memory; valid for the
  // source's life.
  virtual std::optional<std::span<const std::uint8_t>> as_slice() const = 0;

  // A reader for one thread, for the use `plan` describes: the contents in
  // place when the source exposes them (as_slice is asked once), otherwise
  // copies through read_at. Mapped sources lend views of their mappings.
  virtual std::unique_ptr<ViewReader> reader(const ReadPlan& plan) const;

  // For a source whose bytes are decoded forward from a few places (a
  // compressed file's checkpoints), how many places there are; 0 for one
  // read where its bytes lie. Its readers decode each byte they lend once,
  // from the place before the first, as long as their views move forward;
  // so a plan whose targets outnumber the places decodes about the whole
  // file near them, and a pass over the file beforehand only adds to that.
  virtual std::uint64_t decode_starts() const noexcept { return 0; }

  // A reader for one thread that goes through stretches of this source in
  // order, handing out at most buffer_len (>= 1) bytes at once: views of the
  // source's reader for a plan that reads everything.
  std::unique_ptr<PieceReader> piece_reader(std::uint64_t buffer_len) const;

 protected:
  ByteSource(ByteSource&&) = default;
  ByteSource& operator=(ByteSource&&) = default;
};

// Reads stretches of one source for one thread. Not shared between threads;
// it may outlive neither its source nor the call that made it.
class PieceReader {
 public:
  PieceReader() = default;
  PieceReader(const PieceReader&) = delete;
  PieceReader& operator=(const PieceReader&) = delete;
  virtual ~PieceReader() = default;

  // Hands the bytes of [from, to) to each(bytes), in order, in pieces; stops
  // early where the source ends. After an error the pieces handed out so far
  // stand, and the rest is not read.
  virtual Result<bool> visit(std::uint64_t from, std::uint64_t to,
                             const std::function<void(std::span<const std::uint8_t>)>& each) = 0;

 protected:
  PieceReader(PieceReader&&) = default;
  PieceReader& operator=(PieceReader&&) = default;
};

// Fills buf from `offset` with as many read_at calls as it takes; stops early
// only when a call returns 0 (the source has shrunk). Returns how many bytes
// were placed.
Result<std::uint64_t> read_fully(const ByteSource& source, std::uint64_t offset,
                                 std::span<std::uint8_t> buf);

// Hands [from, to) of `source` to each(bytes) in pieces of at most buf.size()
// bytes, each read into buf by read_fully. A source that has shrunk ends
// early.
Result<bool> read_pieces(const ByteSource& source, std::uint64_t from, std::uint64_t to,
                         std::span<std::uint8_t> buf,
                         const std::function<void(std::span<const std::uint8_t>)>& each);

// The whole file, mapped and advised for sequential reading.
class MmapSource final : public ByteSource {
 public:
  // Errors: those of MmapFile::open_path, unchanged.
  static Result<MmapSource> open(std::string_view path);

  MmapSource(MmapSource&&) noexcept = default;
  MmapSource& operator=(MmapSource&&) noexcept = default;
  MmapSource(const MmapSource&) = delete;
  MmapSource& operator=(const MmapSource&) = delete;
  ~MmapSource() override = default;

  std::uint64_t len() const override;
  Result<std::uint64_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const override;
  std::optional<std::span<const std::uint8_t>> as_slice() const override;
  // Views of the mapping, advised for the plan's reads while the reader lives.
  std::unique_ptr<ViewReader> reader(const ReadPlan& plan) const override;

 private:
  explicit MmapSource(MmapFile file) noexcept : file_(std::move(file)) {}
  MmapFile file_;
};

// A whole-file mapping that another owns (a handle's), read as MmapSource
// reads its own. It may not outlive the mapping.
class MappingSource final : public ByteSource {
 public:
  explicit MappingSource(const MmapFile& file) noexcept : file_(file) {}
  MappingSource(const MappingSource&) = delete;
  MappingSource& operator=(const MappingSource&) = delete;
  ~MappingSource() override = default;

  std::uint64_t len() const override;
  Result<std::uint64_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const override;
  std::optional<std::span<const std::uint8_t>> as_slice() const override;
  std::unique_ptr<ViewReader> reader(const ReadPlan& plan) const override;

 private:
  const MmapFile& file_;
};

// Bytes that another holds in memory, such as a host's buffer, read in
// place. It may not outlive them.
class SpanSource final : public ByteSource {
 public:
  explicit SpanSource(ByteSpan bytes) noexcept : bytes_(bytes) {}
  SpanSource(const SpanSource&) = delete;
  SpanSource& operator=(const SpanSource&) = delete;
  ~SpanSource() override = default;

  std::uint64_t len() const override;
  Result<std::uint64_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const override;
  std::optional<std::span<const std::uint8_t>> as_slice() const override;

 private:
  ByteSpan bytes_;
};

// One sliding mapped window of window_bytes.
class WindowedMmapSource final : public ByteSource {
 public:
  // Errors: those of WindowedMmapFile::open_path, unchanged.
  static Result<WindowedMmapSource> open(std::string_view path, std::uint64_t window_bytes);

  WindowedMmapSource(WindowedMmapSource&&) noexcept = default;
  WindowedMmapSource& operator=(WindowedMmapSource&&) noexcept = default;
  WindowedMmapSource(const WindowedMmapSource&) = delete;
  WindowedMmapSource& operator=(const WindowedMmapSource&) = delete;
  ~WindowedMmapSource() override = default;

  std::uint64_t len() const override;
  Result<std::uint64_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const override;
  std::optional<std::span<const std::uint8_t>> as_slice() const override;
  // Views in a window of the reader's own, mapped by the windowed file's
  // rule with window_bytes / plan.share (at least 64 KiB) for its reach and
  // kept until a view needs bytes outside it; nothing is read otherwise.
  std::unique_ptr<ViewReader> reader(const ReadPlan& plan) const override;

 private:
  explicit WindowedMmapSource(WindowedMmapFile file) noexcept : file_(std::move(file)) {}
  WindowedMmapFile file_;
};

// Positioned reads into the caller's buffer; nothing is mapped.
class PreadSource final : public ByteSource {
 public:
  // Errors: InvalidInput "file name contained an unexpected NUL byte", then
  // those of open_for_reading with kPositionedReadRules: Os (open, retried on
  // EINTR; fstat; EISDIR for a directory), InvalidInput kFifoOrSocketText.
  static Result<PreadSource> open(std::string_view path);

  PreadSource(PreadSource&&) noexcept = default;
  PreadSource& operator=(PreadSource&&) noexcept = default;
  PreadSource(const PreadSource&) = delete;
  PreadSource& operator=(const PreadSource&) = delete;
  ~PreadSource() override = default;

  std::uint64_t len() const override;
  // Reads fewer bytes only when the file has shrunk since open. An
  // interrupted read (EINTR) is an error, not retried.
  Result<std::uint64_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const override;
  std::optional<std::span<const std::uint8_t>> as_slice() const override;

 private:
  PreadSource(std::uint64_t len, UniqueFd file) noexcept : len_(len), file_(std::move(file)) {}
  std::uint64_t len_;
  UniqueFd file_;
};

}  // namespace quarnel
