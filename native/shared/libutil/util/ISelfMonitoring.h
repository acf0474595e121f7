#pragma once

#include <util/ISelfMonitoringDataSink.h>

#include <cstdint>
#include <functional>

namespace util {

/// The agent's self-monitoring: components register a provider under a key of their own and
/// are asked for their values whenever the self-monitoring data are collected.
class ISelfMonitoring {
public:
    using Provider = std::function<void(ISelfMonitoringDataSink&)>;

    virtual ~ISelfMonitoring() = default;
    /// Replaces a provider already registered under the key.
    virtual void registerProvider(std::uint64_t key, Provider provider) = 0;
    /// After it returns the key's provider is not running and will not be called again; an
    /// unknown key changes nothing.
    virtual void unregisterProvider(std::uint64_t key) = 0;

    /// The key of a provider that belongs to an object: its address.
    static std::uint64_t keyOf(const void* owner) noexcept
    {
        return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(owner));
    }
};

} // namespace util
