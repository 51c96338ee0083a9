/*
 * partition_file: the smallest useful host of libquarnel_core.
 *
 *   partition_file [FILE [PARTITIONS]]     (--help prints the usage)
 *
 * Opens FILE (or a generated CSV sample when no file is given), cuts it into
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
#include <sys/stat.h>
#include <unistd.h>

#include "quarnel_core.h"

/* Printing every range is the point, so the count stays readable. */
#define MAX_PARTITIONS 65536u

static const char* text_or(const char* text, const char* fallback) {
  return text != NULL ? text : fallback;
}

static const char* plural(uint64_t n, const char* one, const char* many) { return n == 1 ? one : many; }

static void usage(FILE* out, const char* name) { fprintf(out, "usage: %s [FILE [PARTITIONS]]\n", name); }

static void help(const char* name) {
  usage(stdout, name);
  printf(
      "\n"
      "Cuts FILE (or a generated 8 MiB CSV sample) into at most PARTITIONS balanced\n"
      "partitions ending after a newline, prints each with its records, then plans the\n"
      "same file by path in the three source modes and checks that they agree.\n"
      "\n"
      "  FILE         a regular file; without one, a sample is written to /tmp\n"
      "  PARTITIONS   a whole number from 1 to %u (default 8)\n"
      "  -h, --help   this text\n"
      "\n"
      "Exit status: 0 all agree, 1 a failure or a difference, 2 a usage error.\n",
      MAX_PARTITIONS);
}

/* A whole number from 1 to MAX_PARTITIONS, digits only (strtoull alone would
 * take "-1" as 2^64 - 1 and "abc" as 0). */
static int parse_partitions(const char* text, uint64_t* out) {
  uint64_t value = 0;
  if (*text == '\0') {
    return -1;
  }
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') {
      return -1;
    }
    value = value * 10 + (uint64_t)(*p - '0');
    if (value > MAX_PARTITIONS) {
      return -1;
    }
  }
  if (value < 1) {
    return -1;
  }
  *out = value;
  return 0;
}

/* What the system says about `path` when the library's text does not (it
 * reports a refused open or mapping as "failed to open or map file" alone);
 * NULL when nothing looks wrong. */
static const char* reason_for(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) {
    return strerror(errno);
  }
  if (S_ISDIR(st.st_mode)) {
    return "it is a directory";
  }
  if (!S_ISREG(st.st_mode)) {
    return "it is not a regular file";
  }
  FILE* probe = fopen(path, "rb");
  if (probe == NULL) {
    return strerror(errno);
  }
  fclose(probe);
  return NULL;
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
  printf("  %-8s %" PRIu64 " %s, %s\n", name, count, plural(count, "range", "ranges"),
         same ? "same as the handle" : "DIFFERENT");
  free(ranges);
  return same ? 0 : -1;
}

int main(int argc, char** argv) {
  const char* name = argc > 0 ? argv[0] : "partition_file";
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
      help(name);
      return 0;
    }
  }
  /* What was wrong, and with which argument. */
  const char* wrong = NULL;
  const char* what = "";
  uint64_t partitions = 8;
  if (argc > 3) {
    wrong = "one FILE and one PARTITIONS at most; this is one too many: ";
    what = argv[3];
  } else if (argc > 1 && argv[1][0] == '-') {
    wrong = "unknown option ";
    what = argv[1];
  } else if (argc > 1 && argv[1][0] == '\0') {
    wrong = "the file name is empty";
  } else if (argc > 2 && parse_partitions(argv[2], &partitions) != 0) {
    wrong = "PARTITIONS must be a whole number from 1 to 65536, not ";
    what = argv[2];
  }
  if (wrong != NULL) {
    fprintf(stderr, "%s: %s%s\n", name, wrong, what);
    usage(stderr, name);
    return 2;
  }

  char sample[] = "/tmp/quarnel-sample-XXXXXX";
  const char* path = argc > 1 ? argv[1] : NULL;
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
    const char* reason = reason_for(path);
    fprintf(stderr, "open %s: %s%s%s%s\n", path, text_or(mmap_engine_last_error(), "?"),
            reason != NULL ? " (" : "", reason != NULL ? reason : "", reason != NULL ? ")" : "");
    goto done;
  }
  uint64_t n = mmap_engine_partition_records(handle, partitions, '\n');
  if (n == 0 && mmap_engine_last_error() != NULL) {
    fprintf(stderr, "partition: %s\n", mmap_engine_last_error());
    goto done;
  }
  printf("%" PRIu64 " %s of %s (asked for %" PRIu64 "):\n", n, plural(n, "partition", "partitions"),
         path, partitions);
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
  printf("%" PRIu64 " %s in %" PRIu64 " %s\n", total_records, plural(total_records, "record", "records"),
         offset, plural(offset, "byte", "bytes"));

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
