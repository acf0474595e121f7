#include <correlation/statistics/StatisticsCollector.h>

#include <correlation/LoggingFacilities.h>
#include <correlation/subpath/SubPath.h>

#include <agent/communication/MessageAllocator.h>
#include <util/Log.h>
#include <util/Preconditions.h>

#include <protocols/messages/shared/PathStatistics.pb-c.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <string_view>
#include <type_traits>
#include <vector>

namespace correlation {

static_assert(std::is_standard_layout_v<StatisticsCollector::DataStore>,
              "lives in shared memory mapped at different addresses");
static_assert(std::atomic<std::uint32_t>::is_always_lock_free,
              "counted by several processes through shared memory");

namespace {

constexpr std::array<const char*, StatisticsCollector::SIZE_CLASSES> SIZE_CLASS_NAMES = {
    "<1", "1-2", "2-4", "4-8", "8-16", "16-32", "32-64", "64-128", "128-256", ">256"};

std::uint32_t percentOf(std::uint32_t part, std::uint32_t whole) noexcept
{
    return whole == 0 ? 0 : static_cast<std::uint32_t>(std::uint64_t{part} * 100 / whole);
}

std::string groupedCount(std::uint64_t value)
{
    return logging::getGroupedUnsignedString(value);
}

// A holder that died between two writes may have left the closed period half copied and the
// server count out of range; the counts themselves stay as they were (a message more or less).
void repairMessages(StatisticsCollector::DataStore& data) noexcept
{
    for (StatisticsCollector::MessagePeriod* period :
         {&data.currentMessages, &data.closedMessages}) {
        period->serverIdCount = std::min(period->serverIdCount, StatisticsCollector::MAX_SERVERS);
    }
    data.closedMessages.valid = false;
}

} // namespace

void StatisticsCollector::MessagePeriod::reset(std::int64_t now) noexcept
{
    start = now;
    messages = 0;
    largestMessage = 0;
    finishedSerializations = 0;
    updateSerializations = 0;
    sizeBuckets.fill(0);
    sizeBucketBytes.fill(0);
    for (auto& entry : servers) {
        entry.fill(0);
    }
    serverIds[0] = 0;
    serverIdCount = 1;
}

StatisticsCollector::DataStore::DataStore(std::int64_t now) : trafficControlPeriodStart(now)
{
    currentMessages.reset(now);
    closedMessages.reset(now);
}

StatisticsCollector::PathFacts StatisticsCollector::PathFacts::of(const SubPath& path) noexcept
{
    PathFacts facts;
    facts.serverId = path.serverId();
    facts.serverIdSource = static_cast<std::uint8_t>(path.serverIdSource());
    facts.lastMessageSent = path.isLastMessageSent();
    facts.root = path.isRoot();
    facts.messageSequenceNumber = path.messageSequenceNumber();
    facts.foreignTag = path.hasForeignTag();
    facts.incomingTagType = path.incomingTagType();
    return facts;
}

std::size_t StatisticsCollector::sizeClassOf(std::uint32_t size) noexcept
{
    std::size_t sizeClass = 0;
    for (std::uint32_t limit = 1024; sizeClass < SIZE_CLASSES - 1 && size >= limit; limit <<= 1) {
        ++sizeClass;
    }
    return sizeClass;
}

std::string StatisticsCollector::getSizeString(std::uint64_t bytes)
{
    const auto value = static_cast<double>(bytes);
    if (bytes >= 1048576) {
        return fmt::format("{:.2f}M", value / 1048576);
    }
    if (bytes >= 1024) {
        return fmt::format("{:.2f}K", value / 1024);
    }
    return fmt::format("{:.0f}", value);
}

void StatisticsCollector::signalPathMessage(const SubPath* path, std::uint32_t size,
                                            bool finishedCycle)
{
    UTIL_ASSERT_TEXT(path != nullptr, "path!=nullptr");
    countPathMessage(PathFacts::of(*path), size, finishedCycle);
}

void StatisticsCollector::countPathMessage(const PathFacts& facts, std::uint32_t size,
                                           bool finishedCycle)
{
    util::InterprocessLockGuard lock(m_data->messageLock);
    if (lock.ownerDied()) {
        repairMessages(*m_data);
    }
    MessagePeriod& period = m_data->currentMessages;
    ++period.messages;
    period.largestMessage = std::max(period.largestMessage, size);
    const std::size_t sizeClass = sizeClassOf(size);
    ++period.sizeBuckets[sizeClass];
    period.sizeBucketBytes[sizeClass] += size;
    ++(finishedCycle ? period.finishedSerializations : period.updateSerializations);

    const auto serverId = static_cast<std::uint32_t>(std::max(facts.serverId, 0));
    const auto* ids = period.serverIds.data();
    std::uint32_t index =
        static_cast<std::uint32_t>(std::find(ids, ids + period.serverIdCount, serverId) - ids);
    if (index == period.serverIdCount) {
        if (period.serverIdCount < MAX_SERVERS) {
            period.serverIds[period.serverIdCount++] = serverId;
        } else {
            index = 0;
        }
    }
    auto& server = period.servers[index];
    ++server[MESSAGES];
    server[BYTES] += size;

    if (facts.messageSequenceNumber == 1) {
        switch (facts.serverIdSource) {
        case 1:
            ++server[SOURCE_LINK];
            break;
        case 2:
            ++server[SOURCE_EXTERNAL];
            break;
        case 3:
            ++server[SOURCE_PROVIDED];
            break;
        case 4:
            ++server[SOURCE_LINK_TRACE_ID];
            break;
        default:
            ++server[SOURCE_OTHER];
            break;
        }
        switch (facts.incomingTagType) {
        case 0:
            break;
        case 1:
        case 2:
        case 3:
        case 4:
            ++server[TAG_1_TO_4];
            break;
        case 5:
            ++server[TAG_5];
            break;
        case 10:
            ++server[TAG_10];
            break;
        case 12:
            ++server[TAG_TRACE_CONTEXT];
            break;
        default:
            ++server[TAG_OTHER];
            break;
        }
        if (facts.foreignTag) {
            ++server[FOREIGN_TAGS];
        }
    }
    if (facts.lastMessageSent) {
        ++server[PATHS];
        if (facts.root) {
            ++server[ROOT_PATHS];
        }
    }
}

void StatisticsCollector::rollTrafficControlPeriod(std::int64_t now)
{
    util::InterprocessLockGuard lock(m_data->trafficControlLock);
    DataStore& d = *m_data;
    if (lock.ownerDied()) {
        d.closedTrafficControl.valid = false;
    }
    const std::int64_t length = now - d.trafficControlPeriodStart;
    if (length <= TRAFFIC_CONTROL_PERIOD_NANOS) {
        return;
    }
    ClosedTrafficControlPeriod& closed = d.closedTrafficControl;
    closed.lengthNanos = length;
    // Taken by exchange: other processes go on counting while the period closes.
    closed.rootPaths = d.rootPaths.exchange(0, std::memory_order_relaxed);
    closed.rootPathsIgnored = d.rootPathsIgnored.exchange(0, std::memory_order_relaxed);
    closed.subPaths = d.subPaths.exchange(0, std::memory_order_relaxed);
    closed.subPathsIgnored = d.subPathsIgnored.exchange(0, std::memory_order_relaxed);
    closed.valid = true;
    d.trafficControlPeriodStart = now;
}

agent::communication::DispatchableUniqueMessage
StatisticsCollector::createPathStatisticsMessage(agent::communication::MessageAllocator& allocator,
                                                 bool logIt, util::Log& log)
{
    util::InterprocessLockGuard lock(m_data->trafficControlLock);
    ClosedTrafficControlPeriod& closed = m_data->closedTrafficControl;
    if (lock.ownerDied()) {
        closed.valid = false;
    }
    if (!closed.valid) {
        return {};
    }
    const std::uint32_t root = closed.rootPaths;
    const std::uint32_t rootIgnored = closed.rootPathsIgnored;
    const std::uint32_t sub = closed.subPaths;
    const std::uint32_t subIgnored = closed.subPathsIgnored;
    const std::uint32_t all = root + sub;
    const std::uint32_t allIgnored = rootIgnored + subIgnored;
    const std::uint32_t rootPercent = percentOf(rootIgnored, root);
    const std::uint32_t subPercent = percentOf(subIgnored, sub);
    const std::uint32_t allPercent = percentOf(allIgnored, all);
    if (logIt && util::Log::isLoggable(&log, util::Log::LEVEL_DEBUG)) {
        util::Log::logFormatted(
            &log, util::Log::LEVEL_DEBUG,
            "TRAFFIC CONTROL: period({}s) root({}, ignored={}={}%)) subpath({}, ignored={}={}%) "
            "all({}, sent={}, ignored={}={}%)",
            groupedCount(static_cast<std::uint64_t>(
                logging::roundHalfEven(closed.lengthNanos, 1'000'000'000))),
            groupedCount(root), groupedCount(rootIgnored), groupedCount(rootPercent),
            groupedCount(sub), groupedCount(subIgnored), groupedCount(subPercent),
            groupedCount(all), groupedCount(all - allIgnored), groupedCount(allIgnored),
            groupedCount(allPercent));
    }
    closed.valid = false;
    if (all == 0) {
        return {};
    }
    using Message = Protocols__Messages__Shared__PathStatistics;
    auto* message = agent::communication::MessageAllocator::allocateMessage<
        Message, protocols__messages__shared__path_statistics__init>(allocator);
    message->has_intervalms = 1;
    message->intervalms =
        static_cast<std::int32_t>(logging::roundHalfEven(closed.lengthNanos, 1'000'000));
    message->has_rootpathsprocessed = 1;
    message->rootpathsprocessed = static_cast<std::int32_t>(root);
    message->has_rootpathssampledpercent = 1;
    message->rootpathssampledpercent = static_cast<std::int32_t>(rootPercent);
    message->has_allpathsprocessed = 1;
    message->allpathsprocessed = static_cast<std::int32_t>(all);
    message->has_allpathssampledpercent = 1;
    message->allpathssampledpercent = static_cast<std::int32_t>(allPercent);
    return agent::communication::DispatchableUniqueMessage(message, allocator);
}

void StatisticsCollector::rollMessagePeriod(std::int64_t now, std::uint32_t minutes)
{
    util::InterprocessLockGuard lock(m_data->messageLock);
    if (lock.ownerDied()) {
        repairMessages(*m_data);
    }
    MessagePeriod& current = m_data->currentMessages;
    if (now - current.start <= static_cast<std::int64_t>(minutes) * TRAFFIC_CONTROL_PERIOD_NANOS) {
        return;
    }
    MessagePeriod& closed = m_data->closedMessages;
    const std::uint32_t largestEver = std::max(closed.largestMessageEver, current.largestMessage);
    closed = current;
    closed.largestMessageEver = largestEver;
    closed.valid = true;
    current.reset(now);
}

std::string StatisticsCollector::getSizeBucketsString(const MessagePeriod& period) const
{
    const std::uint64_t allBytes = std::accumulate(period.sizeBucketBytes.begin(),
                                                   period.sizeBucketBytes.end(), std::uint64_t{0});
    std::string text;
    for (std::size_t i = 0; i < SIZE_CLASSES; ++i) {
        const std::string_view name = SIZE_CLASS_NAMES[i];
        if (period.sizeBuckets[i] == 0) {
            text += fmt::format("{}(0) ", name);
            continue;
        }
        const double share = allBytes == 0 ? 0.0
                                           : static_cast<double>(period.sizeBucketBytes[i]) *
                                                 100.0 / static_cast<double>(allBytes);
        std::string entry = fmt::format("{}({},{},{:.1f}%)", name, period.sizeBuckets[i],
                                        getSizeString(period.sizeBucketBytes[i]), share);
        entry.resize(std::max(entry.size(), name.size() + 21), ' ');
        text += entry;
    }
    return text;
}

void StatisticsCollector::logMessageStatistics(util::Log& log, std::uint32_t minutes)
{
    const int level = minutes == 1 ? util::Log::LEVEL_DEBUG : util::Log::LEVEL_INFO;
    const bool loggable = util::Log::isLoggable(&log, level);
    // Copied out, so that the other processes don't wait for the log; made only once a period
    // (the sender asks every cycle).
    std::unique_ptr<MessagePeriod> closed;
    {
        util::InterprocessLockGuard lock(m_data->messageLock);
        if (lock.ownerDied()) {
            repairMessages(*m_data);
        }
        if (!m_data->closedMessages.valid) {
            return;
        }
        m_data->closedMessages.valid = false;
        if (!loggable || m_data->closedMessages.messages == 0) {
            return;
        }
        closed = std::make_unique<MessagePeriod>(m_data->closedMessages);
    }
    logMessagePeriod(log, level, minutes, *closed);
}

void StatisticsCollector::logMessagePeriod(util::Log& log, int level, std::uint32_t minutes,
                                           const MessagePeriod& closed) const
{
    std::vector<std::uint32_t> order(closed.serverIdCount);
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        return closed.serverIds[a] < closed.serverIds[b];
    });
    std::uint64_t messages = 0;
    std::uint64_t bytes = 0;
    for (std::uint32_t i : order) {
        messages += closed.servers[i][MESSAGES];
        bytes += closed.servers[i][BYTES];
    }
    const std::string periodText = fmt::format("{}min", minutes);
    util::Log::logFormatted(&log, level, "Correlation: (period={}): MSGSIZES(KiB): {}", periodText,
                            getSizeBucketsString(closed));
    util::Log::logFormatted(
        &log, level,
        "Correlation: (period={}): MESSAGES={}, #Bytes={}, AvgSize={}, MaxSize={}({}), "
        "Serializations(fin={},proc={})",
        periodText, messages, getSizeString(bytes),
        getSizeString(messages == 0 ? 0 : bytes / messages), getSizeString(closed.largestMessage),
        getSizeString(closed.largestMessageEver), closed.finishedSerializations,
        closed.updateSerializations);
    util::Log::logFormatted(&log, level, "{}",
                            "\t   Server |     Messages    |   #Bytes,    Avg |   Paths,    Root "
                            "| ServerId-Sources / TagTypes");
    for (std::uint32_t i : order) {
        const auto& s = closed.servers[i];
        if (s[MESSAGES] == 0) {
            continue;
        }
        const std::uint32_t id = closed.serverIds[i];
        const std::string server = id == 0 ? "Others " : fmt::format("{:>4} {:>#4x} ", id, id);
        const double share = static_cast<double>(s[MESSAGES]) * 100.0 /
                             static_cast<double>(std::max<std::uint64_t>(messages, 1));
        const std::string counts =
            fmt::format("|{:>9}={:5.1f}% |{:>9},{:>7} |{:>8},{:>8}", s[MESSAGES], share,
                        getSizeString(s[BYTES]), getSizeString(s[BYTES] / s[MESSAGES]), s[PATHS],
                        s[ROOT_PATHS]);
        const std::string sources = fmt::format(
            "(Lnk:{}, Prov:{}, Ext:{}, LnkTrcId:{}, Unkwn:{})", s[SOURCE_LINK], s[SOURCE_PROVIDED],
            s[SOURCE_EXTERNAL], s[SOURCE_LINK_TRACE_ID], s[SOURCE_OTHER]);
        const std::string tags =
            fmt::format("(TC:{}, FW:{}, CS:{}, MT:{}, Frgn:{}, Unkwn:{})", s[TAG_TRACE_CONTEXT],
                        s[TAG_1_TO_4], s[TAG_10], s[TAG_5], s[FOREIGN_TAGS], s[TAG_OTHER]);
        util::Log::logFormatted(&log, level, "\t{}{} | {} / {}", server, counts, sources, tags);
    }
}

} // namespace correlation
