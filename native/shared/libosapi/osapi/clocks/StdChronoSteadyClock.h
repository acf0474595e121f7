#pragma once

#include <osapi/IClock.h>

namespace osapi::clocks {

/// std::chrono::steady_clock.
class StdChronoSteadyClock final : public IClock {
public:
    time_point now() const override
    {
        return time_point(std::chrono::duration_cast<duration>(
            std::chrono::steady_clock::now().time_since_epoch()));
    }
    bool isSteady() const override { return true; }
    bool isMonotonic() const override { return true; }
    Type type() const override { return Type::STD_CHRONO_STEADY; }
};

} // namespace osapi::clocks
