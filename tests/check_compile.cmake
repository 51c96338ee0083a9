cmake_minimum_required(VERSION 3.20)
# What include/quarnel/quarnel_core.hpp promises at compile time, checked with every
# C++ compiler in COMPILERS (empty entries and repeats are skipped):
#  - it compiles without a warning under the strictest sets: g++ with
#    -Wuseless-cast, -Wconversion, -Wold-style-cast and friends; clang with
#    -Weverything but the C++98 compatibility warnings, which only fight C++20;
#  - no call can hand out a view into a temporary Engine: each case of
#    compile/dangling_views.cpp fails with "deleted", while the same calls on
#    an Engine that outlives them compile; clang also warns of a view returned
#    past the end of a local Engine.
#   cmake -DCOMPILERS=... -DINCLUDE_DIR=... -DSOURCE_DIR=... -P check_compile.cmake

set(cases chunks chunk chunk_spans chunk_bytes chunk_ref native_handle moved_engine)
set(checked "")
foreach(cxx IN LISTS COMPILERS)
  if(cxx STREQUAL "" OR cxx MATCHES "NOTFOUND$")
    continue()
  endif()
  if(NOT IS_ABSOLUTE "${cxx}")
    unset(found_cxx)
    find_program(found_cxx NAMES ${cxx} NO_CACHE REQUIRED)
    set(cxx "${found_cxx}")
  endif()
  file(REAL_PATH "${cxx}" real)
  if(real IN_LIST checked)
    continue()
  endif()
  list(APPEND checked "${real}")
  execute_process(COMMAND ${cxx} --version OUTPUT_VARIABLE version)
  if(version MATCHES "clang")
    set(strict -Weverything -Wno-c++98-compat -Wno-c++98-compat-pedantic)
  else()
    set(strict -Wall -Wextra -Wpedantic -Wuseless-cast -Wconversion -Wsign-conversion
        -Wold-style-cast -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual -Wcast-qual)
  endif()
  set(base ${cxx} -std=c++20 -fsyntax-only -I${INCLUDE_DIR})

  execute_process(COMMAND ${base} ${strict} -Werror ${SOURCE_DIR}/header_warnings.cpp
                  RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_VARIABLE out)
  if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
    message(FATAL_ERROR "${cxx}: quarnel_core.hpp is not warning-free under ${strict}:\n${out}${err}")
  endif()

  execute_process(COMMAND ${base} ${strict} -Werror ${SOURCE_DIR}/dangling_views.cpp
                  RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${cxx}: views of an Engine that outlives them do not compile:\n${out}${err}")
  endif()
  foreach(case IN LISTS cases)
    execute_process(COMMAND ${base} -DCASE_${case} ${SOURCE_DIR}/dangling_views.cpp
                    RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_VARIABLE out)
    if(rc EQUAL 0)
      message(FATAL_ERROR "${cxx}: ${case} on a temporary Engine compiles")
    endif()
    if(NOT "${out}${err}" MATCHES "deleted")
      message(FATAL_ERROR "${cxx}: ${case} fails for another reason than a deleted call:\n${out}${err}")
    endif()
  endforeach()
  if(version MATCHES "clang")
    execute_process(COMMAND ${base} -DCASE_local_engine -Werror=return-stack-address
                            ${SOURCE_DIR}/dangling_views.cpp
                    RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_VARIABLE out)
    if(rc EQUAL 0 OR NOT "${out}${err}" MATCHES "local variable 'engine'")
      message(FATAL_ERROR "${cxx}: no warning for a view returned past its local Engine:\n${out}${err}")
    endif()
  endif()
  message(STATUS "${cxx}: header warning-free, views of temporaries refused")
endforeach()
if(checked STREQUAL "")
  message(FATAL_ERROR "no compiler to check with")
endif()
