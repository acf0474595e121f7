#include <agent/module/SelfMonitoringModule.h>

#include <agent/IAgentModule.h>
#include <agent/communication/Message.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/communication/PeriodicMessageCenter.h>
#include <agent/module/SelfMonitoringDataSink.h>
#include <osapi/IClock.h>
#include <util/IClockProvider.h>
#include <util/Log.h>
#include <util/RuntimeConfig.h>
#include <util/ccsid/Ccsid.h>

#include <protocols/messages/shared/SelfMonitoringEntry.pb-c.h>
#include <protocols/messages/shared/StatsRecord.pb-c.h>

#include <cstring>
#include <exception>
#include <string>
#include <utility>

namespace agent::module {

namespace {

using communication::MessageAllocator;
using communication::MessageBase;
using communication::UnpackedMessagePointer;

using SetMessageType =
    communication::Message<Protocols__Messages__Shared__SelfMonitoringSet,
                           protocols__messages__shared__self_monitoring_set__init>;
using EntryMessage =
    communication::Message<Protocols__Messages__Shared__SelfMonitoringEntry,
                           protocols__messages__shared__self_monitoring_entry__init>;
using StatsMessage = communication::Message<Protocols__Messages__Shared__StatsRecord,
                                            protocols__messages__shared__stats_record__init>;

constexpr const char* TASK_NAME = "agent::module::SelfMonitoringModule";

std::int64_t nanosToMillis(std::int64_t nanos) noexcept
{
    return nanos / 1'000'000;
}

/// One entry of the set; throws OutOfMessageBuffersException with nothing left allocated.
UnpackedMessagePointer<Protocols__Messages__Shared__SelfMonitoringEntry>
buildEntry(MessageAllocator& allocator, const std::string& key,
           const SelfMonitoringDataSink::Entry& entry, std::uint16_t ccsid)
{
    UnpackedMessagePointer<Protocols__Messages__Shared__SelfMonitoringEntry> out(
        EntryMessage::create(allocator));
    // The key as a C string: up to its first zero byte.
    out->key =
        MessageBase::createString(allocator, key.data(), strnlen(key.data(), key.size()), ccsid);
    Protocols__Messages__Shared__StatsRecord* stats = StatsMessage::create(allocator);
    out->value = stats;
    const util::SelfMonitoringCounter& c = entry.counter;
    switch (entry.kind) {
    case SelfMonitoringDataSink::Kind::VALUE:
        stats->has_sum = 1;
        stats->sum = c.min;
        break;
    case SelfMonitoringDataSink::Kind::COUNTER:
        stats->has_min = 1;
        stats->min = c.min;
        stats->has_max = 1;
        stats->max = c.max;
        stats->has_sum = 1;
        stats->sum = c.sum;
        stats->has_count = 1;
        stats->count = c.count;
        break;
    }
    return out;
}

} // namespace

void SelfMonitoringModule::init(IAgentModule* agent)
{
    requireSorbanixProtocol(agent, TASK_NAME);
    m_agent = agent;
    communication::PeriodicMessageCenter::EventOptions options;
    options.name = TASK_NAME;
    options.periodFactor = PERIOD_FACTOR;
    options.toAllServers = true;
    options.runWhenInactive = true;
    agent->getPeriodicMessageCenter2()
        .registerPeriodicEventTask<Protocols__Messages__Shared__SelfMonitoringSet,
                                   protocols__messages__shared__self_monitoring_set__init>(
            [this](MessageAllocator& allocator) { return createSelfMonitoringSet(allocator); },
            std::move(options));
    std::int64_t now = 0;
    timeProviderMillis(now);
    m_timeframeStart.store(now);
    m_started.store(true);
}

void SelfMonitoringModule::shutdown(IAgentModule* /*agent*/)
{
    m_started.store(false);
}

void SelfMonitoringModule::registerProvider(std::uint64_t key, Provider provider)
{
    std::lock_guard lock(m_providersMutex);
    m_providers[key] = std::move(provider);
}

void SelfMonitoringModule::unregisterProvider(std::uint64_t key)
{
    std::lock_guard lock(m_providersMutex);
    m_providers.erase(key);
}

void SelfMonitoringModule::collect(util::ISelfMonitoringDataSink& sink, util::Log* failureLog)
{
    // Held while the providers run: unregistering must not return while one still runs.
    std::lock_guard lock(m_providersMutex);
    for (auto& [key, provider] : m_providers) {
        if (!provider) {
            continue;
        }
        try {
            provider(sink);
        } catch (const std::exception& e) {
            if (util::Log::isLoggable(failureLog, util::Log::LEVEL_INFO)) {
                util::Log::logFormatted(failureLog, util::Log::LEVEL_INFO,
                                        "Self monitoring provider threw exception {}", e.what());
            }
        }
    }
}

bool SelfMonitoringModule::timeProviderMillis(std::int64_t& out)
{
    osapi::IClock* clock = m_agent != nullptr ? m_agent->getTimeProvider() : nullptr;
    if (clock == nullptr) {
        util::Log* log = m_agent != nullptr ? m_agent->getLog() : nullptr;
        if (!m_noTimeProviderLogged.exchange(true) &&
            util::Log::isLoggable(log, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(log, util::Log::LEVEL_WARNING,
                                    "{}: no time provider - self monitoring data are not sent",
                                    TASK_NAME);
        }
        return false;
    }
    out = nanosToMillis(clock->now().time_since_epoch().count());
    return true;
}

SelfMonitoringModule::SetMessage*
SelfMonitoringModule::createSelfMonitoringSet(MessageAllocator& allocator)
{
    IAgentModule* agent = m_agent;
    if (!m_started.load() || agent == nullptr || !agent->isClusterTimeAvailable()) {
        return nullptr;
    }
    std::int64_t now = 0;
    util::IClockProvider* clusterClock = agent->getClockProvider();
    if (clusterClock == nullptr || !timeProviderMillis(now)) {
        return nullptr;
    }
    util::Log* log = agent->getLog();
    const bool debug =
        agent->getRuntimeConfig().registerBoolean("debugPrintSelfMonitoringNative", false).get();

    SelfMonitoringDataSink sink;
    {
        util::Log* failureLog = nullptr;
        {
            std::lock_guard lock(m_providersMutex);
            if (debug || m_failureThrottle.shouldLog()) {
                failureLog = log;
            }
        }
        collect(sink, failureLog);
    }
    if (debug && util::Log::isLoggable(log, util::Log::LEVEL_DEBUG)) {
        for (const auto& [key, entry] : sink.entries()) {
            util::Log::logFormatted(log, util::Log::LEVEL_DEBUG, "{}",
                                    SelfMonitoringDataSink::describe(key, entry));
        }
    }

    const std::int64_t clusterNow = clusterClock->nowMillis();
    const auto ccsid = static_cast<std::uint16_t>(agent->getCcsid());
    UnpackedMessagePointer<SetMessage> message(SetMessageType::create(allocator));
    message->has_timeframestart = 1;
    message->timeframestart = clusterNow - (now - m_timeframeStart.load());
    message->has_timeframeend = 1;
    message->timeframeend = clusterNow;
    for (const auto& [key, entry] : sink.entries()) {
        try {
            auto built = buildEntry(allocator, key, entry, ccsid);
            MessageBase::appendRepeated(allocator, message->entries, message->n_entries, built,
                                        communication::RepeatedGrowth::BLOCKS_OF_EIGHT);
        } catch (const communication::OutOfMessageBuffersException&) {
            // Only this entry is lost; what it had allocated went back with its pointer.
        }
    }
    m_timeframeStart.store(now);
    return message.release();
}

} // namespace agent::module
