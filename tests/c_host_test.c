/*
 * A plain C99 host of libquarnel_core: proves that the public header serves C
 * and walks the handle road and the path road once, end to end.
 *
 *   c_host_test DIRECTORY
 *
 * Writes a small file of newline-terminated records into DIRECTORY, cuts it
 * in every way the handle offers, checks each table, plans the same file by
 * path, prints "c host: ok" and returns 0; otherwise prints what failed and
 * returns 1.
 */
#include <errno.h>
#include <inttypes.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quarnel_core.h"

/* Exercises the library's C interface from C and counts the expectations that do not hold in
   `failures`. main writes one records file, cuts it through an open handle with four scans and
   hands each table to check_table. The offsets of the last handle cut are kept and compared with
   plans made from the path, first through a caller's buffer, then through plan objects. Compressed
   input and the kinds of failure come afterwards, each with files of its own. A failed check is
   reported and counted while the run goes on, and main turns a nonzero count into exit status 1. */
static int failures = 0;

/* The do/while wrapper makes the macro one statement that takes its semicolon like a call. The
   message arguments and error_or_none run only after the condition has failed, so they read the
   state that the failing call left behind. A format string has to follow the condition, because
   __VA_ARGS__ supplies fprintf's format. */
#define CHECK(condition, ...)                                  \
  do {                                                         \
    if (!(condition)) {                                        \
      fprintf(stderr, "c host: line %d: ", __LINE__);          \
      fprintf(stderr, __VA_ARGS__);                            \
      fprintf(stderr, " (last error: %s)\n", error_or_none()); \
      ++failures;                                              \
    }                                                          \
  } while (0)

/* Passing a null pointer for %s is undefined, and the library reports the absence of an error as
   NULL, so CHECK prints through this function. */
static const char* error_or_none(void) {
  const char* text = mmap_engine_last_error();
  return text != NULL ? text : "none";
}

/* Fetches `count` chunks of the handle's table and checks that they lie back
 * to back, spell out `contents`, and that all but the last end with '\n'. */
static void check_table(const char* what, const CEngineHandle* handle, uint64_t count,
                        const char* contents, uint64_t length, int delimited) {
  /* Walks the table with a running offset, the start expected of the next chunk. For the 94-byte
     test file in pieces of 16, the offset goes 0, 16, 32, 48, 64, 80 and ends at 94, the last
     piece being 14 bytes long. */
  ChunkRef chunk;
  uint64_t offset = 0;
  uint64_t i = 0;
  const uint8_t* base = NULL;
  CHECK(count > 0, "%s: no chunks", what);
  for (i = 0; i < count; ++i) {
    if (mmap_engine_get_chunk(handle, i, &chunk) != 0) {
      CHECK(0, "%s: chunk %" PRIu64 " of %" PRIu64 " cannot be fetched", what, i, count);
      return;
    }
    /* Positions are measured from the first chunk, so the pointer check proves that chunks touch.
       That chunk 0 holds the start of the file is shown by the memcmp. */
    if (i == 0) {
      base = chunk.ptr;
    }
    CHECK(chunk.ptr == base + offset, "%s: chunk %" PRIu64 " does not follow its predecessor", what, i);
    CHECK(chunk.len > 0 && offset + chunk.len <= length, "%s: chunk %" PRIu64 " has length %" PRIu64,
          what, i, chunk.len);
    /* CHECK reports and carries on, so the condition is tested again to leave before memcmp would
       read beyond `contents`, or before a zero length would make chunk.ptr[chunk.len - 1] point
       below the chunk. */
    if (chunk.len == 0 || offset + chunk.len > length) {
      return;
    }
    CHECK(memcmp(chunk.ptr, contents + offset, (size_t)chunk.len) == 0, "%s: chunk %" PRIu64 " differs",
          what, i);
    /* The last chunk is exempt because it ends where the file ends. Fixed pieces are checked with
       `delimited` 0, since they cut without regard to records. */
    if (delimited && i + 1 < count) {
      CHECK(chunk.ptr[chunk.len - 1] == '\n', "%s: chunk %" PRIu64 " does not end with a newline", what,
            i);
    }
    offset += chunk.len;
  }
  CHECK(offset == length, "%s: chunks cover %" PRIu64 " of %" PRIu64 " bytes", what, offset, length);
  /* Index `count` is the first one past the end. The failed fetch leaves an error text behind, so
     a caller that wants to see the state after its own scan has to look before calling this
     function. */
  CHECK(mmap_engine_get_chunk(handle, count, &chunk) == -1, "%s: chunk past the end was fetched", what);
  CHECK(mmap_engine_last_error() != NULL &&
            strcmp(mmap_engine_last_error(), "chunk index out of bounds") == 0,
        "%s: wrong text for a chunk past the end", what);
}

static int write_file(const char* path, const char* contents, size_t length) {
  FILE* out = fopen(path, "wb");
  size_t written = 0;
  if (out == NULL) {
    return -1;
  }
  written = fwrite(contents, 1, length, out);
  /* fclose stands first so that the stream is closed after a short write too. Its result counts
     because buffered bytes may reach the disk only then. */
  if (fclose(out) != 0 || written != length) {
    return -1;
  }
  return 0;
}

/* What a C host does with a failure: branch on its kind. The kind of each
 * failure below, NONE after a success and after a -2, and the same kind read
 * twice. */
static const char* kind_name(int32_t kind) {
  /* Has a string for any value, "unknown" included, so the result can go straight to a %s in a
     CHECK message. */
  switch (kind) {
    case MMAP_ENGINE_ERROR_NONE: return "none";
    case MMAP_ENGINE_ERROR_INVALID_ARGUMENT: return "invalid argument";
    case MMAP_ENGINE_ERROR_OS: return "os";
    case MMAP_ENGINE_ERROR_INVALID_DATA: return "invalid data";
    case MMAP_ENGINE_ERROR_CHANGED: return "changed";
    case MMAP_ENGINE_ERROR_NO_EXACT_CSV_CUT: return "no exact csv cut";
    case MMAP_ENGINE_ERROR_OUT_OF_MEMORY: return "out of memory";
    case MMAP_ENGINE_ERROR_INTERNAL: return "internal";
    case MMAP_ENGINE_ERROR_LIMIT: return "limit";
    default: return "unknown";
  }
}

static void check_error_kinds(const char* directory) {
  /* A lone \r ends a line and blanks then precede a field, the form for which the library reports
     no exact CSV cut. The many newlines also serve the plain-delimiter plan at the end of the
     function, which needs more than one range. */
  static const char refused[] = "\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n1\r  2\n";
  static const uint8_t not_an_index[40] = {0};
  const uint8_t newline = '\n';
  char csv_path[4096];
  char missing[4096];
  MmapEnginePlanOptions options = MMAP_ENGINE_PLAN_OPTIONS_INIT;
  MmapEnginePlan* plan = NULL;
  ByteRange one;
  uint64_t count = 0;

  CHECK((mmap_engine_features() & MMAP_ENGINE_FEATURE_ERROR_KIND) != 0, "no ERROR_KIND feature");
  snprintf(csv_path, sizeof csv_path, "%s/c_host_refused.csv", directory);
  snprintf(missing, sizeof missing, "%s/c_host_missing.csv", directory);
  if (write_file(csv_path, refused, sizeof refused - 1) != 0) {
    CHECK(0, "cannot write %s", csv_path);
    return;
  }

  /* The kind is read straight after each failing call, because the next call that sets the error
     state replaces it. */
  CHECK(mmap_engine_open(NULL) == NULL, "a null path opened");
  CHECK(mmap_engine_last_error_kind() == MMAP_ENGINE_ERROR_INVALID_ARGUMENT, "null path: %s",
        kind_name(mmap_engine_last_error_kind()));
  CHECK(mmap_engine_open(missing) == NULL, "a missing file opened");
  CHECK(mmap_engine_last_error_kind() == MMAP_ENGINE_ERROR_OS && mmap_engine_last_os_error() == ENOENT,
        "missing file: %s", kind_name(mmap_engine_last_error_kind()));
  CHECK(mmap_engine_last_error_kind() == MMAP_ENGINE_ERROR_OS, "reading the kind changed it");

  options.requested_partitions = 4;
  options.rule = MMAP_ENGINE_RULE_CSV;
  plan = mmap_engine_plan_path(csv_path, &options);
  CHECK(plan == NULL, "a file with no exact cut was cut");
  CHECK(mmap_engine_last_error_kind() == MMAP_ENGINE_ERROR_NO_EXACT_CSV_CUT, "CSV refusal: %s",
        kind_name(mmap_engine_last_error_kind()));
  /* The plan is expected to be NULL here. The kind is read again right after, so this also depends
     on the free call leaving the error state alone. */
  mmap_engine_plan_free(plan);
  /* What a host does with that refusal: plan the file as one range. */
  if (mmap_engine_last_error_kind() == MMAP_ENGINE_ERROR_NO_EXACT_CSV_CUT) {
    /* With one partition there is no inner boundary to place, so the reason for the refusal does
       not arise. */
    options.requested_partitions = 1;
    plan = mmap_engine_plan_path(csv_path, &options);
    CHECK(plan != NULL && mmap_engine_plan_count(plan) == 1, "one range was refused");
    CHECK(mmap_engine_last_error_kind() == MMAP_ENGINE_ERROR_NONE, "a success left %s",
          kind_name(mmap_engine_last_error_kind()));
    mmap_engine_plan_free(plan);
  }

  /* The bytes are refused for their content and not as a bad argument, hence INVALID_DATA. This
     failure is then the state that the following calls must leave unchanged. */
  CHECK(mmap_engine_index_deserialize(not_an_index, sizeof not_an_index) == NULL,
        "a zero index was read");
  CHECK(mmap_engine_last_error_kind() == MMAP_ENGINE_ERROR_INVALID_DATA, "zero index: %s",
        kind_name(mmap_engine_last_error_kind()));
  mmap_engine_free(NULL);
  CHECK(mmap_engine_abi_version() == 0x10005u && mmap_engine_last_error() != NULL &&
            mmap_engine_last_error_kind() == MMAP_ENGINE_ERROR_INVALID_DATA,
        "the calls that leave the text changed the kind to %s",
        kind_name(mmap_engine_last_error_kind()));

  /* Three ranges are planned into room for one. The -2 reports the needed count through `count`
     and is no failure, so it also wipes the INVALID_DATA left above. */
  CHECK(mmap_engine_plan_partition_ranges(csv_path, 3, &newline, 1, MMAP_ENGINE_SOURCE_PREAD, 0, &one, 1,
                                          &count) == -2,
        "a plan of %" PRIu64 " ranges fit one record", count);
  CHECK(mmap_engine_last_error_kind() == MMAP_ENGINE_ERROR_NONE, "a -2 left %s",
        kind_name(mmap_engine_last_error_kind()));
  remove(csv_path);
}

/* The options interface: a plan made once into an object, its ranges read
 * from it. `expected` holds the handle's `count` ranges of three partitions
 * of the file at `path`. */
static void check_options_interface(const char* path, const char* directory, const ByteRange* expected,
                                    uint64_t count) {
  /* A quoted newline that only the quote rule keeps inside its record. */
  static const char quoted[] = "1,\"a\nb\"\n2,x\n3,y\n";
  MmapEnginePlanOptions options = MMAP_ENGINE_PLAN_OPTIONS_INIT;
  MmapEnginePlanOptions old_host;
  MmapEnginePlan* plan = NULL;
  const ByteRange* ranges = NULL;
  char quoted_path[4096];
  uint64_t i = 0;

  CHECK(mmap_engine_interface_version() == 0x10500u, "interface version %" PRIu32,
        mmap_engine_interface_version());
  /* The library's own defaults, as the macro gives them, for this struct and
   * for a later, larger one whose unknown tail comes back zero. */
  {
    MmapEnginePlanOptions filled;
    unsigned char larger[sizeof(MmapEnginePlanOptions) + 32];
    size_t k = 0;
    CHECK((mmap_engine_features() & MMAP_ENGINE_FEATURE_OPTIONS_INIT) != 0, "no OPTIONS_INIT feature");
    /* Filled with 0xAB first, so a member that the call leaves unwritten differs from the macro's
       value instead of matching by chance. */
    memset(&filled, 0xAB, sizeof filled);
    CHECK(mmap_engine_plan_options_init(&filled, sizeof filled) == 0, "options_init failed");
    CHECK(memcmp(&filled, &options, sizeof filled) == 0, "options_init differs from the macro");
    memset(larger, 0xAB, sizeof larger);
    CHECK(mmap_engine_plan_options_init((MmapEnginePlanOptions*)(void*)larger, sizeof larger) == 0,
          "options_init of a larger struct failed");
    /* A host built with a larger struct must find zeros in the members that the library does not
       know, not the 0xAB put there. */
    for (k = sizeof(MmapEnginePlanOptions); k < sizeof larger; ++k) {
      CHECK(larger[k] == 0, "byte %zu past the known members is not zero", k);
    }
    /* `filled` is smaller than 4097 bytes, so the size has to be refused before anything is
       written through the pointer. */
    CHECK(mmap_engine_plan_options_init(&filled, 4097) == -1 && mmap_engine_last_error() != NULL &&
              strcmp(mmap_engine_last_error(), "options struct_size is larger than 4096") == 0,
          "options_init took a struct_size above the bound");
  }
  CHECK((mmap_engine_features() & MMAP_ENGINE_FEATURE_PLAN_OBJECTS) != 0 &&
            (mmap_engine_features() & MMAP_ENGINE_FEATURE_CSV) != 0,
        "features %" PRIu64, mmap_engine_features());

  /* Three matches the cut behind `expected`. Everything else stays at its default, so this also
     shows that the default rule and delimiter cut at newlines as the handle did. */
  options.requested_partitions = 3;
  plan = mmap_engine_plan_path(path, &options);
  CHECK(plan != NULL, "plan_path failed");
  CHECK(mmap_engine_plan_count(plan) == count, "plan_path gave %" PRIu64 " ranges, the handle %" PRIu64,
        mmap_engine_plan_count(plan), count);
  ranges = mmap_engine_plan_ranges(plan);
  /* Bounded by both counts, so a plan of the wrong size is reported above without reading past
     either array. */
  for (i = 0; ranges != NULL && i < count && i < mmap_engine_plan_count(plan); ++i) {
    CHECK(ranges[i].start == expected[i].start && ranges[i].end == expected[i].end,
          "plan_path range %" PRIu64 " differs from the handle's", i);
  }
  mmap_engine_plan_free(plan);

  /* snprintf returns a negative value on failure, which the cast turns into a huge one, so a
     single comparison catches both failure and truncation. */
  if ((size_t)snprintf(quoted_path, sizeof quoted_path, "%s/c_host_test_quoted.csv", directory) >=
          sizeof quoted_path ||
      write_file(quoted_path, quoted, sizeof quoted - 1) != 0) {
    CHECK(0, "cannot write %s", quoted_path);
    return;
  }
  /* A host compiled when the struct ended at `rule`: what lies past its size
   * is not its own, and the library takes the defaults (quote '"'). */
  memset(&old_host, 0xFF, sizeof old_host);
  /* The declared size stops right after `rule`. The bytes beyond stay 0xFF, and a library that
     read them as quote settings would not produce the ranges checked below. */
  old_host.struct_size = offsetof(MmapEnginePlanOptions, rule) + sizeof old_host.rule;
  old_host.requested_partitions = 8;
  old_host.delimiter = NULL;
  old_host.delimiter_len = 0;
  old_host.window_bytes = 65536;
  old_host.source_mode = MMAP_ENGINE_SOURCE_MMAP;
  old_host.threads = 2;
  old_host.rule = MMAP_ENGINE_RULE_QUOTE_PARITY;
  plan = mmap_engine_plan_path(quoted_path, &old_host);
  CHECK(plan != NULL, "an old host's struct was refused");
  ranges = mmap_engine_plan_ranges(plan);
  /* The first record is 8 bytes long with a newline at offset 4 inside its quotes. Eight
     partitions of 16 bytes aim first at offset 2; a plain newline cut would end at 5, while the
     quote rule goes on to 8. The other records end at 12 and 16. */
  CHECK(mmap_engine_plan_count(plan) == 3 && ranges != NULL && ranges[0].end == 8 &&
            ranges[1].end == 12 && ranges[2].end == 16,
        "an old host's quote-aware plan gave %" PRIu64 " ranges", mmap_engine_plan_count(plan));
  mmap_engine_plan_free(plan);

  /* Rule 2: rows as pandas' C parser reads them, in the default dialect. */
  options = (MmapEnginePlanOptions)MMAP_ENGINE_PLAN_OPTIONS_INIT;
  options.requested_partitions = 8;
  options.rule = MMAP_ENGINE_RULE_CSV;
  /* No backslash occurs in the data, so naming an escape character leaves the ranges at 8, 12 and
     16. */
  options.csv.escapechar = '\\';
  plan = mmap_engine_plan_path(quoted_path, &options);
  ranges = mmap_engine_plan_ranges(plan);
  CHECK(plan != NULL && mmap_engine_plan_count(plan) == 3 && ranges != NULL && ranges[0].end == 8 &&
            ranges[1].end == 12 && ranges[2].end == 16,
        "the CSV plan gave %" PRIu64 " ranges", mmap_engine_plan_count(plan));
  mmap_engine_plan_free(plan);

  /* Eight bytes end before `rule`, so the library cannot tell which rule the host wants and must
     refuse. */
  old_host.struct_size = 8;
  CHECK(mmap_engine_plan_path(quoted_path, &old_host) == NULL && mmap_engine_last_error() != NULL &&
            strcmp(mmap_engine_last_error(), "options struct_size is too small") == 0,
        "a struct without `rule` was accepted");
  remove(quoted_path);
}

/* A gzip member of one stored block holding "a\nb\n": planned and read in
 * its decompressed bytes, and its index saved and read back, from C. */
static void check_compressed(const char* dir) {
  /* The literal is split before "a" because a hex escape takes every hex digit that follows, and
     the letter would become part of \xff. It contains zero bytes, so its length comes from sizeof,
     less the terminator. */
  static const char member[] =
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff\x01\x04\x00\xfb\xff"
      "a\nb\n\x97\x2a\x57\x18\x04\x00\x00\x00";
  MmapEnginePlanOptions options = MMAP_ENGINE_PLAN_OPTIONS_INIT;
  MmapEngineIndex* index = NULL;
  MmapEngineIndex* loaded = NULL;
  MmapEnginePlan* plan = NULL;
  uint8_t saved[512];
  uint64_t saved_len = 0;
  char out[4];
  char path[4096];
  if (!(mmap_engine_features() & MMAP_ENGINE_FEATURE_COMPRESSED)) {
    CHECK(0, "no compressed-file calls");
    return;
  }
  if (snprintf(path, sizeof path, "%s/c_host.csv.gz", dir) >= (int)sizeof path ||
      write_file(path, member, sizeof member - 1) != 0) {
    CHECK(0, "cannot write %s", path);
    return;
  }
  CHECK(mmap_engine_detect_compression(path) == MMAP_ENGINE_COMPRESSION_GZIP, "not detected as gzip");
  index = mmap_engine_index_build(path, MMAP_ENGINE_COMPRESSION_INFER, 0, 1);
  CHECK(index != NULL && mmap_engine_index_decompressed_size(index) == 4, "index build");
  CHECK(mmap_engine_index_serialize(index, saved, sizeof saved, &saved_len) == 0, "index serialize");
  /* From here on the plan and the read use `loaded`, not `index`, so they succeed only if the
     saved form carries everything needed. */
  loaded = mmap_engine_index_deserialize(saved, saved_len);
  CHECK(loaded != NULL, "index deserialize");
  options.requested_partitions = 2;
  /* Ranges count decompressed bytes: two partitions of 4 bytes aim at offset 2, just behind the
     first newline, which gives [0, 2) and [2, 4). */
  plan = mmap_engine_plan_compressed(path, MMAP_ENGINE_COMPRESSION_INFER, loaded, &options);
  CHECK(plan != NULL && mmap_engine_plan_count(plan) == 2 && mmap_engine_plan_ranges(plan)[0].end == 2 &&
            mmap_engine_plan_ranges(plan)[1].end == 4,
        "compressed plan");
  CHECK(mmap_engine_read_compressed(path, loaded, 0, 4, (uint8_t*)out, sizeof out) == 0 &&
            memcmp(out, "a\nb\n", 4) == 0,
        "compressed read");
  mmap_engine_plan_free(plan);
  mmap_engine_index_free(loaded);
  mmap_engine_index_free(index);
  remove(path);
}

int main(int argc, char** argv) {
  static const char contents[] =
      "id,name,amount\n"
      "1,apple,3\n"
      "2,banana,12\n"
      "3,cherry,7\n"
      "4,damson,40\n"
      "5,elderberry,1\n"
      "6,fig,9\n"
      "7,grape,15\n";
  const uint64_t length = sizeof contents - 1;
  const uint8_t newline[1] = {'\n'};
  char path[4096];
  CEngineHandle* handle = NULL;
  uint64_t count = 0;
  uint64_t partitions = 0;
  ByteRange* ranges = NULL;
  ByteRange* handle_ranges = NULL;
  uint64_t planned = 0;
  uint64_t i = 0;
  int32_t status = 0;
  ChunkRef chunk;

  if (argc < 2) {
    fprintf(stderr, "usage: c_host_test DIRECTORY\n");
    return 1;
  }
  if ((size_t)snprintf(path, sizeof path, "%s/c_host_test_records.csv", argv[1]) >= sizeof path ||
      write_file(path, contents, (size_t)length) != 0) {
    fprintf(stderr, "c host: cannot write the test file under %s\n", argv[1]);
    return 1;
  }

  CHECK(mmap_engine_abi_version() == 0x10005u, "abi version %" PRIu32, mmap_engine_abi_version());

  handle = mmap_engine_open(path);
  if (handle == NULL) {
    fprintf(stderr, "c host: cannot open %s: %s\n", path, error_or_none());
    return 1;
  }
  CHECK(mmap_engine_last_error() == NULL, "open left an error text");

  /* A handle has no table until a scan builds one, so even index 0 is out of bounds. */
  CHECK(mmap_engine_get_chunk(handle, 0, &chunk) == -1, "a fresh handle has a chunk");
  CHECK(mmap_engine_last_error() != NULL &&
            strcmp(mmap_engine_last_error(), "chunk index out of bounds") == 0,
        "wrong text for a fresh handle");

  /* The expected count is the length divided by 16, rounded up: (94 + 15) / 16 = 6. */
  count = mmap_engine_scan_fixed(handle, 16);
  CHECK(count == (length + 15) / 16, "scan_fixed gave %" PRIu64 " pieces", count);
  check_table("scan_fixed", handle, count, contents, length, 0);

  /* Each chunk runs at least 20 bytes and on to the end of the record it reaches, so the cuts fall
     at 25, 48 and 75. */
  count = mmap_engine_scan_chunks(handle, 20);
  CHECK(count >= 2, "scan_chunks gave %" PRIu64 " chunks", count);
  check_table("scan_chunks", handle, count, contents, length, 1);

  count = mmap_engine_partition_records(handle, 4, '\n');
  CHECK(count >= 2 && count <= 4, "partition_records gave %" PRIu64 " partitions", count);
  check_table("partition_records", handle, count, contents, length, 1);

  /* Targets 31 and 62 move forward to the record ends at 37 and 75. This count is kept apart from
     `count` because the comparison with the path road needs it later. */
  partitions = mmap_engine_partition_records_pattern(handle, 3, newline, 1);
  CHECK(partitions >= 2 && partitions <= 3, "partition_records_pattern gave %" PRIu64 " partitions",
        partitions);
  check_table("partition_records_pattern", handle, partitions, contents, length, 1);

  /* Keep this table's ranges to compare with the plan by path. */
  handle_ranges = (ByteRange*)calloc((size_t)partitions + 1, sizeof *handle_ranges);
  if (handle_ranges == NULL) {
    fprintf(stderr, "c host: out of memory\n");
    return 1;
  }
  /* Chunk 0 starts the mapping, so pointer differences from it are file offsets. `chunk` is reused
     by the loop, hence the separate `base`. */
  if (mmap_engine_get_chunk(handle, 0, &chunk) == 0) {
    const uint8_t* base = chunk.ptr;
    for (i = 0; i < partitions && mmap_engine_get_chunk(handle, i, &chunk) == 0; ++i) {
      handle_ranges[i].start = (uint64_t)(chunk.ptr - base);
      handle_ranges[i].end = handle_ranges[i].start + chunk.len;
    }
  }
  /* The chunk pointers lead into the handle's mapping and end with it, so the table was turned
     into plain offsets first. */
  mmap_engine_free(handle);

  /* The path road: ask for the count first, then for the ranges. */
  status = mmap_engine_plan_partition_ranges(path, 3, newline, 1, MMAP_ENGINE_SOURCE_PREAD, 0, NULL, 0,
                                             &planned);
  /* Without a buffer, -2 is the normal answer and `planned` receives the number of ranges. */
  CHECK(status == -2 || (status == 0 && planned == 0), "counting plan returned %" PRId32, status);
  CHECK(status != -2 || mmap_engine_last_error() == NULL, "a buffer too small set an error text");
  CHECK(planned == partitions, "plan counted %" PRIu64 " ranges, the handle %" PRIu64, planned,
        partitions);

  /* The extra element keeps a count of 0 from becoming calloc(0), which may return NULL and would
     look like exhausted memory. */
  ranges = (ByteRange*)calloc((size_t)planned + 1, sizeof *ranges);
  if (ranges == NULL) {
    fprintf(stderr, "c host: out of memory\n");
    free(handle_ranges);
    return 1;
  }
  status = mmap_engine_plan_partition_ranges(path, 3, newline, 1, MMAP_ENGINE_SOURCE_PREAD, 0, ranges,
                                             planned, &planned);
  CHECK(status == 0, "plan returned %" PRId32, status);
  if (status == 0) {
    uint64_t expected_start = 0;
    for (i = 0; i < planned; ++i) {
      CHECK(ranges[i].start == expected_start && ranges[i].end > ranges[i].start &&
                ranges[i].end <= length,
            "planned range %" PRIu64 " is [%" PRIu64 ", %" PRIu64 ")", i, ranges[i].start,
            ranges[i].end);
      /* Leaves before contents[end - 1] is read with an end outside the string. */
      if (ranges[i].end <= ranges[i].start || ranges[i].end > length) {
        break;
      }
      if (i + 1 < planned) {
        CHECK(contents[ranges[i].end - 1] == '\n',
              "planned range %" PRIu64 " does not end with a newline", i);
      }
      if (i < partitions) {
        CHECK(ranges[i].start == handle_ranges[i].start && ranges[i].end == handle_ranges[i].end,
              "planned range %" PRIu64 " differs from the handle's", i);
      }
      expected_start = ranges[i].end;
    }
    CHECK(expected_start == length, "planned ranges end at %" PRIu64 " of %" PRIu64, expected_start,
          length);
  }
  free(ranges);

  check_options_interface(path, argv[1], handle_ranges, partitions);
  check_compressed(argv[1]);
  free(handle_ranges);
  remove(path);

  /* The number behind a failure, for a host that acts on the kind. */
  CHECK(mmap_engine_open(path) == NULL, "a removed file opened");
  /* Removing the file first makes ENOENT the one number to expect, without relying on a path that
     might exist. */
  CHECK(mmap_engine_last_os_error() == ENOENT, "a removed file gave os error %" PRId32,
        mmap_engine_last_os_error());
  check_error_kinds(argv[1]);

  if (failures != 0) {
    fprintf(stderr, "c host: %d check(s) failed\n", failures);
    return 1;
  }
  printf("c host: ok\n");
  return 0;
}
