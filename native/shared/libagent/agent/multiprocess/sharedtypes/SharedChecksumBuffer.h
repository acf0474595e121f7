#pragma once

#include <util/InterprocessMutex.h>

#include <cstddef>
#include <cstdint>

namespace agent::multiprocess::sharedtypes {

/// A buffer in the shared segment that one process writes and others read when its checksum
/// moved: the named object Tag::NAME with Capacity bytes of payload.
template <class Tag, std::size_t Capacity>
struct SharedChecksumBuffer {
    static constexpr std::size_t CAPACITY = Capacity;
    static constexpr const char* OBJECT_NAME = Tag::NAME;

    /// The shared record, zero when made but for `writer`, the mutex a writer holds through
    /// its section, so that a reader can tell a writer that is gone.
    struct S {
        std::uint64_t checksum = 0;
        std::int32_t lock = 0;
        util::InterprocessMutex writer;
        std::uint8_t payload[Capacity] = {};
    };
};

/// The sub-path resource attributes that the companion publishes to the workers.
struct SubPathResourceAttributesName {
    static constexpr const char* NAME = "ShmSubPathResAttrs";
};
using SharedSubPathResourceAttributes = SharedChecksumBuffer<SubPathResourceAttributesName, 16384>;

} // namespace agent::multiprocess::sharedtypes
