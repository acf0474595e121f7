#pragma once

#include <util/IClockProvider.h>

namespace util {

/// The plain wall clock behind the provider interface: the system real-time clock, not
/// synchronised and not monotonic (setting the system clock back moves it back too).
class LocalClockProvider final : public IClockProvider {
public:
    time_point now() const override;
    bool isSynchronized() const override;
    /// Not supported: throws NotImplementedException.
    time_point interpolate(os_time_point osTime) const override;
};

} // namespace util
