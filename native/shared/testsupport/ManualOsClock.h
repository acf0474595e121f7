#pragma once

// An operating-system clock that moves only when the test moves it.

#include <osapi/IClock.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace testsupport {

class ManualOsClock final : public osapi::IClock {
public:
    explicit ManualOsClock(std::int64_t startNanos = 0) noexcept : m_nanos(startNanos) {}

    time_point now() const override { return time_point(duration(m_nanos.load())); }
    bool isSteady() const override { return true; }
    bool isMonotonic() const override { return true; }
    osapi::clocks::Type type() const override { return osapi::clocks::Type::STD_CHRONO_STEADY; }

    void advance(std::chrono::nanoseconds step) noexcept { m_nanos.fetch_add(step.count()); }
    void set(std::int64_t nanos) noexcept { m_nanos.store(nanos); }

private:
    std::atomic<std::int64_t> m_nanos;
};

} // namespace testsupport
