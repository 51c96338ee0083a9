/*
 * partition_file: the smallest useful host of libquarnel_core.
 *
 *   partition_file [PATH] [PARTITIONS]
 *
 * Opens PATH (or a generated CSV sample when no path is given), cuts it into
 * balanced partitions that end after a newline, and prints each range with
 * the number of records in it. Then plans the same file by path in each of
 * the three source modes, asking for the count first, and checks that every
 * mode agrees with the handle.
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "quarnel_core.h"

static const char* text_or(const char* text, const char* fallback) {
  return text != NULL ? text : fallback;
}

/* Writes about `bytes` of CSV-like records with varying lengths. */
static int write_sample(char* path_template, uint64_t bytes) {
  int fd = mkstemp(path_template);
  if (fd < 0) {
    return -1;
  }
  FILE* out = fdopen(fd, "w");
  if (out == NULL) {
    close(fd);
    return -1;
  }
  fputs("id,name,amount,comment\n", out);
  uint64_t written = 0;
  uint64_t state = 0x9E3779B97F4A7C15u;
  for (uint64_t id = 1; written < bytes; ++id) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    int padding = (int)((state >> 33) % 120);
    int n = fprintf(out, "%" PRIu64 ",customer-%" PRIu64 ",%" PRIu64 ".%02u,%.*s\n", id,
                    (state >> 20) % 100000, (state >> 40) % 10000, (unsigned)(id % 100), padding,
                    "lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor "
                    "incididunt ut labore et dolore magna aliqua ut enim ad minim");
    if (n < 0) {
      fclose(out);
      return -1;
    }
    written += (uint64_t)n;
  }
  return fclose(out) == 0 ? 0 : -1;
}

static uint64_t count_records(const uint8_t* bytes, uint64_t len) {
  uint64_t records = 0;
  const uint8_t* p = bytes;
  const uint8_t* end = bytes + len;
  while (p < end) {
    const uint8_t* nl = memchr(p, '\n', (size_t)(end - p));
    ++records; /* a last record without a newline still counts */
    if (nl == NULL) {
      break;
    }
    p = nl + 1;
  }
  return records;
}

/* Plans by path in one mode and compares with the handle's partitions. */
static int plan_by_path(const char* path, uint64_t partitions, int32_t mode, const char* name,
                        CEngineHandle* handle, uint64_t expected) {
  const uint8_t newline = '\n';
  const uint64_t window = 1u << 20; /* only mode 1 reads it */
  uint64_t count = 0;
  /* First call: no buffer, just the count (-2 says it did not fit). */
  int32_t rc =
      mmap_engine_plan_partition_ranges(path, partitions, &newline, 1, mode, window, NULL, 0, &count);
  if (rc == -1) {
    fprintf(stderr, "%s plan failed: %s\n", name, text_or(mmap_engine_last_error(), "?"));
    return -1;
  }
  ByteRange* ranges = calloc(count == 0 ? 1 : (size_t)count, sizeof *ranges);
  if (ranges == NULL) {
    return -1;
  }
  rc = mmap_engine_plan_partition_ranges(path, partitions, &newline, 1, mode, window, ranges, count,
                                         &count);
  int same = rc == 0 && count == expected;
  for (uint64_t i = 0; same && i < count; ++i) {
    ChunkRef chunk;
    ChunkRef first;
    same = mmap_engine_get_chunk(handle, i, &chunk) == 0 &&
           mmap_engine_get_chunk(handle, 0, &first) == 0 &&
           (uint64_t)(chunk.ptr - first.ptr) == ranges[i].start &&
           chunk.len == ranges[i].end - ranges[i].start;
  }
  printf("  %-8s %" PRIu64 " ranges, %s\n", name, count, same ? "same as the handle" : "DIFFERENT");
  free(ranges);
  return same ? 0 : -1;
}

int main(int argc, char** argv) {
  char sample[] = "/tmp/quarnel-sample-XXXXXX";
  const char* path = argc > 1 ? argv[1] : NULL;
  uint64_t partitions = argc > 2 ? strtoull(argv[2], NULL, 10) : 8;
  if (path == NULL) {
    if (write_sample(sample, 8u << 20) != 0) {
      fprintf(stderr, "cannot write a sample file: %s\n", strerror(errno));
      return 1;
    }
    path = sample;
    printf("generated sample %s\n", path);
  }

  int status = 1;
  CEngineHandle* handle = mmap_engine_open(path);
  if (handle == NULL) {
    fprintf(stderr, "open %s: %s\n", path, text_or(mmap_engine_last_error(), "?"));
    goto done;
  }
  uint64_t n = mmap_engine_partition_records(handle, partitions, '\n');
  if (n == 0 && mmap_engine_last_error() != NULL) {
    fprintf(stderr, "partition: %s\n", mmap_engine_last_error());
    goto done;
  }
  printf("%" PRIu64 " partitions of %s (asked for %" PRIu64 "):\n", n, path, partitions);
  uint64_t offset = 0;
  uint64_t total_records = 0;
  for (uint64_t i = 0; i < n; ++i) {
    ChunkRef chunk;
    if (mmap_engine_get_chunk(handle, i, &chunk) != 0) {
      fprintf(stderr, "chunk %" PRIu64 ": %s\n", i, text_or(mmap_engine_last_error(), "?"));
      goto done;
    }
    uint64_t records = count_records(chunk.ptr, chunk.len);
    total_records += records;
    printf("  [%12" PRIu64 ", %12" PRIu64 ")  %10" PRIu64 " bytes  %9" PRIu64 " records\n", offset,
           offset + chunk.len, chunk.len, records);
    offset += chunk.len;
  }
  printf("%" PRIu64 " records in %" PRIu64 " bytes\n", total_records, offset);

  printf("planned by path:\n");
  if (plan_by_path(path, partitions, MMAP_ENGINE_SOURCE_MMAP, "mmap", handle, n) != 0 ||
      plan_by_path(path, partitions, MMAP_ENGINE_SOURCE_WINDOWED, "windowed", handle, n) != 0 ||
      plan_by_path(path, partitions, MMAP_ENGINE_SOURCE_PREAD, "pread", handle, n) != 0) {
    goto done;
  }
  status = 0;

done:
  mmap_engine_free(handle);
  if (path == sample) {
    unlink(sample);
  }
  return status;
}
