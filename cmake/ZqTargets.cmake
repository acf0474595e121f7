# Helpers that give every component the same shape:
#   <folder>/            sources (.c/.cpp) and public headers, by namespace path
#   <folder>/test/       GoogleTest sources, one test binary per component
#
# zq_component(NAME <name> [C] [DEPS <targets...>] [PRIVATE_DEPS <targets...>])
#   Static library from every source below the folder (test/ excluded).
#   The folder is the include root, so headers are included as <util/Result.h>.
# zq_component_tests(NAME <name> [LIB <target>] [DEPS <targets...>])
#   Test binary <name>_tests from test/*.cpp, registered with ctest as one test.
# zq_unity(<target>)
#   With ZQ_UNITY, the target's sources are compiled ZQ_UNITY_BATCH_SIZE at a time in one
#   translation unit (sources with their own definitions or options stay alone).
# zq_fork_gates()
#   Called once at the end of the top-level CMakeLists.txt: every executable of the sanitized
#   build links the fork gate (see below).

# Headers that nearly every C++ source parses: precompiled once per target with ZQ_PCH.
set(ZQ_PCH_STD_HEADERS <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <functional>
    <map> <memory> <mutex> <optional> <string> <string_view> <thread> <utility> <vector>)

# The headers as C++-only precompile items (a target may have C sources too).
function(zq_cxx_pch_items out)
  set(items)
  foreach(h ${ARGN})
    string(REPLACE ">" "$<ANGLE-R>" h "${h}")
    list(APPEND items "$<$<COMPILE_LANGUAGE:CXX>:${h}>")
  endforeach()
  set(${out} ${items} PARENT_SCOPE)
endfunction()

function(zq_unity target)
  if(ZQ_UNITY)
    # A class of a source may hold a type of the source's anonymous namespace; gcc warns
    # about that only when the source is not the translation unit's main file.
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wno-subobject-linkage>)
    # Batched once the whole tree is configured, so that per-source settings made after the
    # target (version stamps, test definitions) are seen.
    # (A deferred call's arguments are expanded when it runs: the name goes in literally.)
    cmake_language(EVAL CODE
                   "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL zq_unity_batches [[${target}]])")
  endif()
endfunction()

# The batches are our own files that include their sources by paths relative to the build
# tree: CMake's own unity files name them by absolute path, which defeats ccache in a clone
# elsewhere (CCACHE_BASEDIR rewrites only the command line).
# Batches hold at most an eighth more than ZQ_UNITY_BATCH_SIZE and are as even as can be: a
# remainder of a few sources joins the others instead of costing a unit of its own (65 sources
# at 64 were a unit of 64 and a unit of one), and no unit is much lighter than the rest.
function(zq_unity_batches target)
  get_target_property(srcs ${target} SOURCES)
  get_target_property(src_dir ${target} SOURCE_DIR)
  get_target_property(bin_dir ${target} BINARY_DIR)
  set(unity_dir ${bin_dir}/${target}.unity)
  math(EXPR limit "${ZQ_UNITY_BATCH_SIZE} + ${ZQ_UNITY_BATCH_SIZE} / 8")
  set(cxx_units 0)
  foreach(lang c cpp)
    set(batched)
    foreach(src ${srcs})
      get_filename_component(abs "${src}" ABSOLUTE BASE_DIR "${src_dir}")
      if(NOT abs MATCHES "\\.${lang}$")
        continue()
      endif()
      # Sources with settings of their own, or generated ones, compile alone.
      get_source_file_property(generated "${abs}" DIRECTORY "${src_dir}" GENERATED)
      set(alone ${generated})
      foreach(prop COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FLAGS INCLUDE_DIRECTORIES
                   SKIP_UNITY_BUILD_INCLUSION)
        get_source_file_property(value "${abs}" DIRECTORY "${src_dir}" ${prop})
        if(value)
          set(alone TRUE)
        endif()
      endforeach()
      if(alone)
        if(lang STREQUAL "cpp")
          math(EXPR cxx_units "${cxx_units} + 1")
        endif()
        continue()
      endif()
      list(APPEND batched "${abs}")
    endforeach()
    list(LENGTH batched count)
    if(count EQUAL 0)
      continue()
    endif()
    math(EXPR batches "(${count} + ${limit} - 1) / ${limit}")
    if(lang STREQUAL "cpp")
      math(EXPR cxx_units "${cxx_units} + ${batches}")
    endif()
    set(first 0)
    foreach(index RANGE 1 ${batches})
      math(EXPR next "${count} * ${index} / ${batches}")
      math(EXPR length "${next} - ${first}")
      if(length GREATER 1)
        list(SUBLIST batched ${first} ${length} batch)
        set(batch_content)
        foreach(abs ${batch})
          file(RELATIVE_PATH rel "${unity_dir}" "${abs}")
          string(APPEND batch_content "#include \"${rel}\"\n")
        endforeach()
        math(EXPR number "${index} - 1")
        set(unity_file ${unity_dir}/unity_${number}.${lang})
        file(CONFIGURE OUTPUT ${unity_file} CONTENT "${batch_content}" @ONLY)
        set_source_files_properties(${batch} DIRECTORY "${src_dir}" PROPERTIES
                                    HEADER_FILE_ONLY ON)
        target_sources(${target} PRIVATE ${unity_file})
      endif()
      set(first ${next})
    endforeach()
  endforeach()
  # A component's own precompiled header costs about what parsing its headers in three units
  # does (4.3 s against 1.2 s each), so it is made only for targets of four units or more.
  get_target_property(pch_items ${target} ZQ_PCH_ITEMS)
  if(pch_items AND cxx_units GREATER_EQUAL 4)
    target_precompile_headers(${target} PRIVATE ${pch_items})
  endif()
endfunction()

# The unit tests' own sources compile without AddressSanitizer's checks of uses after a scope
# ends: in test bodies full of assertions and their temporaries those checks made 13 % of each
# test unit's compile time. Every component source keeps them, and so do the library under the
# Python harness, the benchmarks and the fuzz targets. (A test binary takes an inline function
# of a component's header from the test units when they use it too, so there it runs without
# them.)
function(zq_test_sanitizer_options target)
  if(ZQ_SANITIZE AND NOT ZQ_BUILD_FUZZERS)
    target_compile_options(${target} PRIVATE -fno-sanitize-address-use-after-scope)
  endif()
endfunction()

# The precompiled header every test binary uses: GoogleTest, gmock, fmt and the standard
# headers, built once for all of them by a host target. It holds no project header. The
# definitions a PCH is built with must match its users', so the tests of the components below
# the utility library (which lack APR's and RapidJSON's definitions) have a host of their own.
function(zq_test_pch target)
  if(NOT ZQ_PCH)
    return()
  endif()
  if(TARGET util)
    set(host zq_test_pch)
  else()
    set(host zq_test_pch_base)
  endif()
  if(NOT TARGET ${host})
    # A C source too: a test binary with a C source (generated tables) needs a C header.
    file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/zq_test_pch.cpp CONTENT "int main() { return 0; }\n")
    file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/zq_test_pch.c CONTENT "int zq_test_pch_c;\n")
    add_executable(${host} EXCLUDE_FROM_ALL ${PROJECT_BINARY_DIR}/zq_test_pch.cpp
                                            ${PROJECT_BINARY_DIR}/zq_test_pch.c)
    zq_test_sanitizer_options(${host})
    target_link_libraries(${host} PRIVATE fmt::fmt GTest::gmock GTest::gtest)
    if(TARGET util)
      # The utility library's definitions without building it first.
      target_compile_definitions(${host} PRIVATE
                                 $<TARGET_PROPERTY:util,INTERFACE_COMPILE_DEFINITIONS>)
      target_compile_options(${host} PRIVATE $<TARGET_PROPERTY:util,INTERFACE_COMPILE_OPTIONS>)
    endif()
    zq_cxx_pch_items(items <gtest/gtest.h> <gmock/gmock.h> <fmt/format.h> ${ZQ_PCH_STD_HEADERS})
    target_precompile_headers(${host} PRIVATE ${items} "$<$<COMPILE_LANGUAGE:C>:<stddef.h$<ANGLE-R>>")
  endif()
  target_precompile_headers(${target} REUSE_FROM ${host})
endfunction()

function(zq_component)
  cmake_parse_arguments(Z "C" "NAME" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.c ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/test/")
  if(srcs)
    add_library(${Z_NAME} STATIC ${srcs})
    target_include_directories(${Z_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${Z_NAME} PUBLIC ${Z_DEPS} PRIVATE ${Z_PRIVATE_DEPS})
    zq_unity(${Z_NAME})
    if(ZQ_PCH AND NOT Z_C)
      zq_cxx_pch_items(items <fmt/format.h> ${ZQ_PCH_STD_HEADERS})
      if(ZQ_UNITY)
        # Made once the batches are known, where it pays (zq_unity_batches).
        set_target_properties(${Z_NAME} PROPERTIES ZQ_PCH_ITEMS "${items}")
      else()
        target_precompile_headers(${Z_NAME} PRIVATE ${items})
      endif()
    endif()
  else()
    # Headers only (so far).
    add_library(${Z_NAME} INTERFACE)
    target_include_directories(${Z_NAME} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${Z_NAME} INTERFACE ${Z_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY ZQ_COMPONENTS ${Z_NAME})
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/test AND ZQ_BUILD_TESTS)
    zq_component_tests(NAME ${Z_NAME})
  endif()
endfunction()

function(zq_component_tests)
  # LIB: the library under test when it is not the target <NAME> (the shared library's tests
  # link the objects of its exports).
  cmake_parse_arguments(Z "" "NAME;LIB" "DEPS" ${ARGN})
  if(NOT Z_LIB)
    set(Z_LIB ${Z_NAME})
  endif()
  file(GLOB_RECURSE tsrcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/test/*.c ${CMAKE_CURRENT_SOURCE_DIR}/test/*.cpp)
  if(NOT tsrcs)
    return()
  endif()
  add_executable(${Z_NAME}_tests ${tsrcs})
  zq_test_sanitizer_options(${Z_NAME}_tests)
  # Test helpers shared by the components' tests (header-only).
  target_include_directories(${Z_NAME}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/test
                                                     ${PROJECT_SOURCE_DIR}/native/shared/testsupport)
  # fmt for all of them: its definitions are part of the shared precompiled header.
  target_link_libraries(${Z_NAME}_tests PRIVATE ${Z_LIB} ${Z_DEPS} GTest::gmock GTest::gtest_main
                                                fmt::fmt)
  zq_unity(${Z_NAME}_tests)
  zq_test_pch(${Z_NAME}_tests)
  # One ctest entry per binary: a process per test case would cost far more
  # than the tests themselves under the sanitizers.
  add_test(NAME ${Z_NAME}_tests COMMAND ${Z_NAME}_tests --gtest_brief=1)
  set_tests_properties(${Z_NAME}_tests PROPERTIES LABELS unit TIMEOUT 900)
endfunction()

# In the address-sanitized build every executable links testsupport's fork gate
# (zq_asan_fork_gate, see cmake/NOTES.md, "Sanitizers and forks"): GCC 12's runtime takes no
# allocator locks around fork, so any process that forks while another of its threads
# allocates may leave its child hung on a lock for good. Test sources of most components, the benchmarks and the
# fuzz targets' helpers fork amid threads, and a binary that forks today without threads may
# gain one tomorrow; a line per target missed most of them. So one rule covers every executable
# of the tree, new ones included. It costs one small object per link. Shared libraries cannot
# take it: loaded after the preloaded runtime, their allocation entry points never come first
# in the process's symbol lookup (the Python harness preloads the gate's library instead).
function(zq_fork_gates)
  if(NOT ZQ_SANITIZE OR ZQ_BUILD_FUZZERS OR NOT TARGET zq_asan_fork_gate)
    return()
  endif()
  set(dirs ${CMAKE_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${targets})
      get_target_property(type ${target} TYPE)
      if(type STREQUAL "EXECUTABLE")
        target_link_libraries(${target} PRIVATE zq_asan_fork_gate)
      endif()
    endforeach()
  endwhile()
endfunction()
