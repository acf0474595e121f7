#pragma once

#include <osapi/IClock.h>

namespace osapi::clocks {

/// std::chrono::system_clock: nanoseconds since the Unix epoch; follows changes of the
/// system time.
class StdChronoSystemClock final : public IClock {
public:
    time_point now() const override
    {
        return time_point(std::chrono::duration_cast<duration>(
            std::chrono::system_clock::now().time_since_epoch()));
    }
    bool isSteady() const override { return false; }
    bool isMonotonic() const override { return false; }
    Type type() const override { return Type::STD_CHRONO_SYSTEM; }
};

} // namespace osapi::clocks
