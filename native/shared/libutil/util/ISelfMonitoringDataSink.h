#pragma once

#include <string_view>

namespace util {

/// Receives the values of one self-monitoring collection.
class ISelfMonitoringDataSink {
public:
    virtual ~ISelfMonitoringDataSink() = default;
    virtual void report(std::string_view key, double value) = 0;
};

} // namespace util
