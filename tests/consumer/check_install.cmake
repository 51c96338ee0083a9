# Installs the built library into a fresh prefix under $TMPDIR, checks what
# landed there, then builds and runs the consumer in this directory against
# that prefix twice: once through find_package(quarnel_core CONFIG), once
# through pkg-config alone.
#
# -D arguments: BUILD_DIR, SOURCE_DIR (the library's sources), CONSUMER_DIR,
# GENERATOR, C_COMPILER, CXX_COMPILER, EXTRA_FLAGS (flags every compile and
# link of the consumer needs, e.g. the sanitizers the library was built with),
# LIBDIR, INCLUDEDIR, VERSION, PKG_CONFIG.

set(tmp "$ENV{TMPDIR}")
if(tmp STREQUAL "")
  set(tmp /tmp)
endif()
execute_process(COMMAND mktemp -d "${tmp}/quarnel-install-XXXXXX"
                OUTPUT_VARIABLE work OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot make a temporary directory under ${tmp}")
endif()
set(prefix "${work}/prefix")

macro(fail text)
  file(REMOVE_RECURSE "${work}")
  message(FATAL_ERROR "${text}")
endmacro()

# Runs a command, failing the test with its output when it fails; its output
# is left in `out`.
macro(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " shown "${ARGN}")
    fail("failed (${rc}): ${shown}\n${out}")
  endif()
endmacro()

separate_arguments(extra UNIX_COMMAND "${EXTRA_FLAGS}")

# -- install ------------------------------------------------------------------
run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")

set(lib "${prefix}/${LIBDIR}")
foreach(link libquarnel_core.so libquarnel_core.so.1)
  if(NOT IS_SYMLINK "${lib}/${link}")
    fail("${lib}/${link} is not installed as a link")
  endif()
endforeach()
file(READ_SYMLINK "${lib}/libquarnel_core.so.1" soname_target)
if(NOT soname_target STREQUAL "libquarnel_core.so.${VERSION}")
  fail("libquarnel_core.so.1 points to ${soname_target}")
endif()
foreach(header quarnel_core.h quarnel_core.hpp)
  if(NOT EXISTS "${prefix}/${INCLUDEDIR}/quarnel/${header}")
    fail("quarnel/${header} is not installed")
  endif()
  if(EXISTS "${prefix}/${INCLUDEDIR}/${header}")
    fail("${header} is installed into the include root")
  endif()
endforeach()

# The package must describe only the shared library: nothing internal, no
# definition meant for building it, and no path back into this tree.
file(GLOB package_files "${lib}/cmake/quarnel_core/*.cmake" "${lib}/pkgconfig/quarnel_core.pc")
list(LENGTH package_files n)
if(n LESS 4)
  fail("package files missing: ${package_files}")
endif()
foreach(f IN LISTS package_files)
  file(READ "${f}" text)
  foreach(leak quarnel_internal QUARNEL_BUILDING_LIBRARY "${SOURCE_DIR}" "${BUILD_DIR}")
    string(FIND "${text}" "${leak}" at)
    if(NOT at EQUAL -1)
      fail("${f} mentions ${leak}")
    endif()
  endforeach()
endforeach()

# -- CMake consumer -----------------------------------------------------------
# The consumer asks for no C++ standard of its own: quarnel::cpp must bring
# C++20, which g++ 12 does not default to.
set(cmake_build "${work}/cmake-consumer")
run(${CMAKE_COMMAND} -S "${CONSUMER_DIR}" -B "${cmake_build}" -G "${GENERATOR}"
    "-DCMAKE_PREFIX_PATH=${prefix}"
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
    "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
    "-DCMAKE_C_FLAGS=${EXTRA_FLAGS}" "-DCMAKE_CXX_FLAGS=${EXTRA_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${EXTRA_FLAGS}")
run(${CMAKE_COMMAND} --build "${cmake_build}")
run("${cmake_build}/consumer" "${work}/records-cmake.txt")
if(NOT out MATCHES "consumer ok")
  fail("CMake consumer said: ${out}")
endif()
message(STATUS "find_package: ${out}")

# -- pkg-config consumer ------------------------------------------------------
if(NOT PKG_CONFIG)
  fail("pkg-config was not found when the build was configured (Debian package pkg-config)")
endif()
# The installed prefix is searched first, then only the system's own
# directories, where the decompressors of Requires.private live.
execute_process(COMMAND "${PKG_CONFIG}" --variable=pc_path pkg-config OUTPUT_VARIABLE system_pc_path
                OUTPUT_STRIP_TRAILING_WHITESPACE)
set(pc_env ${CMAKE_COMMAND} -E env "PKG_CONFIG_LIBDIR=${lib}/pkgconfig:${system_pc_path}" --unset=PKG_CONFIG_PATH)
run(${pc_env} "${PKG_CONFIG}" --modversion quarnel_core)
string(STRIP "${out}" modversion)
if(NOT modversion STREQUAL VERSION)
  fail("pkg-config reports version ${modversion}, expected ${VERSION}")
endif()
run(${pc_env} "${PKG_CONFIG}" --cflags quarnel_core)
separate_arguments(cflags UNIX_COMMAND "${out}")
run(${pc_env} "${PKG_CONFIG}" --libs quarnel_core)
separate_arguments(libs UNIX_COMMAND "${out}")

set(warnings -Wall -Wextra -Wpedantic -Werror)
run("${C_COMPILER}" -std=c99 ${warnings} ${extra} ${cflags} -c "${CONSUMER_DIR}/abi.c" -o "${work}/abi.o")
# The README's line for a prefix outside the loader's path: an rpath from the
# .pc file's libdir, and no LD_LIBRARY_PATH.
run(${pc_env} "${PKG_CONFIG}" --variable=libdir quarnel_core)
string(STRIP "${out}" pc_libdir)
run("${CXX_COMPILER}" -std=c++20 ${warnings} ${extra} ${cflags} "${CONSUMER_DIR}/consumer.cpp" "${work}/abi.o"
    ${libs} "-Wl,-rpath,${pc_libdir}" -o "${work}/consumer-pc")
run(${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH "${work}/consumer-pc" "${work}/records-pc.txt")
if(NOT out MATCHES "consumer ok")
  fail("pkg-config consumer said: ${out}")
endif()
message(STATUS "pkg-config: ${out}")

file(REMOVE_RECURSE "${work}")
