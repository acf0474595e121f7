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

# Stack walking for stack traces of the utility library.
if(PkgConfig_FOUND)
  pkg_check_modules(LIBUNWIND QUIET IMPORTED_TARGET GLOBAL libunwind)
endif()
if(NOT LIBUNWIND_FOUND)
  zq_missing("libunwind" "libunwind-dev")
endif()
# libunwind also defines the _Unwind_* functions of C++ exception handling. libgcc_s goes
# before it in every link, so that exceptions keep the compiler's unwinder (two unwinders in
# one process can meet in one exception) and libunwind serves stack walking only.
get_target_property(zq_libunwind_libs PkgConfig::LIBUNWIND INTERFACE_LINK_LIBRARIES)
set_target_properties(PkgConfig::LIBUNWIND PROPERTIES
                      INTERFACE_LINK_LIBRARIES "gcc_s;${zq_libunwind_libs}")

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

# nghttp2 (tests and benchmarks): the HTTP/2 side of the loopback test monitoring server.
if(ZQ_BUILD_TESTS OR ZQ_BUILD_BENCHMARKS)
  if(PkgConfig_FOUND)
    pkg_check_modules(NGHTTP2 QUIET IMPORTED_TARGET GLOBAL libnghttp2)
  endif()
  if(NOT NGHTTP2_FOUND)
    zq_missing("nghttp2" "libnghttp2-dev")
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

# RapidJSON (header only): JSON reading of the utility library and the layers above.
find_path(ZQ_RAPIDJSON_INCLUDE rapidjson/document.h)
if(NOT ZQ_RAPIDJSON_INCLUDE)
  zq_missing("RapidJSON" "rapidjson-dev")
endif()

# Boost: headers (the container library's small vector, string algorithms, flat maps,
# iostreams devices) and the serialization library of the objects passed between processes.
find_package(Boost 1.81 CONFIG QUIET)
if(NOT Boost_FOUND)
  zq_missing("Boost" "libboost1.81-dev")
endif()
find_package(Boost 1.81 CONFIG QUIET COMPONENTS serialization)
if(NOT TARGET Boost::serialization)
  zq_missing("Boost.Serialization" "libboost-serialization1.81-dev")
endif()
# Boost.URL: parsing the URLs that the sampling rules match.
find_package(Boost 1.81 CONFIG QUIET COMPONENTS url)
if(NOT TARGET Boost::url)
  zq_missing("Boost.URL" "libboost-url1.81-dev")
endif()

# OpenSSL 3: the FIPS and base providers, TLS and signature checks.
find_package(OpenSSL 3 QUIET)
if(NOT OpenSSL_FOUND)
  zq_missing("OpenSSL 3" "libssl-dev")
endif()

# libcurl (OpenSSL flavour): the small HTTP client of the utility library.
find_package(CURL QUIET)
if(NOT CURL_FOUND)
  zq_missing("libcurl" "libcurl4-openssl-dev")
endif()

# zlib and minizip: the ZIP archives of the utility library (reading, and writing on the fly).
find_package(ZLIB QUIET)
if(NOT ZLIB_FOUND)
  zq_missing("zlib" "zlib1g-dev")
endif()
if(PkgConfig_FOUND)
  pkg_check_modules(MINIZIP QUIET IMPORTED_TARGET GLOBAL minizip)
endif()
if(NOT MINIZIP_FOUND)
  zq_missing("minizip" "libminizip-dev")
endif()

# protobuf-c: the run time of the older protocol messages; the message allocator serves as its
# allocator.
if(PkgConfig_FOUND)
  pkg_check_modules(PROTOBUFC QUIET IMPORTED_TARGET GLOBAL libprotobuf-c)
endif()
if(NOT PROTOBUFC_FOUND)
  zq_missing("protobuf-c" "libprotobuf-c-dev")
endif()

# protoc-c compiles the schema of the older protocol messages into C at build time.
find_program(ZQ_PROTOC_C protoc-c)
if(NOT ZQ_PROTOC_C)
  zq_missing("protoc-c" "protobuf-c-compiler")
endif()

# expat: the XML reader of the C library's allocator report (malloc_info) and of the
# configuration files that the technology detectors read.
find_package(EXPAT QUIET)
if(NOT EXPAT_FOUND)
  zq_missing("expat" "libexpat1-dev")
endif()

# libcbor: the declarative process-grouping configuration (CBOR).
if(PkgConfig_FOUND)
  pkg_check_modules(LIBCBOR QUIET IMPORTED_TARGET GLOBAL libcbor)
endif()
if(NOT LIBCBOR_FOUND)
  zq_missing("libcbor" "libcbor-dev")
endif()

# cJSON: the JSON texts of the process-grouping layer (Cloud Foundry and ECS metadata).
if(PkgConfig_FOUND)
  pkg_check_modules(LIBCJSON QUIET IMPORTED_TARGET GLOBAL libcjson)
endif()
if(NOT LIBCJSON_FOUND)
  zq_missing("cJSON" "libcjson-dev")
endif()

# libyaml: its scanner, for key lookups in the YAML files that the technology detectors read.
if(PkgConfig_FOUND)
  pkg_check_modules(YAML QUIET IMPORTED_TARGET GLOBAL yaml-0.1)
endif()
if(NOT YAML_FOUND)
  zq_missing("libyaml" "libyaml-dev")
endif()

# c-ares: asynchronous host-name resolution of the server communication.
if(PkgConfig_FOUND)
  pkg_check_modules(CARES QUIET IMPORTED_TARGET GLOBAL libcares)
endif()
if(NOT CARES_FOUND)
  zq_missing("c-ares" "libc-ares-dev")
endif()

# zstd and snappy: compression of the messages exchanged with the server.
if(PkgConfig_FOUND)
  pkg_check_modules(ZSTD QUIET IMPORTED_TARGET GLOBAL libzstd)
  pkg_check_modules(SNAPPY QUIET IMPORTED_TARGET GLOBAL snappy)
endif()
if(NOT ZSTD_FOUND)
  zq_missing("zstd" "libzstd-dev")
endif()
if(NOT SNAPPY_FOUND)
  zq_missing("snappy" "libsnappy-dev")
endif()
