#include <agent/ClusterTimeProvider.h>

#include <agent/communication/BaseMessageContext.h>
#include <agent/communication/Message.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/communication/MessageContext.h>
#include <agent/communication/PeriodicMessageCenter.h>
#include <agent/communication/SendContext.h>
#include <agent/communication/Target.h>
#include <agent/communication/dispatcher/DispatcherEasy.h>
#include <basics/time/Timestamp.h>
#include <osapi/IClock.h>
#include <osapi/clocks/StdChronoSystemClock.h>
#include <util/IllegalArgumentException.h>
#include <util/IllegalStateException.h>
#include <util/Log.h>
#include <util/RuntimeConfig.h>
#include <util/detail/SpinLockWord.h>

#include <protocols/messages/shared/ClusterTimeRequest.pb-c.h>
#include <protocols/messages/shared/ClusterTimeResponse.pb-c.h>

#include <fmt/format.h>

#include <cstdlib>
#include <exception>
#include <string>
#include <utility>

namespace agent {

namespace {

using ClusterTimeRequestMessage =
    communication::Message<Protocols__Messages__Shared__ClusterTimeRequest,
                           protocols__messages__shared__cluster_time_request__init>;
using ClusterTimeResponseMessage =
    communication::Message<Protocols__Messages__Shared__ClusterTimeResponse,
                           protocols__messages__shared__cluster_time_response__init>;

constexpr const char* NOT_AVAILABLE = "Cluster time is not available yet.";
constexpr std::int64_t NANOS_PER_MILLI = 1000000;
// 100 years of 365.2425 days.
constexpr std::int64_t PLAUSIBLE_DISTANCE_NS = 3155695200000000000;
constexpr std::int64_t REPORTED_DRIFT_NS = 100000000;
// Millisecond values from here on have no calendar text.
constexpr std::int64_t MAX_DATE_MS = 93755704392000;

// Signed 64-bit arithmetic that wraps instead of overflowing.
std::int64_t wrapAdd(std::int64_t a, std::int64_t b) noexcept
{
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

std::int64_t wrapSub(std::int64_t a, std::int64_t b) noexcept
{
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

std::int64_t absDistance(std::int64_t a, std::int64_t b) noexcept
{
    const std::int64_t difference = wrapSub(a, b);
    return difference < 0 ? wrapSub(0, difference) : difference;
}

std::string clusterTimeDurationText(std::int64_t nanos)
{
    return fmt::format("{:.3f}ms", static_cast<double>(nanos) / 1e6);
}

std::string clusterTimeDateText(std::int64_t nanos)
{
    if (nanos < 0 || nanos / NANOS_PER_MILLI >= MAX_DATE_MS) {
        return clusterTimeDurationText(nanos);
    }
    const std::int64_t millis = nanos / NANOS_PER_MILLI;
    std::string text =
        basics::time::formatTimestamp(static_cast<std::time_t>(millis / 1000), millis % 1000, 1000,
                                      basics::time::TIMESTAMP_WITH_ZONE);
    return text.empty() ? clusterTimeDurationText(nanos) : text;
}

} // namespace

ClusterTimeProvider::ClusterTimeProvider(std::shared_ptr<util::Log> log,
                                         std::shared_ptr<osapi::IClock> clock,
                                         util::RuntimeConfig& runtimeConfig,
                                         std::unique_ptr<IClusterTimeContainer> container,
                                         std::shared_ptr<osapi::IClock> systemClock)
    : m_log(std::move(log)), m_clock(std::move(clock)),
      m_systemClock(systemClock != nullptr
                        ? std::move(systemClock)
                        : std::make_shared<osapi::clocks::StdChronoSystemClock>()),
      m_debugClusterTimeNative(runtimeConfig.registerBoolean("debugClusterTimeNative", false)),
      m_container(std::move(container)), m_timeAvailableSignal(std::make_unique<Signal>())
{
}

ClusterTimeProvider::~ClusterTimeProvider() = default;

util::IClockProvider::time_point ClusterTimeProvider::now() const
{
    return interpolate(os_time_point(m_clock->now().time_since_epoch()));
}

bool ClusterTimeProvider::isSynchronized() const
{
    return m_container->hasReference();
}

bool ClusterTimeProvider::isTimeAvailable() const
{
    return m_container->hasReference();
}

std::int64_t ClusterTimeProvider::projectClusterTime(std::int64_t localTime) const
{
    const IClusterTimeContainer::Reference reference = m_container->getReference();
    return wrapAdd(localTime, wrapSub(reference.clusterTime, reference.localTime));
}

util::IClockProvider::time_point ClusterTimeProvider::interpolate(os_time_point localTime) const
{
    const std::int64_t a = localTime.time_since_epoch().count();
    const util::detail::SpinWordGuard guard(m_timeLock);
    if (!m_container->hasReference()) {
        util::Log::logPrintf(m_log.get(), util::Log::LEVEL_SEVERE, "%s", NOT_AVAILABLE);
        UTIL_THROW(util::IllegalStateException(NOT_AVAILABLE));
    }
    if (a < m_lastLocalTime) {
        // The local clock went back: below the last value, and nothing is kept.
        return time_point(duration(wrapAdd(m_lastClusterTime, wrapSub(a, m_lastLocalTime))));
    }
    const std::int64_t projected = projectClusterTime(a);
    if (projected > m_lastClusterTime) {
        m_lastLocalTime = a;
        m_lastClusterTime = projected;
    }
    return time_point(duration(m_lastClusterTime));
}

boost::signals2::connection
ClusterTimeProvider::onTimeAvailable(const TimeAvailableFunction& function)
{
    if (function.empty()) {
        throw boost::bad_function_call();
    }
    {
        const util::detail::SpinWordGuard guard(m_signalLock);
        if (m_timeAvailableSignal != nullptr) {
            return m_timeAvailableSignal->connect(function);
        }
    }
    function();
    return {};
}

void ClusterTimeProvider::notifyTimeAvailable()
{
    std::unique_ptr<Signal> signal;
    {
        const util::detail::SpinWordGuard guard(m_signalLock);
        signal = std::move(m_timeAvailableSignal);
    }
    if (signal != nullptr) {
        (*signal)();
    }
}

Protocols__Messages__Shared__ClusterTimeRequest*
ClusterTimeProvider::createSyncRequest(communication::MessageAllocator& allocator)
{
    m_requestSendTime = m_clock->now().time_since_epoch().count();
    return ClusterTimeRequestMessage::create(allocator);
}

void ClusterTimeProvider::handleSyncResponse(const communication::BaseMessageContext& response)
{
    const ProtobufCMessage* content = response.getContent().get();
    if (content == nullptr ||
        content->descriptor != &protocols__messages__shared__cluster_time_response__descriptor) {
        UTIL_THROW(util::IllegalArgumentException("not a cluster time response"));
    }
    const communication::MessageContext<ClusterTimeResponseMessage> typed(response);
    const std::int64_t t1 = m_clock->now().time_since_epoch().count();
    const std::int64_t rtt = wrapSub(t1, m_requestSendTime);
    const std::int64_t mid = wrapAdd(m_requestSendTime, rtt / 2);
    const std::int64_t c = typed->clustertime;
    const std::int64_t s = m_systemClock->now().time_since_epoch().count();

    // A cluster time of 0 (or below) would be stored as "no reference" after the notification
    // had fired, and every later time stamp would throw: such a response is as corrupt as one
    // out of range.
    if (c <= 0 || c > MAX_CLUSTER_TIME_MS ||
        absDistance(s, c * NANOS_PER_MILLI) > PLAUSIBLE_DISTANCE_NS) {
        traceSync(util::Log::LEVEL_WARNING, "corrupt cluster time received", response, rtt, mid, c,
                  s, std::nullopt);
        return;
    }
    const std::int64_t d = c * NANOS_PER_MILLI;

    std::optional<std::int64_t> projection;
    if (m_container->hasReference()) {
        projection = projectClusterTime(mid);
        const std::int64_t deviation = absDistance(*projection, d);
        const std::int64_t half = (rtt + 1) / 2;
        if (m_debugClusterTimeNative.get()) {
            traceSync(util::Log::LEVEL_DEBUG,
                      deviation > half ? "offset too large, adjusting"
                                       : "within confidence interval",
                      response, rtt, mid, c, s, projection);
        }
        if (deviation <= half) {
            return;
        }
    }
    // Outside the time word: the container publishes the pair whole by itself, and a shared
    // one's writer may wait up to a second for another process; every time stamp of this
    // process would spin on the word meanwhile.
    m_container->setReference(mid, d);
    notifyTimeAvailable();

    const std::int64_t newOffset = wrapSub(mid, d);
    if (m_lastOffset == std::numeric_limits<std::int64_t>::max()) {
        m_lastOffset = newOffset;
        return;
    }
    const std::int64_t change = wrapSub(m_lastOffset, newOffset);
    if (absDistance(change, 0) <= REPORTED_DRIFT_NS) {
        return;
    }
    if (util::Log::isLoggable(m_log.get(), util::Log::LEVEL_INFO)) {
        const std::string text =
            fmt::format("offset larger than 100ms: {}", clusterTimeDurationText(change));
        traceSync(util::Log::LEVEL_INFO, text.c_str(), response, rtt, mid, c, s, projection);
    }
    m_lastOffset = newOffset;
}

void ClusterTimeProvider::traceSync(int level, const char* text,
                                    const communication::BaseMessageContext& response,
                                    std::int64_t rtt, std::int64_t mid, std::int64_t clusterMs,
                                    std::int64_t systemTime,
                                    std::optional<std::int64_t> projection) const
{
    if (!util::Log::isLoggable(m_log.get(), level)) {
        return;
    }
    const std::string sender =
        communication::Target{response.getSenderType(), response.getSenderId()}.toString();
    if (clusterMs >= 0 && clusterMs <= MAX_CLUSTER_TIME_MS) {
        const std::int64_t clusterNanos = clusterMs * NANOS_PER_MILLI;
        std::string suffix;
        if (projection) {
            suffix =
                fmt::format(" | projected={}/{}, projected-cluster={})", *projection,
                            clusterTimeDateText(*projection), wrapSub(*projection, clusterNanos));
        }
        util::Log::logFormatted(
            m_log.get(), level,
            "ClusterTimeProvider: {:30}| sender='{}', requestDuration={}. timeprovider={}, "
            "clusterTime={}/{}, localSystemTime={}/{} | timeprovider-cluster={}, "
            "local-cluster={}{}",
            text, sender, clusterTimeDurationText(rtt), mid, clusterMs,
            clusterTimeDateText(clusterNanos), systemTime, clusterTimeDateText(systemTime),
            wrapSub(mid, clusterNanos), wrapSub(systemTime, clusterNanos), suffix);
        return;
    }
    util::Log::logFormatted(m_log.get(), level,
                            "ClusterTimeProvider: {:30}| sender='{}', requestDuration={}. "
                            "timeprovider={}, clusterTime={}/overflow, localSystemTime={}/{}",
                            text, sender, clusterTimeDurationText(rtt), mid, clusterMs, systemTime,
                            clusterTimeDateText(systemTime));
}

void ClusterTimeProvider::sendInitialSyncRequest(
    communication::dispatcher::DispatcherEasy& dispatcher)
{
    // The stopwatch runs on the agent's clock and keeps counting after the first reading.
    const std::int64_t started = m_clock->now().time_since_epoch().count();
    const auto elapsedMs = [&] {
        return wrapSub(m_clock->now().time_since_epoch().count(), started) / NANOS_PER_MILLI;
    };
    try {
        Protocols__Messages__Shared__ClusterTimeRequest* request =
            createSyncRequest(dispatcher.getMessageAllocator());
        communication::SendContext context;
        context.target = communication::Target{3, 0};
        context.priority = 3;
        std::optional<communication::MessageContext<ClusterTimeResponseMessage>> answer =
            dispatcher.sendSync<ClusterTimeRequestMessage, ClusterTimeResponseMessage>(
                request, context, nullptr);
        if (util::Log::isLoggable(m_log.get(), util::Log::LEVEL_INFO)) {
            util::Log::logFormatted(m_log.get(), util::Log::LEVEL_INFO,
                                    "Successfully sent initial cluster time request ({}ms)",
                                    elapsedMs());
        }
        if (answer) {
            handleSyncResponse(*answer);
        } else {
            util::Log::logPrintf(m_log.get(), util::Log::LEVEL_WARNING, "Got no response");
        }
    } catch (const std::exception& e) {
        if (util::Log::isLoggable(m_log.get(), util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(m_log.get(), util::Log::LEVEL_WARNING,
                                    "Unable to send/handle initial cluster time request: {} ({}ms)",
                                    e.what(), elapsedMs());
        }
    }
}

void ClusterTimeProvider::registerPeriodicSyncRequests(communication::PeriodicMessageCenter& center)
{
    communication::PeriodicMessageCenter::RequestOptions options;
    options.name = ClusterTimeRequestMessage::descriptor()->name;
    center.registerPeriodicRequest(
        PROTOCOLS__DISPATCHING__CONTENT__TYPE__CLUSTER_TIME,
        [this](communication::MessageAllocator& allocator) {
            return &createSyncRequest(allocator)->base;
        },
        [this](const communication::BaseMessageContext& response) { handleSyncResponse(response); },
        ClusterTimeResponseMessage::descriptor(), options, {});
}

} // namespace agent
