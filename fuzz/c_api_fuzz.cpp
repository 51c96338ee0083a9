// Fuzz-chosen sequences of export calls on one temporary file whose contents
// come from the input, with null pointers wherever a null is to be refused.
// After every call it checks what a host relies on:
// - a success leaves no error text, and a table or plan equals the plain
//   reference: its ranges tile the file from 0 to its length, and every range
//   but the last of a delimiter-aware table ends just after a delimiter;
// - a failure returns its sentinel with its text, and changes nothing: every
//   handle keeps its count and the records fetched from it, out_count and the
//   caller's buffers stay as they were;
// - a chunk fetched earlier stays readable until its handle is freed, also
//   after a later scan replaced the table;
// - after every input, with all handles freed, no descriptor and no mapping
//   of the file is left.
//
// One file per process, rewritten for each input (never while a handle maps
// it), in a directory under $TMPDIR that is removed at exit.

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/reference.h"
#include "quarnel_core.h"

namespace {

using quarnel::fuzz::Bytes;
using quarnel::fuzz::check;
using quarnel::fuzz::Ranges;

// Cap on the generated file contents, in bytes. It is passed to consume_contents as the limit for
// each input.
constexpr std::size_t kMaxContents = 4096;
constexpr std::size_t kMaxHandles = 3;
// Bounds both record lists of a slot. check_unchanged walks both lists of each slot it is given,
// so this also bounds the work done after each refusal.
constexpr std::size_t kMaxKept = 32;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

class TempFile {
 public:
  // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and the file
  // paths can be built only after it returns. The file behind missing_ is never created, which
  // makes it a dependable target for failed opens.
  TempFile() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/quarnel-fuzz-XXXXXX";
    check(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    dir_ = pattern;
    path_ = dir_ + "/data.bin";
    missing_ = dir_ + "/missing.bin";
  }
  // The file goes first, because rmdir refuses a directory that still has an entry.
  ~TempFile() {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // O_TRUNC empties the same file instead of making a new one. Under a live mapping, touching
  // pages past the new end would raise SIGBUS, so this runs only before a Session opens handles.
  // Empty contents skip the loop and leave a file of length 0.
  void write(const Bytes& contents) const {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    check(fd >= 0, "open for writing");
    std::size_t done = 0;
    // A single write may take fewer bytes than asked, so the loop continues from done until the
    // whole buffer is in the file.
    while (done < contents.size()) {
      const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
      check(n > 0, "write");
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }

  const std::string& path() const { return path_; }
  const std::string& missing() const { return missing_; }

 private:
  std::string dir_;
  std::string path_;
  std::string missing_;
};

// The object is built on first use and then shared, so path() and missing() give the same
// character pointers for the whole process. plan() relies on that when it compares path pointers
// instead of text.
const TempFile& temp_file() {
  static const TempFile file;
  return file;
}

// The result includes the descriptor that opendir itself holds. Two calls both carry that extra
// one, so only a difference between counts means anything, not the number alone.
int count_open_fds() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  check(dir != nullptr, "opendir /proc/self/fd");
  while (const dirent* entry = ::readdir(dir)) {
    count += entry->d_name[0] != '.' ? 1 : 0;
  }
  ::closedir(dir);
  return count;
}

// Counts the lines of the process's memory map that contain the path. A mapping outlives the
// closing of its descriptor, so count_open_fds would not notice one left behind.
int count_mappings_of(const std::string& path) {
  FILE* maps = std::fopen("/proc/self/maps", "re");
  check(maps != nullptr, "fopen /proc/self/maps");
  int count = 0;
  char* line = nullptr;
  std::size_t cap = 0;
  ssize_t n = 0;
  // getline allocates and grows the buffer as needed and returns -1 at the end, so one buffer
  // serves every line and is freed once after the loop.
  while ((n = ::getline(&line, &cap, maps)) > 0) {
    const std::string_view text(line, static_cast<std::size_t>(n));
    count += text.find(path) != std::string_view::npos ? 1 : 0;
  }
  std::free(line);  // NOLINT(cppcoreguidelines-no-malloc): getline's buffer comes from malloc
  std::fclose(maps);
  return count;
}

// A missing text counts as a mismatch, so strcmp never gets a null pointer.
bool text_is(const char* expected) {
  const char* text = mmap_engine_last_error();
  return text != nullptr && std::strcmp(text, expected) == 0;
}

// A handle as the host sees it: the table it should hold, and what it has
// handed out.
struct Slot {
  CEngineHandle* handle = nullptr;
  Ranges table;                                             // expected ranges of the current table
  Bytes delimiter;                                          // empty for a fixed table or none
  // Scans do not reset it, so a later table whose chunks point into a different mapping of the
  // file fails check_record.
  const std::uint8_t* base = nullptr;                       // the mapping, learnt from the first fetch
  std::vector<std::pair<std::uint64_t, ChunkRef>> fetched;  // from this table
  std::vector<ChunkRef> earlier;                            // from tables since replaced
};

// Runs calls on up to kMaxHandles handles and keeps a Slot as the model of each. Each call
// predicts its outcome from its arguments and the model, then goes through adopt, expect_failure
// or its own checks. The provider and the contents are held by reference and must outlive the
// session, and the contents must be the bytes already written to the temporary file.
class Session {
 public:
  Session(FuzzedDataProvider& in, const Bytes& contents) : in_(in), contents_(contents) {}
  ~Session() {
    // Frees whatever the steps left open, so the descriptor and mapping counts taken after the
    // session's scope cover all its handles.
    for (Slot& slot : slots_) {
      mmap_engine_free(slot.handle);
    }
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // One step makes one choice from the input, and 10 falls to the default. A step can also pass
  // without an engine call, as when open() finds all the slots taken.
  void step() {
    switch (in_.ConsumeIntegralInRange<int>(0, 10)) {
      case 0: open(); break;
      case 1: free(); break;
      case 2: scan_fixed(); break;
      case 3: scan_chunks(false); break;
      case 4: scan_chunks(true); break;
      case 5: scan_chunks_pattern(); break;
      case 6: partition(); break;
      case 7: partition_pattern(); break;
      case 8: plan(); break;
      case 9: last_error(); break;
      default: get_chunk(); break;
    }
  }

 private:
  // --- choosing arguments ---------------------------------------------------

  // A slot, or nullptr for a null handle.
  Slot* pick_slot() {
    // About one pick in eight gives a null handle, and so does an empty list, without using any
    // input. The pointer returned goes stale as soon as slots_ grows or loses an element.
    if (slots_.empty() || in_.ConsumeIntegralInRange<int>(0, 7) == 0) {
      return nullptr;
    }
    return &slots_[in_.ConsumeIntegralInRange<std::size_t>(0, slots_.size() - 1)];
  }

  // Half of the choices are the usual line ends, the rest come from the input. Callers that need a
  // single byte take the first one, so "\r\n" gives them '\r'.
  Bytes pick_delimiter() {
    switch (in_.ConsumeIntegralInRange<int>(0, 3)) {
      case 0: return Bytes{'\n'};
      case 1: return Bytes{'\r', '\n'};
      default: return quarnel::fuzz::consume_delimiter(in_, 6);
    }
  }

  // Delimiter arguments as a host may pass them, well or badly: the bytes in
  // an allocation of their exact size (so any read past them is caught), or
  // a null pointer, a zero length, or a length of 2^63 or more.
  struct DelimiterArg {
    Bytes bytes;
    std::vector<std::uint8_t> storage;
    const std::uint8_t* ptr = nullptr;
    std::uint64_t len = 0;
    const char* refusal = nullptr;  // the text the checks give, or nullptr
  };
  // ptr points into the heap buffer of storage. Returning the argument moves the vector at most,
  // which keeps that buffer, but a copied DelimiterArg would still point into the original's
  // storage. bytes keeps the well-formed delimiter even when ptr or len is spoilt, so it describes
  // the call only while refusal is null.
  DelimiterArg pick_delimiter_arg() {
    DelimiterArg arg;
    arg.bytes = pick_delimiter();
    arg.storage = arg.bytes;
    arg.ptr = arg.storage.data();
    arg.len = arg.storage.size();
    switch (in_.ConsumeIntegralInRange<int>(0, 9)) {
      case 0:
        arg.len = 0;
        arg.ptr = in_.ConsumeBool() ? nullptr : arg.ptr;
        break;
      case 1: arg.ptr = nullptr; break;
      case 2:
        // Gives lengths from 2^63 to 2^63 + 2, the first being one more than the largest int64
        // value. With a non-null pointer the allocation is still only a few bytes, so the length
        // has to be refused before anything is read.
        arg.len = (std::uint64_t{1} << 63) + in_.ConsumeIntegralInRange<std::uint64_t>(0, 2);
        arg.ptr = in_.ConsumeBool() ? nullptr : arg.ptr;
        break;
      default: break;
    }
    // The order decides which text is expected when several things are wrong. A null pointer with
    // length 0 gives the length text, while a null pointer with length 2^63 gives the null text.
    if (arg.len == 0) {
      arg.refusal = "delimiter_len must be > 0";
    } else if (arg.ptr == nullptr) {
      arg.refusal = "delimiter is null";
    } else if (arg.len > std::uint64_t{std::numeric_limits<std::int64_t>::max()}) {
      arg.refusal = "delimiter_len exceeds supported range";
    }
    return arg;
  }

  // --- expected tables ----------------------------------------------------

  Ranges fixed_ranges(std::uint64_t chunk_size) const {
    Ranges out;
    // A chunk size of 0 is expected to behave as 1, which also keeps the loop moving forward.
    const std::uint64_t s = chunk_size == 0 ? 1 : chunk_size;
    for (std::uint64_t start = 0; start < contents_.size();) {
      // Compares with the bytes left instead of computing start + s first, which could wrap for
      // sizes near 2^64. With 10 bytes and a size of 4 the ranges are 0 to 4, 4 to 8 and 8 to 10.
      // An empty file gives no ranges.
      const std::uint64_t end = s >= contents_.size() - start ? contents_.size() : start + s;
      out.push_back(ByteRange{start, end});
      start = end;
    }
    return out;
  }

  // --- checks ---------------------------------------------------------------

  void expect_success() {
    // An earlier step may have left an error behind, so this also tests that a successful call
    // clears both the text and the kind.
    check(mmap_engine_last_error() == nullptr, "a success left an error text");
    check(mmap_engine_last_error_kind() == MMAP_ENGINE_ERROR_NONE, "a success left an error kind");
  }

  // After a failure: the text, then every handle unchanged.
  void expect_failure(const char* text) {
    // The text and the kind must be read before the handles are probed, because check_unchanged
    // makes get_chunk calls that set and clear the error themselves.
    if (!text_is(text)) {
      const char* got = mmap_engine_last_error();
      std::fprintf(stderr, "expected the text \"%s\", got \"%s\"\n", text,
                   got != nullptr ? got : "<null>");
      check(false, "failure text");
    }
    // Every failure has a kind, and a number exactly when it is the system's.
    const std::int32_t kind = mmap_engine_last_error_kind();
    check(kind > MMAP_ENGINE_ERROR_NONE && kind <= MMAP_ENGINE_ERROR_LIMIT, "failure kind");
    check((kind == MMAP_ENGINE_ERROR_OS) == (mmap_engine_last_os_error() != 0),
          "an os error number without the os kind, or the kind without one");
    for (Slot& slot : slots_) {
      check_unchanged(slot);
    }
  }

  // The count (the first index refused) and every record fetched from this
  // table are as before; chunks of earlier tables still hold the file's bytes.
  void check_unchanged(Slot& slot) {
    // Two probes pin the count. For a table of 3, index 3 must be refused and index 2 served. An
    // empty table gets only the first probe, since count - 1 would wrap around.
    const std::uint64_t count = slot.table.size();
    ChunkRef chunk{};
    check(mmap_engine_get_chunk(slot.handle, count, &chunk) == -1, "the count grew");
    if (count > 0) {
      check(mmap_engine_get_chunk(slot.handle, count - 1, &chunk) == 0, "the count shrank");
    }
    for (const auto& [index, kept] : slot.fetched) {
      check(mmap_engine_get_chunk(slot.handle, index, &chunk) == 0, "a fetched chunk went away");
      check(chunk.ptr == kept.ptr && chunk.len == kept.len, "a fetched chunk changed");
    }
    // Dereferences the old pointers themselves, as a host still holding them would. slot.base is
    // set by then, because a record enters fetched, and later earlier, only after check_record has
    // accepted it.
    for (const ChunkRef& kept : slot.earlier) {
      check(std::memcmp(kept.ptr, contents_.data() + (kept.ptr - slot.base), kept.len) == 0,
            "a chunk of an earlier table no longer reads the file");
    }
  }

  // A fetched record is the expected range of the mapping, and reads the
  // file's bytes there.
  void check_record(Slot& slot, std::uint64_t index, const ChunkRef& chunk) {
    // slot.table must already hold the expected table and index must lie within it.
    const ByteRange& want = slot.table[index];
    if (slot.base == nullptr) {
      // The first record fixes where the mapping begins: its pointer less its expected offset.
      // Every later record must then lie at base plus its own start, so a chunk in the right order
      // but at the wrong place fails.
      slot.base = chunk.ptr - want.start;
    }
    check(chunk.ptr == slot.base + want.start && chunk.len == want.end - want.start, "chunk record");
    check(std::memcmp(chunk.ptr, contents_.data() + want.start, chunk.len) == 0, "chunk bytes");
  }

  // After a successful scan returned `count`: the new table is the expected
  // one, fetched whole. Its chunks tile the file and all but the last end
  // just after the delimiter.
  void adopt(Slot& slot, std::uint64_t count, Ranges expected, Bytes delimiter) {
    // Comes before any fetch, because the get_chunk calls below replace the error state that the
    // scan left.
    expect_success();
    // The loop below uses every index under count on slot.table, so the two sizes must agree
    // before it runs.
    check(count == expected.size(), "scan count differs from the reference");
    // The fetched indexes belong to the old table and mean nothing in the new one, so the records
    // move to earlier, where only their bytes are compared. Those beyond kMaxKept are dropped.
    for (const auto& [index, kept] : slot.fetched) {
      if (slot.earlier.size() < kMaxKept) {
        slot.earlier.push_back(kept);
      }
    }
    slot.fetched.clear();
    slot.table = std::move(expected);
    slot.delimiter = std::move(delimiter);

    std::uint64_t next = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
      ChunkRef chunk{};
      check(mmap_engine_get_chunk(slot.handle, i, &chunk) == 0, "fetch of a counted chunk");
      check_record(slot, i, chunk);
      check(chunk.len > 0 && chunk.ptr == slot.base + next, "chunks do not tile the file");
      next += chunk.len;
      // With a self-overlapping delimiter the occurrence may begin in the
      // chunk before, so it is looked for in the file.
      if (i + 1 < count && !slot.delimiter.empty()) {
        // The size test keeps the subtraction from wrapping. With next at 10 and a two-byte
        // delimiter, the occurrence must begin at offset 8.
        check(next >= slot.delimiter.size() &&
                  quarnel::fuzz::occurs_at(contents_.data(), contents_.size(),
                                           next - slot.delimiter.size(), slot.delimiter),
              "a chunk but the last does not end just after the delimiter");
      }
    }
    check(next == contents_.size() || (count == 0 && contents_.empty()), "chunks do not reach the end");
    ChunkRef past{};
    check(mmap_engine_get_chunk(slot.handle, count, &past) == -1 && text_is("chunk index out of bounds"),
          "a chunk past the count");
    // fetched is empty by now, so besides the count this mainly reads the chunks of the replaced
    // tables, right after the scan that replaced them.
    check_unchanged(slot);
  }

  // --- the calls ------------------------------------------------------------

  void open() {
    // The two refused opens come before the limit on handles, so they are still tried when every
    // slot is taken. The values 2 to 5 open the real file.
    const int which = in_.ConsumeIntegralInRange<int>(0, 5);
    if (which == 0) {
      check(mmap_engine_open(nullptr) == nullptr, "open(NULL)");
      return expect_failure("path is null");
    }
    if (which == 1) {
      check(mmap_engine_open(temp_file().missing().c_str()) == nullptr, "open of a missing file");
      return expect_failure("failed to open or map file");
    }
    if (slots_.size() >= kMaxHandles) {
      return;
    }
    CEngineHandle* handle = mmap_engine_open(temp_file().path().c_str());
    check(handle != nullptr, "open of the file");
    expect_success();
    slots_.push_back(Slot{});
    slots_.back().handle = handle;
    // The slot's table is still empty, so this requires a handle that has not been scanned to
    // refuse index 0.
    check_unchanged(slots_.back());
  }

  void free() {
    // Freeing, also of a null handle, must leave the last error alone. Equal pointers would not
    // show that the bytes behind them stayed the same, so the text is copied first and compared
    // afterwards.
    const char* before = mmap_engine_last_error();
    const std::int32_t kind = mmap_engine_last_error_kind();
    const std::string text = before != nullptr ? before : "";
    Slot* slot = pick_slot();
    if (slot == nullptr) {
      mmap_engine_free(nullptr);
    } else {
      mmap_engine_free(slot->handle);
      // The handle is freed before its slot goes, since the slot holds the only pointer to it.
      // Erasing shifts the later slots down, so slot must not be used after this.
      slots_.erase(slots_.begin() + (slot - slots_.data()));
    }
    check(mmap_engine_last_error() == before && (before == nullptr || text == before),
          "free changed the error text");
    check(mmap_engine_last_error_kind() == kind, "free changed the error kind");
  }

  void scan_fixed() {
    Slot* slot = pick_slot();
    const std::uint64_t size = quarnel::fuzz::consume_amount(in_, contents_.size());
    const std::uint64_t count = mmap_engine_scan_fixed(slot != nullptr ? slot->handle : nullptr, size);
    if (slot == nullptr) {
      check(count == 0, "scan_fixed(NULL)");
      return expect_failure("handle is null");
    }
    adopt(*slot, count, fixed_ranges(size), Bytes{});
  }

  void scan_chunks(bool with_byte) {
    Slot* slot = pick_slot();
    const std::uint64_t size = quarnel::fuzz::consume_amount(in_, contents_.size());
    // The plain call takes no delimiter and is expected to split at '\n', so the same byte goes to
    // the reference below in both cases.
    const std::uint8_t byte = with_byte ? pick_delimiter()[0] : '\n';
    CEngineHandle* handle = slot != nullptr ? slot->handle : nullptr;
    const std::uint64_t count = with_byte ? mmap_engine_scan_chunks_ex(handle, size, byte)
                                          : mmap_engine_scan_chunks(handle, size);
    if (slot == nullptr) {
      check(count == 0, "scan_chunks(NULL)");
      return expect_failure("handle is null");
    }
    adopt(*slot, count, quarnel::fuzz::chunks(contents_.data(), contents_.size(), size, Bytes{byte}),
          Bytes{byte});
  }

  void scan_chunks_pattern() {
    Slot* slot = pick_slot();
    const std::uint64_t size = quarnel::fuzz::consume_amount(in_, contents_.size());
    const DelimiterArg delimiter = pick_delimiter_arg();
    const std::uint64_t count = mmap_engine_scan_chunks_pattern(slot != nullptr ? slot->handle : nullptr,
                                                                size, delimiter.ptr, delimiter.len);
    // A null handle is reported ahead of a bad delimiter when both are wrong.
    if (slot == nullptr || delimiter.refusal != nullptr) {
      check(count == 0, "scan_chunks_pattern refusal");
      return expect_failure(slot == nullptr ? "handle is null" : delimiter.refusal);
    }
    adopt(*slot, count, quarnel::fuzz::chunks(contents_.data(), contents_.size(), size, delimiter.bytes),
          delimiter.bytes);
  }

  void partition() {
    Slot* slot = pick_slot();
    const std::uint64_t requested = quarnel::fuzz::consume_amount(in_, contents_.size());
    const std::uint8_t byte = pick_delimiter()[0];
    const std::uint64_t count =
        mmap_engine_partition_records(slot != nullptr ? slot->handle : nullptr, requested, byte);
    if (slot == nullptr) {
      check(count == 0, "partition_records(NULL)");
      return expect_failure("handle is null");
    }
    // A request for 0 partitions is refused only when the file has bytes. On an empty file the
    // call must succeed and is compared with the reference like any other.
    if (requested == 0 && !contents_.empty()) {
      check(count == 0, "partition_records(0)");
      return expect_failure("requested_partitions must be > 0");
    }
    adopt(*slot, count,
          quarnel::fuzz::partitions(contents_.data(), contents_.size(), requested, Bytes{byte}),
          Bytes{byte});
  }

  void partition_pattern() {
    Slot* slot = pick_slot();
    const std::uint64_t requested = quarnel::fuzz::consume_amount(in_, contents_.size());
    const DelimiterArg delimiter = pick_delimiter_arg();
    const std::uint64_t count = mmap_engine_partition_records_pattern(
        slot != nullptr ? slot->handle : nullptr, requested, delimiter.ptr, delimiter.len);
    // The handle is judged first, then the delimiter, then the number of partitions, and the first
    // problem found gives the expected text.
    const char* refusal = slot == nullptr ? "handle is null" : delimiter.refusal;
    if (refusal == nullptr && requested == 0 && !contents_.empty()) {
      refusal = "requested_partitions must be > 0";
    }
    if (refusal != nullptr) {
      check(count == 0, "partition_records_pattern refusal");
      return expect_failure(refusal);
    }
    adopt(*slot, count,
          quarnel::fuzz::partitions(contents_.data(), contents_.size(), requested, delimiter.bytes),
          delimiter.bytes);
  }

  void get_chunk() {
    Slot* slot = pick_slot();
    const bool null_out = in_.ConsumeIntegralInRange<int>(0, 7) == 0;
    const std::uint64_t count = slot != nullptr ? slot->table.size() : 0;
    std::uint64_t index = 0;
    // Aims at the edges. For a count of 3 the cases give the two largest 64-bit values, then 3 to
    // 5, then 0 to 2. An empty table gets index 0 in the last case, which is out of bounds too.
    switch (in_.ConsumeIntegralInRange<int>(0, 3)) {
      case 0: index = kMax - in_.ConsumeIntegralInRange<std::uint64_t>(0, 1); break;
      case 1: index = count + in_.ConsumeIntegralInRange<std::uint64_t>(0, 2); break;
      default: index = count == 0 ? 0 : in_.ConsumeIntegralInRange<std::uint64_t>(0, count - 1); break;
    }
    // The sentinel's pointer is its own address on the stack, which no chunk in the file's mapping
    // can have, so any write to the record shows.
    const ChunkRef sentinel{reinterpret_cast<const std::uint8_t*>(&sentinel), 0xA5A5A5A5u};
    ChunkRef chunk = sentinel;
    const std::int32_t status = mmap_engine_get_chunk(slot != nullptr ? slot->handle : nullptr, index,
                                                      null_out ? nullptr : &chunk);
    const char* refusal = slot == nullptr  ? "handle is null"
                          : null_out       ? "out_chunk is null"
                          : index >= count ? "chunk index out of bounds"
                                           : nullptr;
    if (refusal != nullptr) {
      check(status == -1 && chunk.ptr == sentinel.ptr && chunk.len == sentinel.len,
            "a refused get_chunk wrote its record");
      return expect_failure(refusal);
    }
    check(status == 0, "get_chunk of a counted index");
    expect_success();
    check_record(*slot, index, chunk);
    // Records past the cap have still been checked above. They are just not fetched again after
    // later failures.
    if (slot->fetched.size() < kMaxKept) {
      slot->fetched.emplace_back(index, chunk);
    }
  }

  void plan() {
    const int which_path = in_.ConsumeIntegralInRange<int>(0, 9);
    // The choice is kept as a pointer, and the expected refusal is found further down by comparing
    // it with the pointers from temp_file().
    const char* path = which_path == 0   ? nullptr
                       : which_path == 1 ? temp_file().missing().c_str()
                                         : temp_file().path().c_str();
    const std::uint64_t requested = quarnel::fuzz::consume_amount(in_, contents_.size());
    const DelimiterArg delimiter = pick_delimiter_arg();
    std::int32_t mode = in_.ConsumeIntegralInRange<std::int32_t>(0, 2);
    if (in_.ConsumeIntegralInRange<int>(0, 15) == 0) {
      // Replaces the mode in about one plan in sixteen, either by 3, the first value past the
      // valid ones, or by any 32-bit value, which may be negative or happen to be valid.
      mode = in_.ConsumeBool() ? 3 : in_.ConsumeIntegral<std::int32_t>();
    }
    // 65536 is the smallest window that mode 1 accepts. The cases below go under it, up to 4 MiB,
    // and to the top of the 64-bit range. Too small a window is expected to be refused in mode 1
    // only.
    std::uint64_t window = 65536;
    switch (in_.ConsumeIntegralInRange<int>(0, 5)) {
      case 0: window = in_.ConsumeIntegralInRange<std::uint64_t>(0, 65535); break;
      case 1: window = in_.ConsumeIntegralInRange<std::uint64_t>(65536, 1 << 22); break;
      case 2: window = kMax - in_.ConsumeIntegralInRange<std::uint64_t>(0, 1); break;
      default: break;
    }
    const bool null_count = in_.ConsumeIntegralInRange<int>(0, 15) == 0;
    const bool null_ranges = in_.ConsumeIntegralInRange<int>(0, 7) == 0;
    const std::uint64_t capacity = in_.ConsumeIntegralInRange<std::uint64_t>(0, 40);

    // A refused delimiter has no meaningful reference, so the table stays empty. Such a call
    // returns with its refusal before the table is looked at.
    const Ranges expected =
        delimiter.refusal == nullptr
            ? quarnel::fuzz::partitions(contents_.data(), contents_.size(), requested, delimiter.bytes)
            : Ranges{};
    // A buffer of exactly `capacity` records, plus the pattern it must keep
    // wherever nothing is written.
    const ByteRange untouched{0xDEADBEEFu, 0xFEEDFACEu};
    // With capacity 0 the vector's data() may itself be null. That agrees with the refusals below,
    // where a null buffer counts as an error only when the capacity is not 0.
    std::vector<ByteRange> buffer(capacity, untouched);
    constexpr std::uint64_t kCountSentinel = 0x5EED5EED5EEDull;
    std::uint64_t out_count = kCountSentinel;

    const std::int32_t status = mmap_engine_plan_partition_ranges(
        path, requested, delimiter.ptr, delimiter.len, mode, window,
        null_ranges ? nullptr : buffer.data(), capacity, null_count ? nullptr : &out_count);

    // The order of this chain is the order in which the texts are expected, so a call with several
    // faults must report the first one listed. Unlike the partition calls on a handle, a request
    // for 0 is refused here for an empty file as well.
    const char* refusal = nullptr;
    if (path == nullptr) {
      refusal = "path is null";
    } else if (delimiter.refusal != nullptr) {
      refusal = delimiter.refusal;
    } else if (null_count) {
      refusal = "out_count is null";
    } else if (null_ranges && capacity != 0) {
      refusal = "out_ranges is null with non-zero capacity";
    } else if (requested == 0) {
      refusal = "requested_partitions must be > 0";
    } else if (mode < 0 || mode > 2) {
      refusal = "source_mode must be 0 (mmap), 1 (windowed), or 2 (pread)";
    } else if (mode == 1 && window < 65536) {
      refusal = "range planning failed: window_bytes must be at least 64 KiB";
    } else if (path == temp_file().missing().c_str()) {
      // The whole-file mapping reports its own text; the others the system's.
      refusal = mode == 0 ? "range planning failed: failed to open or map file"
                          : "range planning failed: No such file or directory (os error 2)";
    }
    bool buffer_kept = true;
    for (const ByteRange& r : buffer) {
      buffer_kept = buffer_kept && r.start == untouched.start && r.end == untouched.end;
    }
    if (refusal != nullptr) {
      check(status == -1 && out_count == kCountSentinel && buffer_kept,
            "a refused plan wrote its outputs");
      return expect_failure(refusal);
    }
    expect_success();
    check(out_count == expected.size(), "plan count differs from the reference");
    // Too small a buffer is not an error: the status is -2, no text is set and out_count still
    // tells the full need. With 50 ranges and a capacity of 40, out_count is 50 and none of the 40
    // records is written.
    if (expected.size() > capacity) {
      check(status == -2 && buffer_kept, "a plan that does not fit");
      return;
    }
    check(status == 0, "a plan that fits");
    std::uint64_t next = 0;
    // Runs over the whole capacity, not just the count. With 3 ranges in a buffer of 40, records 0
    // to 2 are compared and 3 to 39 must still hold the untouched pattern.
    for (std::uint64_t i = 0; i < capacity; ++i) {
      const ByteRange& r = buffer[i];
      if (i >= expected.size()) {
        check(r.start == untouched.start && r.end == untouched.end, "a plan wrote past its count");
        continue;
      }
      check(r.start == expected[i].start && r.end == expected[i].end, "plan differs from the reference");
      check(r.start == next && r.end > r.start, "plan ranges do not tile the file");
      if (i + 1 < expected.size()) {
        check(quarnel::fuzz::occurs_at(contents_.data(), contents_.size(),
                                       r.end - delimiter.bytes.size(), delimiter.bytes),
              "a plan range but the last does not end with the delimiter");
      }
      next = r.end;
    }
    check(next == contents_.size() || expected.size() > capacity, "plan ranges do not reach the end");
  }

  void last_error() {
    // Reading the error must not consume it, so a second read has to give the same pointer and the
    // same kind.
    const char* first = mmap_engine_last_error();
    const std::int32_t kind = mmap_engine_last_error_kind();
    check(mmap_engine_last_error() == first, "reading the text changed it");
    check(mmap_engine_last_error_kind() == kind, "reading the kind changed it");
  }

  FuzzedDataProvider& in_;
  const Bytes& contents_;
  std::vector<Slot> slots_;
};

}  // namespace

// Each run writes the file, lets a Session act on it, and looks for leaks once the session is
// gone.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
  static std::uint64_t runs = 0;
  FuzzedDataProvider in(input, size);
  const Bytes file_delimiter = quarnel::fuzz::consume_delimiter(in, 4);
  // The file's contents are drawn from a separate slice of at most 600 bytes. However much
  // consume_contents takes, it cannot use up the input that steers the calls.
  const Bytes setup = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 600));
  FuzzedDataProvider setup_in(setup.data(), setup.size());
  const Bytes contents = quarnel::fuzz::consume_contents(setup_in, file_delimiter, kMaxContents);
  temp_file().write(contents);

  // Counted after the file is written and closed, and before any handle exists, so the count after
  // the session must be the same.
  const int fds_before = count_open_fds();
  {
    Session session(in, contents);
    // Stops when the input runs out, because the provider would then give only the lowest value of
    // each range and repeat the same call. The surrounding block ends the session, freeing its
    // handles, before the descriptors are counted again.
    for (int step = 0; step < 64 && in.remaining_bytes() > 0; ++step) {
      session.step();
    }
  }
  check(count_open_fds() == fds_before, "a descriptor was left open");
  // The memory map is read on every 64th run only. A mapping left by any run before it stays until
  // the process ends, so it is still found then, though not tied to the input that left it.
  if (++runs % 64 == 0) {
    check(count_mappings_of(temp_file().path()) == 0, "a mapping of the file was left");
  }
  return 0;
}
