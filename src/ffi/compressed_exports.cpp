// The exports of compressed files and their index: each is one call of
// ffi/compressed_calls.h under the guard.

#include <cstdint>

#include "ffi/compressed_calls.h"
#include "ffi/error_channel.h"
#include "quarnel_core.h"

using quarnel::ffi::guarded;

extern "C" {

// The one int32_t carries both the compression code and the failure sentinel -1, so a code of -1
// could not be told from a failure. The error text and kind are kept per thread: a host must ask
// for them on the thread that made the call.
QUARNEL_API int32_t mmap_engine_detect_compression(const char* path) {
  // The body is not noexcept, and a C caller cannot take a C++ exception. The guard therefore gets
  // the text to report and the -1 to answer with. Capturing by reference is enough, since the
  // body's result is what this call returns.
  return guarded("internal error: panic in mmap_engine_detect_compression", std::int32_t{-1},
                 [&] { return quarnel::ffi::detect_compression(path); });
}

// Same body as mmap_engine_index_build_limited with 0 as the last argument, so a change to how
// index_build treats 0 changes this export too. The host owns the result and gives it back through
// mmap_engine_index_free.
QUARNEL_API MmapEngineIndex* mmap_engine_index_build(const char* path, int32_t compression,
                                                     uint64_t spacing, uint32_t threads) {
  // The cast gives the fallback the same pointer type that the body returns; a bare nullptr would
  // have the type std::nullptr_t.
  return guarded("internal error: panic in mmap_engine_index_build",
                 static_cast<MmapEngineIndex*>(nullptr),
                 [&] { return quarnel::ffi::index_build(path, compression, spacing, threads, 0); });
}

// Deleting null does nothing, so the null of a failed build may be passed. The delete drops this
// record's share of the CompressedIndex, while a source holding its own share keeps the windows
// alive. The record itself is gone, so no call may still be using the pointer.
QUARNEL_API void mmap_engine_index_free(MmapEngineIndex* index) { delete index; }

// This getter and the three after it call bodies declared noexcept, so they need no guard. If one
// of those bodies came to throw, the process would terminate instead of returning a sentinel.
QUARNEL_API int32_t mmap_engine_index_compression(const MmapEngineIndex* index) {
  return quarnel::ffi::index_compression(index);
}

QUARNEL_API uint64_t mmap_engine_index_decompressed_size(const MmapEngineIndex* index) {
  return quarnel::ffi::index_decompressed_size(index);
}

QUARNEL_API uint64_t mmap_engine_index_compressed_size(const MmapEngineIndex* index) {
  return quarnel::ffi::index_compressed_size(index);
}

QUARNEL_API uint64_t mmap_engine_index_checkpoints(const MmapEngineIndex* index) {
  return quarnel::ffi::index_checkpoints(index);
}

// The return value is a status, so the 64-bit length leaves through out_len, where it cannot be
// mistaken for -1. The decode limits of the index are not part of the bytes written.
QUARNEL_API int32_t mmap_engine_index_serialize(const MmapEngineIndex* index, uint8_t* out,
                                                uint64_t capacity, uint64_t* out_len) {
  return guarded("internal error: panic in mmap_engine_index_serialize", std::int32_t{-1},
                 [&] { return quarnel::ffi::index_serialize(index, out, capacity, out_len); });
}

// The result is a new record that the host must free like a built one. It does not bring back the
// limits the original was built with; a host that wants a particular zstd window limit for a read
// passes it to a _limited read.
QUARNEL_API MmapEngineIndex* mmap_engine_index_deserialize(const uint8_t* data, uint64_t length) {
  return guarded("internal error: panic in mmap_engine_index_deserialize",
                 static_cast<MmapEngineIndex*>(nullptr),
                 [&] { return quarnel::ffi::index_deserialize(data, length); });
}

// There is no window limit parameter here: a plan made with an index decodes within the limits
// held in that index's record.
QUARNEL_API MmapEnginePlan* mmap_engine_plan_compressed(const char* path, int32_t compression,
                                                        const MmapEngineIndex* index,
                                                        const MmapEnginePlanOptions* options) {
  return guarded("internal error: panic in mmap_engine_plan_compressed",
                 static_cast<MmapEnginePlan*>(nullptr),
                 [&] { return quarnel::ffi::plan_compressed(path, compression, index, options); });
}

QUARNEL_API int32_t mmap_engine_read_compressed(const char* path, const MmapEngineIndex* index,
                                                uint64_t start, uint64_t end, uint8_t* out,
                                                uint64_t out_capacity) {
  return guarded("internal error: panic in mmap_engine_read_compressed", std::int32_t{-1}, [&] {
    // The 0 stands where the _limited export passes the host's own limit. A read that is given no
    // limits of its own decodes within those of the index.
    return quarnel::ffi::read_compressed(path, index, start, end, out, out_capacity, 0);
  });
}

// For compressed bytes that have no path: the host states their size and supplies the callback
// that reads them. The context pointer is handed on untouched beside the callback.
QUARNEL_API MmapEngineIndex* mmap_engine_index_build_reader(uint64_t size, mmap_engine_read_fn read,
                                                            void* context, int32_t compression,
                                                            uint64_t spacing, uint32_t threads) {
  return guarded("internal error: panic in mmap_engine_index_build_reader",
                 static_cast<MmapEngineIndex*>(nullptr), [&] {
                   return quarnel::ffi::index_build_reader(size, read, context, compression, spacing,
                                                           threads, 0);
                 });
}

// Unlike the export that plans by path, this one takes no compression argument, so a host cannot
// state a format here that differs from the index it passes.
QUARNEL_API MmapEnginePlan* mmap_engine_plan_compressed_reader(uint64_t size, mmap_engine_read_fn read,
                                                               void* context,
                                                               const MmapEngineIndex* index,
                                                               const MmapEnginePlanOptions* options) {
  return guarded("internal error: panic in mmap_engine_plan_compressed_reader",
                 static_cast<MmapEnginePlan*>(nullptr), [&] {
                   return quarnel::ffi::plan_compressed_reader(size, read, context, index, options);
                 });
}

// The reader form of mmap_engine_read_compressed: size, read and context take the place of the
// path, and the remaining arguments keep their order and meaning.
QUARNEL_API int32_t mmap_engine_read_compressed_reader(uint64_t size, mmap_engine_read_fn read,
                                                       void* context, const MmapEngineIndex* index,
                                                       uint64_t start, uint64_t end, uint8_t* out,
                                                       uint64_t out_capacity) {
  return guarded("internal error: panic in mmap_engine_read_compressed_reader", std::int32_t{-1}, [&] {
    return quarnel::ffi::read_compressed_reader(size, read, context, index, start, end, out,
                                                out_capacity, 0);
  });
}

// Passing 0 here gives exactly what mmap_engine_index_build does. The limits stay with the built
// record, so they also govern later plans with it and reads that give none.
QUARNEL_API MmapEngineIndex* mmap_engine_index_build_limited(const char* path, int32_t compression,
                                                             uint64_t spacing, uint32_t threads,
                                                             uint64_t zstd_window_limit) {
  return guarded(
      "internal error: panic in mmap_engine_index_build_limited", static_cast<MmapEngineIndex*>(nullptr),
      [&] { return quarnel::ffi::index_build(path, compression, spacing, threads, zstd_window_limit); });
}

// The limit applies to this read and leaves the index's own untouched, as the index is passed as
// const.
QUARNEL_API int32_t mmap_engine_read_compressed_limited(const char* path, const MmapEngineIndex* index,
                                                        uint64_t start, uint64_t end, uint8_t* out,
                                                        uint64_t out_capacity,
                                                        uint64_t zstd_window_limit) {
  return guarded("internal error: panic in mmap_engine_read_compressed_limited", std::int32_t{-1}, [&] {
    return quarnel::ffi::read_compressed(path, index, start, end, out, out_capacity, zstd_window_limit);
  });
}

QUARNEL_API MmapEngineIndex* mmap_engine_index_build_reader_limited(uint64_t size,
                                                                    mmap_engine_read_fn read,
                                                                    void* context, int32_t compression,
                                                                    uint64_t spacing, uint32_t threads,
                                                                    uint64_t zstd_window_limit) {
  return guarded("internal error: panic in mmap_engine_index_build_reader_limited",
                 static_cast<MmapEngineIndex*>(nullptr), [&] {
                   return quarnel::ffi::index_build_reader(size, read, context, compression, spacing,
                                                           threads, zstd_window_limit);
                 });
}

// Both reader reads end in read_compressed_reader and differ in the last argument alone, so a
// check added to that body covers the two exports together.
QUARNEL_API int32_t mmap_engine_read_compressed_reader_limited(
    uint64_t size, mmap_engine_read_fn read, void* context, const MmapEngineIndex* index, uint64_t start,
    uint64_t end, uint8_t* out, uint64_t out_capacity, uint64_t zstd_window_limit) {
  return guarded("internal error: panic in mmap_engine_read_compressed_reader_limited", std::int32_t{-1},
                 [&] {
                   return quarnel::ffi::read_compressed_reader(size, read, context, index, start, end,
                                                               out, out_capacity, zstd_window_limit);
                 });
}

}  // extern "C"
