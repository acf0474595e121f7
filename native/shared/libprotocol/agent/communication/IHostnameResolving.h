#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace agent::communication {

/// Host-name resolution of outgoing calls, as the tracing core uses it.
class IHostnameResolving {
public:
    virtual ~IHostnameResolving() = default;

    /// Processes finished resolutions, waiting at most the given milliseconds (0: not at all).
    virtual void poll(std::int64_t timeoutMillis) = 0;
    /// Names in the resolver's cache.
    virtual std::size_t cacheSize() const = 0;
    /// Whether the (lower-case) host names this machine.
    virtual bool isLocalHost(std::string_view host) const = 0;
};

} // namespace agent::communication
