/*
 * quarnel_core.h - cut large files into byte ranges that end just after a
 * record delimiter, so that parallel workers can share one file without
 * copying it.
 *
 * Conventions
 * -----------
 * - A handle (CEngineHandle*) is opaque. It owns a read-only mapping of one
 *   whole file and one chunk table. Open it with mmap_engine_open, release it
 *   with mmap_engine_free.
 * - Bytes are handed out as pointer + length pairs (ChunkRef) or as half-open
 *   offset ranges [start, end) (ByteRange). Ranges of one result are ordered,
 *   contiguous, non-empty, start at 0 and end at the file's length; every
 *   range but the last ends just after a delimiter.
 * - Results: a handle is NULL on failure; a count (uint64_t) is 0 on failure;
 *   a status (int32_t) is 0 on success and -1 on failure.
 *   mmap_engine_plan_partition_ranges also returns -2, which is not a
 *   failure: the caller's buffer was too small and the count was written.
 * - A count of 0 is also the genuine answer for an empty file. Tell the two
 *   apart with mmap_engine_last_error(), which is NULL unless the last
 *   clearing call on this thread failed.
 * - Error texts are per thread. Every function that can fail empties the
 *   calling thread's text on entry and sets it on failure, together with the
 *   error number of mmap_engine_last_os_error and the kind of
 *   mmap_engine_last_error_kind. The text lives in
 *   a per-thread 256-byte buffer: copy it before your next call if you want
 *   to keep it, and never hand the pointer to another thread.
 * - Threads: the library starts none unless a call is given threads > 1
 *   (the quote-aware calls, rules 1 and 2 of the options interface:
 *   mmap_engine_plan_path, mmap_engine_partition_with_options,
 *   mmap_engine_plan_reader, mmap_engine_plan_bytes; and the compressed-file
 *   calls: mmap_engine_index_build, mmap_engine_plan_compressed), and joins
 *   those before the call returns. It has no global
 *   state besides the per-thread error text. Several threads may call mmap_engine_get_chunk on
 *   one handle at once. Calls that replace a handle's table (the scans and
 *   partitions) and mmap_engine_free must not overlap any other call on the
 *   same handle. Different handles, and path planning calls, are independent.
 * - Lifetimes: a ChunkRef's pointer stays valid until the handle is freed,
 *   also after a later scan has replaced the table. The file must not be
 *   shortened while a handle on it is open (reading a truncated page of a
 *   mapping raises SIGBUS). Delimiter strings and output buffers belong to
 *   the caller and are only used during the call.
 */
#ifndef QUARNEL_CORE_H
#define QUARNEL_CORE_H

#include <stddef.h>
#include <stdint.h>

#if defined(QUARNEL_BUILDING_LIBRARY)
#define QUARNEL_API __attribute__((visibility("default")))
#else
#define QUARNEL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque handle over one mapped file and its chunk table. */
typedef struct CEngineHandle CEngineHandle;

/* A half-open range of file offsets [start, end). */
typedef struct ByteRange {
  uint64_t start;
  uint64_t end;
} ByteRange;

/* One chunk of a handle's table: ptr points into the handle's mapping. */
typedef struct ChunkRef {
  const uint8_t* ptr;
  uint64_t len;
} ChunkRef;

/* Compile-time layout checks that work in C99 as well as C++: both records
 * are two 8-byte fields with no padding, as bindings in other languages
 * assume. */
typedef char quarnel_byte_range_is_16_bytes[(sizeof(ByteRange) == 16) ? 1 : -1];
typedef char quarnel_chunk_ref_is_16_bytes[(sizeof(ChunkRef) == 16) ? 1 : -1];

/* Interface version, always 0x10005. Cannot fail; leaves the error text. */
QUARNEL_API uint32_t mmap_engine_abi_version(void);

/* Capability bits, always 0xFF. Cannot fail; leaves the error text. */
QUARNEL_API uint32_t mmap_engine_capabilities(void);

/*
 * The calling thread's error text, or NULL when the last clearing call on
 * this thread succeeded (or none was made). Reading never changes the text.
 * The address stays the same for the life of the thread; its content changes
 * with the next call on this thread.
 */
QUARNEL_API const char* mmap_engine_last_error(void);

/*
 * The operating system's error number (an errno value such as ENOENT, EACCES
 * or EMFILE) behind the calling thread's last failure, so that a host can
 * tell a missing file from a refused one, or a full descriptor table, without
 * reading the text. 0 when the last clearing call on this thread succeeded
 * (or none was made), and for failures that have no such number: argument
 * checks and internal errors. It follows the text: per thread, set by the
 * same calls, emptied by the same calls, and left alone by mmap_engine_free,
 * mmap_engine_abi_version, mmap_engine_capabilities, mmap_engine_last_error,
 * mmap_engine_last_error_kind and itself. mmap_engine_open keeps its one text, "failed to open or map
 * file", and reports here why (EISDIR for a directory).
 * Cannot fail; only reads.
 */
QUARNEL_API int32_t mmap_engine_last_os_error(void);

/*
 * What kind of failure the calling thread's last failure was, one of the
 * MMAP_ENGINE_ERROR_* values below, so that a host can act on a failure
 * without reading its text (the texts are for people, and may grow).
 * MMAP_ENGINE_ERROR_NONE when the last clearing call on this thread
 * succeeded (or none was made); a -2 result is no failure and gives NONE too.
 * It follows the text: per thread, set by the same calls, emptied by the same
 * calls, and left alone by every call that leaves the text (mmap_engine_free,
 * the constants, mmap_engine_last_error, mmap_engine_last_os_error and
 * itself). Cannot fail; only reads.
 * Availability: mmap_engine_features() & MMAP_ENGINE_FEATURE_ERROR_KIND
 * (symbol version QUARNEL_1.4).
 */
QUARNEL_API int32_t mmap_engine_last_error_kind(void);

#define MMAP_ENGINE_FEATURE_ERROR_KIND (UINT64_C(1) << 6)

/* Values of mmap_engine_last_error_kind(), and the failures of each kind:
 * NONE              no failure.
 * INVALID_ARGUMENT  the call's arguments, as each function's checks name
 *                   them: a null pointer, a count of 0, a value out of its
 *                   range, options or a dialect refused, a window below 64
 *                   KiB, a delimiter holding the quote byte, a chunk
 *                   index out of bounds, an index of another form than
 *                   `compression` names, a range past the decompressed size,
 *                   summaries that do not cover [0, total) in order or start
 *                   no block at a target; also an index asked of a plain file
 *                   ("the file is not compressed: ...") and a read callback
 *                   that reports more bytes than it was asked for.
 * OS                reading the bytes failed: the system refused a call
 *                   (open, stat, mmap, pread, ...), its number in
 *                   mmap_engine_last_os_error ("failed to open or map file",
 *                   "... (os error N)", the FIFO or socket refusal); or a
 *                   read callback returned a non-zero status, the status in
 *                   the text and the number 0. Every failure with a number is
 *                   of this kind.
 * INVALID_DATA      bytes that are not what they must be: a compressed stream
 *                   the decompressor rejects (corrupt, truncated, trailing
 *                   garbage), a file that is not of the form `compression`
 *                   names, a gzip method other than deflate; an index or a
 *                   CSV summary that is corrupt, truncated, foreign, of
 *                   another build or of another dialect.
 * CHANGED           the file changed since it was indexed or opened: its
 *                   size or first or last bytes differ from the index's, or
 *                   its compressed stream ends before the length it had; a
 *                   read callback that runs out of bytes before its size.
 *                   Plan or index it again.
 * NO_EXACT_CSV_CUT  a CSV plan (rule 2) refused to cut the file ("range
 *                   planning failed: no exact CSV cut: ..."): plan it as
 *                   one range.
 * OUT_OF_MEMORY     an allocation failed; the text is the function's
 *                   "internal error: panic in ..." text.
 * INTERNAL          a violated condition inside the library, a fault to
 *                   report: "internal error: panic in ..." for anything but
 *                   an allocation, "internal error: fixed chunk bounds
 *                   overflow".
 * LIMIT             a documented limit of the library rather than a fault
 *                   of the call or the file: a compressed form it does not
 *                   read ("the file is xz-compressed, which this library does
 *                   not read (it reads gzip and zstd)"), a zstd frame that
 *                   needs a dictionary, a zstd frame that needs more window
 *                   memory than the limit (the _limited calls raise it), a
 *                   file offset past 2^63 - 1 in a window (source mode 1).
 * New kinds may come in later versions: treat an unknown value as INTERNAL. */
#define MMAP_ENGINE_ERROR_NONE 0
#define MMAP_ENGINE_ERROR_INVALID_ARGUMENT 1
#define MMAP_ENGINE_ERROR_OS 2
#define MMAP_ENGINE_ERROR_INVALID_DATA 3
#define MMAP_ENGINE_ERROR_CHANGED 4
#define MMAP_ENGINE_ERROR_NO_EXACT_CSV_CUT 5
#define MMAP_ENGINE_ERROR_OUT_OF_MEMORY 6
#define MMAP_ENGINE_ERROR_INTERNAL 7
#define MMAP_ENGINE_ERROR_LIMIT 8

/*
 * Open a file and map it whole, read-only, advised for sequential reading.
 * path: NUL-terminated bytes, passed to the system unchanged.
 * Returns a handle with an empty chunk table, or NULL.
 * Failures: "path is null", "failed to open or map file",
 *           "internal error: panic in mmap_engine_open".
 * An empty file gives a valid handle that maps nothing and holds no
 * descriptor.
 */
QUARNEL_API CEngineHandle* mmap_engine_open(const char* path);

/*
 * Release a handle: unmap, close, drop its table. NULL is ignored. Must not
 * overlap any other call on the handle; pointers from it become invalid.
 * Cannot fail; leaves the error text.
 */
QUARNEL_API void mmap_engine_free(CEngineHandle* handle);

/*
 * Replace the table with fixed-size pieces of chunk_size bytes (0 counts as
 * 1); the last piece may be shorter. Delimiters are not looked at.
 * Returns the number of pieces: ceil(file length / chunk_size), 0 for an
 * empty file (no text) or on failure.
 * Failures: "handle is null", "internal error: panic in mmap_engine_scan_fixed".
 */
QUARNEL_API uint64_t mmap_engine_scan_fixed(CEngineHandle* handle, uint64_t chunk_size);

/*
 * Fetch chunk `index` (from 0) of the handle's current table into
 * *out_chunk. Only reads the handle: may run on several threads at once.
 * Returns 0, or -1 leaving *out_chunk untouched.
 * Failures, checked in this order: "handle is null", "out_chunk is null",
 *   "chunk index out of bounds", "internal error: fixed chunk bounds overflow",
 *   "internal error: panic in mmap_engine_get_chunk".
 */
QUARNEL_API int32_t mmap_engine_get_chunk(const CEngineHandle* handle, uint64_t index,
                                          ChunkRef* out_chunk);

/*
 * Replace the table with size-driven chunks: each runs at least chunk_size
 * bytes (0 counts as 1) past its start, then to just after the next newline.
 * Same as mmap_engine_scan_chunks_ex(handle, chunk_size, '\n').
 * Returns the number of chunks; 0 for an empty file (no text) or on failure.
 * Failures: "handle is null", "internal error: panic in mmap_engine_scan_chunks".
 * A failed call leaves the previous table in place.
 */
QUARNEL_API uint64_t mmap_engine_scan_chunks(CEngineHandle* handle, uint64_t chunk_size);

/*
 * As mmap_engine_scan_chunks, with any byte value as the delimiter.
 * Failures: "handle is null", "internal error: panic in mmap_engine_scan_chunks".
 */
QUARNEL_API uint64_t mmap_engine_scan_chunks_ex(CEngineHandle* handle, uint64_t chunk_size,
                                                uint8_t delimiter);

/*
 * As mmap_engine_scan_chunks, with a delimiter byte string of delimiter_len
 * bytes (read only during the call). A chunk ends after the first occurrence
 * that begins at or after its start + chunk_size.
 * Failures, in this order: "handle is null", "delimiter_len must be > 0",
 *   "delimiter is null", "delimiter_len exceeds supported range" (2^63 or
 *   more), "internal error: panic in mmap_engine_scan_chunks_pattern".
 */
QUARNEL_API uint64_t mmap_engine_scan_chunks_pattern(CEngineHandle* handle, uint64_t chunk_size,
                                                     const uint8_t* delimiter, uint64_t delimiter_len);

/*
 * Replace the table with at most requested_partitions balanced partitions:
 * targets at equal fractions of the file, each moved to just after the next
 * delimiter byte (a target right after a delimiter stays). A target at or
 * before the boundary found last is skipped. Long records can swallow
 * targets, so fewer partitions than requested may result.
 * Returns the number of partitions; 0 for an empty file (no text, whatever
 * requested_partitions is) or on failure.
 * Failures, in this order: "handle is null",
 *   "requested_partitions must be > 0",
 *   "internal error: panic in mmap_engine_partition_records".
 */
QUARNEL_API uint64_t mmap_engine_partition_records(CEngineHandle* handle, uint64_t requested_partitions,
                                                   uint8_t delimiter);

/*
 * As mmap_engine_partition_records, with a delimiter byte string. A target
 * moves to the end of the first delimiter that begins at or after it, so a
 * target inside a delimiter (between the '\r' and '\n' of "\r\n") moves to
 * the end of the next one; one inside the delimiter that ends the previous
 * partition is skipped.
 * Failures, in this order: "handle is null", "delimiter_len must be > 0",
 *   "delimiter is null", "delimiter_len exceeds supported range",
 *   "requested_partitions must be > 0" (only for a non-empty file),
 *   "internal error: panic in mmap_engine_partition_records_pattern".
 */
QUARNEL_API uint64_t mmap_engine_partition_records_pattern(CEngineHandle* handle,
                                                           uint64_t requested_partitions,
                                                           const uint8_t* delimiter,
                                                           uint64_t delimiter_len);

/*
 * Values of source_mode for mmap_engine_plan_partition_ranges. Mode 1 reads
 * every byte through one mapped window at a time, each window starting at a
 * multiple of 65536 and reaching window_bytes past the byte wanted; a
 * refused mapping fails the plan. Mode 2 maps nothing and is the cheaper
 * road for the few small looks near each target that a plan makes.
 */
#define MMAP_ENGINE_SOURCE_MMAP 0     /* map the whole file */
#define MMAP_ENGINE_SOURCE_WINDOWED 1 /* one sliding window of window_bytes */
#define MMAP_ENGINE_SOURCE_PREAD 2    /* positioned reads, nothing mapped */

/*
 * Plan balanced partitions of the file at `path` without keeping anything
 * open: the same ranges as mmap_engine_partition_records_pattern would give.
 * path:        NUL-terminated bytes, opened unchanged.
 * source_mode: how the file is read, MMAP_ENGINE_SOURCE_*.
 * window_bytes: window size for mode 1, at least 65536; ignored otherwise.
 * out_ranges:  room for ranges_capacity records; may be NULL when
 *              ranges_capacity is 0 (ask for the count first that way).
 * out_count:   receives the number of ranges on 0 and -2.
 * A plan never holds more than requested_partitions ranges, so a buffer of
 * that many records is always large enough: one call plans.
 * Returns 0 when the ranges were written; -2 when they did not fit (count
 * written, buffer untouched, no error text); -1 on failure (out_count and
 * out_ranges untouched).
 * Failures, in this order: "path is null", "delimiter_len must be > 0",
 *   "delimiter is null", "delimiter_len exceeds supported range",
 *   "out_count is null", "out_ranges is null with non-zero capacity",
 *   "requested_partitions must be > 0",
 *   "source_mode must be 0 (mmap), 1 (windowed), or 2 (pread)";
 *   then "range planning failed: " followed by the reason the file could
 *   not be opened or read (for example "window_bytes must be at least 64
 *   KiB" or "No such file or directory (os error 2)");
 *   "internal error: panic in mmap_engine_plan_partition_ranges".
 * Any number of threads may plan at once.
 */
QUARNEL_API int32_t mmap_engine_plan_partition_ranges(const char* path, uint64_t requested_partitions,
                                                      const uint8_t* delimiter, uint64_t delimiter_len,
                                                      int32_t source_mode, uint64_t window_bytes,
                                                      ByteRange* out_ranges, uint64_t ranges_capacity,
                                                      uint64_t* out_count);

/*
 * Quote-aware partitions, for CSV whose quoted fields may hold the delimiter
 * (RFC 4180). An occurrence of the delimiter that begins at offset i is a
 * record end only when the bytes equal to `quote` before i are even in
 * number; a doubled quote inside a quoted field adds two, so it needs no
 * special case. Otherwise exactly the balanced partitions of
 * mmap_engine_partition_records_pattern, with "record end" in place of
 * "occurrence": a stray, unbalanced quote gives fewer partitions, never a
 * wrong one.
 * Finding the parity at each target takes one pass over the file before it.
 * threads: how many threads the call may use for that pass. 0 and 1 mean the
 *   calling thread alone; N > 1 at most N threads (no more than the
 *   processors in the calling thread's affinity mask), started and joined
 *   within the call, with every signal blocked but SIGBUS, SIGSEGV, SIGFPE and
 *   SIGILL. The result never depends on it. A cancellation of the calling
 *   thread (pthread_cancel) that arrives while they count is acted on once
 *   they are joined.
 *
 * Replaces the handle's table with the partitions and returns their number;
 * 0 for an empty file (no text, whatever requested_partitions is) or on
 * failure, which leaves the previous table.
 * Failures, in this order: "handle is null", "delimiter_len must be > 0",
 *   "delimiter is null", "delimiter_len exceeds supported range",
 *   "requested_partitions must be > 0" (only for a non-empty file),
 *   "delimiter must not contain the quote byte" (only for a non-empty file),
 *   "internal error: panic in mmap_engine_partition_records_quoted".
 */
QUARNEL_API uint64_t mmap_engine_partition_records_quoted(CEngineHandle* handle,
                                                          uint64_t requested_partitions,
                                                          const uint8_t* delimiter,
                                                          uint64_t delimiter_len, uint8_t quote,
                                                          uint32_t threads);

/*
 * Plan quote-aware partitions of the file at `path`, as
 * mmap_engine_partition_records_quoted would cut it, with everything else as
 * in mmap_engine_plan_partition_ranges: source modes, window rules, the -2
 * protocol, out_count and out untouched on failure.
 * In mode 2 each counting thread reads through a buffer of its own of at most
 * 256 KiB; in mode 1 each reads through windows of its own, one at a time,
 * the counting threads sharing window_bytes between them (at least 64 KiB
 * each); memory stays bounded whatever the file's size, and whether a plan
 * fits does not depend on threads.
 * Failures, in this order: those of mmap_engine_plan_partition_ranges up to
 *   and including the source_mode check, then
 *   "delimiter must not contain the quote byte", then "range planning failed:
 *   " followed by the reason the file could not be opened or read;
 *   "internal error: panic in mmap_engine_plan_partition_ranges_quoted".
 * Any number of threads may plan at once.
 */
QUARNEL_API int32_t mmap_engine_plan_partition_ranges_quoted(
    const char* path, uint64_t requested_partitions, const uint8_t* delimiter, uint64_t delimiter_len,
    uint8_t quote, int32_t source_mode, uint64_t window_bytes, uint32_t threads, ByteRange* out,
    uint64_t out_capacity, uint64_t* out_count);

/* ---- An interface built to grow ------------------------------------------
 * The calls below take an options struct whose first member is its own size,
 * and return an opaque plan object that holds the ranges, planned once.
 * Availability: mmap_engine_features() & MMAP_ENGINE_FEATURE_*. */

/* Feature bits of mmap_engine_features():
 * PLAN_OBJECTS   the options, MmapEnginePlan and rules 0 and 1;
 * CSV            rule 2, MMAP_ENGINE_RULE_CSV;
 * READ_CALLBACK  mmap_engine_plan_reader;
 * CSV_SUMMARY    mmap_engine_csv_summarize, mmap_engine_plan_csv_summaries
 *                and mmap_engine_plan_bytes;
 * OPTIONS_INIT   mmap_engine_plan_options_init;
 * COMPRESSED     (bit 5, below) the index and the compressed-file calls;
 * ERROR_KIND     (bit 6, above) mmap_engine_last_error_kind;
 * ZSTD_WINDOW_LIMIT (bit 7, below) the _limited compressed-file calls. */
#define MMAP_ENGINE_FEATURE_PLAN_OBJECTS (UINT64_C(1) << 0)
#define MMAP_ENGINE_FEATURE_CSV (UINT64_C(1) << 1)
#define MMAP_ENGINE_FEATURE_READ_CALLBACK (UINT64_C(1) << 2)
#define MMAP_ENGINE_FEATURE_CSV_SUMMARY (UINT64_C(1) << 3)
#define MMAP_ENGINE_FEATURE_OPTIONS_INIT (UINT64_C(1) << 4)

/* The interface's version: 0x10500 for this set of exports; grows whenever
 * exports are added. (mmap_engine_abi_version stays 0x10005 for hosts that
 * compare it.) Cannot fail; leaves the error text. */
QUARNEL_API uint32_t mmap_engine_interface_version(void);
/* The MMAP_ENGINE_FEATURE_* bits this library has. Cannot fail; leaves the
 * error text. */
QUARNEL_API uint64_t mmap_engine_features(void);

/* Values of MmapEnginePlanOptions.rule, what counts as a record end:
 * DELIMITER     every occurrence of the delimiter;
 * QUOTE_PARITY  an occurrence with an even number of csv.quotechar bytes
 *               before it (exact for RFC 4180 files, the fastest);
 * CSV           where pandas' C parser ends a row, for the dialect in .csv. */
#define MMAP_ENGINE_RULE_DELIMITER 0
#define MMAP_ENGINE_RULE_QUOTE_PARITY 1
#define MMAP_ENGINE_RULE_CSV 2

/* A CSV dialect in pandas' terms. Optional bytes are -1 when unset. */
typedef struct MmapEngineCsvDialect {
  uint8_t sep;              /* ',' */
  uint8_t quotechar;        /* '"' */
  uint8_t quoting;          /* 1; 0 is csv.QUOTE_NONE: quotechar is an ordinary byte */
  uint8_t doublequote;      /* 1 */
  int16_t escapechar;       /* -1 */
  int16_t comment;          /* -1 */
  int16_t lineterminator;   /* -1: \n, \r\n and a lone \r end rows; a byte: only it does */
  uint8_t skipinitialspace; /* 0 */
  uint8_t skip_blank_lines; /* 1 */
} MmapEngineCsvDialect;     /* 12 bytes, alignment 2 */

typedef struct MmapEnginePlanOptions {
  uint64_t struct_size;          /* sizeof(MmapEnginePlanOptions) as the host compiled it */
  uint64_t requested_partitions; /* > 0 */
  const uint8_t* delimiter;      /* rules 0, 1; NULL with delimiter_len 0 means "\n" */
  uint64_t delimiter_len;
  uint64_t window_bytes;    /* source mode 1: at least 65536 */
  int32_t source_mode;      /* MMAP_ENGINE_SOURCE_*, path plans only */
  uint32_t threads;         /* rules 1 and 2: 0/1 calling thread alone; N > 1 at most N */
  uint32_t rule;            /* MMAP_ENGINE_RULE_* */
  MmapEngineCsvDialect csv; /* rule 2; rule 1 takes its quote from csv.quotechar */
} MmapEnginePlanOptions;    /* 64 bytes on LP64, no padding */

/* Bindings in other languages rely on these layouts. */
typedef char quarnel_csv_dialect_is_12_bytes[(sizeof(MmapEngineCsvDialect) == 12) ? 1 : -1];
#if UINTPTR_MAX == UINT64_MAX
typedef char quarnel_plan_options_is_64_bytes[(sizeof(MmapEnginePlanOptions) == 64) ? 1 : -1];
#endif

#define MMAP_ENGINE_CSV_DIALECT_INIT \
  { ',', '"', 1, 1, -1, -1, -1, 0, 1 }
#define MMAP_ENGINE_PLAN_OPTIONS_INIT                                                \
  {                                                                                  \
    sizeof(MmapEnginePlanOptions), 1, NULL, 0, 1048576, MMAP_ENGINE_SOURCE_PREAD, 0, \
        MMAP_ENGINE_RULE_DELIMITER, MMAP_ENGINE_CSV_DIALECT_INIT                     \
  }

/* The library reads only the first struct_size bytes; members past them take
 * the defaults above. struct_size smaller than the end of `rule` is refused
 * ("options struct_size is too small"), and so is one above 4096, a bound
 * that leaves room for the members of later versions ("options struct_size
 * is larger than 4096"); larger than the library knows is accepted only when
 * the unknown bytes are all zero ("options has non-zero members this library
 * does not know"). */

/*
 * Fill the struct_size bytes at `options` with the defaults of
 * MMAP_ENGINE_PLAN_OPTIONS_INIT for a struct of that size: struct_size set,
 * each member this library knows that lies in those bytes set to its
 * default, every other byte zero. A binding that cannot use the macro calls
 * this instead of repeating the defaults. Returns 0, or -1 with the error
 * text and the bytes untouched.
 * Failures, in this order: "options is null", "options struct_size is too
 *   small", "options struct_size is larger than 4096", "internal error:
 *   panic in mmap_engine_plan_options_init".
 * Availability: MMAP_ENGINE_FEATURE_OPTIONS_INIT (symbol version
 * QUARNEL_1.2). Any number of threads may call it at once.
 */
QUARNEL_API int32_t mmap_engine_plan_options_init(MmapEnginePlanOptions* options, uint64_t struct_size);

typedef struct MmapEnginePlan MmapEnginePlan; /* opaque: the ranges of one plan */

/*
 * Plan the file at path: returns a plan or NULL (error text and os error as
 * usual). A plan never holds more than options->requested_partitions ranges.
 * Failures, in this order: "path is null", "options is null", the
 *   struct_size checks above, "rule must be 0 (delimiter), 1 (quote parity)
 *   or 2 (csv)", the dialect's texts for rule 2 (each names the keyword),
 *   the delimiter checks of mmap_engine_plan_partition_ranges
 *   (rules 0 and 1), "requested_partitions must be > 0", "source_mode must
 *   be 0 (mmap), 1 (windowed), or 2 (pread)", "delimiter must not contain
 *   the quote byte" (rule 1), then "range planning failed: " followed by the
 *   reason the file could not be opened or read, or (rule 2) by the text
 *   of a file no cut is exact for, which the plan refuses rather than cut
 *   it in two or more ranges: "no exact CSV cut: after a lone \r line end,
 *   a line of blanks goes on with a field, and pandas 1.5 reads it again
 *   from the \n before the \r, repeating the rows between; plan the file as
 *   one range" (one range is never refused); and "internal error: panic in
 *   mmap_engine_plan_path".
 * Any number of threads may plan at once.
 */
QUARNEL_API MmapEnginePlan* mmap_engine_plan_path(const char* path,
                                                  const MmapEnginePlanOptions* options);

/*
 * Replace the handle's table with the plan of the options' rule
 * (source_mode and window_bytes ignored); returns the count, 0 for an empty
 * file (no text) or on failure (previous table kept).
 * Failures, in this order: "handle is null", then those of
 *   mmap_engine_plan_path from "options is null" to "delimiter must not
 *   contain the quote byte" without the source_mode check (the count and
 *   quote checks only for a non-empty file), "range planning failed: " and
 *   the CSV refusal of mmap_engine_plan_path, "internal error: panic in
 *   mmap_engine_partition_with_options".
 */
QUARNEL_API uint64_t mmap_engine_partition_with_options(CEngineHandle* handle,
                                                        const MmapEnginePlanOptions* options);

/* The plan's ranges: count, and a pointer to count ByteRange records valid
 * until mmap_engine_plan_free (NULL when count is 0). A NULL plan has 0
 * ranges. Cannot fail; leave the error text. A plan is immutable: any number
 * of threads may read it at once. */
QUARNEL_API uint64_t mmap_engine_plan_count(const MmapEnginePlan* plan);
QUARNEL_API const ByteRange* mmap_engine_plan_ranges(const MmapEnginePlan* plan);
/* Release a plan; NULL is ignored. Leaves the error text. */
QUARNEL_API void mmap_engine_plan_free(MmapEnginePlan* plan);

/* Reads up to `length` bytes at `offset` into `buffer` and stores how many in
 * *bytes_read; returns 0, or a non-zero status of the host's choosing, which
 * ends the plan. May be called from library threads when options->threads
 * > 1. It must return: leaving by longjmp (or a C++ exception, or
 * pthread_exit) is undefined behaviour, and at best leaks the plan's memory
 * and threads and leaves them waiting. */
typedef int32_t (*mmap_engine_read_fn)(void* context, uint64_t offset, uint64_t length, uint8_t* buffer,
                                       uint64_t* bytes_read);

/*
 * Plan `size` bytes that the host reads for the library (an object in a
 * store, a file behind a URL): the same plan as mmap_engine_plan_path over
 * the same bytes, for every rule. `read` is never asked for bytes at or past
 * `size`, and only ever for the part of the library's buffer still to fill;
 * `context` is handed to it unchanged. Rule 0 reads as source mode 2 does:
 * the delimiter's length just before each target, then forward in windows
 * from 4 KiB doubling to 1 MiB, a few small reads per target; rules 1 and 2
 * read everything before the last target front to back in reads of up to
 * 1 MiB, and rule 2 the rest too when it may have to refuse the file (the
 * default line ends with skip_blank_lines; see mmap_engine_plan_path). A read
 * that returns fewer bytes than asked is asked again from where it stopped.
 * Returns a plan or NULL.
 * Failures, in this order: "read is null", then those of
 *   mmap_engine_plan_path from "options is null" on (source_mode and
 *   window_bytes are not looked at), then "range planning failed: " and:
 *   "read callback failed with status S reading N bytes at offset O" (the
 *   host's status, and the plan ends at once), "read callback reported R
 *   bytes for a read of N bytes at offset O" (more than asked: no byte of it
 *   is used), "read callback returned no bytes at offset O, before the size
 *   Z"; "internal error: panic in mmap_engine_plan_reader".
 * Availability: MMAP_ENGINE_FEATURE_READ_CALLBACK. Any number of threads may
 * plan at once, each with its own callback and context.
 */
QUARNEL_API MmapEnginePlan* mmap_engine_plan_reader(uint64_t size, mmap_engine_read_fn read,
                                                    void* context, const MmapEnginePlanOptions* options);

/* ---- Plans made in pieces ---------------------------------------------------
 * A CSV plan (rule 2) needs the parser's state at every target, which depends
 * on every byte before it. Processes that each hold some blocks of a file
 * (the workers of a cluster, say) summarise them into fixed-size summaries,
 * plain bytes to ship anywhere; one process composes the summaries into the
 * plan mmap_engine_plan_path makes of the whole file, having read none of
 * it. Availability: MMAP_ENGINE_FEATURE_CSV_SUMMARY. */

/* The size in bytes of every summary this library writes, whatever the block
 * or the dialect. A summary is read only by a library of the same version
 * and the same rules (any byte order, any machine): each carries the
 * interface version and a fingerprint of the tables it was made with, and a
 * summary of another build is refused, never composed. Each also ends with
 * a CRC-32 of the bytes before it, so that one damaged on its way (any flip
 * of up to 32 neighbouring bits, and all but one in 2^32 of other damage) is
 * refused too; the checksum is no seal against a sender that forges one, whose
 * every field is still checked against the block it claims. What it holds
 * is not part of the interface.
 * Cannot fail; leaves the error text. */
QUARNEL_API uint64_t mmap_engine_csv_summary_size(void);

/*
 * Summarise the `length` bytes at `data`, which lie at byte `offset` of the
 * file, for the dialect of options->csv (options->rule must be 2; the count,
 * source and threads are not looked at), into the
 * mmap_engine_csv_summary_size() bytes at `out`. Returns 0, or -1 with the
 * error text. An empty block (data may then be NULL) is allowed.
 * Failures, in this order: "options is null", the struct_size checks, the
 *   rule and dialect checks of mmap_engine_plan_path, "options rule must be
 *   2 (csv) for CSV summaries", "data is null", "out is null", "out_size is
 *   smaller than mmap_engine_csv_summary_size()", "offset + length exceeds
 *   2^64 - 1", "internal error: panic in mmap_engine_csv_summarize".
 * Any number of threads may summarise at once.
 */
QUARNEL_API int32_t mmap_engine_csv_summarize(const uint8_t* data, uint64_t length, uint64_t offset,
                                              const MmapEnginePlanOptions* options, uint8_t* out,
                                              uint64_t out_size);

/*
 * Compose `count` summaries laid end to end at `summaries` (count times
 * mmap_engine_csv_summary_size() bytes), of consecutive blocks that cover
 * [0, total) in order, into the plan that mmap_engine_plan_path with the same
 * options (rule 2, requested_partitions, the dialect) makes of a file of
 * those `total` bytes; returns it, or NULL with the error text. Every
 * target of that plan, floor(total * j / n) for 0 < j < n = min(
 * requested_partitions, total), must start a block: one block per target
 * ([target j, target j + 1)) is the natural cut, and finer cuts are welcome.
 * Failures, in this order: the options' failures of
 *   mmap_engine_csv_summarize, "requested_partitions must be > 0",
 *   "summaries is null" (count > 0), "count *
 *   mmap_engine_csv_summary_size() exceeds 2^64 - 1" (no such buffer can
 *   exist), "summary I is not a CSV summary of this library", "summary I was
 *   made by another build of the library (another version or other tables):
 *   summarise and compose with one build" (another format of summary),
 *   "summary I is damaged: its checksum does not match", the same text of
 *   another build (another version or other tables), "summary I was made
 *   for another dialect", "summary I does not hold what a summary of its
 *   block can: a state, a record end or a pending end outside the block"
 *   (every field is checked against the block the summary claims),
 *   "summary I covers [a, b), not the bytes from c on:
 *   summaries must cover [0, total) in order", "the summaries cover [0, c),
 *   not [0, total)", "the partition target at t starts no summarised block:
 *   give a block starting at each target", "range planning failed: " and
 *   the CSV refusal of mmap_engine_plan_path, "internal error: panic in
 *   mmap_engine_plan_csv_summaries".
 */
QUARNEL_API MmapEnginePlan* mmap_engine_plan_csv_summaries(uint64_t total, const uint8_t* summaries,
                                                           uint64_t count,
                                                           const MmapEnginePlanOptions* options);

/*
 * Plan the `length` bytes at `data` as mmap_engine_plan_path plans a file
 * holding them (any rule; source_mode and window_bytes are not looked at):
 * returns the plan, or NULL with the error text. With requested_partitions
 * equal to length, every record end ends a range: the plan lists the records
 * of the bytes (a header sample, say).
 * Failures, in this order: "options is null", the struct_size, rule, dialect
 *   and delimiter checks of mmap_engine_plan_path, "data is null" (length >
 *   0), "requested_partitions must be > 0", "delimiter must not contain the
 *   quote byte" (rule 1), "range planning failed: " and the CSV refusal of
 *   mmap_engine_plan_path, "internal error: panic in mmap_engine_plan_bytes".
 */
QUARNEL_API MmapEnginePlan* mmap_engine_plan_bytes(const uint8_t* data, uint64_t length,
                                                   const MmapEnginePlanOptions* options);

/* ---- Compressed files ---------------------------------------------------------
 * gzip (one member or many, BGZF) and zstd (one frame or many) files are
 * planned and read in their decompressed bytes: ranges are decompressed
 * offsets, and the plan of every rule is the plan of the decompressed bytes
 * written out plainly. An index (MmapEngineIndex) holds where decoding can
 * start (checkpoints) and what the file decompresses to; build it once, keep
 * it as bytes beside the file, and every worker reads its range with it.
 * The form is told by the file's first bytes, whatever its name.
 * Availability: mmap_engine_features() & MMAP_ENGINE_FEATURE_COMPRESSED.
 * Threads: an index is immutable once built; any number of threads may plan
 * and read with one index at once. */

#define MMAP_ENGINE_FEATURE_COMPRESSED (UINT64_C(1) << 5)

/* Values of the `compression` arguments below. */
#define MMAP_ENGINE_COMPRESSION_INFER 0 /* by the file's first bytes */
#define MMAP_ENGINE_COMPRESSION_NONE 1  /* plain bytes, whatever they start with */
#define MMAP_ENGINE_COMPRESSION_GZIP 2
#define MMAP_ENGINE_COMPRESSION_ZSTD 3

typedef struct MmapEngineIndex MmapEngineIndex; /* opaque: the index of one compressed file */

/*
 * The form of the file at path by its first bytes: MMAP_ENGINE_COMPRESSION_
 * NONE, _GZIP or _ZSTD, or -1.
 * Failures, in this order: "path is null", then "compression detection
 *   failed: " followed by the reason the file could not be opened or read,
 *   or the form it has and this library does not read: "the file is
 *   <form>-compressed, which this library does not read (it reads gzip and
 *   zstd)" for zip, bzip2, xz, lz4, lzip and compress (.Z), "the file is
 *   gzip with compression method M, not deflate";
 *   "internal error: panic in mmap_engine_detect_compression".
 */
QUARNEL_API int32_t mmap_engine_detect_compression(const char* path);

/*
 * Build the index of the compressed file at path, decompressing and checking
 * all of it (CRCs, lengths, checksums: nothing is cut from a file the
 * decompressor rejects). BGZF blocks, zstd frames and each member of any
 * other gzip file are decompressed on up to `threads` threads (0 and 1: the
 * calling thread; never more than the processors in its affinity mask),
 * started and joined within the call as the quote-aware calls do; a zstd
 * file of one frame, and a gzip file that cannot be mapped, by one pass on
 * the calling thread. Memory stays bounded whatever the file inflates to.
 * spacing: the decompressed bytes between checkpoints, 0 for 8 MiB; a range
 *   read decodes at most about this much before its start. BGZF blocks and
 *   zstd frames cost no window, so their checkpoints are at most 1 MiB
 *   apart whatever the spacing; a zstd file of one frame has one
 *   checkpoint, its start.
 * Returns an index to release with mmap_engine_index_free, or NULL.
 * Failures, in this order: "path is null", "compression must be 0 (infer),
 *   1 (none), 2 (gzip) or 3 (zstd)", "spacing must be 0 (8 MiB) or at least
 *   65536", then "index build failed: " followed by the reason: the file's
 *   open or read error; those of mmap_engine_detect_compression; "the file
 *   is not compressed: a plain file needs no index" (compression 1, or 0 on
 *   a plain file); "compression is gzip, but the file is not gzip (it
 *   starts with ...)" and the same for zstd; and for a file the decompressor
 *   rejects: "gzip stream ends early, inside a member (gzip -t: unexpected
 *   end of file)", "corrupt gzip data at compressed byte N: <reason>" (for
 *   a CRC mismatch the reason is "incorrect data check", for a length
 *   mismatch "incorrect length check"), "corrupt gzip data in the BGZF block
 *   at byte N: ...", "BGZF block at byte N runs past the end of the file",
 *   "trailing garbage after the last gzip member, at byte N (gzip -t:
 *   decompression OK, trailing garbage ignored)" (trailing zero bytes are
 *   accepted, as gzip accepts them), "zstd frame at byte N runs past the end
 *   of the file (zstd -t: premature end)", "corrupt zstd data in the frame
 *   at byte N: <reason>" (a bad checksum: "Restored data doesn't match
 *   checksum"), "zstd frame at byte N needs dictionary D; zstd dictionaries
 *   are not supported", "zstd frame at byte N needs W bytes of window
 *   memory, more than the limit of 134217728 bytes; a host may raise the
 *   limit to read it" (libzstd's default limit, which zstd -t keeps without
 *   --memory; mmap_engine_index_build_limited raises it), "trailing garbage
 *   after the last zstd frame, at byte N (zstd -t: unknown header)";
 *   "internal error: panic in mmap_engine_index_build".
 * Any number of threads may build at once. Empty gzip members and zstd
 * skippable frames are read as gzip and zstd read them: they add no bytes.
 */
QUARNEL_API MmapEngineIndex* mmap_engine_index_build(const char* path, int32_t compression,
                                                     uint64_t spacing, uint32_t threads);

/* Release an index; NULL is ignored. Leaves the error text. */
QUARNEL_API void mmap_engine_index_free(MmapEngineIndex* index);

/* What an index holds: the form (MMAP_ENGINE_COMPRESSION_GZIP or _ZSTD), the
 * decompressed and compressed sizes, and the number of checkpoints. 0 for a
 * NULL index. Cannot fail; leave the error text. */
QUARNEL_API int32_t mmap_engine_index_compression(const MmapEngineIndex* index);
QUARNEL_API uint64_t mmap_engine_index_decompressed_size(const MmapEngineIndex* index);
QUARNEL_API uint64_t mmap_engine_index_compressed_size(const MmapEngineIndex* index);
QUARNEL_API uint64_t mmap_engine_index_checkpoints(const MmapEngineIndex* index);

/*
 * Write the index as bytes (little-endian, versioned, with a CRC-32; about
 * 0.5% of a gzip text file's size at the default spacing, far less for BGZF
 * and zstd) into out, and its length into *out_len.
 * Returns 0 when written; -2 when they did not fit (length written, out
 * untouched, no error text); -1 on failure.
 * Failures, in this order: "index is null", "out_len is null", "out is null
 *   with non-zero capacity", "internal error: panic in
 *   mmap_engine_index_serialize".
 */
QUARNEL_API int32_t mmap_engine_index_serialize(const MmapEngineIndex* index, uint8_t* out,
                                                uint64_t capacity, uint64_t* out_len);

/*
 * Read an index back from the `length` bytes at `data` (used only during the
 * call). Every field is checked; a corrupt, truncated or foreign index is
 * refused. The index names the file it was built from by its size and a
 * CRC-32 of its first and last 4 KiB: plans and reads with it refuse a file
 * that differs.
 * Returns an index, or NULL.
 * Failures, in this order: "data is null" (length > 0), then "index refused:
 *   " followed by the first problem found: "index is too short (N bytes)",
 *   "not a quarnel index (its first bytes are not "QRNLINDX")", "index
 *   version V is not one this library reads (it reads 1 and 2)", "index CRC does
 *   not match: the index is corrupt", and texts naming the field or the
 *   checkpoint at fault; "internal error: panic in
 *   mmap_engine_index_deserialize".
 */
QUARNEL_API MmapEngineIndex* mmap_engine_index_deserialize(const uint8_t* data, uint64_t length);

/*
 * Plan the file at path as mmap_engine_plan_path does, in its decompressed
 * bytes when it is compressed: every rule, the same ranges as the plan of
 * the decompressed bytes written out plainly. compression 1 (none), and 0
 * on a plain file, plan the file as mmap_engine_plan_path does. The index,
 * when given, must be the file's (NULL: one is built within the call, with
 * options->threads threads, and dropped). A compressed file is read with
 * positioned reads whatever options->source_mode says (it is still
 * checked). Rules 1 and 2 with threads > 1 decompress the parts of the file
 * on that many threads (no more than the index has checkpoints), each from
 * the checkpoint before its part.
 * Failures, in this order: "path is null", "compression must be 0 (infer),
 *   1 (none), 2 (gzip) or 3 (zstd)", then those of mmap_engine_plan_path
 *   from "options is null" to "delimiter must not contain the quote byte",
 *   "the index is of a gzip file, but compression asks for zstd" (and the
 *   like), then "range planning failed: " followed by the reason: those of
 *   mmap_engine_plan_path, of mmap_engine_index_build (after "index build
 *   failed: " there), "the file changed since it was indexed: ..." (its
 *   size, first or last bytes differ from the index's), and a read error
 *   of the decompressor; "internal error: panic in
 *   mmap_engine_plan_compressed".
 * Any number of threads may plan at once.
 */
QUARNEL_API MmapEnginePlan* mmap_engine_plan_compressed(const char* path, int32_t compression,
                                                        const MmapEngineIndex* index,
                                                        const MmapEnginePlanOptions* options);

/*
 * Read the decompressed bytes [start, end) of the compressed file at path
 * into out: decoding starts at the last checkpoint at or before start and
 * goes on past end to the next checkpoint (or the end of the stream), where
 * what it decoded is checked against the file and the index (a gzip
 * member's trailer, the count and CRC-32 an index of version 2 claims at a
 * checkpoint, BGZF blocks' and zstd frames' own checks, where each
 * checkpoint's piece starts; docs/compression.md), so a read costs its own
 * bytes plus at most about twice the index's spacing (a zstd file of one
 * frame: the whole file). Nothing stays open afterwards.
 * Returns 0 with all end - start bytes written, or -1 (out's content then
 * unspecified).
 * Failures, in this order: "path is null", "index is null", "start must not
 *   exceed end", "end exceeds the decompressed size N", "out is null with
 *   a non-empty range", "out_capacity is smaller than end - start", then
 *   "range read failed: " followed by the reason: the file's open or read
 *   error, "the file changed since it was indexed: ...", a stream the
 *   decompressor rejects (the texts of mmap_engine_index_build), "the
 *   compressed stream ends at decompressed byte N, before the M bytes it was
 *   indexed with: it changed since it was indexed", "the compressed stream
 *   goes on past decompressed byte M, the size its index claims: ...",
 *   "the file does not match index checkpoint I at decompressed byte N:
 *   ...", "the gzip member ending at decompressed byte N does not match its
 *   trailer (...)"; "internal error: panic in mmap_engine_read_compressed".
 * Any number of threads may read at once.
 */
QUARNEL_API int32_t mmap_engine_read_compressed(const char* path, const MmapEngineIndex* index,
                                                uint64_t start, uint64_t end, uint8_t* out,
                                                uint64_t out_capacity);

/*
 * The same three over `size` compressed bytes that the host reads for the
 * library (an object in a store, a file behind a URL), as
 * mmap_engine_plan_reader reads: `read` is never asked for bytes at or past
 * `size` nor for more than the part of the library's buffer still to fill,
 * a short answer is asked again from where it stopped, and `context` is
 * handed to it unchanged. It may be called from library threads when
 * threads > 1. The index build reads the whole object front to back in
 * reads of up to 256 KiB (BGZF: each block whole); a plan or a read reads
 * the first and last 4 KiB (to check the index is this object's), then on
 * from the checkpoint before each stretch it decodes.
 * Failures: "read is null" first, then those of mmap_engine_index_build
 *   from "compression must be ..." on; of mmap_engine_plan_compressed from
 *   "options is null" on, with "index is null" (an index is needed) before
 *   them; of mmap_engine_read_compressed from "index is null" on. A read
 *   that fails ends the call with the texts of mmap_engine_plan_reader
 *   ("read callback failed with status S reading N bytes at offset O", ...)
 *   after "index build failed: ", "range planning failed: " or "range read
 *   failed: "; "internal error: panic in mmap_engine_index_build_reader"
 *   (and _plan_compressed_reader, _read_compressed_reader).
 * Availability: MMAP_ENGINE_FEATURE_COMPRESSED. Any number of threads may
 * call at once, each with its own callback and context.
 */
QUARNEL_API MmapEngineIndex* mmap_engine_index_build_reader(uint64_t size, mmap_engine_read_fn read,
                                                            void* context, int32_t compression,
                                                            uint64_t spacing, uint32_t threads);
QUARNEL_API MmapEnginePlan* mmap_engine_plan_compressed_reader(uint64_t size, mmap_engine_read_fn read,
                                                               void* context,
                                                               const MmapEngineIndex* index,
                                                               const MmapEnginePlanOptions* options);
QUARNEL_API int32_t mmap_engine_read_compressed_reader(uint64_t size, mmap_engine_read_fn read,
                                                       void* context, const MmapEngineIndex* index,
                                                       uint64_t start, uint64_t end, uint8_t* out,
                                                       uint64_t out_capacity);

/* ---- The zstd window limit ------------------------------------------------
 * A zstd frame states the window memory its decoder needs, up to 2 GiB
 * (zstd --long=31, --zstd=wlog=31). The calls above decode with at most
 * libzstd's default of 128 MiB (1 << 27), as zstd -t does without --memory,
 * and refuse a frame that needs more (MMAP_ENGINE_ERROR_LIMIT): a file from
 * outside cannot make the library take a larger buffer. The calls below are
 * those calls with the limit as a last argument, zstd_window_limit: 0 for
 * the default, or a power of two from 1024 to 2^31 (2 GiB). An index
 * remembers the limit it was built with, in this process only (its bytes do
 * not hold it): plans with it, and reads with a zstd_window_limit of 0,
 * decode with that limit; an index read back from bytes has the default.
 * gzip files are not affected (their window is 32 KiB).
 * Failures: those of the call without _limited, with "zstd_window_limit must
 *   be 0 (128 MiB) or a power of two from 1024 to 2147483648 (2 GiB)" after
 *   its other argument checks (after "spacing must be ..." for a build, after
 *   "out_capacity is smaller than end - start" for a read), and for a frame
 *   over the limit "zstd frame at byte N needs W bytes of window memory, more
 *   than the limit of L bytes; a host may raise the limit to read it" after
 *   "index build failed: ", "zstd frame near compressed byte N needs more
 *   window memory than the limit of L bytes; ..." after "range read
 *   failed: " or "range planning failed: "; "internal error: panic in
 *   mmap_engine_index_build_limited" (and the others by their names).
 * Availability: mmap_engine_features() & MMAP_ENGINE_FEATURE_ZSTD_WINDOW_LIMIT
 * (symbol version QUARNEL_1.5). Threads: as the calls without _limited. */

#define MMAP_ENGINE_FEATURE_ZSTD_WINDOW_LIMIT (UINT64_C(1) << 7)

QUARNEL_API MmapEngineIndex* mmap_engine_index_build_limited(const char* path, int32_t compression,
                                                             uint64_t spacing, uint32_t threads,
                                                             uint64_t zstd_window_limit);
QUARNEL_API int32_t mmap_engine_read_compressed_limited(const char* path, const MmapEngineIndex* index,
                                                        uint64_t start, uint64_t end, uint8_t* out,
                                                        uint64_t out_capacity,
                                                        uint64_t zstd_window_limit);
QUARNEL_API MmapEngineIndex* mmap_engine_index_build_reader_limited(uint64_t size,
                                                                    mmap_engine_read_fn read,
                                                                    void* context, int32_t compression,
                                                                    uint64_t spacing, uint32_t threads,
                                                                    uint64_t zstd_window_limit);
QUARNEL_API int32_t mmap_engine_read_compressed_reader_limited(
    uint64_t size, mmap_engine_read_fn read, void* context, const MmapEngineIndex* index, uint64_t start,
    uint64_t end, uint8_t* out, uint64_t out_capacity, uint64_t zstd_window_limit);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QUARNEL_CORE_H */
