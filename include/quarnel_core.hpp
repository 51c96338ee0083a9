/*
 * quarnel_core.hpp - a header-only C++20 face for quarnel_core.h.
 *
 * Everything here forwards to the C functions; no rule of the library is
 * repeated. A failure the C interface reports (a null handle, a count of 0
 * with an error text, a status of -1) becomes a quarnel::Error whose what()
 * is the library's text, copied before any other call can replace it.
 *
 *   quarnel::Engine engine("events.jsonl");            // throws quarnel::Error
 *   engine.partition_records(8);                        // at most 8, after '\n'
 *   for (std::string_view chunk : engine.chunks()) { ... }
 *
 *   for (quarnel::ByteRange r : quarnel::plan("events.jsonl", 64)) { ... }
 *
 * Threads: as for the C interface. chunk(), chunks() and their iterators only
 * read the handle and may run on several threads at once; the scans, moves and
 * destruction of an Engine must not overlap any other use of it.
 * Lifetimes: every string_view and span handed out points into the Engine's
 * mapping and stays valid until that Engine is destroyed (or moved-from and
 * then destroyed by assignment), also after a later scan.
 */
#ifndef QUARNEL_CORE_HPP
#define QUARNEL_CORE_HPP

#if __cplusplus < 202002L
#error "quarnel_core.hpp needs C++20 (std::span); plain C and older C++ can use quarnel_core.h"
#endif

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarnel_core.h"

namespace quarnel {

using ByteRange = ::ByteRange;
using ChunkRef = ::ChunkRef;

// A failure reported by the library; what() is the library's error text.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How mmap_engine_plan_partition_ranges reads the file.
enum class SourceMode : std::int32_t {
  Mmap = MMAP_ENGINE_SOURCE_MMAP,          // map the whole file
  Windowed = MMAP_ENGINE_SOURCE_WINDOWED,  // one sliding window of window_bytes
  Pread = MMAP_ENGINE_SOURCE_PREAD,        // positioned reads, nothing mapped
};

// The library's default-sized window for SourceMode::Windowed.
inline constexpr std::uint64_t kDefaultWindowBytes = std::uint64_t{1} << 20;

namespace detail {

// Called right after a call reported failure, so the text is still this
// thread's latest.
[[noreturn]] inline void throw_last_error() {
  const char* text = mmap_engine_last_error();
  throw Error(text != nullptr ? text : "quarnel_core reported a failure without a text");
}

// A count of 0 is a failure only when the library left a text.
inline std::uint64_t checked_count(std::uint64_t count) {
  if (count == 0 && mmap_engine_last_error() != nullptr) {
    throw_last_error();
  }
  return count;
}

inline const std::uint8_t* bytes_of(std::string_view s) noexcept {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

// A path with a NUL inside would silently name a shorter path in C.
inline const char* c_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    throw std::invalid_argument("path holds a NUL byte");
  }
  return path.c_str();
}

template <class T>
T view_of(const ChunkRef& c) noexcept;

template <>
inline std::string_view view_of<std::string_view>(const ChunkRef& c) noexcept {
  return {reinterpret_cast<const char*>(c.ptr), static_cast<std::size_t>(c.len)};
}

template <>
inline std::span<const std::byte> view_of<std::span<const std::byte>>(const ChunkRef& c) noexcept {
  return {reinterpret_cast<const std::byte*>(c.ptr), static_cast<std::size_t>(c.len)};
}

inline ChunkRef get_chunk(const CEngineHandle* handle, std::uint64_t index) {
  ChunkRef chunk{};
  if (mmap_engine_get_chunk(handle, index, &chunk) != 0) {
    throw_last_error();
  }
  return chunk;
}

}  // namespace detail

// The chunks of one table, as a sized forward range whose elements are
// views into the mapping (std::string_view or std::span<const std::byte>).
// It fetches each chunk from the library when dereferenced.
template <class View>
class ChunkRange {
 public:
  class iterator {
   public:
    using iterator_concept = std::forward_iterator_tag;
    using iterator_category = std::input_iterator_tag;  // yields values, not references
    using value_type = View;
    using difference_type = std::ptrdiff_t;

    iterator() = default;
    View operator*() const { return detail::view_of<View>(detail::get_chunk(handle_, index_)); }
    iterator& operator++() {
      ++index_;
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++index_;
      return before;
    }
    friend bool operator==(const iterator& a, const iterator& b) noexcept {
      return a.index_ == b.index_;
    }

   private:
    friend class ChunkRange;
    iterator(const CEngineHandle* handle, std::uint64_t index) : handle_(handle), index_(index) {}
    const CEngineHandle* handle_ = nullptr;
    std::uint64_t index_ = 0;
  };

  ChunkRange(const CEngineHandle* handle, std::uint64_t count) : handle_(handle), count_(count) {}
  iterator begin() const { return {handle_, 0}; }
  iterator end() const { return {handle_, count_}; }
  std::size_t size() const noexcept { return static_cast<std::size_t>(count_); }
  bool empty() const noexcept { return count_ == 0; }

 private:
  const CEngineHandle* handle_;
  std::uint64_t count_;
};

// One file mapped whole, read-only, with its current chunk table. Move-only;
// a moved-from Engine holds no handle, and the library answers its calls with
// "handle is null".
class Engine {
 public:
  // Opens and maps `path`. Throws Error ("failed to open or map file", ...).
  explicit Engine(const char* path) : handle_(mmap_engine_open(path)) {
    if (handle_ == nullptr) {
      detail::throw_last_error();
    }
  }
  explicit Engine(const std::string& path) : Engine(detail::c_path(path)) {}

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  Engine(Engine&& other) noexcept
      : handle_(std::exchange(other.handle_, nullptr)), count_(std::exchange(other.count_, 0)) {}
  Engine& operator=(Engine&& other) noexcept {
    if (this != &other) {
      mmap_engine_free(handle_);
      handle_ = std::exchange(other.handle_, nullptr);
      count_ = std::exchange(other.count_, 0);
    }
    return *this;
  }
  ~Engine() { mmap_engine_free(handle_); }

  // Each scan replaces the table and returns its size; 0 for an empty file.
  // A failure throws Error and leaves the previous table.

  // Fixed pieces of `size` bytes, delimiters ignored.
  std::uint64_t scan_fixed(std::uint64_t size) { return keep(mmap_engine_scan_fixed(handle_, size)); }

  // Chunks of at least `size` bytes, each ending just after a delimiter.
  std::uint64_t scan_chunks(std::uint64_t size, std::uint8_t delimiter = '\n') {
    return keep(mmap_engine_scan_chunks_ex(handle_, size, delimiter));
  }
  std::uint64_t scan_chunks(std::uint64_t size, std::string_view delimiter) {
    return keep(
        mmap_engine_scan_chunks_pattern(handle_, size, detail::bytes_of(delimiter), delimiter.size()));
  }

  // At most `partitions` balanced partitions, each ending just after a
  // delimiter.
  std::uint64_t partition_records(std::uint64_t partitions, std::uint8_t delimiter = '\n') {
    return keep(mmap_engine_partition_records(handle_, partitions, delimiter));
  }
  std::uint64_t partition_records(std::uint64_t partitions, std::string_view delimiter) {
    return keep(mmap_engine_partition_records_pattern(handle_, partitions, detail::bytes_of(delimiter),
                                                      delimiter.size()));
  }

  // At most `partitions` balanced partitions where a delimiter inside a
  // quoted field (an odd number of `quote` bytes before it) ends nothing;
  // `threads` may count the quotes (0 and 1: this thread alone).
  std::uint64_t partition_records_quoted(std::uint64_t partitions, std::string_view delimiter = "\n",
                                         char quote = '"', std::uint32_t threads = 0) {
    return keep(mmap_engine_partition_records_quoted(handle_, partitions, detail::bytes_of(delimiter),
                                                     delimiter.size(), static_cast<std::uint8_t>(quote),
                                                     threads));
  }

  // The size of the current table (0 before any scan).
  std::size_t size() const noexcept { return static_cast<std::size_t>(count_); }

  // Chunk `index` of the current table. Throws Error ("chunk index out of
  // bounds", "handle is null", ...).
  ChunkRef chunk_ref(std::uint64_t index) const { return detail::get_chunk(handle_, index); }
  std::string_view chunk(std::uint64_t index) const {
    return detail::view_of<std::string_view>(chunk_ref(index));
  }
  std::span<const std::byte> chunk_bytes(std::uint64_t index) const {
    return detail::view_of<std::span<const std::byte>>(chunk_ref(index));
  }

  // The current table, for range-for. The range must not outlive a rescan.
  ChunkRange<std::string_view> chunks() const { return {handle_, count_}; }
  ChunkRange<std::span<const std::byte>> chunk_spans() const { return {handle_, count_}; }

  // The C handle, still owned by this Engine.
  CEngineHandle* native_handle() const noexcept { return handle_; }

 private:
  std::uint64_t keep(std::uint64_t count) {
    count_ = detail::checked_count(count);
    return count_;
  }

  CEngineHandle* handle_ = nullptr;
  std::uint64_t count_ = 0;
};

// Plans at most `partitions` balanced partitions of the file at `path` and
// returns them as ranges. Asks for the count first and asks again for as long
// as the file grows between calls, so the result is one whole plan. Throws
// Error ("range planning failed: ...", argument texts).
inline std::vector<ByteRange> plan(const std::string& path, std::uint64_t partitions,
                                   std::string_view delimiter = "\n",
                                   SourceMode mode = SourceMode::Pread,
                                   std::uint64_t window_bytes = kDefaultWindowBytes) {
  const char* c_path = detail::c_path(path);
  std::vector<ByteRange> ranges;
  for (;;) {
    std::uint64_t count = 0;
    const std::int32_t status = mmap_engine_plan_partition_ranges(
        c_path, partitions, detail::bytes_of(delimiter), delimiter.size(),
        static_cast<std::int32_t>(mode), window_bytes, ranges.empty() ? nullptr : ranges.data(),
        ranges.size(), &count);
    if (status == 0) {
      ranges.resize(static_cast<std::size_t>(count));
      return ranges;
    }
    if (status != -2) {
      detail::throw_last_error();
    }
    ranges.resize(static_cast<std::size_t>(count));
  }
}

inline std::vector<ByteRange> plan(const std::string& path, std::uint64_t partitions, char delimiter,
                                   SourceMode mode = SourceMode::Pread,
                                   std::uint64_t window_bytes = kDefaultWindowBytes) {
  return plan(path, partitions, std::string_view(&delimiter, 1), mode, window_bytes);
}

// As plan, with the quote-aware rule of Engine::partition_records_quoted.
// Throws Error, also "delimiter must not contain the quote byte".
inline std::vector<ByteRange> plan_quoted(const std::string& path, std::uint64_t partitions,
                                          std::string_view delimiter = "\n", char quote = '"',
                                          SourceMode mode = SourceMode::Pread, std::uint32_t threads = 0,
                                          std::uint64_t window_bytes = kDefaultWindowBytes) {
  const char* c_path = detail::c_path(path);
  std::vector<ByteRange> ranges;
  for (;;) {
    std::uint64_t count = 0;
    const std::int32_t status = mmap_engine_plan_partition_ranges_quoted(
        c_path, partitions, detail::bytes_of(delimiter), delimiter.size(),
        static_cast<std::uint8_t>(quote), static_cast<std::int32_t>(mode), window_bytes, threads,
        ranges.empty() ? nullptr : ranges.data(), ranges.size(), &count);
    if (status == 0) {
      ranges.resize(static_cast<std::size_t>(count));
      return ranges;
    }
    if (status != -2) {
      detail::throw_last_error();
    }
    ranges.resize(static_cast<std::size_t>(count));
  }
}

}  // namespace quarnel

#endif  // QUARNEL_CORE_HPP
