cmake_minimum_required(VERSION 3.20)
# Fails unless every dynamic symbol that the library defines is an
# mmap_engine_ function, and all of the interface is there.
execute_process(COMMAND nm -D --defined-only ${LIB}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REPLACE "\n" ";" lines "${symbols}")
set(found "")
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" name "${line}")
  if(NOT name MATCHES "^mmap_engine_")
    message(FATAL_ERROR "unexpected exported symbol: ${name}")
  endif()
  list(APPEND found ${name})
endforeach()
foreach(expected abi_version capabilities last_error last_os_error open free scan_fixed get_chunk
        scan_chunks scan_chunks_ex scan_chunks_pattern partition_records
        partition_records_pattern plan_partition_ranges
        partition_records_quoted plan_partition_ranges_quoted)
  if(NOT "mmap_engine_${expected}" IN_LIST found)
    message(FATAL_ERROR "missing export: mmap_engine_${expected}")
  endif()
endforeach()
list(LENGTH found n)
message(STATUS "${n} exports, all mmap_engine_")
