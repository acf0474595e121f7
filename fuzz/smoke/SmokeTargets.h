#pragma once

// The fuzz targets linked into the test build's fuzzsmoke executable. Each target's
// LLVMFuzzerTestOneInput is compiled under the name zq_fuzz_<name> (a generated unit renames it
// before including fuzz/<name>.cpp), and the generated table lists them all.

#include <cstddef>
#include <cstdint>
#include <span>

namespace zq::fuzzsmoke {

using EntryPoint = int (*)(const std::uint8_t* data, std::size_t size);

struct Target {
    const char* name;
    EntryPoint entry;
};

extern const std::span<const Target> TARGETS;

} // namespace zq::fuzzsmoke
