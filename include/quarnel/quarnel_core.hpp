/*
 * quarnel_core.hpp - a header-only C++20 face for quarnel_core.h.
 *
 * Everything here forwards to the C functions; no rule of the library is
 * repeated. A failure the C interface reports (a null handle, a count of 0
 * with an error text, a status of -1) becomes a quarnel::Error whose what()
 * is the library's text, copied before any other call can replace it, whose
 * os_error() is mmap_engine_last_os_error() and whose kind() is
 * mmap_engine_last_error_kind(), what a caller branches on. When the system refused a
 * path (open, or a plan's open), what() adds the reason and the path:
 * "failed to open or map file: No such file or directory (os error 2)
 * [events.jsonl]". A path with a NUL byte, which C would cut short, throws
 * quarnel::Error too.
 *
 *   quarnel::Engine engine("events.jsonl");            // throws quarnel::Error
 *   engine.partition_records(8);                        // at most 8, after '\n'
 *   for (std::string_view chunk : engine.chunks()) { ... }
 *
 *   for (quarnel::ByteRange r : quarnel::plan("events.jsonl", 64)) { ... }
 *   auto rows = quarnel::plan_csv("sales.csv", 64, {.sep = ';'});  // one plan, made once
 *
 * Threads: as for the C interface. chunk(), chunks() and their iterators only
 * read the handle and may run on several threads at once; the scans, moves,
 * assignments and destruction of an Engine must not overlap any other use of
 * it. plan(), plan_quoted() and plan_csv() may run on any number of threads.
 * Lifetimes: every string_view, span and ChunkRef handed out points into the
 * mapping of the handle the Engine holds, and stays valid, also after a later
 * scan, until that handle is freed: when the Engine holding it is destroyed,
 * or is assigned to (assignment frees the handle it held before taking the
 * other's). A move hands the handle, and with it every view, to the new
 * Engine. The calls that hand out views cannot be made on a temporary Engine
 * (they are deleted for rvalues), and clang also flags a view returned past
 * the end of a local Engine. A ChunkRange from chunks() or chunk_spans()
 * belongs to one table: after a rescan (or once its Engine was moved from or
 * assigned to) it throws quarnel::Error rather than read another table. That
 * check reads the Engine object the range came from, so it only works while
 * that object exists: a range kept past the object's end (destroyed, or
 * relocated by a std::vector<Engine> that grows) dangles, and nothing
 * catches its use. Take chunks() again after such a move.
 */
#ifndef QUARNEL_CORE_HPP
#define QUARNEL_CORE_HPP

#if __cplusplus < 202002L
#error "quarnel_core.hpp needs C++20 (std::span); plain C and older C++ can use quarnel_core.h"
#endif

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "quarnel_core.h"

// Marks a member function whose result borrows from the object it is called
// on, so that clang warns when the result outlives it.
#if defined(__has_cpp_attribute)
#if __has_cpp_attribute(clang::lifetimebound)
#define QUARNEL_LIFETIMEBOUND [[clang::lifetimebound]]
#endif
#endif
#ifndef QUARNEL_LIFETIMEBOUND
#define QUARNEL_LIFETIMEBOUND
#endif

namespace quarnel {

using ByteRange = ::ByteRange;
using ChunkRef = ::ChunkRef;

// A header-only library has no translation unit of its own to hold Error's
// vtable: every user's holds a copy, which is harmless. The 4-byte kind after
// the error code pads an Error to a multiple of 8, which is harmless too.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wweak-vtables"
#pragma clang diagnostic ignored "-Wpadded"
#endif

// What kind of failure an Error is: the values of
// mmap_engine_last_error_kind, whose table in quarnel_core.h says which
// failures are of which kind.
enum class ErrorKind : std::int32_t {
  None = MMAP_ENGINE_ERROR_NONE,  // only for an Error made without a kind
  InvalidArgument = MMAP_ENGINE_ERROR_INVALID_ARGUMENT,
  Os = MMAP_ENGINE_ERROR_OS,  // os_error() says why, but for a read callback's status
  InvalidData = MMAP_ENGINE_ERROR_INVALID_DATA,
  Changed = MMAP_ENGINE_ERROR_CHANGED,  // since it was indexed or opened: plan or index it again
  NoExactCsvCut = MMAP_ENGINE_ERROR_NO_EXACT_CSV_CUT,  // plan the file as one range
  OutOfMemory = MMAP_ENGINE_ERROR_OUT_OF_MEMORY,
  Internal = MMAP_ENGINE_ERROR_INTERNAL,
  Limit = MMAP_ENGINE_ERROR_LIMIT,
};

// A failure reported by the library (or by this header's own checks); what()
// is the library's text, os_error() the operating system's error number
// behind it (mmap_engine_last_os_error), 0 when there is none, and kind()
// what kind of failure it is (mmap_engine_last_error_kind; InvalidArgument
// for this header's own checks).
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& what, int os_error = 0, ErrorKind kind = ErrorKind::None)
      : std::runtime_error(what), code_(code_of(os_error)), kind_(kind) {}
  explicit Error(const char* what, int os_error = 0, ErrorKind kind = ErrorKind::None)
      : std::runtime_error(what), code_(code_of(os_error)), kind_(kind) {}

  int os_error() const noexcept { return code_.value(); }
  // The same number as an error code (generic category), for comparing with
  // std::errc; empty when there is none.
  const std::error_code& code() const noexcept { return code_; }
  ErrorKind kind() const noexcept { return kind_; }

 private:
  static std::error_code code_of(int os_error) noexcept {
    return os_error == 0 ? std::error_code() : std::error_code(os_error, std::generic_category());
  }

  std::error_code code_;
  ErrorKind kind_;
};

#if defined(__clang__)
#pragma clang diagnostic pop
#endif

// How mmap_engine_plan_partition_ranges reads the file.
enum class SourceMode : std::int32_t {
  Mmap = MMAP_ENGINE_SOURCE_MMAP,          // map the whole file
  Windowed = MMAP_ENGINE_SOURCE_WINDOWED,  // one sliding window of window_bytes
  Pread = MMAP_ENGINE_SOURCE_PREAD,        // positioned reads, nothing mapped
};

// The library's default-sized window for SourceMode::Windowed.
inline constexpr std::uint64_t kDefaultWindowBytes = std::uint64_t{1} << 20;

namespace detail {

// A uint64_t count as a size_t. They are one type on 64-bit systems, where
// a cast would be useless; as a template, the cast is only instantiated
// where the types differ.
template <class U>
constexpr std::size_t to_size(U n) noexcept {
  if constexpr (std::is_same_v<std::size_t, U>) {
    return n;
  } else {
    return static_cast<std::size_t>(n);
  }
}

// The text of the library's last failure on this thread, with what a path
// failure needs to be acted on: when there is an error number, the reason
// (unless the text already ends with it) and, when `path` is given, the
// path in brackets.
inline std::string last_error_text(const char* path) {
  const char* text = mmap_engine_last_error();
  std::string message = text != nullptr ? text : "quarnel_core reported a failure without a text";
  const int os_error = mmap_engine_last_os_error();
  if (os_error != 0) {
    const std::string number = " (os error " + std::to_string(os_error) + ")";
    if (!std::string_view(message).ends_with(number)) {
      message += ": " + std::generic_category().message(os_error) + number;
    }
    if (path != nullptr) {
      message += " [";
      message += path;
      message += "]";
    }
  }
  return message;
}

// Called right after a call reported failure, so the text and number are
// still this thread's latest. `path` is the path the call opened, if any.
// "failed to open or map file" is one text for every cause; a FIFO or a
// socket behind it (known from a stat of the path) is named as the
// positioned-read road names it.
[[noreturn]] inline void throw_last_error(const char* path = nullptr) {
  const int os_error = mmap_engine_last_os_error();
  const auto kind = static_cast<ErrorKind>(mmap_engine_last_error_kind());
  const char* text = mmap_engine_last_error();
  std::string message = last_error_text(path);
  constexpr std::string_view open_failed = "failed to open or map file";
  struct stat st {};
  if ((os_error == ESPIPE || os_error == ENXIO) && text != nullptr && path != nullptr &&
      std::string_view(text).ends_with(open_failed) && ::stat(path, &st) == 0 &&
      (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
    message.insert(std::string_view(text).size(),
                   ": file is a FIFO or socket, which has no size and cannot be mapped or read at an "
                   "offset");
  }
  throw Error(message, os_error, kind);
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
  if (const std::size_t nul = path.find('\0'); nul != std::string::npos) {
    throw Error("path holds a NUL byte at position " + std::to_string(nul), 0,
                ErrorKind::InvalidArgument);
  }
  return path.c_str();
}

template <class T>
T view_of(const ChunkRef& c) noexcept;

template <>
inline std::string_view view_of<std::string_view>(const ChunkRef& c) noexcept {
  return {reinterpret_cast<const char*>(c.ptr), to_size(c.len)};
}

template <>
inline std::span<const std::byte> view_of<std::span<const std::byte>>(const ChunkRef& c) noexcept {
  return {reinterpret_cast<const std::byte*>(c.ptr), to_size(c.len)};
}

inline ChunkRef get_chunk(const CEngineHandle* handle, std::uint64_t index) {
  ChunkRef chunk{};
  if (mmap_engine_get_chunk(handle, index, &chunk) != 0) {
    throw_last_error();
  }
  return chunk;
}

// Every table an Engine stores gets a number never used before in this
// process, so that a ChunkRange can tell its own table from any later one,
// whichever Engine or handle that belongs to. 0 stands for no table.
inline std::uint64_t next_table_id() noexcept {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

inline constexpr const char* kStaleRange =
    "chunk range used after a rescan of its Engine (or after the Engine was moved from or assigned to)";

}  // namespace detail

// A CSV dialect in pandas' terms, for the rule that cuts where pandas' C
// parser (engine="c") ends a row. Unset optional bytes are std::nullopt.
struct CsvDialect {
  char sep = ',';
  char quotechar = '"';
  bool quoting = true;  // false is csv.QUOTE_NONE: quotechar is an ordinary byte
  bool doublequote = true;
  std::optional<char> escapechar;
  std::optional<char> comment;
  std::optional<char> lineterminator;  // nullopt: \n, \r\n and a lone \r end rows
  bool skipinitialspace = false;
  bool skip_blank_lines = true;
};

namespace detail {

inline std::int16_t optional_byte(const std::optional<char>& c) noexcept {
  return c ? static_cast<std::int16_t>(static_cast<unsigned char>(*c)) : std::int16_t{-1};
}

inline MmapEngineCsvDialect c_dialect(const CsvDialect& d) noexcept {
  MmapEngineCsvDialect out = MMAP_ENGINE_CSV_DIALECT_INIT;
  out.sep = static_cast<std::uint8_t>(d.sep);
  out.quotechar = static_cast<std::uint8_t>(d.quotechar);
  out.quoting = d.quoting ? 1 : 0;
  out.doublequote = d.doublequote ? 1 : 0;
  out.escapechar = optional_byte(d.escapechar);
  out.comment = optional_byte(d.comment);
  out.lineterminator = optional_byte(d.lineterminator);
  out.skipinitialspace = d.skipinitialspace ? 1 : 0;
  out.skip_blank_lines = d.skip_blank_lines ? 1 : 0;
  return out;
}

// The library's defaults for this header's struct. mmap_engine_plan_options_init
// cannot fail for a struct of its own size.
inline MmapEnginePlanOptions default_options() noexcept {
  MmapEnginePlanOptions options;
  (void)mmap_engine_plan_options_init(&options, sizeof options);
  return options;
}

// Options for `rule` with `delimiter`; an empty delimiter stays one (the
// library reads NULL with length 0 as "\n", an empty view must not).
inline MmapEnginePlanOptions plan_options(std::uint32_t rule, std::uint64_t partitions,
                                          std::string_view delimiter, std::uint32_t threads) noexcept {
  static constexpr std::uint8_t kNothing = 0;
  MmapEnginePlanOptions options = default_options();
  options.rule = rule;
  options.requested_partitions = partitions;
  options.delimiter = delimiter.data() == nullptr ? &kNothing : bytes_of(delimiter);
  options.delimiter_len = delimiter.size();
  options.threads = threads;
  return options;
}

}  // namespace detail

class Engine;

// The chunks of one table, as a sized forward range whose elements are
// views into the mapping (std::string_view or std::span<const std::byte>).
// It fetches each chunk from the library when dereferenced. It belongs to
// the table its Engine held when it was made: once the Engine has stored
// another (a rescan) or given up its handle (moved from, assigned to), the
// range and its iterators throw Error instead of reading. The Engine must
// outlive it.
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
    View operator*() const {
      ChunkRange::check(live_, table_);
      return detail::view_of<View>(detail::get_chunk(handle_, index_));
    }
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
    iterator(const ChunkRange& range, std::uint64_t index)
        : handle_(range.handle_), live_(range.live_), table_(range.table_), index_(index) {}
    const CEngineHandle* handle_ = nullptr;
    const std::uint64_t* live_ = nullptr;
    std::uint64_t table_ = 0;
    std::uint64_t index_ = 0;
  };

  iterator begin() const {
    check(live_, table_);
    return {*this, 0};
  }
  iterator end() const {
    check(live_, table_);
    return {*this, count_};
  }
  std::size_t size() const {
    check(live_, table_);
    return detail::to_size(count_);
  }
  bool empty() const { return size() == 0; }

 private:
  friend class Engine;
  // `live` points at the Engine's current table number.
  ChunkRange(const CEngineHandle* handle, const std::uint64_t* live, std::uint64_t count)
      : handle_(handle), live_(live), table_(*live), count_(count) {}

  static void check(const std::uint64_t* live, std::uint64_t table) {
    if (live == nullptr || *live != table) {
      throw Error(detail::kStaleRange, 0, ErrorKind::InvalidArgument);
    }
  }

  const CEngineHandle* handle_;
  const std::uint64_t* live_;
  std::uint64_t table_;
  std::uint64_t count_;
};

// One file mapped whole, read-only, with its current chunk table. Move-only;
// a moved-from Engine holds no handle, and the library answers its calls with
// "handle is null". The calls that hand out views into the mapping exist for
// Engines that outlive the call only: on a temporary they do not compile.
class Engine {
 public:
  // Opens and maps `path`. Throws Error ("failed to open or map file: <the
  // reason> [path]", "path is null", ...).
  explicit Engine(const char* path) : handle_(mmap_engine_open(path)) {
    if (handle_ == nullptr) {
      detail::throw_last_error(path);
    }
  }
  explicit Engine(const std::string& path) : Engine(detail::c_path(path)) {}

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  Engine(Engine&& other) noexcept
      : handle_(std::exchange(other.handle_, nullptr)),
        count_(std::exchange(other.count_, 0)),
        table_(std::exchange(other.table_, 0)) {}
  // Frees the handle this held, and with it every view into its mapping.
  Engine& operator=(Engine&& other) noexcept {
    if (this != &other) {
      mmap_engine_free(handle_);
      handle_ = std::exchange(other.handle_, nullptr);
      count_ = std::exchange(other.count_, 0);
      table_ = std::exchange(other.table_, 0);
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

  // At most `partitions` balanced partitions that start where pandas' C
  // parser starts a row of the file read with `dialect` (see plan_csv).
  std::uint64_t partition_csv(std::uint64_t partitions, const CsvDialect& dialect = {},
                              std::uint32_t threads = 0) {
    MmapEnginePlanOptions options =
        detail::plan_options(MMAP_ENGINE_RULE_CSV, partitions, "\n", threads);
    options.csv = detail::c_dialect(dialect);
    return keep(mmap_engine_partition_with_options(handle_, &options));
  }

  // The size of the current table (0 before any scan).
  std::size_t size() const noexcept { return detail::to_size(count_); }

  // Chunk `index` of the current table. Throws Error ("chunk index out of
  // bounds", "handle is null", ...).
  ChunkRef chunk_ref(std::uint64_t index) const& QUARNEL_LIFETIMEBOUND {
    return detail::get_chunk(handle_, index);
  }
  std::string_view chunk(std::uint64_t index) const& QUARNEL_LIFETIMEBOUND {
    return detail::view_of<std::string_view>(chunk_ref(index));
  }
  std::span<const std::byte> chunk_bytes(std::uint64_t index) const& QUARNEL_LIFETIMEBOUND {
    return detail::view_of<std::span<const std::byte>>(chunk_ref(index));
  }

  // The current table, for range-for; it throws once a rescan replaced it.
  ChunkRange<std::string_view> chunks() const& QUARNEL_LIFETIMEBOUND {
    return {handle_, &table_, count_};
  }
  ChunkRange<std::span<const std::byte>> chunk_spans() const& QUARNEL_LIFETIMEBOUND {
    return {handle_, &table_, count_};
  }

  // The C handle, still owned by this Engine.
  CEngineHandle* native_handle() const& noexcept QUARNEL_LIFETIMEBOUND { return handle_; }

  // A temporary Engine frees its handle at the end of the statement, so
  // whatever these return would dangle at once.
  ChunkRef chunk_ref(std::uint64_t index) const&& = delete;
  std::string_view chunk(std::uint64_t index) const&& = delete;
  std::span<const std::byte> chunk_bytes(std::uint64_t index) const&& = delete;
  ChunkRange<std::string_view> chunks() const&& = delete;
  ChunkRange<std::span<const std::byte>> chunk_spans() const&& = delete;
  CEngineHandle* native_handle() const&& noexcept = delete;

 private:
  std::uint64_t keep(std::uint64_t count) {
    count_ = detail::checked_count(count);
    table_ = detail::next_table_id();
    return count_;
  }

  CEngineHandle* handle_ = nullptr;
  std::uint64_t count_ = 0;
  std::uint64_t table_ = 0;  // detail::next_table_id() of the current table; 0 for none
};

// plan(), plan_quoted() and plan_csv() each make one planning call: the
// library plans once into an object that holds the ranges. (Before plans were
// objects, plan() asked for the count first and then again for the ranges, up
// to this many calls in all while the file grew; kept for hosts that name it.)
inline constexpr int kPlanCalls = 1;

namespace detail {

// Frees a plan object when the wrapper is done copying it.
struct PlanDeleter {
  void operator()(MmapEnginePlan* plan) const noexcept { mmap_engine_plan_free(plan); }
};
using PlanPtr = std::unique_ptr<MmapEnginePlan, PlanDeleter>;

// One plan of the file at `path`, made once, as ranges. Throws Error.
inline std::vector<ByteRange> plan_path(const std::string& path, MmapEnginePlanOptions options,
                                        SourceMode mode, std::uint64_t window_bytes) {
  const char* c_path = detail::c_path(path);
  options.source_mode = static_cast<std::int32_t>(mode);
  options.window_bytes = window_bytes;
  const PlanPtr plan(mmap_engine_plan_path(c_path, &options));
  if (plan == nullptr) {
    throw_last_error(c_path);
  }
  const ByteRange* ranges = mmap_engine_plan_ranges(plan.get());
  return std::vector<ByteRange>(ranges, ranges + mmap_engine_plan_count(plan.get()));
}

}  // namespace detail

// Plans at most `partitions` balanced partitions of the file at `path` and
// returns them as ranges, in one planning call. Throws Error ("range planning
// failed: ...", argument texts).
inline std::vector<ByteRange> plan(const std::string& path, std::uint64_t partitions,
                                   std::string_view delimiter = "\n",
                                   SourceMode mode = SourceMode::Pread,
                                   std::uint64_t window_bytes = kDefaultWindowBytes) {
  return detail::plan_path(path,
                           detail::plan_options(MMAP_ENGINE_RULE_DELIMITER, partitions, delimiter, 0),
                           mode, window_bytes);
}

// As plan, with the quote-aware rule of Engine::partition_records_quoted.
// Throws Error, also "delimiter must not contain the quote byte".
inline std::vector<ByteRange> plan_quoted(const std::string& path, std::uint64_t partitions,
                                          std::string_view delimiter = "\n", char quote = '"',
                                          SourceMode mode = SourceMode::Pread, std::uint32_t threads = 0,
                                          std::uint64_t window_bytes = kDefaultWindowBytes) {
  MmapEnginePlanOptions options =
      detail::plan_options(MMAP_ENGINE_RULE_QUOTE_PARITY, partitions, delimiter, threads);
  options.csv.quotechar = static_cast<std::uint8_t>(quote);
  return detail::plan_path(path, options, mode, window_bytes);
}

// As plan, with ranges that start where pandas' C parser starts a row of the
// file read with `dialect`. Throws Error, also for a dialect the library
// cannot take (the text names the keyword), and of kind NoExactCsvCut for a
// file no cut is exact for, which plans as one range.
inline std::vector<ByteRange> plan_csv(const std::string& path, std::uint64_t partitions,
                                       const CsvDialect& dialect = {},
                                       SourceMode mode = SourceMode::Pread,
                                       std::uint64_t window_bytes = kDefaultWindowBytes,
                                       std::uint32_t threads = 0) {
  MmapEnginePlanOptions options = detail::plan_options(MMAP_ENGINE_RULE_CSV, partitions, "\n", threads);
  options.csv = detail::c_dialect(dialect);
  return detail::plan_path(path, options, mode, window_bytes);
}

inline std::vector<ByteRange> plan(const std::string& path, std::uint64_t partitions, char delimiter,
                                   SourceMode mode = SourceMode::Pread,
                                   std::uint64_t window_bytes = kDefaultWindowBytes) {
  return plan(path, partitions, std::string_view(&delimiter, 1), mode, window_bytes);
}

// Reads for plan_reader: copies up to out.size() bytes of the object from
// `offset` into out and returns how many (fewer is fine: it is asked again
// for the rest). An exception ends the plan and leaves plan_reader as itself.
// Called from the library's threads too when options.threads > 1.
using ReadFunction = std::function<std::size_t(std::uint64_t offset, std::span<std::uint8_t> out)>;

namespace detail {

struct PlanFree {
  void operator()(MmapEnginePlan* plan) const noexcept { mmap_engine_plan_free(plan); }
};

// Carries `read` across the C boundary: no exception crosses it, the first
// one is kept and thrown again once the plan has ended.
struct ReadTrampoline {
  const ReadFunction& read;
  std::mutex lock;
  std::exception_ptr failure;

  static std::int32_t call(void* context, std::uint64_t offset, std::uint64_t length,
                           std::uint8_t* buffer, std::uint64_t* bytes_read) noexcept {
    auto& self = *static_cast<ReadTrampoline*>(context);
    try {
      *bytes_read = self.read(offset, std::span<std::uint8_t>(buffer, to_size(length)));
      return 0;
    } catch (...) {
      const std::lock_guard<std::mutex> hold(self.lock);
      if (!self.failure) {
        self.failure = std::current_exception();
      }
      return -1;
    }
  }
};

}  // namespace detail

// The default options: one partition of newline records (set
// requested_partitions, and the rule and its members as needed).
inline MmapEnginePlanOptions plan_options() noexcept { return detail::default_options(); }

// Plans the `size` bytes that `read` gives, by the rule in `options`
// (mmap_engine_plan_reader): the same ranges as a path plan of the same
// bytes. Throws what `read` threw, or Error ("range planning failed: ...",
// the argument texts).
inline std::vector<ByteRange> plan_reader(std::uint64_t size, const ReadFunction& read,
                                          const MmapEnginePlanOptions& options) {
  detail::ReadTrampoline trampoline{read, {}, {}};
  std::unique_ptr<MmapEnginePlan, detail::PlanFree> plan(
      mmap_engine_plan_reader(size, &detail::ReadTrampoline::call, &trampoline, &options));
  if (trampoline.failure) {
    std::rethrow_exception(trampoline.failure);
  }
  if (!plan) {
    detail::throw_last_error();
  }
  const ByteRange* ranges = mmap_engine_plan_ranges(plan.get());
  return std::vector<ByteRange>(ranges, ranges + detail::to_size(mmap_engine_plan_count(plan.get())));
}

// ---- Compressed files (MMAP_ENGINE_FEATURE_COMPRESSED) ---------------------

enum class Compression : std::int32_t {
  Infer = MMAP_ENGINE_COMPRESSION_INFER,  // by the file's first bytes
  None = MMAP_ENGINE_COMPRESSION_NONE,
  Gzip = MMAP_ENGINE_COMPRESSION_GZIP,
  Zstd = MMAP_ENGINE_COMPRESSION_ZSTD,
};

// The index of one gzip or zstd file: build it once, keep its bytes beside
// the file, and plan and read ranges of the decompressed bytes with it.
// Move-only; immutable, so any number of threads may use one at once.
class CompressedIndex {
 public:
  // Decompresses and checks the whole file (mmap_engine_index_build_limited);
  // spacing 0 is 8 MiB, zstd_window_limit 0 is 128 MiB, and plans with the
  // index keep its limit. Throws Error ("index build failed: ...").
  static CompressedIndex build(const std::string& path, Compression compression = Compression::Infer,
                               std::uint64_t spacing = 0, std::uint32_t threads = 0,
                               std::uint64_t zstd_window_limit = 0) {
    const char* p = detail::c_path(path);
    MmapEngineIndex* index = mmap_engine_index_build_limited(p, static_cast<std::int32_t>(compression),
                                                             spacing, threads, zstd_window_limit);
    if (index == nullptr) {
      detail::throw_last_error(p);
    }
    return CompressedIndex(index);
  }
  // Reads back the bytes of to_bytes(). Throws Error ("index refused: ...").
  static CompressedIndex from_bytes(std::span<const std::uint8_t> bytes) {
    MmapEngineIndex* index = mmap_engine_index_deserialize(bytes.data(), bytes.size());
    if (index == nullptr) {
      detail::throw_last_error();
    }
    return CompressedIndex(index);
  }

  CompressedIndex(CompressedIndex&& other) noexcept : index_(std::exchange(other.index_, nullptr)) {}
  CompressedIndex& operator=(CompressedIndex&& other) noexcept {
    if (this != &other) {
      mmap_engine_index_free(std::exchange(index_, std::exchange(other.index_, nullptr)));
    }
    return *this;
  }
  CompressedIndex(const CompressedIndex&) = delete;
  CompressedIndex& operator=(const CompressedIndex&) = delete;
  ~CompressedIndex() { mmap_engine_index_free(index_); }

  std::vector<std::uint8_t> to_bytes() const {
    std::uint64_t len = 0;
    if (mmap_engine_index_serialize(index_, nullptr, 0, &len) == -1) {
      detail::throw_last_error();
    }
    std::vector<std::uint8_t> bytes(detail::to_size(len));
    if (mmap_engine_index_serialize(index_, bytes.data(), bytes.size(), &len) != 0) {
      detail::throw_last_error();
    }
    return bytes;
  }
  Compression compression() const noexcept {
    return static_cast<Compression>(mmap_engine_index_compression(index_));
  }
  std::uint64_t decompressed_size() const noexcept {
    return mmap_engine_index_decompressed_size(index_);
  }
  std::uint64_t compressed_size() const noexcept { return mmap_engine_index_compressed_size(index_); }
  std::uint64_t checkpoints() const noexcept { return mmap_engine_index_checkpoints(index_); }
  const MmapEngineIndex* get() const noexcept { return index_; }

 private:
  explicit CompressedIndex(MmapEngineIndex* index) noexcept : index_(index) {}
  MmapEngineIndex* index_;
};

// The plan of `options`' rule over the decompressed bytes of the file at
// `path` (a plain file is planned as plan_path plans it); `index` may be
// null, and one is then built within the call. Throws Error ("range planning
// failed: ...", the argument texts).
inline std::vector<ByteRange> plan_compressed(const std::string& path,
                                              const MmapEnginePlanOptions& options,
                                              const CompressedIndex* index = nullptr,
                                              Compression compression = Compression::Infer) {
  const char* p = detail::c_path(path);
  const detail::PlanPtr plan(mmap_engine_plan_compressed(
      p, static_cast<std::int32_t>(compression), index != nullptr ? index->get() : nullptr, &options));
  if (plan == nullptr) {
    detail::throw_last_error(p);
  }
  const ByteRange* ranges = mmap_engine_plan_ranges(plan.get());
  return std::vector<ByteRange>(ranges, ranges + detail::to_size(mmap_engine_plan_count(plan.get())));
}

// The decompressed bytes [start, end) of the file at `path`, decoded with
// at most zstd_window_limit bytes of zstd window (0: the index's limit).
// Throws Error ("range read failed: ...", the argument texts).
inline std::string read_compressed(const std::string& path, const CompressedIndex& index,
                                   std::uint64_t start, std::uint64_t end,
                                   std::uint64_t zstd_window_limit = 0) {
  const char* p = detail::c_path(path);
  // A range the index does not hold is the library's to refuse, before its
  // length is allocated here.
  const bool held = start <= end && end <= index.decompressed_size();
  std::string out(held ? detail::to_size(end - start) : 0, '\0');
  if (mmap_engine_read_compressed_limited(p, index.get(), start, end,
                                          reinterpret_cast<std::uint8_t*>(out.data()), out.size(),
                                          zstd_window_limit) != 0) {
    detail::throw_last_error(p);
  }
  return out;
}

}  // namespace quarnel

#endif  // QUARNEL_CORE_HPP
