// Compiled by tests/check_compile.cmake once per case. With no case defined
// it must compile: every call that hands out a view, on an Engine that
// outlives the view. With a case defined it must not: each case asks a
// temporary Engine, which frees its handle at the end of the statement, for a
// view into its mapping (the first two printed a garbage total and crashed
// before these calls were deleted for rvalues).

#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

#include "quarnel_core.hpp"

quarnel::Engine make();

std::size_t use();
std::size_t use() {
  std::size_t total = 0;
#if defined(CASE_chunks)
  for (std::string_view chunk : make().chunks()) {
    total += chunk.size();
  }
#elif defined(CASE_chunk)
  const std::string_view view = make().chunk(0);
  total += view.size();
#elif defined(CASE_chunk_spans)
  for (std::span<const std::byte> chunk : make().chunk_spans()) {
    total += chunk.size();
  }
#elif defined(CASE_chunk_bytes)
  const std::span<const std::byte> bytes = make().chunk_bytes(0);
  total += bytes.size();
#elif defined(CASE_chunk_ref)
  const ChunkRef ref = make().chunk_ref(0);
  total += ref.len;
#elif defined(CASE_native_handle)
  const CEngineHandle* handle = make().native_handle();
  total += handle != nullptr ? 1U : 0U;
#elif defined(CASE_moved_engine)
  quarnel::Engine engine = make();
  const std::string_view view = std::move(engine).chunk(0);
  total += view.size();
#else
  const quarnel::Engine engine = make();
  for (std::string_view chunk : engine.chunks()) {
    total += chunk.size();
  }
  for (std::span<const std::byte> chunk : engine.chunk_spans()) {
    total += chunk.size();
  }
  total += engine.chunk(0).size() + engine.chunk_bytes(0).size() + engine.chunk_ref(0).len;
  total += engine.native_handle() != nullptr ? 1U : 0U;
#endif
  return total;
}

#if defined(CASE_local_engine)
// Compiles, but clang (through [[clang::lifetimebound]]) warns that the view
// outlives the local Engine.
std::string_view view_of_a_local_engine();
std::string_view view_of_a_local_engine() {
  const quarnel::Engine engine("events.jsonl");
  return engine.chunk(0);
}
#endif
