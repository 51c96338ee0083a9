cmake_minimum_required(VERSION 3.20)
# Fails unless every dynamic symbol that the library defines is an
# mmap_engine_ function, all of the interface is there, and (when the linker
# took the version script, VERSIONED) each export carries the version it first
# appeared in as its default: QUARNEL_1.0 for the first set, QUARNEL_1.1 for
# the options interface, QUARNEL_1.2 for options filled by the library,
# QUARNEL_1.3 for compressed files, QUARNEL_1.4 for error kinds, QUARNEL_1.5 for
# the zstd window limit.
execute_process(COMMAND nm -D --defined-only ${LIB}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REPLACE "\n" ";" lines "${symbols}")
set(found "")
set(versions "")
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  # The version nodes themselves are absolute symbols named after the node.
  if(line MATCHES "^[0-9a-fA-F]* +A (.*)$")
    list(APPEND versions ${CMAKE_MATCH_1})
    continue()
  endif()
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" name "${line}")
  if(NOT name MATCHES "^mmap_engine_")
    message(FATAL_ERROR "unexpected exported symbol: ${name}")
  endif()
  list(APPEND found ${name})
endforeach()
set(version_1_0 abi_version capabilities last_error last_os_error open free scan_fixed get_chunk
    scan_chunks scan_chunks_ex scan_chunks_pattern partition_records
    partition_records_pattern plan_partition_ranges
    partition_records_quoted plan_partition_ranges_quoted)
set(version_1_1 interface_version features plan_path partition_with_options plan_count plan_ranges
    plan_free plan_reader csv_summary_size csv_summarize plan_csv_summaries plan_bytes)
set(version_1_2 plan_options_init)
set(version_1_3 detect_compression index_build index_free index_compression index_decompressed_size
    index_compressed_size index_checkpoints index_serialize index_deserialize plan_compressed
    read_compressed index_build_reader plan_compressed_reader read_compressed_reader)
set(version_1_4 last_error_kind)
set(version_1_5 index_build_limited read_compressed_limited index_build_reader_limited
    read_compressed_reader_limited)
foreach(version 1.0 1.1 1.2 1.3 1.4 1.5)
  string(REPLACE "." "_" key ${version})
  foreach(expected IN LISTS version_${key})
    set(symbol mmap_engine_${expected})
    if(VERSIONED)
      set(symbol "${symbol}@@QUARNEL_${version}")
    endif()
    if(NOT "${symbol}" IN_LIST found)
      message(FATAL_ERROR "missing export: ${symbol}")
    endif()
  endforeach()
endforeach()
if(VERSIONED)
  set(nodes "QUARNEL_1.0;QUARNEL_1.1;QUARNEL_1.2;QUARNEL_1.3;QUARNEL_1.4;QUARNEL_1.5")
  if(NOT versions STREQUAL nodes)
    message(FATAL_ERROR "version nodes: expected ${nodes}, found ${versions}")
  endif()
elseif(versions)
  message(FATAL_ERROR "version nodes without a version script: ${versions}")
endif()
list(LENGTH found n)
message(STATUS "${n} exports, all mmap_engine_, versions: ${versions}")
