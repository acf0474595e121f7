#pragma once

// The time points of util::IClockProvider in a boost.serialization archive: a class object
// (version 0) holding the signed 64-bit nanosecond count since the clock's epoch. Found by
// argument-dependent lookup (namespace util, the clock's), so every archive that writes a
// measurement's time stamp must see this header; a missing include does not compile.

#include <util/IClockProvider.h>

#include <boost/serialization/split_free.hpp>

#include <cstdint>

namespace util {

template <typename Archive>
void save(Archive& archive, const IClockProvider::time_point& timePoint, unsigned int /*version*/)
{
    const std::int64_t nanos = timePoint.time_since_epoch().count();
    archive << nanos;
}

template <typename Archive>
void load(Archive& archive, IClockProvider::time_point& timePoint, unsigned int /*version*/)
{
    std::int64_t nanos = 0;
    archive >> nanos;
    timePoint = IClockProvider::time_point(IClockProvider::duration(nanos));
}

template <typename Archive>
void serialize(Archive& archive, IClockProvider::time_point& timePoint, unsigned int version)
{
    boost::serialization::split_free(archive, timePoint, version);
}

} // namespace util
