cmake_minimum_required(VERSION 3.21)
# Builds tests/consumer/parent, a project that adds this one with
# add_subdirectory as a static library, runs its program, and fails unless
# the parent's shared object exports exactly the mmap_engine_ functions and
# its own parent_plugin_ one.
#
# -D arguments: SOURCE_DIR (this project), PARENT_DIR, WORK_DIR, GENERATOR,
# C_COMPILER, CXX_COMPILER, NM.

file(REMOVE_RECURSE "${WORK_DIR}")

macro(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " shown "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${shown}\n${out}")
  endif()
endmacro()

# Configured without any flag of ours: what the parent sees is what quarnel
# itself sets up.
run(${CMAKE_COMMAND} -S "${PARENT_DIR}" -B "${WORK_DIR}" -G "${GENERATOR}"
    "-DQUARNEL_SOURCE_DIR=${SOURCE_DIR}"
    "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}")
run(${CMAKE_COMMAND} --build "${WORK_DIR}")
run("${WORK_DIR}/parent_app")
if(NOT out MATCHES "parent ok")
  message(FATAL_ERROR "the parent's program said: ${out}")
endif()

file(GLOB plugin "${WORK_DIR}/libplugin.so")
run("${NM}" -D --defined-only "${plugin}")
string(REPLACE "\n" ";" lines "${out}")
set(found "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" name "${line}")
  if(name STREQUAL "")
    continue()
  endif()
  if(NOT name MATCHES "^(mmap_engine_|parent_plugin_)")
    message(FATAL_ERROR "the parent's shared object exports ${name} from the static library")
  endif()
  list(APPEND found ${name})
endforeach()
foreach(expected mmap_engine_open mmap_engine_plan_partition_ranges mmap_engine_last_error parent_plugin_abi)
  if(NOT expected IN_LIST found)
    message(FATAL_ERROR "the parent's shared object does not export ${expected}")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}")
