#pragma once

#include <basics/string/EncodedStringView.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace util {
class IpContainer;
} // namespace util

namespace agent::communication {

/// Host-name resolution that never blocks its caller on the network: a caller queues a
/// request under a key of its own (the hash of the host text and its CCSID; 0 is no key), asks
/// later for the answer, and lets the resolver process finished queries for a bounded time.
class IHostnameResolving {
public:
    virtual ~IHostnameResolving() = default;

    /// The answer held for the key when it has addresses (an address literal and a local name
    /// are answered at once); else null. An answer never changes after it is handed out.
    virtual std::shared_ptr<const util::IpContainer>
    getIpContainer(std::uint64_t key, const basics::string::EncodedStringView& host) = 0;
    /// True when a query was started for the request; false for local names, fresh answers and
    /// when no query can be started.
    virtual bool queue(std::uint64_t key, const basics::string::EncodedStringView& host) = 0;
    /// Whether a query for the key was started and its answer has not come in yet; a caller
    /// that finds one pending waits for it instead of queueing its own.
    virtual bool isPending(std::uint64_t key) = 0;
    /// Whether the key's answer is present, not older than the refresh period and not empty.
    virtual bool hasFreshResult(std::uint64_t key) = 0;
    /// Whether the host names this machine ("localhost", a 127.x or ::1 literal, the own host
    /// name in any case); without `exact`, a longer name that begins with the own host name too.
    virtual bool isLocalhost(const basics::string::EncodedStringView& host, bool exact) const = 0;
    /// Whether answers arrive later than the request.
    virtual bool isAsynchronous() const = 0;
    /// Processes finished queries, waiting at most the given milliseconds (0: not at all).
    virtual void process(std::int64_t timeoutMillis) = 0;
    /// The number of answers the cache holds at most.
    virtual std::size_t getCacheCapacity() const = 0;
};

} // namespace agent::communication
