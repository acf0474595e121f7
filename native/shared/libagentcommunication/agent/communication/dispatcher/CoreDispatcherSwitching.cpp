// The choice of the server URL: the initial connect, the regular switches over the collector
// groups and the initial endpoints, the test of one group, and the hand-over of a chosen URL
// to every connection.

#include <agent/communication/dispatcher/CoreDispatcher.h>

#include <agent/communication/ICommunication.h>
#include <agent/communication/dispatcher/AsyncSender.h>
#include <agent/communication/dispatcher/ConnectionList.h>
#include <agent/communication/dispatcher/detail/SenderLog.h>
#include <agent/communication/resolver/HostnameResolverAsync.h>
#include <basics/random/Random.h>
#include <basics/time/Duration.h>
#include <communication/CompressionStats.h>
#include <util/AssertionErrorException.h>
#include <util/IllegalArgumentException.h>
#include <util/IpContainer.h>
#include <util/Preconditions.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <arpa/inet.h>

#include <algorithm>
#include <numeric>
#include <thread>

namespace agent::communication::dispatcher {

namespace coreswitching {

using Status = ::communication::UrlAvailabilityResult::Status;

constexpr std::int64_t RESOLVER_REFRESH_SECONDS = 600;
constexpr std::int64_t RESOLVE_TIMEOUT_MS = 1000;
constexpr std::int64_t URL_THROTTLE_NANOS = 3'600'000'000'000;
constexpr auto RETRY_PAUSE = std::chrono::milliseconds(500);

std::int64_t monotonicNanos()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

const char* enabled(std::uint8_t flag)
{
    return flag != 0 ? "enabled" : "disabled";
}

std::string joinGroup(const std::vector<std::string>& group)
{
    return fmt::format("{}", fmt::join(group, ", "));
}

/// One info line per group: "      {a, b}".
void logGroups(util::Log* log, const InitialPrioUrisT& groups)
{
    for (const std::vector<std::string>& group : groups) {
        detail::logAt(log, util::Log::LEVEL_INFO, "      {{{}}}", joinGroup(group));
    }
}

std::size_t urlCount(const InitialPrioUrisT& groups)
{
    std::size_t count = 0;
    for (const auto& group : groups) {
        count += group.size();
    }
    return count;
}

/// Why a host gave no address: the resolver's texts of the two families.
std::string resolutionError(const util::IpContainer& result)
{
    const std::string& v4 = result.error(util::IpContainer::IPv4);
    const std::string& v6 = result.error(util::IpContainer::IPv6);
    if (!v4.empty()) {
        return v6.empty() ? "IPv4: " + v4 : "IPv4: " + v4 + ", IPv6: " + v6;
    }
    if (!v6.empty()) {
        return "IPv6: " + v6;
    }
    return "Unable to resolve hostname";
}

bool isAddressLiteral(const std::string& host)
{
    unsigned char buffer[16];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
           inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

} // namespace coreswitching

using coreswitching::Status;
using detail::logAt;
using util::Log;

::communication::TlsVerification CoreDispatcher::tlsVerificationFor(const std::string& url) const
{
    return detail::tlsVerificationFor(url, m_tls);
}

std::shared_ptr<CoreDispatcher::CollectorUriContainer> CoreDispatcher::collectors()
{
    std::lock_guard<std::mutex> lock(m_collectorMutex);
    return m_collectors;
}

InitialPrioUrisT CoreDispatcher::limitInitialEndpoints(std::size_t limit,
                                                       const InitialPrioUrisT& initialUrls)
{
    InitialPrioUrisT limited;
    bool first = true;
    for (const std::vector<std::string>& group : initialUrls) {
        if (limit == 0) {
            break;
        }
        if (group.empty()) {
            continue;
        }
        if (first) {
            first = false;
            limited.push_back({group.front()});
            --limit;
            const std::size_t more = std::min(limit, group.size() - 1);
            if (more > 0) {
                limited.emplace_back(group.begin() + 1, group.begin() + 1 + more);
                limit -= more;
            }
            continue;
        }
        const std::size_t take = std::min(limit, group.size());
        limited.emplace_back(group.begin(), group.begin() + take);
        limit -= take;
    }
    return limited;
}

::communication::UrlAvailabilityResult
CoreDispatcher::initialize(const InitialPrioUrisT& initialUrls, std::size_t limitInitialEndpoints,
                           std::chrono::milliseconds initialConnectTimeout,
                           bool onlyUseInitialEndpoints, const agent::CAInfoConfig& caInfo,
                           const std::shared_ptr<util::consumption::Handler>& consumptionHandler)
{
    UTIL_REQUIRE_ARGUMENT(!initialUrls.empty());
    UTIL_REQUIRE_ARGUMENT(!initialUrls.front().empty());
    UTIL_ASSERT_MSG(!partiallyInitialized(), "Dispatcher can only be initialized once");
    m_state.store(1);
    m_initialUrls = initialUrls;
    m_onlyUseInitialEndpoints = onlyUseInitialEndpoints;
    m_caInfo = std::make_unique<::communication::CAInfoProvider>(m_log, caInfo);
    m_consumptionHandler = consumptionHandler;

    ::communication::TransportSettings settings;
    settings.url = initialUrls.front().front();
    settings.proxy = m_settings.proxy;
    settings.noProxy = m_settings.noProxy;
    settings.caInfo = m_caInfo->load();
    settings.tlsVerification = tlsVerificationFor(settings.url);
    settings.compression = readCompressionSettings();
    // An answer is unpacked into the dispatcher's allocator: one it could never hold is not
    // worth taking in.
    settings.maxResponseSize = static_cast<std::size_t>(m_allocator.getMaxSize());

    m_syncStats = std::make_shared<::communication::CompressionStats>(m_log, "SYNC");
    std::unique_ptr<::communication::Transport> transport = m_factory->createTransport(settings);
    transport->setCompressionStats(m_syncStats);
    m_defaultConnection->setTransport(std::move(transport));
    std::unique_ptr<::communication::Transport> asyncTransport =
        m_factory->createTransport(settings);
    asyncTransport->setCompressionStats(
        std::make_shared<::communication::CompressionStats>(m_log, "ASYNC"));
    m_asyncSender.start(std::move(asyncTransport), consumptionHandler);
    if (m_jumboAsyncSender != nullptr) {
        std::unique_ptr<::communication::Transport> jumboTransport =
            m_factory->createTransport(settings);
        jumboTransport->setCompressionStats(
            std::make_shared<::communication::CompressionStats>(m_log, "JUMBO-ASYNC"));
        m_jumboAsyncSender->start(std::move(jumboTransport), consumptionHandler);
    }
    {
        std::lock_guard<std::mutex> lock(m_registryMutex);
        startRequestHandlerThread(false);
    }
    ::communication::UrlAvailabilityResult result =
        initialSwitchUrl(limitInitialEndpoints, initialConnectTimeout);
    setHeartbeatSucceeded(result.status == Status::AVAILABLE);
    m_state.store(2);
    return result;
}

::communication::UrlAvailabilityResult
CoreDispatcher::initialSwitchUrl(std::size_t limit, std::chrono::milliseconds timeout)
{
    UTIL_ASSERT(partiallyInitialized());
    if (m_debugCommunication.get()) {
        logAt(m_log, Log::LEVEL_DEBUG, "Initial trying to select an URL");
    }
    const InitialPrioUrisT limited = limitInitialEndpoints(limit, m_initialUrls);
    const std::size_t kept = coreswitching::urlCount(limited);
    if (kept == 0) {
        if (limit != 0) {
            logAt(m_log, Log::LEVEL_WARNING, "Initial connect: no endpoint to connect to");
        } else {
            logAt(m_log, Log::LEVEL_INFO, "Initial connect: limitInitialEndpoints = 0");
        }
        return {Status::FAILED, "no endpoint to connect to"};
    }
    if (kept < coreswitching::urlCount(m_initialUrls)) {
        logAt(m_log, Log::LEVEL_INFO, "Initial connect: using limited set of {} initial URLs",
              kept);
    }
    const std::int64_t start = coreswitching::monotonicNanos();
    std::shared_ptr<CollectorUriContainer> container = collectors();
    std::unique_ptr<HostnameResolverMulti> resolver;
    const UrlAvailabilityMode mode =
        m_useEasyOnStartup.get() ? UrlAvailabilityMode::SEQUENTIAL : UrlAvailabilityMode::PARALLEL;
    ::communication::UrlAvailabilityResult last;
    while (true) {
        bool connectionFailure = false;
        for (const std::vector<std::string>& group : limited) {
            SwitchUrlResult result =
                switchUrl0(SwitchUrlReason::INITIAL_CONNECT, group, m_shuttingDown, mode, resolver,
                           container->throttles);
            if (result.status == Status::AVAILABLE) {
                return {Status::AVAILABLE, result.message};
            }
            last = {result.status, result.message};
            connectionFailure = connectionFailure || result.counts[Status::FAILED] > 0;
        }
        if (timeout < std::chrono::milliseconds(1)) {
            break;
        }
        const std::int64_t timeoutNanos =
            std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
        if (coreswitching::monotonicNanos() - start >= timeoutNanos) {
            logAt(m_log, Log::LEVEL_INFO, "Initial connect: not successful within {} - giving up",
                  basics::time::durationToString(timeoutNanos));
            break;
        }
        if (!connectionFailure) {
            logAt(m_log, Log::LEVEL_INFO,
                  "Initial connect: all endpoints failed with a non-success HTTP status or peer "
                  "verification error -> giving up");
            break;
        }
        if (m_shuttingDown.load()) {
            break;
        }
        logAt(m_log, Log::LEVEL_INFO, "Initial connect: not successful - retrying after 0.5s...");
        std::this_thread::sleep_for(coreswitching::RETRY_PAUSE);
    }
    logAt(m_log, Log::LEVEL_INFO,
          "Initial connect: connection to initial gateways failed (last error {}) using any of",
          last.message);
    coreswitching::logGroups(m_log, limited);
    applyUrl(m_initialUrls.front().front(), m_caInfo->load(), nullptr);
    return last;
}

::communication::UrlAvailabilityResult
CoreDispatcher::regularSwitchUrl(SwitchUrlReason reason, const std::atomic<bool>& stop)
{
    UTIL_ASSERT(fullyInitialized());
    m_switchRequested.store(false);
    int expected = 0;
    if (!m_switchInProgress.compare_exchange_strong(expected, 1)) {
        return {Status::SWITCH_RUNNING, "switchUrl already in progress on another thread"};
    }
    struct InProgress {
        std::atomic<int>& flag;
        ~InProgress() { flag.store(0); }
    } inProgress{m_switchInProgress};

    m_timeBuckets.waitForUrlList(reason, stop);
    const bool ignore = m_ignoreInitialEndpoints.load();
    if (m_debugCommunication.get()) {
        logAt(m_log, Log::LEVEL_DEBUG,
              "Trying to switch URL (ignoring initial endpoints: {}, only use initial "
              "endpoints: {})",
              ignore, m_onlyUseInitialEndpoints);
    }
    std::string fallback = ignore ? std::string() : m_initialUrls.front().front();
    std::shared_ptr<CollectorUriContainer> container = collectors();
    std::unique_ptr<HostnameResolverMulti> resolver;
    ::communication::UrlAvailabilityResult last{Status::FAILED, ""};
    const auto tryGroup = [&](const std::vector<std::string>& group) {
        const SwitchUrlResult result = switchUrl0(
            reason, group, stop, UrlAvailabilityMode::SEQUENTIAL, resolver, container->throttles);
        last = {result.status, result.message};
        return result.status == Status::AVAILABLE;
    };

    if (!m_onlyUseInitialEndpoints || ignore) {
        for (auto priority = container->groups.rbegin(); priority != container->groups.rend();
             ++priority) {
            const PrioritizedUris& groups = priority->second;
            std::vector<std::size_t> order(groups.size());
            std::iota(order.begin(), order.end(), 0);
            for (std::size_t i = order.size(); i > 1; --i) {
                std::swap(order[i - 1], order[static_cast<std::size_t>(basics::random::chooseIndex(
                                            static_cast<std::ptrdiff_t>(i)))]);
            }
            for (std::size_t index : order) {
                const std::vector<std::string>& group = groups[index];
                if (ignore && fallback.empty()) {
                    for (const std::string& url : group) {
                        if (!url.empty()) {
                            fallback = url;
                            break;
                        }
                    }
                }
                if (tryGroup(group)) {
                    return last;
                }
                if (stop.load()) {
                    break;
                }
            }
        }
    }
    if (ignore) {
        if (fallback.empty()) {
            fallback = UNREACHABLE_URL;
            logAt(m_log, Log::LEVEL_WARNING,
                  "Strict networkzone mode active without any collector URLs set.");
        }
    } else {
        for (const std::vector<std::string>& group : m_initialUrls) {
            if (tryGroup(group)) {
                return last;
            }
        }
    }
    if (m_summaryThrottle.shouldLog()) {
        if (ignore) {
            logAt(m_log, Log::LEVEL_INFO,
                  "Connection to all allowed gateways within the network zone failed (ignoring "
                  "initial endpoints) (last error {})",
                  last.message);
        } else {
            logAt(m_log, Log::LEVEL_INFO,
                  "Connection to all gateways failed (last error {}) using any of", last.message);
            coreswitching::logGroups(m_log, m_initialUrls);
        }
    }
    applyUrl(fallback, m_caInfo->load(), nullptr);
    return last;
}

SwitchUrlResult CoreDispatcher::switchUrl0(SwitchUrlReason reason,
                                           const std::vector<std::string>& group,
                                           const std::atomic<bool>& stop, UrlAvailabilityMode mode,
                                           std::unique_ptr<HostnameResolverMulti>& resolver,
                                           UriLogThrottlerContainer& throttles)
{
    UTIL_ASSERT(partiallyInitialized());
    SwitchUrlResult result;
    const bool debug = m_debugCommunication.get();
    if (debug) {
        logAt(m_log, Log::LEVEL_DEBUG, "Trying to switch URL to any of {}",
              coreswitching::joinGroup(group));
        logAt(m_log, Log::LEVEL_DEBUG, "Switch URL reason: {}", toString(reason));
    }
    for (const std::string& url : group) {
        if (std::any_of(url.begin(), url.end(),
                        [](char c) { return static_cast<unsigned char>(c) >= 128; })) {
            logAt(m_log, Log::LEVEL_WARNING,
                  "Non-Ascii character found in url {}. In case of problems try using an ZOV "
                  "encoding.",
                  url);
        }
    }
    try {
        const ::communication::CAInfoBundle caInfo = m_caInfo->load();
        std::map<std::string, ::communication::RichUrlAvailabilityResult> checked;
        if (mode == UrlAvailabilityMode::PARALLEL) {
            checked = getParallelUrlAvailabilityResults(group, caInfo, resolver);
        }
        for (const std::string& url : group) {
            if (stop.load()) {
                return result;
            }
            if (reason != SwitchUrlReason::INITIAL_CONNECT) {
                m_timeBuckets.waitForSingleUrl(url, stop);
            }
            ::communication::RichUrlAvailabilityResult check;
            if (mode == UrlAvailabilityMode::PARALLEL) {
                auto found = checked.find(url);
                if (found != checked.end()) {
                    check = found->second;
                } else {
                    check.message = "No results available (yet)";
                }
            } else {
                check = m_factory->checkUrl(url, caInfo);
            }
            ++result.counts[check.status];
            result.status = check.status;
            result.message = check.message;
            if (check.status == Status::AVAILABLE) {
                applyUrl(url, caInfo, check.resources);
                if (m_failureLogged.exchange(false)) {
                    logAt(m_log, Log::LEVEL_INFO, "Connected to {}", url);
                }
                m_statusLog.record(reason, url, true);
                break;
            }
            if (check.status == Status::PEER_VERIFICATION_FAILED) {
                logAt(m_log, Log::LEVEL_WARNING, "Certificate check failed with cainfo from {}",
                      ::communication::describeCAInfoBundle(caInfo));
                if (m_caInfo->switchToFallback()) {
                    logAt(m_log, Log::LEVEL_WARNING, "Switching cainfo to: {}",
                          ::communication::describeCAInfoBundle(m_caInfo->load()));
                    return switchUrl0(reason, group, stop, mode, resolver, throttles);
                }
            }
            if (mode == UrlAvailabilityMode::SEQUENTIAL) {
                m_statusLog.record(reason, url, false);
                logUrlFailure(url, check.message, throttles);
            }
        }
    } catch (const std::exception& e) {
        m_failureLogged.store(true);
        logAt(m_log, Log::LEVEL_WARNING, "Exception switching URL: {}", e.what());
        result.status = Status::FAILED;
        result.message = e.what();
    }
    if (result.status == Status::AVAILABLE) {
        m_timeBuckets.reset();
    }
    return result;
}

std::map<std::string, ::communication::RichUrlAvailabilityResult>
CoreDispatcher::getParallelUrlAvailabilityResults(const std::vector<std::string>& group,
                                                  const ::communication::CAInfoBundle& caInfo,
                                                  std::unique_ptr<HostnameResolverMulti>& resolver)
{
    std::map<std::string, ::communication::RichUrlAvailabilityResult> checked;
    if (!m_settings.proxy.empty()) {
        if (group.size() == 1) {
            checked[group.front()] = m_factory->checkUrl(group.front(), caInfo);
        } else {
            checked = m_factory->checkUrls(group, caInfo);
        }
    } else {
        if (resolver == nullptr) {
            resolver = createHostnameResolver(m_log, coreswitching::RESOLVER_REFRESH_SECONDS,
                                              m_debugCommunication);
        }
        std::vector<HostAndPort> hosts;
        for (const std::string& url : group) {
            hosts.push_back(parseHostAndPort(url));
        }
        const std::vector<::communication::detail::ResolvedHost> resolved =
            resolveHosts(*resolver, hosts, coreswitching::RESOLVE_TIMEOUT_MS);
        UTIL_REQUIRE_ARGUMENT(group.size() == resolved.size());
        if (group.size() == 1 && resolved.front().result != nullptr) {
            checked[group.front()] = m_factory->checkUrl(group.front(), resolved.front(), caInfo);
        } else {
            checked = m_factory->checkUrls(group, resolved, caInfo);
        }
        for (std::size_t i = 0; i < group.size(); ++i) {
            const char* unresolved = nullptr;
            std::string resolution;
            if (hosts[i].host.empty()) {
                unresolved = "Unable to extract hostname from URL.";
            } else if (resolved[i].result == nullptr) {
                unresolved = "Unable to resolve hostname.";
            } else if (resolved[i].result->addresses().empty() &&
                       !coreswitching::isAddressLiteral(hosts[i].host)) {
                resolution = coreswitching::resolutionError(*resolved[i].result);
            } else if (!checked.contains(group[i])) {
                unresolved = "No results available (yet)";
            }
            if (unresolved != nullptr || !resolution.empty()) {
                ::communication::RichUrlAvailabilityResult& entry = checked[group[i]];
                entry.status = Status::FAILED;
                entry.message = unresolved != nullptr ? unresolved : resolution;
                entry.resources.reset();
            }
        }
    }
    return checked;
}

void CoreDispatcher::logUrlFailure(const std::string& url, const std::string& message,
                                   UriLogThrottlerContainer& throttles)
{
    std::string note;
    {
        std::lock_guard<std::mutex> lock(throttles.mutex);
        util::LogThrottle& throttle =
            throttles.throttles.try_emplace(url, coreswitching::URL_THROTTLE_NANOS).first->second;
        if (!throttle.shouldLog(m_debugCommunication.get())) {
            return;
        }
        note = throttle.occurrenceNote();
    }
    m_failureLogged.store(true);
    if (message.empty()) {
        logAt(m_log, Log::LEVEL_INFO, "URL {} not working {}", url, note);
    } else {
        logAt(m_log, Log::LEVEL_INFO, "URL {} not working ({}) {}", url, message, note);
    }
}

void CoreDispatcher::applyUrl(
    const std::string& url, const ::communication::CAInfoBundle& caInfo,
    const std::shared_ptr<::communication::TransportResourceContainer>& resources)
{
    std::unique_lock<std::shared_mutex> exclusive(m_transportLock);
    std::lock_guard<std::mutex> listLock(m_connections.mutex);
    std::vector<std::unique_lock<std::recursive_mutex>> locks = lockAllConnections();
    ::communication::Transport* current = m_defaultConnection->getTransport();
    const bool urlChanged = current == nullptr || current->getUrl() != url;
    const bool caChanged = current == nullptr || !(current->getCAInfo() == caInfo);
    const ::communication::TlsVerification tls = tlsVerificationFor(url);
    if (urlChanged || caChanged) {
        const ::communication::CompressionSettings compression = readCompressionSettings();
        for (Connection* connection : m_connections.connections) {
            ::communication::Transport* transport = connection->getTransport();
            if (!connection->followsUrlSwitch() || transport == nullptr) {
                continue;
            }
            if (urlChanged) {
                transport->setUrl(url, tls, compression, resources);
            }
            if (caChanged) {
                transport->setCAInfo(caInfo);
            }
        }
    }
    if (m_debugCommunication.get()) {
        logAt(m_log, Log::LEVEL_DEBUG,
              "URL switched to {}. SSL peer verification {}. SSL host verification {}.", url,
              coreswitching::enabled(tls.verifyPeer), coreswitching::enabled(tls.verifyHost));
    }
    while (!locks.empty()) {
        locks.pop_back();
    }
}

void CoreDispatcher::updateServerUris(const std::map<std::int32_t, PrioritizedUris>& groups)
{
    std::lock_guard<std::mutex> lock(m_collectorMutex);
    if (m_collectors->groups == groups) {
        return;
    }
    auto container = std::make_shared<CollectorUriContainer>();
    container->groups = groups;
    m_collectors = std::move(container);
    m_switchRequested.store(true);
}

void CoreDispatcher::updateServerUris(const PrioritizedUris& uris)
{
    std::map<std::int32_t, PrioritizedUris> groups;
    const auto count = static_cast<std::int32_t>(uris.size());
    for (std::int32_t i = 0; i < count; ++i) {
        groups[count - i].push_back(uris[static_cast<std::size_t>(i)]);
    }
    updateServerUris(groups);
}

void CoreDispatcher::setIgnoreInitialEndpoints(bool ignore)
{
    const bool old = m_ignoreInitialEndpoints.exchange(ignore);
    if (!old && ignore) {
        m_switchRequested.store(true);
        if (m_onlyUseInitialEndpoints) {
            logAt(m_log, Log::LEVEL_WARNING,
                  "Conflicting agent options set: \"ignoreInitialEndpoints\" and "
                  "\"onlyUseInitialEndpoints\", \"ignoreInitialEndpoints\" takes precedence");
        }
    }
}

} // namespace agent::communication::dispatcher
