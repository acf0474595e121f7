#include <agent/PathAgent.h>

#include <agent/Configuration.h>
#include <agent/SubPathSender.h>
#include <agent/communication/DispatchableUniqueMessage.h>
#include <agent/communication/Dispatcher.h>
#include <agent/communication/SendContext.h>
#include <agent/communication/exporter/SpanHttpExporter.h>
#include <agent/module/AWSLambdaModule.h>
#include <agent/module/OsiInfoModule.h>
#include <agent/resourceattributes/ResourceAttributes.h>
#include <correlation/AttachmentValue.h>
#include <correlation/CaptureValue.h>
#include <correlation/Correlation.h>
#include <correlation/attachments/AttachmentKinds.h>
#include <correlation/attachments/CallAttachments.h>
#include <osapi/IClock.h>
#include <util/Log.h>
#include <util/RuntimeConfig.h>
#include <util/RuntimeProperty.h>
#include <util/ThrottleNotes.h>
#include <util/detail/PrettyFunction.h>

#include <fmt/chrono.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

namespace agent {

namespace {

constexpr util::RuntimePropertyDefinition<bool> kDebugFaasInvocation{"debugFaasInvocationNative",
                                                                     false};

/// The debug log while "debugFaasInvocationNative" is on, else null.
util::Log* faasDebugLog(PathAgent& agent)
{
    util::Log* log = agent.getLog();
    if (!util::Log::isLoggable(log, util::Log::LEVEL_DEBUG) ||
        !agent.getRuntimeConfig().registerBooleanProperty(kDebugFaasInvocation).get()) {
        return nullptr;
    }
    return log;
}

void logInvocationTime(PathAgent& agent, std::string_view function)
{
    if (util::Log* log = faasDebugLog(agent)) {
        const osapi::IClock* clock = agent.getTimeProvider();
        const auto now = clock != nullptr ? clock->now().time_since_epoch().count() : 0;
        util::Log::logFormatted(log, util::Log::LEVEL_DEBUG, "{} now(ns): {}", function, now);
    }
}

using Seconds = std::chrono::duration<double>;

/// Flushes shorter than this are announced at info level.
constexpr std::chrono::nanoseconds SHORT_FLUSH{4'999'999'999};

std::chrono::microseconds faasMicros(std::chrono::milliseconds value)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(value);
}

/// The span exporter's time-outs while a flush runs: the flush pair from the start, the normal
/// pair again at the end, whichever way the flush ends.
class FlushTimeouts {
public:
    FlushTimeouts(communication::exporter::SpanHttpExporter* exporter,
                  const SpanExportSettings& settings)
        : m_exporter(exporter), m_settings(settings)
    {
        if (m_exporter != nullptr) {
            m_exporter->setTimeouts(faasMicros(m_settings.connectionFlushConnectTimeoutMs).count(),
                                    faasMicros(m_settings.connectionFlushDataTimeoutMs).count());
        }
    }
    ~FlushTimeouts()
    {
        if (m_exporter != nullptr) {
            try {
                m_exporter->setTimeouts(m_settings.connectTimeout().count(),
                                        m_settings.requestTimeout().count());
            } catch (...) {
                // Negative configured values: the exporter keeps what it has.
            }
        }
    }
    FlushTimeouts(const FlushTimeouts&) = delete;
    FlushTimeouts& operator=(const FlushTimeouts&) = delete;

private:
    communication::exporter::SpanHttpExporter* m_exporter;
    SpanExportSettings m_settings;
};

/// The warnings of one attachment call: the throttle is asked at the first one, and its
/// answer holds for the rest of the call.
class ThrottledWarnings {
public:
    ThrottledWarnings(util::Log* log, std::mutex& mutex, util::LogThrottle& throttle)
        : m_log(log), m_mutex(mutex), m_throttle(throttle)
    {
    }

    template <class... Args>
    void warn(fmt::format_string<std::string_view, Args..., std::string> format, Args&&... args)
    {
        if (!util::Log::isLoggable(m_log, util::Log::LEVEL_WARNING)) {
            return;
        }
        if (!m_note.has_value()) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_note = m_throttle.shouldLog()
                         ? std::optional<std::string>(util::suppressionNote(m_throttle))
                         : std::optional<std::string>(std::string());
            m_allowed = !m_note->empty();
        }
        if (m_allowed) {
            util::Log::logFormatted(m_log, util::Log::LEVEL_WARNING,
                                    fmt::runtime(fmt::string_view(format)), FUNCTION,
                                    std::forward<Args>(args)..., *m_note);
        }
    }

    static constexpr std::string_view FUNCTION =
        "agent::PathAgent::createAndFillAzureFaasInvocationAttachment";

private:
    util::Log* m_log;
    std::mutex& m_mutex;
    util::LogThrottle& m_throttle;
    std::optional<std::string> m_note;
    bool m_allowed = false;
};

} // namespace

void PathAgent::notifyFaasSensorReady()
{
    if (util::Log* log = faasDebugLog(*this)) {
        util::Log::logFormatted(log, util::Log::LEVEL_DEBUG, "{}",
                                util::detail::shortFunctionName(__PRETTY_FUNCTION__));
    }
    if (module::AWSLambdaModule* lambda = getAwsLambdaModule()) {
        (void)lambda->notifySensorReady();
    }
}

void PathAgent::onFaasInvocationEnter()
{
    logInvocationTime(*this, util::detail::shortFunctionName(__PRETTY_FUNCTION__));
    if (module::AWSLambdaModule* lambda = getAwsLambdaModule()) {
        lambda->onInvocationEnter();
    }
}

void PathAgent::onFaasInvocationExit()
{
    logInvocationTime(*this, util::detail::shortFunctionName(__PRETTY_FUNCTION__));
    if (module::AWSLambdaModule* lambda = getAwsLambdaModule()) {
        lambda->onInvocationExit();
    }
}

void PathAgent::faasFlush(std::chrono::sys_time<std::chrono::nanoseconds> deadline)
{
    constexpr std::string_view function = "agent::PathAgent::faasFlush";
    util::Log* debugLog = faasDebugLog(*this);
    if (debugLog != nullptr) {
        util::Log::logFormatted(debugLog, util::Log::LEVEL_DEBUG, "{}", function);
    }
    const auto wallNow = [] {
        return std::chrono::time_point_cast<std::chrono::nanoseconds>(
            std::chrono::system_clock::now());
    };
    const std::chrono::nanoseconds remaining =
        std::max(deadline - wallNow(), std::chrono::nanoseconds::zero());

    const Configuration* configuration = getConfiguration();
    const SpanExportSettings settings =
        configuration != nullptr ? configuration->spanExportSettings : SpanExportSettings{};
    // With the server protocol there is no span exporter: the dispatcher keeps its time-outs.
    const FlushTimeouts timeouts(getSpanHttpExporter(), settings);

    if (debugLog != nullptr && remaining < settings.connectionFlushConnectTimeoutMs +
                                               settings.connectionFlushDataTimeoutMs) {
        util::Log::logFormatted(debugLog, util::Log::LEVEL_DEBUG,
                                "Http timeout from configuration (connect timeout: '{}', timeout: "
                                "'{}') exceeds timeout of function: '{}'",
                                settings.connectionFlushConnectTimeoutMs,
                                settings.connectionFlushDataTimeoutMs, remaining);
    }
    if (debugLog != nullptr || remaining <= SHORT_FLUSH) {
        util::Log::logFormatted(getLog(), util::Log::LEVEL_INFO, "{}: Flush timeout is {}",
                                function, Seconds(remaining));
    }
    const auto start = wallNow();
    const bool complete = m_subPathSender != nullptr && m_subPathSender->flush(remaining.count());
    const auto end = wallNow();
    if (debugLog != nullptr) {
        util::Log::logFormatted(debugLog, util::Log::LEVEL_DEBUG, "{}: Flush finished in {} ({})",
                                function, Seconds(end - start),
                                complete ? "complete" : "incomplete");
    }
}

correlation::HAttachment PathAgent::createAndFillAzureFaasInvocationAttachment(
    correlation::HTrelline path, correlation::SerialNo serialNo, std::string_view functionName)
{
    using Fields = correlation::FaasInvocationAttachment;
    ThrottledWarnings warnings(getLog(), m_faasLogThrottleMutex, m_faasLogThrottle);
    correlation::Correlation& core = lazyGetCorrelation();
    if (!core.isValidPath(path)) {
        warnings.warn("{}: Invalid path handle {}");
        return correlation::Correlation::NO_ATTACHMENT;
    }
    if (functionName.empty()) {
        warnings.warn("{}: Function name parameter must not be empty {}");
        return correlation::Correlation::NO_ATTACHMENT;
    }
    const correlation::HAttachment attachment =
        core.getAttachment(path, serialNo, correlation::attachmenttype::FAAS_INVOCATION,
                           correlation::Correlation::ATTACHMENT_OF_SERIAL_NO, 0);
    if (!core.isValidAttachment(path, attachment)) {
        warnings.warn("{}: Failed to get attachment ATTACHMENT_FAAS_INVOCATION_ID {}");
        return correlation::Correlation::NO_ATTACHMENT;
    }
    const auto setText = [&](correlation::ATTACHMENT_FIELD_ID field,
                             basics::string::EncodedString text) {
        util::HashableString value =
            core.createHashableString(text.ccsid(), text.bytes().data(), text.bytes().size());
        return core.setAttachmentField(path, attachment, field,
                                       correlation::AttachmentValue::string(std::move(value)));
    };

    const basics::string::EncodedString name{std::string(functionName)};
    if (setText(Fields::FUNCTION_NAME, name)) {
        core.addNextNodeResourceAttribute(path, util::HashableString("faas.name"),
                                          correlation::CaptureValue(util::HashableString(name)));
    } else {
        warnings.warn("{}: Failed to set attachment FAAS_INVOCATION_FUNCTION_NAME {}");
    }

    const std::shared_ptr<const resourceattributes::ResourceAttributes> attributes =
        getEnrichmentResourceAttributes();
    const auto find =
        [&attributes](const char* key) -> const ::resourceattributes::AttributeValue* {
        return attributes != nullptr ? attributes->findAttribute(key, true) : nullptr;
    };
    constexpr const char* RESOURCE_ID = "azure.resource.id";
    constexpr const char* LOCATION = "azure.location";
    if (const auto* resourceId = find(RESOURCE_ID)) {
        const std::optional<std::string> id = ::resourceattributes::utf8TextOf(resourceId->value);
        if (!id.has_value() || !setText(Fields::PRIMARY_STABLE_FUNCTION_ID,
                                        basics::string::EncodedString(*id + "/functions/" +
                                                                      std::string(functionName)))) {
            warnings.warn(
                "{}: Failed to set attachment FAAS_INVOCATION_PRIMARY_STABLE_FUNCTION_ID {}");
        }
    } else {
        warnings.warn("{}: Resource attribute {} not found {}", RESOURCE_ID);
    }
    if (const auto* location = find(LOCATION)) {
        if (!setText(Fields::CLOUD_REGION, location->value)) {
            warnings.warn("{}: Failed to set attachment FAAS_INVOCATION_CLOUD_REGION {}");
        }
    } else {
        warnings.warn("{}: Resource attribute {} not found {}", LOCATION);
    }
    if (!setText(Fields::FAAS_PLATFORM, basics::string::EncodedString("azure_functions"))) {
        warnings.warn("{}: Failed to set attachment FAAS_INVOCATION_FAAS_PLATFORM {}");
    }
    return attachment;
}

void PathAgent::flushOnDemand()
{
    communication::Dispatcher* dispatcher = usesSorbanixProtocol() ? tryGetDispatcher() : nullptr;
    if (dispatcher == nullptr || !isClusterTimeAvailable() || m_subPathSender == nullptr) {
        return;
    }
    m_subPathSender->flush();
    if (m_osiInfoModule != nullptr) {
        communication::MessageAllocator& allocator = dispatcher->getMessageAllocator();
        communication::DispatchableUniqueMessage message(
            m_osiInfoModule->buildOsiInformation(allocator), allocator);
        if (message.isValid()) {
            dispatcher->sendAsync(std::move(message), communication::SendContext{}, 0);
        }
    }
    dispatcher->flushAsyncSender();
}

} // namespace agent
