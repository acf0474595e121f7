/*
 * Reports subscribed code-module metrics periodically and answers requests for the list of
 * browsable metrics. Configuration lives in a container that exists from construction, while the
 * working state is built once by init, so subscriptions set earlier wait in the container. Each
 * report run takes the current subscriptions from there, collects into one reused serializer and
 * sends the resulting messages through the dispatcher. The registered callbacks hold the working
 * state weakly, and shutdown merely raises a flag that updates, reports and answers check first.
 * Exceptions inside those three are logged and go no further.
 */
#include <agent/metrics2/CodeModuleMetricsModule.h>

#include <agent/IAgentModule.h>
#include <agent/communication/BaseMessageContext.h>
#include <agent/communication/Dispatcher.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/communication/PeriodicMessageCenter.h>
#include <agent/communication/SendContext.h>
#include <agent/metrics2/CodeModuleMetricRegistry.h>
#include <agent/metrics2/detail/CodeModuleMetricSubscriptionManager.h>
#include <agent/metrics2/detail/MetricsClock.h>

#include <protostream/OutputBuffer.h>
#include <protostream/Protostream.h>
#include <protostream/detail/PackedFields.h>
#include <protostream/metricbrowser/MetricBrowser.proto.h>
#include <util/AssertionErrorException.h>
#include <util/BootTimeClock.h>
#include <util/Log.h>
#include <util/LogThrottle.h>
#include <util/Preconditions.h>
#include <util/RuntimeConfig.h>

#include <protocols/messages/metricbrowser/SorbanixSdkMetricBrowsingRequest.pb-c.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>

namespace agent::metrics2 {

namespace {

constexpr auto CUSTOM_METRICS_REPORT = PROTOCOLS__DISPATCHING__CONTENT__TYPE__CUSTOM_METRICS_REPORT;
constexpr auto SORBANIXSDK_METRIC_BROWSING =
    PROTOCOLS__DISPATCHING__CONTENT__TYPE__SORBANIXSDK_METRIC_BROWSING;
constexpr std::int32_t PROCESS_GROUP_INSTANCE = 2;
constexpr std::int64_t STATISTICS_INTERVAL_MS = 55000;
constexpr std::int64_t DEFAULT_BUCKET_DURATION_MS = 60000;
constexpr int DEFAULT_MAX_RETIRED = 2;
constexpr std::size_t DEFAULT_BROWSING_LIMIT = 10000;
constexpr std::size_t BROWSING_BUFFER_SIZE = 4096;
constexpr std::uint16_t UTF8 = 1209;
constexpr std::int32_t BROWSING_COMPLETE = 0;
constexpr std::int32_t BROWSING_LIMITED = 4;
constexpr std::int64_t HOUR_NANOS = std::chrono::nanoseconds(std::chrono::hours(1)).count();
constexpr std::int64_t TEN_MINUTES_NANOS =
    std::chrono::nanoseconds(std::chrono::minutes(10)).count();

constexpr const char* DEBUG_PROPERTY = "debugCodeModuleMetricsNative";
constexpr const char* DEBUG_REPORTS_PROPERTY = "debugCodeModuleMetricReportsNative";
constexpr const char* BUCKET_DURATION_PROPERTY = "metrics.codeModule.timeBucketDurationMs";
constexpr const char* POOL_SIZE_PROPERTY = "metrics.codeModule.poolSizeLimit";
constexpr const char* MAX_RETIRED_PROPERTY = "metrics.codeModule.maxRetiredTimeBucketCount";

std::int64_t steadyMillis() noexcept
{
    return util::BootTimeClock::now() / 1000000;
}

// A null e stands for an exception of unknown type, from a catch (...) block. The caller passes
// its own __LINE__, since the macro used in here would give the same line for each of them.
void logCaught(util::Log* log, const char* operation, const std::exception* e, int line)
{
    if (e != nullptr) {
        util::Log::logFormatted(log, util::Log::LEVEL_SEVERE, "Caught exception at {}:{}: {} - {}",
                                __FILE__, line, operation, e->what());
    } else {
        util::Log::logFormatted(log, util::Log::LEVEL_SEVERE, "Caught unknown exception at {}:{}: {}",
                                __FILE__, line, operation);
    }
}

// Takes the encoder as a forwarding reference so that the temporary returned by a start call can
// be passed directly. The ccsid is written only if it differs from UTF8, so a text without one is
// to be read as UTF8.
template <class Encoder>
void writeText(Encoder&& encoder, std::uint16_t ccsid, std::string_view text)
{
    encoder.writeValue(text);
    if (ccsid != UTF8) {
        encoder.writeCcsid(ccsid);
    }
}

} // namespace

namespace detail {

SdkMetricBrowsingList::SdkMetricBrowsingList(util::Log* log, std::size_t maxSize)
    : m_log(log), m_maxSize(maxSize)
{
}

// Replaces the hints of a known identifier even when the list is full; only a new identifier can
// be refused. With a maximum of 2 and two entries, a put for either of them returns true and a put
// for a third returns false.
bool SdkMetricBrowsingList::put(const CodeModuleMetricIdentifier& identifier, Hints hints)
{
    std::lock_guard lock(m_lock);
    const auto found = m_entries.find(identifier);
    if (found != m_entries.end()) {
        found->second = std::move(hints);
        return true;
    }
    if (m_entries.size() >= m_maxSize) {
        return false;
    }
    m_entries.emplace(identifier, std::move(hints));
    return true;
}

// Returns a copy, so that the caller can encode a long list without keeping writers of the list
// waiting on the lock.
std::vector<SdkMetricBrowsingList::Entry> SdkMetricBrowsingList::copyEntries() const
{
    std::lock_guard lock(m_lock);
    return {m_entries.begin(), m_entries.end()};
}

std::size_t SdkMetricBrowsingList::size() const
{
    std::lock_guard lock(m_lock);
    return m_entries.size();
}

// Encodes at most limit entries and tells the receiver by the error code whether that was the
// whole list. With 12 entries and a limit of 10, entries 9 down to 0 are written, 10 and 11 are
// left out, and the code is BROWSING_LIMITED. An empty list gives BROWSING_COMPLETE even with a
// limit of 0.
communication::SerializedUniqueMessage
encodeMetricBrowsingResponse(std::size_t count, const SdkMetricBrowsingList::Entry* entries,
                             communication::MessageAllocator& allocator, std::size_t limit)
{
    using namespace protostream::protocols::messages::metricbrowser;
    protostream::OutputBuffer buffer(BROWSING_BUFFER_SIZE);
    {
        // The encoder lives in a block of its own, so it is gone before the buffer is turned into
        // a message below.
        SorbanixSdkMetricBrowsingResponseEncoder response(buffer);
        const std::size_t written = std::min(count, limit);
        // Back to front: the last entry first, so that they read in list order.
        for (std::size_t i = written; i-- > 0;) {
            const auto& [identifier, hints] = entries[i];
            auto descriptor = response.startAvailableMetric();
            {
                // The inner block ends the hints encoder before the identifier's encoder is
                // started on the same descriptor.
                auto hintsEncoder = descriptor.startMetricHints();
                std::vector<protostream::detail::PackedField> names;
                std::size_t position = 0;
                protostream::detail::PackedField field;
                // The packed names can only be read forwards but have to be written last to first,
                // like the entries, so they are gathered in a vector first.
                while (protostream::detail::readNextField(hints.suggestedDimensionNames, position,
                                                          field)) {
                    names.push_back(field);
                }
                for (auto name = names.rbegin(); name != names.rend(); ++name) {
                    writeText(hintsEncoder.startSuggestedDimensionName(), name->ccsid, name->text);
                }
                writeText(hintsEncoder.startSuggestedUnit(), hints.suggestedUnitCcsid,
                          hints.suggestedUnit);
            }
            auto id = descriptor.startIdentifier();
            id.writeProvider(static_cast<apr_int32_t>(identifier.codeModuleMetricsProvider));
            id.writeDimensionCount(identifier.dimensionCount);
            id.writeType(static_cast<apr_int32_t>(identifier.metricType));
            id.writeName(identifier.metricName);
        }
        // Compares what was written with the full count, so a limit equal to the count still
        // reports a complete list.
        response.writeErrorCodeEnum(static_cast<MetricBrowsingErrorCode>(
            written == count ? BROWSING_COMPLETE : BROWSING_LIMITED));
        response.writeContentType(SORBANIXSDK_METRIC_BROWSING);
    }
    return protostream::makeSerializedUniqueMessage(buffer, allocator, SORBANIXSDK_METRIC_BROWSING);
}

} // namespace detail

// The working state, built by init0 and shared with calls in progress. It has a separate lock for
// each concern, so that, for example, a statistics check does not wait for a report being
// serialized.
struct CodeModuleMetricsModule::Impl {
    Impl(std::shared_ptr<ConfigContainer> container, util::Log* log, std::int64_t statisticsIntervalMs,
         util::RuntimeConfig& config, const util::IClockProvider* clusterTime,
         communication::Dispatcher* dispatcher, std::size_t maxMetricCount,
         std::int64_t bucketDurationMs, std::size_t maxRetired,
         const detail::CustomMetricsEntityAssociation& association)
        : container(std::move(container)), dispatcher(dispatcher), log(log),
          debugSwitch(config.registerBoolean(DEBUG_PROPERTY, false)),
          statisticsIntervalMs(statisticsIntervalMs),
          browsingList(log, maxMetricCount), registry(log, maxMetricCount),
          clock(clusterTime, bucketDurationMs), manager(log, registry, clock, maxRetired),
          serializer(log, config.registerBoolean(DEBUG_REPORTS_PROPERTY, false), clock, association),
          invalidValuesThrottle(HOUR_NANOS), unexpectedProblemsThrottle(HOUR_NANOS),
          lastStatisticsLogMs(steadyMillis() - statisticsIntervalMs +
                              (statisticsIntervalMs > 5000 ? 2500 : 0))
    {
    }

    // Asks the property on each call instead of keeping the value read during construction.
    bool debug() const { return debugSwitch.get(); }

    // Brings the manager in line with the container. It runs after a configuration change and
    // again before each report, and it does not throw, so callers need no handling of their own.
    void updateSubscriptionManager()
    {
        if (shuttingDown.load()) {
            return;
        }
        try {
            std::shared_ptr<const configuration::CodeModuleMetricSubscriptionsData> data;
            {
                // Only the pointer is copied under the lock. The data is const and kept alive by
                // the copy, so the update itself runs without blocking setSubscriptions.
                std::lock_guard lock(container->lock);
                data = container->data;
            }
            if (data) {
                manager.update(data->subscriptions, data->revision);
            } else {
                // No data, as before the first configuration or after disabling, is applied as an
                // empty list with revision 0, which replaces the earlier subscriptions.
                manager.update({}, 0);
            }
            // Has to follow the update, so that subscriptions that have just arrived are included.
            // As each report run comes through here, creation is attempted again every time.
            manager.createPendingMetrics();
        } catch (const std::exception& e) {
            logCaught(log, "updateSubscriptionManager", &e, __LINE__);
        } catch (...) {
            logCaught(log, "updateSubscriptionManager", nullptr, __LINE__);
        }
    }

    bool disabled()
    {
        std::lock_guard lock(container->lock);
        return container->disabled;
    }

    // Logs at most once per interval, and only in debug mode. After a line at 100000 ms with an
    // interval of 55000, a call at 154999 returns and one at 155000 logs.
    void logStatistics()
    {
        if (!debug()) {
            return;
        }
        {
            std::lock_guard lock(statisticsLock);
            const std::int64_t now = steadyMillis();
            if (now - lastStatisticsLogMs < statisticsIntervalMs) {
                return;
            }
            // The time is taken over before the lock is released, so a second thread arriving now
            // sees a fresh value and returns. The figures can then be gathered and logged outside
            // the lock.
            lastStatisticsLogMs = now;
        }
        const auto stats = manager.getStats();
        util::Log::logFormatted(
            log, util::Log::LEVEL_DEBUG,
            "Code module metric subscription stats: at revision {}, {} subs total ({} pending, {} "
            "active), {} dropped time buckets",
            stats.revision ? std::to_string(*stats.revision) : std::string("(n/a)"),
            stats.subscriptionCount, stats.pendingEntries, stats.activeEntries,
            stats.droppedTimeBuckets);
        util::Log::logFormatted(log, util::Log::LEVEL_DEBUG,
                                "Code module metric registry stats: {} metrics registered",
                                registry.getMetricCount());
    }

    // Logs a headline and returns whether it did, which tells the caller whether the details may
    // follow. Debug mode bypasses the throttle and leaves the occurrence note empty; otherwise the
    // throttle decides. The lock covers the throttles of both problem kinds.
    bool problemLine(util::LogThrottle& throttle, int level, const char* text)
    {
        std::lock_guard lock(reportProblemLock);
        const bool debugMode = debug();
        if (!debugMode && !throttle.shouldLog()) {
            return false;
        }
        util::Log::logFormatted(log, level, "{} {}", text,
                                debugMode ? std::string() : throttle.occurrenceNote());
        return true;
    }

    // Decides first whether to print, then prints the full set of figures or nothing. Dropped
    // values print when their throttle allows it, and a run without invalid values prints in debug
    // mode if it produced messages.
    void logReportStatistics(const detail::CustomMetricsReportSerializer::Stats& s,
                             std::size_t messages)
    {
        bool print = false;
        if (s.invalidEntriesDropped > 0 || s.invalidRemaindersDropped > 0) {
            print = problemLine(invalidValuesThrottle, util::Log::LEVEL_INFO,
                                "Invalid values detected while creating code module metric "
                                "report messages (see following messages for details)");
        } else if (debug() && messages > 0) {
            print = true;
        }
        if (s.emptyEntriesDropped > 0 || s.invalidSortKeysDropped > 0) {
            // problemLine stands before the || so that it runs even if print is already true; the
            // other way round, short-circuiting would swallow this warning. The old value of print
            // still counts when the throttle holds the line back.
            print = problemLine(unexpectedProblemsThrottle, util::Log::LEVEL_WARNING,
                                "Unexpected problems detected while creating code module metric "
                                "report messages (see following messages for details)") ||
                    print;
        }
        if (!print) {
            return;
        }
        constexpr int INFO = util::Log::LEVEL_INFO;
        util::Log::logFormatted(log, INFO, "Code module metric report stats: {} messages created",
                                messages);
        util::Log::logFormatted(
            log, INFO, "Code module metric report stats: {} total reports written ({} of which were remainders)",
            s.reportsWritten, s.remaindersWritten);
        util::Log::logFormatted(log, INFO, "Code module metric report stats: {} invalid entries dropped",
                                s.invalidEntriesDropped);
        util::Log::logFormatted(log, INFO,
                                "Code module metric report stats: {} invalid remainders dropped",
                                s.invalidRemaindersDropped);
        util::Log::logFormatted(log, INFO, "Code module metric report stats: {} empty entries dropped",
                                s.emptyEntriesDropped);
        util::Log::logFormatted(
            log, INFO, "Code module metric report stats: {} entries with invalid sort keys dropped",
            s.invalidSortKeysDropped);
    }

    // One report run: refresh the subscriptions, collect, serialize, send. Nothing is sent once
    // the module is shut down or disabled.
    void sendReports(communication::MessageAllocator& allocator)
    {
        if (shuttingDown.load() || disabled()) {
            return;
        }
        try {
            updateSubscriptionManager();
            logStatistics();
            std::vector<communication::SerializedUniqueMessage> messages;
            {
                // The serializer is reused between runs, so the lock has to span everything from
                // the reset to reading its figures. Otherwise a parallel run could reset it
                // between collect and serialize.
                std::lock_guard lock(serializerLock);
                serializer.reset();
                manager.collect(serializer);
                messages = serializer.serialize(allocator);
                logReportStatistics(serializer.getStats(), messages.size());
            }
            // Sending happens after the lock is released, since the messages no longer need the
            // serializer.
            for (auto& message : messages) {
                dispatcher->sendAsync(std::move(message), communication::SendContext{}, 0);
            }
        } catch (const std::exception& e) {
            logCaught(log, "sendCustomMetricsReportMessage", &e, __LINE__);
        } catch (...) {
            logCaught(log, "sendCustomMetricsReportMessage", nullptr, __LINE__);
        }
    }

    // Answers with the browsing list, also while subscriptions are disabled; only shutdown stops
    // it.
    void answerBrowsing(const communication::BaseMessageContext& request,
                        communication::MessageAllocator& allocator)
    {
        if (shuttingDown.load()) {
            return;
        }
        try {
            std::size_t limit = DEFAULT_BROWSING_LIMIT;
            // The cast checks nothing. It relies on the content having been decoded with the
            // descriptor given at registration in init0, so direct callers must pass a request of
            // that same kind.
            const auto* message = reinterpret_cast<
                const Protocols__Messages__Metricbrowser__SorbanixSdkMetricBrowsingRequest*>(
                request.getContent().get());
            // Without content or without the optional field, the default of 10000 stays. A limit
            // of 0 sent explicitly is honoured and yields no metrics.
            if (message != nullptr && message->has_maxmetrics) {
                limit = message->maxmetrics;
            }
            if (debug()) {
                util::Log::logFormatted(
                    log, util::Log::LEVEL_DEBUG,
                    "Received Sorbanix SDK metric browsing request, limit = {}. Current browsing "
                    "list size is {} (max size {}).",
                    limit, browsingList.size(), browsingList.getMaxSize());
            }
            const auto entries = browsingList.copyEntries();
            auto answer =
                detail::encodeMetricBrowsingResponse(entries.size(), entries.data(), allocator, limit);
            // The request's context and message id go back with the answer, so that it can be
            // matched to the request.
            dispatcher->sendAsync(std::move(answer), communication::answerContextFor(request),
                                  request.getMessageId());
        } catch (const std::exception& e) {
            logCaught(log, "handleSorbanixSdkMetricBrowsingRequest", &e, __LINE__);
        } catch (...) {
            logCaught(log, "handleSorbanixSdkMetricBrowsingRequest", nullptr, __LINE__);
        }
    }

    // The same container the module holds, so a change made through the module is seen here
    // without being passed on.
    std::shared_ptr<ConfigContainer> container;
    communication::Dispatcher* dispatcher;
    util::Log* log;
    util::RuntimeBooleanProperty debugSwitch;
    const std::int64_t statisticsIntervalMs;
    std::atomic<bool> shuttingDown{false};
    detail::SdkMetricBrowsingList browsingList;
    // Has to stay declared before the manager, as does the clock: the manager is constructed from
    // both, and members are built in declaration order and destroyed in reverse.
    CodeModuleMetricRegistry registry;
    detail::MetricsClock clock;
    detail::CodeModuleMetricSubscriptionManager manager;
    util::SpinLock serializerLock;
    detail::CustomMetricsReportSerializer::Impl serializer;
    util::SpinLock reportProblemLock;
    util::LogThrottle invalidValuesThrottle;
    util::LogThrottle unexpectedProblemsThrottle;
    util::SpinLock statisticsLock;
    std::int64_t lastStatisticsLogMs;
};

CodeModuleMetricsModule::CodeModuleMetricsModule() : m_container(std::make_shared<ConfigContainer>())
{
}

CodeModuleMetricsModule::~CodeModuleMetricsModule() = default;

// Returns an owning copy, null before init. Callers work through the copy, so the state stays
// alive for the whole call although m_lock is already released.
std::shared_ptr<CodeModuleMetricsModule::Impl> CodeModuleMetricsModule::implementation()
{
    std::lock_guard lock(m_lock);
    return m_impl;
}

void CodeModuleMetricsModule::init(IAgentModule* agent)
{
    requireSorbanixProtocol(agent, "agent::metrics2::CodeModuleMetricsModule::init");
    detail::CustomMetricsEntityAssociation association;
    association.entityType = PROCESS_GROUP_INSTANCE;
    association.entityId = agent->getProcessGroupInstanceId();
    association.pid = static_cast<std::uint32_t>(agent->getPid());
    init0(agent->getLog(), STATISTICS_INTERVAL_MS, &agent->getRuntimeConfig(),
          agent->getClockProvider(), &agent->getDispatcher2(), &agent->getPeriodicMessageCenter2(),
          association);
}

void CodeModuleMetricsModule::init0(util::Log* log, std::int64_t statisticsIntervalMs,
                                    util::RuntimeConfig* config,
                                    util::IClockProvider* clusterTimeProvider,
                                    communication::Dispatcher* dispatcher,
                                    communication::PeriodicMessageCenter* center,
                                    const detail::CustomMetricsEntityAssociation& association)
{
    {
        std::lock_guard lock(m_lock);
        if (m_initCalled) {
            UTIL_THROW(util::AssertionErrorException("init must only be called once"));
        }
        // Set before the argument checks, so a call that fails further down still counts as the
        // one permitted call and cannot be repeated.
        m_initCalled = true;
    }
    UTIL_REQUIRE_NOT_NULL(config);
    UTIL_REQUIRE_NOT_NULL(dispatcher);
    UTIL_REQUIRE_NOT_NULL(center);
    const bool debug = config->registerBoolean(DEBUG_PROPERTY, false).get();
    const std::int64_t bucketDuration =
        config->registerInteger(BUCKET_DURATION_PROPERTY, DEFAULT_BUCKET_DURATION_MS).get();
    const int poolSize = config->registerInteger(POOL_SIZE_PROPERTY, 10000).get();
    // A negative pool size means practically no limit, while 0 refuses every new metric. The value
    // bounds the browsing list as well as the maps in the registry.
    const std::size_t maxMetricCount = poolSize < 0 ? std::numeric_limits<std::size_t>::max()
                                                    : static_cast<std::size_t>(poolSize);
    int maxRetired = config->registerInteger(MAX_RETIRED_PROPERTY, DEFAULT_MAX_RETIRED).get();
    if (debug) {
        util::Log::logFormatted(log, util::Log::LEVEL_DEBUG,
                                "Initializing code module metric module, max metric count is {}...",
                                maxMetricCount);
    }
    // Only a warning: the configured duration is used as it is.
    if (bucketDuration != DEFAULT_BUCKET_DURATION_MS) {
        util::Log::logFormatted(log, util::Log::LEVEL_WARNING,
                                "Code module metric module using non-standard time bucket duration "
                                "({} ms).",
                                bucketDuration);
    }
    // Zero and negative values fall back to 2, which also makes the later cast to std::size_t
    // harmless.
    if (maxRetired <= 0) {
        util::Log::logFormatted(log, util::Log::LEVEL_WARNING,
                                "Invalid {} value ({}) ignored, using default {}.",
                                MAX_RETIRED_PROPERTY, maxRetired, DEFAULT_MAX_RETIRED);
        maxRetired = DEFAULT_MAX_RETIRED;
    }
    auto impl = std::make_shared<Impl>(m_container, log, statisticsIntervalMs, *config,
                                       clusterTimeProvider, dispatcher, maxMetricCount,
                                       bucketDuration, static_cast<std::size_t>(maxRetired),
                                       association);
    {
        std::lock_guard lock(m_lock);
        // Published before the first update, and the order matters. setSubscriptions stores its
        // data first and looks for the implementation afterwards, so a concurrent call either
        // finds it here or has its data picked up by the update below.
        m_impl = impl;
    }
    impl->updateSubscriptionManager();
    // The registrations are never withdrawn; they hold the implementation weakly, so a task
    // that runs after the module is gone does nothing.
    std::weak_ptr<Impl> weak = impl;
    communication::PeriodicMessageCenter::EventOptions options;
    options.name = "sendCustomMetricsReportMessage";
    center->registerPeriodicEvent(
        CUSTOM_METRICS_REPORT,
        [weak](communication::MessageAllocator& allocator) -> ProtobufCMessage* {
            if (auto live = weak.lock()) {
                live->sendReports(allocator);
            }
            // Null, because sendReports has already handed its messages to the dispatcher and
            // nothing is left for the message center to send.
            return nullptr;
        },
        options);
    dispatcher->registerRequestHandlerAsync(
        SORBANIXSDK_METRIC_BROWSING,
        [weak](const communication::BaseMessageContext& request,
               communication::MessageAllocator& allocator) {
            if (auto live = weak.lock()) {
                live->answerBrowsing(request, allocator);
            }
        },
        false, &protocols__messages__metricbrowser__sorbanix_sdk_metric_browsing_request__descriptor);
    if (debug) {
        util::Log::logFormatted(log, util::Log::LEVEL_DEBUG,
                                "Code module metric module initialized successfully.");
    }
}

// Raises the flag and nothing more. A run already past its check finishes, the state stays in
// place, and pointers from getRegistry and getBrowsingList remain usable. The flag is not lowered
// again, and before init the call has no effect.
void CodeModuleMetricsModule::shutdown(IAgentModule* /*agent*/)
{
    if (auto impl = implementation()) {
        impl->shuttingDown.store(true);
    }
}

// May be called before init; the data then waits in the container. After disableSubscriptions new
// data is dropped, and null data removes the current subscriptions.
void CodeModuleMetricsModule::setSubscriptions(
    std::shared_ptr<const configuration::CodeModuleMetricSubscriptionsData> data)
{
    {
        std::lock_guard lock(m_container->lock);
        if (!m_container->disabled) {
            m_container->data = std::move(data);
        }
    }
    if (auto impl = implementation()) {
        impl->updateSubscriptionManager();
    }
}

// Permanent for this module, as nothing here resets the flag. Clearing the data and setting the
// flag under one lock keeps a concurrent setSubscriptions from leaving data behind.
void CodeModuleMetricsModule::disableSubscriptions()
{
    bool wasDisabled = false;
    {
        std::lock_guard lock(m_container->lock);
        wasDisabled = m_container->disabled;
        m_container->data.reset();
        m_container->disabled = true;
    }
    if (!wasDisabled) {
        if (auto impl = implementation()) {
            // This update is what empties the manager, because sendReports returns early from now
            // on and no longer gets as far as updating. A repeated call has nothing left to clear
            // and skips it.
            impl->updateSubscriptionManager();
        }
    }
}

// Null until subscriptions have been set, and again after they are disabled.
std::shared_ptr<const configuration::CodeModuleMetricSubscriptionsData>
CodeModuleMetricsModule::getSubscriptions() const
{
    std::lock_guard lock(m_container->lock);
    return m_container->data;
}

void CodeModuleMetricsModule::sendCustomMetricsReportMessage(communication::MessageAllocator& allocator)
{
    if (auto impl = implementation()) {
        impl->sendReports(allocator);
    }
}

void CodeModuleMetricsModule::handleSorbanixSdkMetricBrowsingRequest(
    const communication::BaseMessageContext& request, communication::MessageAllocator& allocator)
{
    if (auto impl = implementation()) {
        impl->answerBrowsing(request, allocator);
    }
}

// Null before init. The pointer leads into the working state and does not keep it alive, so it
// must not be used after the module is destroyed.
CodeModuleMetricRegistry* CodeModuleMetricsModule::getRegistry()
{
    auto impl = implementation();
    return impl ? &impl->registry : nullptr;
}

// The same lifetime rule holds as for getRegistry.
detail::SdkMetricBrowsingList* CodeModuleMetricsModule::getBrowsingList()
{
    auto impl = implementation();
    return impl ? &impl->browsingList : nullptr;
}

} // namespace agent::metrics2
