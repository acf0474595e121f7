#include <osapi/clocks/ClockGettimeClock.h>

#include <stdexcept>

namespace osapi::clocks {

namespace {

struct IdFacts {
    bool steady;
    bool monotonic;
    Type type;
};

IdFacts factsOf(clockid_t id)
{
    switch (id) {
    case CLOCK_REALTIME:
        return {false, false, Type::CLOCK_GETTIME_REALTIME};
    case CLOCK_MONOTONIC:
        return {true, true, Type::CLOCK_GETTIME_MONOTONIC};
    case CLOCK_MONOTONIC_RAW:
        // Not slewed by NTP: monotonic, but its rate differs from real seconds.
        return {false, true, Type::CLOCK_GETTIME_MONOTONIC_RAW};
    case CLOCK_MONOTONIC_COARSE:
        return {false, true, Type::CLOCK_GETTIME_MONOTONIC_COARSE};
    case CLOCK_BOOTTIME:
        return {true, true, Type::CLOCK_GETTIME_BOOTTIME};
    default:
        throw std::runtime_error("unknown clock ID");
    }
}

} // namespace

bool ClockGettimeClock::isSteady() const
{
    return factsOf(m_id).steady;
}

bool ClockGettimeClock::isMonotonic() const
{
    return factsOf(m_id).monotonic;
}

Type ClockGettimeClock::type() const
{
    return factsOf(m_id).type;
}

} // namespace osapi::clocks
