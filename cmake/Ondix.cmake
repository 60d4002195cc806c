# Build-wide settings and the helpers every folder uses.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

add_compile_options(-Wall -Wextra)
# The test command's builds fail on a warning, so that a new one is seen where it is added.
if(ONDIX_WERROR)
  add_compile_options(-Werror)
endif()
# Most of the build's time is spent parsing the same Boost, nlohmann and spdlog headers again in
# every file; compiling a target's files in batches parses them once per batch. Helpers private to
# a file therefore carry names of their own across a folder.
set(CMAKE_UNITY_BUILD ON)
set(CMAKE_UNITY_BUILD_BATCH_SIZE 16)
# g++ takes a file included by a batch for a header and then warns of every coroutine frame that
# holds a type of the file's own.
add_compile_options($<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
# The sanitized test programs are hundreds of megabytes each; GNU ld takes minutes and gigabytes
# per link, mold a few seconds. Both compilers take the same flag.
find_program(ONDIX_MOLD mold)
if(ONDIX_MOLD)
  add_link_options(-fuse-ld=mold)
endif()
# Boost.Asio coroutines and Beast templates are heavy; keep debug info small.
if(CMAKE_BUILD_TYPE STREQUAL "Debug" OR ONDIX_SANITIZE)
  add_compile_options($<$<CXX_COMPILER_ID:Clang>:-gline-tables-only> $<$<CXX_COMPILER_ID:GNU>:-g1>)
endif()
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_CONCEPTS)

if(ONDIX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # clang 14 cannot compile C++20 coroutines with the function-type check ("Cannot represent a
  # difference across sections").
  add_compile_options($<$<CXX_COMPILER_ID:Clang>:-fno-sanitize=function>)
  add_link_options(-fsanitize=address,undefined)
  # A sanitized program carries millions of pointers in its check records; linked at a fixed
  # address they need no relocation at start, which otherwise takes seconds of CPU per process.
  add_link_options($<$<LINK_LANGUAGE:CXX>:-no-pie>)
endif()

# Relative relocations packed (DT_RELR): the sanitized program carries about eleven million of
# them, 257 MB read from disk at every start; packed they take a few megabytes.
# The check runs a program with a relocated pointer table: mold 1.10 takes the flag but leaves out
# the glibc version mark, and the loader then refuses every program it links.
include(CheckCXXSourceRuns)
set(CMAKE_REQUIRED_LINK_OPTIONS -Wl,-z,pack-relative-relocs)
if(ONDIX_MOLD)
  list(PREPEND CMAKE_REQUIRED_LINK_OPTIONS -fuse-ld=mold)
endif()
check_cxx_source_runs([[
static const char* const names[] = {"a", "b"};
int main(int argc, char**) { return names[argc - 1][0] == 'a' ? 0 : 1; }
]] ONDIX_RELR_LOADS)
unset(CMAKE_REQUIRED_LINK_OPTIONS)
if(ONDIX_RELR_LOADS)
  add_link_options(-Wl,-z,pack-relative-relocs)
endif()

# UBSan's dynamic type check probes memory through a pipe it opens. Code that must keep working at
# the process's descriptor limit (the bridge, and the logging and socket-table code it calls there)
# is built without it: at the limit the probe fails and a sound object is reported as having a bad
# vptr. Every code path of such a test must be free of it, templates included, or the linker may
# keep a checked copy. ASan still watches these objects' lifetimes.
set(ONDIX_NO_VPTR_CHECK $<$<BOOL:${ONDIX_SANITIZE}>:-fno-sanitize=vptr>)

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
set(Boost_NO_WARN_NEW_VERSIONS ON)
find_package(Boost 1.81 EXACT REQUIRED COMPONENTS url)
find_package(OpenSSL 3 REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)

if(ONDIX_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  set(ONDIX_GTEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/gtest_suites.cmake)
endif()

# What one test that starts Chromium or two programs (each sanitized, often with an X server of
# its own) takes of the machine, in ctest's -j slots: scripts/test gives ctest one slot per core,
# so a 2-core machine runs one such test at a time instead of eight browsers at once, and an
# 8-core one four. Tests give it as PROCESSORS; this is the one place to tune it.
set(ONDIX_HEAVY_TEST_PROCESSORS 2)
# The longest tests also give a COST: their seconds on a loaded two-core machine. On a fresh clone
# ctest has no timings of its own yet and would start them in the order they are defined, so a
# long one started last runs on alone at the end; with a cost they start first.

# ondix_test(<name> LABELS <label>... SOURCES <file>... [LIBS <target>...] [TIMEOUT <s>]
#            [HEAVY])
# One GoogleTest executable; every suite of its cases becomes a CTest test named
# <name>.<suite>, carrying the labels, with TIMEOUT (120 s by default) for each of its cases.
# HEAVY: each case starts Chromium or a second program (see ONDIX_HEAVY_TEST_PROCESSORS).
function(ondix_test name)
  if(NOT ONDIX_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "HEAVY" "TIMEOUT" "LABELS;SOURCES;LIBS;ENV" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(processors 1)
  if(T_HEAVY)
    set(processors ${ONDIX_HEAVY_TEST_PROCESSORS})
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  # g++ 12 takes a string built from a literal plus a std::string (operator+ inserting in front)
  # for overlapping copies once optimised; tests build names that way all over.
  target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>)
  # One ctest test per suite of cases (cmake/gtest_suites.cmake), listed when ctest starts, like
  # GoogleTest's own discovery, and again whenever the program is newer than the list.
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake)
  string(CONCAT include_content
    "if(EXISTS \"$<TARGET_FILE:${name}>\")\n"
    "  if(NOT EXISTS \"${list_file}\" OR NOT \"${list_file}\" IS_NEWER_THAN \"$<TARGET_FILE:${name}>\"\n"
    "     OR NOT \"${list_file}\" IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\")\n"
    "    include(\"${ONDIX_GTEST_SUITES_SCRIPT}\")\n"
    "    set(EXE [==[$<TARGET_FILE:${name}>]==])\n"
    "    set(TARGET ${name})\n"
    "    set(OUT [==[${list_file}]==])\n"
    "    set(WORKDIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])\n"
    "    set(LABELS [==[${T_LABELS}]==])\n"
    "    set(CASE_TIMEOUT ${T_TIMEOUT})\n"
    "    set(PROCESSORS ${processors})\n"
    "    set(ENV [==[${T_ENV}]==])\n"
    "    ondix_gtest_suites()\n"
    "  endif()\n"
    "  include(\"${list_file}\")\n"
    "else()\n"
    "  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\n"
    "endif()\n")
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake CONTENT "${include_content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
    ${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake)
endfunction()

# Adds every immediate subfolder of the current folder that has a CMakeLists.txt.
macro(ondix_add_subfolders)
  file(GLOB _ondix_children LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _ondix_children)
  foreach(_child ${_ondix_children})
    if(IS_DIRECTORY ${_child} AND EXISTS ${_child}/CMakeLists.txt)
      add_subdirectory(${_child})
    endif()
  endforeach()
endmacro()

# Fuzz builds (clang only): every library is instrumented for coverage; targets link libFuzzer.
if(ONDIX_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
  enable_testing()
endif()

# ondix_fuzz(<name> SOURCES <file>... [LIBS <target>...] [SEEDS <folder>...] [DICT <file>]
#            [MAX_LEN <bytes>])
# Also a short smoke run as a ctest test (label `fuzz`): the seed folders (relative to the
# current source folder) are read, new inputs go to a folder of the build tree, and a crash, leak
# or failed check fails the test. MAX_LEN is the reader's real size limit where it exceeds
# libFuzzer's default of 4096 bytes.
set(ONDIX_FUZZ_SMOKE_SECONDS 5 CACHE STRING "Seconds each fuzz target runs as a ctest test")
function(ondix_fuzz name)
  cmake_parse_arguments(F "" "DICT;MAX_LEN" "SOURCES;LIBS;SEEDS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY ONDIX_FUZZ_TARGETS ${name})
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
  file(MAKE_DIRECTORY ${work})
  set(args -max_total_time=${ONDIX_FUZZ_SMOKE_SECONDS} -timeout=20 -rss_limit_mb=2048
      -print_final_stats=1 -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/${name}-)
  if(F_DICT)
    list(APPEND args -dict=${CMAKE_CURRENT_SOURCE_DIR}/${F_DICT})
  endif()
  if(F_MAX_LEN)
    list(APPEND args -max_len=${F_MAX_LEN})
  endif()
  list(APPEND args ${work})
  foreach(seed IN LISTS F_SEEDS)
    list(APPEND args ${CMAKE_CURRENT_SOURCE_DIR}/${seed})
  endforeach()
  add_test(NAME ${name} COMMAND ${name} ${args})
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 120)
endfunction()

# ondix_bench(<name> SOURCES <file>... [LIBS <target>...])
function(ondix_bench name)
  find_package(benchmark REQUIRED)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
endfunction()

# The session bus a test runs under when it needs one of its own: dbus-run-session on the private
# test bus's configuration, which starts no service on demand, so that none of the desktop's
# services the machine has (a portal and its backends, a keyring) is started by a test and
# outlives it. Used as `COMMAND ${ONDIX_TEST_SESSION_BUS} <test> …`.
find_program(ONDIX_DBUS_RUN_SESSION dbus-run-session)
set(ONDIX_TEST_PRIVATE_BUS_CONF ${PROJECT_SOURCE_DIR}/tests/wayland/private_bus.conf)
if(ONDIX_DBUS_RUN_SESSION)
  set(ONDIX_TEST_SESSION_BUS ${ONDIX_DBUS_RUN_SESSION} --config-file=${ONDIX_TEST_PRIVATE_BUS_CONF} --)
endif()
