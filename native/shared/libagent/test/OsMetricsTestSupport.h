#pragma once

// What the tests of the OS metric modules share: rings stamped at chosen times and a supplier
// whose rings the test fills (read by the modules on any thread).

#include <osmetrics/DetectNextMeasurement.h>
#include <osmetrics/IMeasurementSupplier.h>

#include <PathTestSupport.h>

#include <osapi/Info.h>

#include <zarudazuzidavazir/pg/ContainerDetection.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace osmetricstest {

inline osapi::IClock::time_point at(std::chrono::nanoseconds since)
{
    return osapi::IClock::time_point(since);
}

/// A ring holding the records at the times given, oldest first (older ones pushed out).
template <typename Metrics>
inline osmetrics::RingOf<Metrics> ringAt(const std::vector<std::chrono::nanoseconds>& times,
                                         const Metrics& metrics = {})
{
    osmetrics::RingOf<Metrics> ring;
    for (const auto time : times) {
        ring.store({at(time), metrics});
    }
    return ring;
}

/// The OS interface with the host's physical memory total of the test's choice.
class MemoryInfo final : public osapi::Info {
public:
    osapi::Bytes immutableSystemMemoryPhysicalTotal() const override { return total; }
    osapi::Bytes total{0};
};

/// The rings a test fills; read by the modules on any thread.
class FakeSupplier final : public osmetrics::IMeasurementSupplier {
public:
    explicit FakeSupplier(osmetrics::CollectingMode mode) : m_mode(mode) {}

    osmetrics::CollectingMode getCollectingMode() const override { return m_mode; }
    std::shared_ptr<const osmetrics::HostMeasurements> getHostMeasurements() override
    {
        std::lock_guard lock(m_mutex);
        return m_host;
    }
    std::shared_ptr<const osmetrics::CoreProcessMeasurements> getCoreProcessMeasurements() override
    {
        std::lock_guard lock(m_mutex);
        return m_core;
    }
    std::shared_ptr<const osmetrics::ContainerMeasurements> getContainerMeasurements() override
    {
        std::lock_guard lock(m_mutex);
        return m_container;
    }
    void set(osmetrics::HostMeasurements ring)
    {
        std::lock_guard lock(m_mutex);
        m_host = std::make_shared<const osmetrics::HostMeasurements>(std::move(ring));
    }
    void set(osmetrics::CoreProcessMeasurements ring)
    {
        std::lock_guard lock(m_mutex);
        m_core = std::make_shared<const osmetrics::CoreProcessMeasurements>(std::move(ring));
    }
    void set(osmetrics::ContainerMeasurements ring)
    {
        std::lock_guard lock(m_mutex);
        m_container = std::make_shared<const osmetrics::ContainerMeasurements>(std::move(ring));
    }

private:
    const osmetrics::CollectingMode m_mode;
    std::mutex m_mutex;
    std::shared_ptr<const osmetrics::HostMeasurements> m_host;
    std::shared_ptr<const osmetrics::CoreProcessMeasurements> m_core;
    std::shared_ptr<const osmetrics::ContainerMeasurements> m_container;
};

inline constexpr const char* CONTAINER_HEX_ID =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

/// The container id the process-group library finds: the given cgroup line below a scratch
/// root; the real one again afterwards.
class ContainerIdScope {
public:
    explicit ContainerIdScope(const std::string& cgroupLine)
    {
        std::filesystem::create_directories(m_root / "proc/self");
        pathtest::writeFile(m_root / "proc/self/cgroup", cgroupLine + "\n");
        pg_setContainerRootForTesting(m_root.path().c_str());
        pg_resetContainerCacheForTesting();
    }
    ~ContainerIdScope()
    {
        pg_setContainerRootForTesting(nullptr);
        pg_resetContainerCacheForTesting();
    }

private:
    pathtest::ScratchDirectory m_root;
};

} // namespace osmetricstest
