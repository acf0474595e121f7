# Compiler settings shared by every target.

find_program(ZQ_CCACHE ccache)
if(ZQ_CCACHE)
  # CCACHE_BASEDIR makes paths relative, so a fresh clone elsewhere reuses the cache. The
  # sloppiness lets ccache cache sources that use a precompiled header (and the header itself)
  # and the build's freshly generated headers.
  foreach(lang C CXX)
    set(CMAKE_${lang}_COMPILER_LAUNCHER
        ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1
        CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
        ${ZQ_CCACHE})
  endforeach()
endif()

add_compile_options(-Wall -Wextra -fno-omit-frame-pointer)

# gcc collects its own heap each time it has grown by a part once past 128 MiB: in the test
# build's large units that made a tenth of their time. ZQ_COMPILER_HEAP_MB=N lets each compiler
# grow to N MiB before it collects (scripts/test sets it from the memory each job has; 0 keeps
# gcc's default).
set(ZQ_COMPILER_HEAP_MB 0 CACHE STRING "MiB a gcc job may allocate before it first collects (0: default)")
if(ZQ_COMPILER_HEAP_MB GREATER 0)
  math(EXPR zq_heap_kib "${ZQ_COMPILER_HEAP_MB} * 1024")
  add_compile_options("$<$<OR:$<COMPILE_LANG_AND_ID:C,GNU>,$<COMPILE_LANG_AND_ID:CXX,GNU>>:--param=ggc-min-heapsize=${zq_heap_kib}>")
endif()

# lld links the hundred test and benchmark executables, each with every component, in a third
# of the default linker's time (scripts/install-deps installs it); ZQ_LINKER=default keeps the
# system's linker.
set(ZQ_LINKER lld CACHE STRING "Linker: lld (when installed) or default")
if(ZQ_LINKER STREQUAL "lld")
  find_program(ZQ_LLD ld.lld)
  if(ZQ_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()
# Compressed debug sections in the executables and libraries: the debug information is most
# of each, and the test and benchmark executables each repeat all of it. The objects stay
# uncompressed: compressing every object made 7 % of a unit's compile time, and the linker
# decompressed it all again.
add_link_options($<$<OR:$<CONFIG:Debug>,$<CONFIG:RelWithDebInfo>>:-Wl,--compress-debug-sections=zlib>)
if(ZQ_WERROR)
  add_compile_options(-Werror)
endif()

# Profile feedback (scripts/profiled-build): a tree built with ZQ_PROFILE_GENERATE=DIR writes
# each unit's counts into DIR when a process that ran its code ends; a tree of the same
# configuration built with ZQ_PROFILE_USE=DIR compiles from them. The counts are named after the
# objects' paths below the tree, so the two trees find each other's.
set(ZQ_PROFILE_GENERATE "" CACHE PATH "Instrument the code to write its profile into this directory")
set(ZQ_PROFILE_USE "" CACHE PATH "Compile from the profile in this directory")
if(ZQ_PROFILE_GENERATE OR ZQ_PROFILE_USE)
  if(ZQ_PROFILE_GENERATE AND ZQ_PROFILE_USE)
    message(FATAL_ERROR "ZQ_PROFILE_GENERATE and ZQ_PROFILE_USE exclude each other")
  endif()
  if(ZQ_BUILD_FUZZERS OR ZQ_SANITIZE OR ZQ_TSAN)
    message(FATAL_ERROR "profile feedback is for the optimised builds only")
  endif()
  file(REAL_PATH "${CMAKE_BINARY_DIR}" zq_tree)
  add_compile_options(-fprofile-prefix-path=${zq_tree})
endif()
if(ZQ_PROFILE_GENERATE)
  # The agent's threads count beside the request's.
  add_compile_options(-fprofile-generate=${ZQ_PROFILE_GENERATE} -fprofile-update=atomic)
  # The agent's processes that end with _exit write their counts first (util/TrainingProfile.h).
  add_compile_definitions(ZQ_PROFILE_TRAINING)
  add_link_options(-fprofile-generate=${ZQ_PROFILE_GENERATE})
elseif(ZQ_PROFILE_USE)
  # Code the training never ran (other interpreters, SQL, errors) is optimised as without a
  # profile, not for size. Units it never loaded (the benchmarks' own) have no counts.
  add_compile_options(-fprofile-use=${ZQ_PROFILE_USE} -fprofile-partial-training
                      -fprofile-correction -Wno-missing-profile)
  # The profile also turns loop unrolling and peeling on: a request's code runs once and cold,
  # and an unrolled loop is more lines to fetch (the URI's split took 32 lines of code instead
  # of 18).
  add_compile_options(-fno-unroll-loops -fno-peel-loops)
  # The generated sources lie in each tree, and a function's line checksum holds its file's
  # path: gcc warns of each of theirs, and uses the counts, as it does whenever only the lines
  # moved. Counts whose control flow differs it drops.
  add_compile_options(-Wno-coverage-mismatch)
  # The profile steers inlining, so what the optimiser's flow warnings see changes with each
  # training run: they stay warnings here. The instrumented tree compiles the same sources with
  # every warning an error and no profile, so those it shows are still found.
  foreach(zq_flow_warning maybe-uninitialized stringop-overflow stringop-overread
          stringop-truncation array-bounds restrict null-dereference free-nonheap-object
          use-after-free dangling-pointer format-overflow format-truncation)
    add_compile_options(-Wno-error=${zq_flow_warning})
  endforeach()
endif()

if(NOT ZQ_BUILD_FUZZERS)
  # Every test and benchmark executable links whole components of which it calls a part: a
  # section per function and object lets the linker drop the rest (a third of a benchmark).
  add_compile_options(-ffunction-sections -fdata-sections)
  add_link_options(-Wl,--gc-sections)
endif()

if(ZQ_SANITIZE AND ZQ_TSAN)
  message(FATAL_ERROR "ZQ_SANITIZE and ZQ_TSAN exclude each other")
endif()

if(ZQ_TSAN)
  # ThreadSanitizer build of the threaded code's tests (scripts/test-tsan).
  add_compile_options(-fsanitize=thread)
  add_link_options(-fsanitize=thread)
endif()

if(ZQ_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  if(NOT ZQ_BUILD_FUZZERS)
    # The test build links a hundred executables, each with every component in it. In an
    # unoptimised build the null and alignment checks put a source-location record, with its
    # relocations, on nearly every member access: three quarters of each executable's data.
    # AddressSanitizer still stops on a null access; the fuzz targets keep both checks.
    # The pointer-overflow check does the same on every pointer addition (a record per
    # addition: two thirds of what was left of that data, each with a relocation that every
    # load of the library applies); an addition that leaves its object is caught by
    # AddressSanitizer at the access, and the fuzz targets keep the check too.
    add_compile_options(-fno-sanitize=alignment,null,pointer-overflow)
    # Position-dependent executables carry no dynamic relocations for that data.
    add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
    if(NOT ZQ_FULL_DEBUG_INFO)
      # Line tables are all a sanitizer report needs; full debug information tripled the size
      # of the test tree (ZQ_FULL_DEBUG_INFO=ON keeps it, for a debugger).
      add_compile_options($<$<CONFIG:Debug>:-g1>)
    endif()
  endif()
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                  OUTPUT_VARIABLE ZQ_ASAN_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()

