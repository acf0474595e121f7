#pragma once

// Host-name resolution over c-ares without blocking the caller: requests are queued, answers
// land in a fixed cache of 256 buckets of two entries, and whoever asks for an answer lets the
// resolver poll c-ares' sockets for a bounded time. Local names and address literals are
// answered without a query. One spin lock guards the cache, the channels and every c-ares
// call, so c-ares' callbacks always run under it; the wait for the sockets runs outside it.

#include <agent/communication/IHostnameResolving.h>
#include <communication/detail/ResolvedHost.h>
#include <util/AresInitializer.h>
#include <util/IpContainer.h>
#include <util/RuntimeProperty.h>
#include <util/SpinLock.h>

#include <ares.h>
#include <poll.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace util {
class Log;
} // namespace util

namespace agent::communication {

/// One c-ares channel with the sockets it wants polled.
struct ResolverChannel {
    ares_channel channel = nullptr;
    /// Queries started on the channel whose callback has not run yet.
    std::size_t openQueries = 0;
    /// The socket bookkeeping failed; the channel is dropped at the next process().
    bool broken = false;
    /// Socket -> poll events wanted.
    std::unordered_map<ares_socket_t, short> sockets;
};

/// One cached answer.
struct ResolverCacheEntry {
    util::HashableString host{std::string_view()};
    /// Written by the query callbacks.
    std::shared_ptr<util::IpContainer> liveResult;
    /// A frozen copy for readers; dropped whenever the live result changes.
    std::shared_ptr<const util::IpContainer> snapshot;
    /// 0: free.
    std::uint64_t key = 0;
    /// Monotonic nanoseconds of the last query started for the entry.
    std::int64_t lastQueryTime = 0;
    /// A query was started for the current live result.
    bool queried = false;
};

class HostnameResolverAsync final : public IHostnameResolving {
public:
    static constexpr std::size_t BUCKETS = 256;
    static constexpr std::size_t ENTRIES_PER_BUCKET = 2;
    static constexpr std::size_t MAX_CHANNELS = 10;

    /// Throws util::CAresException when the host name cannot be read or c-ares cannot make a
    /// channel. `nameServers` ("ip:port,…"), when not empty, replaces the system's name servers
    /// in every channel (tests point it at a local responder).
    HostnameResolverAsync(util::Log* log, std::chrono::milliseconds refreshPeriod,
                          util::RuntimeBooleanProperty verboseLogging,
                          util::RuntimeBooleanProperty requestsDisabled,
                          std::string nameServers = {});
    ~HostnameResolverAsync() override;
    HostnameResolverAsync(const HostnameResolverAsync&) = delete;
    HostnameResolverAsync& operator=(const HostnameResolverAsync&) = delete;

    std::shared_ptr<const util::IpContainer>
    getIpContainer(std::uint64_t key, const basics::string::EncodedStringView& host) override;
    bool queue(std::uint64_t key, const basics::string::EncodedStringView& host) override;
    bool isPending(std::uint64_t key) override;
    bool hasFreshResult(std::uint64_t key) override;
    bool isLocalhost(const basics::string::EncodedStringView& host, bool exact) const override;
    bool isAsynchronous() const override { return true; }
    void process(std::int64_t timeoutMillis) override;
    std::size_t getCacheCapacity() const override { return BUCKETS * ENTRIES_PER_BUCKET; }

    /// As getIpContainer, but an answer without addresses is returned too once both families
    /// have ended, so that the caller sees the errors.
    std::shared_ptr<const util::IpContainer>
    getIpContainerWhenDone(std::uint64_t key, const basics::string::EncodedStringView& host);
    /// The current channel's name servers ("ip:port,…"); empty without a channel.
    std::string getNameServers();
    /// "ndots: 1, search: a b, timeout[ms]: 2000, tries: 3" of the current channel.
    std::string getChannelOptionsText();
    /// Replaces the name servers of channels made from now on (tests: a second responder);
    /// the next name-server refresh after the refresh period switches to them.
    void setNameServers(std::string nameServers);
    /// Channels alive (current and retired).
    std::size_t channelCount();

private:
    struct QueryContext;

    std::unique_ptr<ResolverChannel> createChannel(int& status);
    void destroyChannel(std::unique_ptr<ResolverChannel>& channel);
    void refreshChannel();
    ResolverCacheEntry& lookup(std::uint64_t key);
    std::shared_ptr<const util::IpContainer>
    getResult(std::uint64_t key, const basics::string::EncodedStringView& host, bool waitForErrors);
    /// Serves the sockets that are ready now and drops finished or broken channels.
    void processLocked();
    static std::string serversText(ares_channel channel);
    static void socketStateCallback(void* data, ares_socket_t socket, int readable, int writable);
    static void queryCallback(void* arg, int status, int timeouts, ares_addrinfo* result);

    util::AresInitializer m_ares;
    util::Log* m_log;
    std::chrono::milliseconds m_refreshPeriod;
    util::RuntimeBooleanProperty m_verboseLogging;
    util::RuntimeBooleanProperty m_requestsDisabled;
    std::string m_ownHostName;
    std::shared_ptr<const util::IpContainer> m_localhostResult;

    util::SpinLock m_lock;
    std::string m_nameServers;
    std::array<ResolverCacheEntry, BUCKETS * ENTRIES_PER_BUCKET> m_cache;
    std::int64_t m_lastChannelSwitch = 0;
    std::vector<pollfd> m_pollDescriptors;
    /// The first is current; the rest are retired and wait for their last query.
    std::vector<std::unique_ptr<ResolverChannel>> m_channels;
};

/// A server URL's host (without brackets) and port (443 for "https", 80 for "http" when the
/// URL names none or 0; 0 otherwise).
struct HostAndPort {
    std::string host;
    std::int32_t port = 0;
};

HostAndPort parseHostAndPort(std::string_view url);

/// Queues every host and waits until all are answered or the time is up; one record per host
/// in order, a host not answered in time with a null or partial result.
std::vector<::communication::detail::ResolvedHost>
resolveHosts(HostnameResolverAsync& resolver, const std::vector<HostAndPort>& hosts,
             std::int64_t timeoutMs);

/// The core dispatcher's resolver: the period in seconds, queries never disabled.
std::unique_ptr<HostnameResolverAsync>
createHostnameResolver(util::Log* log, std::int64_t refreshPeriodSeconds,
                       util::RuntimeBooleanProperty verboseLogging);

} // namespace agent::communication
