# Every third-party dependency is found here, once. A missing one stops the
# configure step and names the Debian package that scripts/install-deps installs.

function(zq_missing what debian)
  message(FATAL_ERROR "${what} not found: install the Debian package '${debian}' (scripts/install-deps does)")
endfunction()

find_package(Threads REQUIRED)
find_package(PkgConfig QUIET)

# The portable runtime under threads, pools and mutexes of the utility library.
if(PkgConfig_FOUND)
  pkg_check_modules(APR QUIET IMPORTED_TARGET GLOBAL apr-1)
endif()
if(NOT APR_FOUND)
  zq_missing("APR" "libapr1-dev")
endif()

find_package(fmt CONFIG QUIET)
if(NOT fmt_FOUND)
  zq_missing("fmt" "libfmt-dev")
endif()

if(ZQ_BUILD_TESTS)
  find_package(GTest CONFIG QUIET)
  if(NOT GTest_FOUND)
    zq_missing("GoogleTest/GoogleMock" "libgtest-dev libgmock-dev")
  endif()
endif()

if(ZQ_BUILD_BENCHMARKS)
  find_package(benchmark CONFIG QUIET)
  if(NOT benchmark_FOUND)
    zq_missing("Google Benchmark" "libbenchmark-dev")
  endif()
endif()

# tl::expected (header only) stands in for expected-lite, which Debian lacks.
find_path(ZQ_TL_EXPECTED_INCLUDE tl/expected.hpp)
if(NOT ZQ_TL_EXPECTED_INCLUDE)
  zq_missing("tl::expected" "libexpected-dev")
endif()
