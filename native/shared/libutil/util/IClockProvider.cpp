#include <util/IClockProvider.h>

namespace util {

IClockProvider::~IClockProvider() = default;

std::int64_t IClockProvider::nowMicros() const
{
    return now().time_since_epoch().count() / 1000;
}

std::int64_t IClockProvider::nowMillis() const
{
    return now().time_since_epoch().count() / 1000000;
}

} // namespace util
