#pragma once
// What the compressed-file suites share: an index built over a string's
// bytes, and a decompressing source opened over them with it, each failing
// the test that asked where the library refuses.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "compressed/compressed_index_format.h"
#include "compressed/compressed_source.h"
#include "compressed/compression_forms.h"
#include "support/string_source.h"

namespace quarnel::testing {

inline CompressedIndex built(const std::string& file, Compression form, std::uint64_t spacing,
                             std::uint64_t threads = 1) {
  StringSource source(file);
  Result<CompressedIndex> index = build_index(source, form, spacing, threads);
  if (!index) {
    ADD_FAILURE() << index.error().to_string();
    return {};
  }
  return std::move(index).value();
}

inline std::unique_ptr<CompressedSource> opened(const std::string& file, CompressedIndex index,
                                                bool checked_reads = false) {
  Result<std::unique_ptr<CompressedSource>> source =
      CompressedSource::open(std::make_unique<StringSource>(file),
                             std::make_shared<const CompressedIndex>(std::move(index)), checked_reads);
  EXPECT_TRUE(source) << source.error().to_string();
  return std::move(source).value();
}

}  // namespace quarnel::testing
