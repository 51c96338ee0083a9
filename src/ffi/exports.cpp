// The C interface. Each export checks its arguments in a fixed order, calls
// into the modules below, and turns the outcome into a sentinel and a text.
// No algorithm lives here: each fallible export is one call, under the guard,
// of its body in ffi/handle_calls.h or ffi/path_calls.h.

#include <cstdint>

#include "ffi/error_channel.h"
#include "ffi/export_helpers.h"
#include "ffi/handle_calls.h"
#include "ffi/path_calls.h"
#include "quarnel_core.h"

using quarnel::ffi::guarded;

namespace {

constexpr std::uint32_t kAbiVersion = 0x10005;
constexpr std::uint32_t kCapabilities = 0xFF;

}  // namespace

extern "C" {

// Runs outside the guard: it has nothing to report, and staying outside leaves the thread's error
// state alone, so a host may call it between a failure and reading that failure's text.
QUARNEL_API std::uint32_t mmap_engine_abi_version(void) { return kAbiVersion; }

QUARNEL_API std::uint32_t mmap_engine_capabilities(void) { return kCapabilities; }

// The error readers must stay outside the guard, because guarded empties the channel before it
// runs its body: under it, each would report that nothing had failed. A host reads them on the
// thread whose call failed, and before that thread's next guarded call.
QUARNEL_API const char* mmap_engine_last_error(void) { return quarnel::ffi::last_error(); }

QUARNEL_API std::int32_t mmap_engine_last_os_error(void) { return quarnel::ffi::last_os_error(); }

// The cast needs no translation table, since the ErrorKind enumerators take their values from the
// MMAP_ENGINE_ERROR constants of the C header.
QUARNEL_API std::int32_t mmap_engine_last_error_kind(void) {
  return static_cast<std::int32_t>(quarnel::ffi::last_error_kind());
}

// On success the host owns the handle and ends it with mmap_engine_free. The cast on the sentinel
// is needed: guarded deduces its return type from it, and a bare nullptr would give
// std::nullptr_t, which the handle the body returns does not convert to.
QUARNEL_API CEngineHandle* mmap_engine_open(const char* path) {
  return guarded("internal error: panic in mmap_engine_open", static_cast<CEngineHandle*>(nullptr),
                 [&] { return quarnel::ffi::open_engine(path); });
}

// The delete goes through Engine, the type open_engine allocated, so that its destructor releases
// the table and the mapping. Pointers that mmap_engine_get_chunk handed out lead into that mapping
// and end with it.
QUARNEL_API void mmap_engine_free(CEngineHandle* handle) {
  // Deleting null is a no-op; the error text is left alone either way.
  delete quarnel::ffi::engine_of(handle);
}

// A return of 0 means either a failure or an empty mapping. The host tells them apart by
// mmap_engine_last_error_kind, which is None in the second case; the same holds for the chunk and
// partition exports below that return a count.
QUARNEL_API std::uint64_t mmap_engine_scan_fixed(CEngineHandle* handle, std::uint64_t chunk_size) {
  return guarded("internal error: panic in mmap_engine_scan_fixed", std::uint64_t{0},
                 [&] { return quarnel::ffi::scan_fixed(handle, chunk_size); });
}

// A lookup that succeeds also clears the thread's error, so the error of an earlier scan has to be
// read before chunks are asked for. out_chunk is written only when the result is 0.
QUARNEL_API std::int32_t mmap_engine_get_chunk(const CEngineHandle* handle, std::uint64_t index,
                                               ChunkRef* out_chunk) {
  return guarded("internal error: panic in mmap_engine_get_chunk", std::int32_t{-1},
                 [&] { return quarnel::ffi::get_chunk(handle, index, out_chunk); });
}

// Keeps the guard text of the export it grew from, mmap_engine_scan_chunks.
QUARNEL_API std::uint64_t mmap_engine_scan_chunks_ex(CEngineHandle* handle, std::uint64_t chunk_size,
                                                     std::uint8_t delimiter) {
  return guarded("internal error: panic in mmap_engine_scan_chunks", std::uint64_t{0},
                 [&] { return quarnel::ffi::scan_chunks(handle, chunk_size, delimiter); });
}

// Forwards to the export above instead of to the body, so the guard is entered once.
QUARNEL_API std::uint64_t mmap_engine_scan_chunks(CEngineHandle* handle, std::uint64_t chunk_size) {
  return mmap_engine_scan_chunks_ex(handle, chunk_size, '\n');
}

// The lambda captures the arguments by reference, which holds because guarded runs it to its end
// before returning.
QUARNEL_API std::uint64_t mmap_engine_scan_chunks_pattern(CEngineHandle* handle,
                                                          std::uint64_t chunk_size,
                                                          const std::uint8_t* delimiter,
                                                          std::uint64_t delimiter_len) {
  return guarded("internal error: panic in mmap_engine_scan_chunks_pattern", std::uint64_t{0}, [&] {
    return quarnel::ffi::scan_chunks_pattern(handle, chunk_size, delimiter, delimiter_len);
  });
}

// The returned count, not requested_partitions, is the bound for the indexes mmap_engine_get_chunk
// accepts afterwards.
QUARNEL_API std::uint64_t mmap_engine_partition_records(CEngineHandle* handle,
                                                        std::uint64_t requested_partitions,
                                                        std::uint8_t delimiter) {
  return guarded("internal error: panic in mmap_engine_partition_records", std::uint64_t{0}, [&] {
    return quarnel::ffi::partition_records(handle, requested_partitions, delimiter);
  });
}

QUARNEL_API std::uint64_t mmap_engine_partition_records_pattern(CEngineHandle* handle,
                                                                std::uint64_t requested_partitions,
                                                                const std::uint8_t* delimiter,
                                                                std::uint64_t delimiter_len) {
  return guarded("internal error: panic in mmap_engine_partition_records_pattern", std::uint64_t{0},
                 [&] {
                   return quarnel::ffi::partition_records_pattern(handle, requested_partitions,
                                                                  delimiter, delimiter_len);
                 });
}

// Returns 0 when the ranges were copied out, -1 on a failure with its text, and -2 when the array
// is too small. After -2 the error kind is None and out_count holds the room needed, so a host may
// ask first with a null array and capacity 0, then call again.
QUARNEL_API std::int32_t mmap_engine_plan_partition_ranges(
    const char* path, std::uint64_t requested_partitions, const std::uint8_t* delimiter,
    std::uint64_t delimiter_len, std::int32_t source_mode, std::uint64_t window_bytes,
    ByteRange* out_ranges, std::uint64_t ranges_capacity, std::uint64_t* out_count) {
  return guarded("internal error: panic in mmap_engine_plan_partition_ranges", std::int32_t{-1}, [&] {
    return quarnel::ffi::plan_partition_ranges(path, requested_partitions, delimiter, delimiter_len,
                                               source_mode, window_bytes, out_ranges, ranges_capacity,
                                               out_count);
  });
}

// The plan itself may refuse the bytes, not just the arguments. The handle then keeps its previous
// table, which mmap_engine_get_chunk goes on serving although this call returned 0.
QUARNEL_API std::uint64_t mmap_engine_partition_records_quoted(
    CEngineHandle* handle, std::uint64_t requested_partitions, const std::uint8_t* delimiter,
    std::uint64_t delimiter_len, std::uint8_t quote, std::uint32_t threads) {
  return guarded("internal error: panic in mmap_engine_partition_records_quoted", std::uint64_t{0}, [&] {
    return quarnel::ffi::partition_records_quoted(handle, requested_partitions, delimiter, delimiter_len,
                                                  quote, threads);
  });
}

// Nothing is kept between calls: a second call after -2 opens the path and plans it all over
// again, so its count can differ if the file changed in between.
QUARNEL_API std::int32_t mmap_engine_plan_partition_ranges_quoted(
    const char* path, std::uint64_t requested_partitions, const std::uint8_t* delimiter,
    std::uint64_t delimiter_len, std::uint8_t quote, std::int32_t source_mode,
    std::uint64_t window_bytes, std::uint32_t threads, ByteRange* out, std::uint64_t out_capacity,
    std::uint64_t* out_count) {
  return guarded("internal error: panic in mmap_engine_plan_partition_ranges_quoted", std::int32_t{-1},
                 [&] {
                   return quarnel::ffi::plan_partition_ranges_quoted(
                       path, requested_partitions, delimiter, delimiter_len, quote, source_mode,
                       window_bytes, threads, out, out_capacity, out_count);
                 });
}

}  // extern "C"
