#include <correlation/attachments/ApplicationAttachments.h>

#include <correlation/AttachmentValue.h>
#include <correlation/Correlation.h>
#include <correlation/LoggingFacilities.h>
#include <correlation/attachments/DataMasking.h>
#include <correlation/node/NodeSerializationContext.h>

#include <protostream/subpath/SubPathProtocol.proto.h>

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace correlation {

namespace appkinds {

std::string describe(const util::HashableString& value)
{
    return logging::getCapturedStringText(value);
}

/// Anything at all: a text, a stored hash, a character set or a mark.
bool isSet(const util::HashableString& text) noexcept
{
    return !text.empty() || text.hash() != 0 || text.ccsid() != 0 || text.flag() ||
           text.truncated() || text.unavailable();
}

/// Writes a number unless it is the none value, then sets it back to none.
template <typename Write>
void writeAndReset(std::int32_t& number, std::int32_t none, Write&& write)
{
    if (number != none) {
        write(number);
        number = none;
    }
}

/// Writes a text that is set, then empties it.
template <typename Write>
void writeAndClear(util::HashableString& text, Write&& write)
{
    if (isSet(text)) {
        write(text);
        text.clear();
    }
}

} // namespace appkinds

// ---------------------------------------------------------------------------------------
// Application

void ApplicationAttachment::setSpecialField(Correlation&, ATTACHMENT_FIELD_ID,
                                            const AttachmentValue& value)
{
    m_ruleIgnoreCase = value.getInteger() != 0 ? 1 : 0;
}

std::string ApplicationAttachment::toString() const
{
    return fmt::format("applicationName={}, choiceReason={}, ruleAppliedPattern={}, "
                       "ruleAppliedMatchType={}, ruleAppliedIgnoreCase={}, "
                       "detectionReasonHeader={}, detectionReasonHost={}, "
                       "detectionReasonPort={}, ruleAppliedMatchTypeEx={}, "
                       "ruleAppliedMatchTarget={}",
                       appkinds::describe(m_applicationName), m_choiceReason,
                       appkinds::describe(m_rulePattern), m_ruleMatchType, m_ruleIgnoreCase,
                       appkinds::describe(m_detectionHeader), appkinds::describe(m_detectionHost),
                       m_detectionPort, m_ruleMatchTypeEx, m_ruleMatchTarget);
}

void ApplicationAttachment::toProtobufOutputStream(NodeSerializationContext& context)
{
    auto message = context.nodeEncoder->startApplicationAttachment();
    appkinds::writeAndClear(
        m_applicationName, [&](const util::HashableString& t) { message.writeApplicationName(t); });
    // The rule's fields only mean something for an application a rule chose.
    if (m_choiceReason == 2) {
        appkinds::writeAndReset(m_ruleMatchType, 0,
                                [&](std::int32_t v) { message.writeRuleAppliedMatchType(v); });
        appkinds::writeAndReset(m_ruleMatchTypeEx, 0,
                                [&](std::int32_t v) { message.writeRuleAppliedMatchTypeEx(v); });
        appkinds::writeAndClear(m_rulePattern, [&](const util::HashableString& t) {
            message.writeRuleAppliedPattern(t);
        });
        appkinds::writeAndReset(m_ruleIgnoreCase, 2, [&](std::int32_t v) {
            message.writeRuleAppliedIgnoreCase(v == 1);
        });
        appkinds::writeAndReset(m_ruleMatchTarget, 0,
                                [&](std::int32_t v) { message.writeApplicationMatchTarget(v); });
    }
    appkinds::writeAndReset(m_choiceReason, 0,
                            [&](std::int32_t v) { message.writeChoiceReason(v); });
    appkinds::writeAndClear(m_detectionHeader, [&](const util::HashableString& t) {
        message.writeDetectionReasonHeader(t);
    });
    appkinds::writeAndClear(m_detectionHost, [&](const util::HashableString& t) {
        message.writeDetectionReasonHost(t);
    });
    appkinds::writeAndReset(m_detectionPort, -1,
                            [&](std::int32_t v) { message.writeDetectionReasonPort(v); });
}

// ---------------------------------------------------------------------------------------
// Application-server configuration

void AppServerConfigAttachment::setSpecialField(Correlation&, ATTACHMENT_FIELD_ID,
                                                const AttachmentValue& value)
{
    const util::HashableString& name = value.getMapKey();
    const util::HashableString& content = value.getMapValue();
    const auto entry = std::find_if(m_configFiles.begin(), m_configFiles.end(),
                                    [&](const ConfigFile& f) { return f.first.keyEquals(name); });
    if (entry != m_configFiles.end()) {
        entry->second = content;
    } else {
        m_configFiles.emplace_back(name, content);
    }
}

std::string AppServerConfigAttachment::toString() const
{
    return fmt::format("contextPath={}, configFilesSize={}", appkinds::describe(m_contextPath),
                       m_configFiles.size());
}

void AppServerConfigAttachment::toProtobufOutputStream(NodeSerializationContext& context)
{
    auto message = context.nodeEncoder->startAppServerConfigAttachment();
    message.writeContextPath(m_contextPath);
    m_contextPath.clear();
    // Back to front, so that the wire shows the files in the order they were first set.
    for (auto file = m_configFiles.rbegin(); file != m_configFiles.rend(); ++file) {
        auto entry = message.startConfigFiles();
        entry.writeKey(file->first);
        entry.writeValue(file->second);
    }
    m_configFiles.clear();
}

// ---------------------------------------------------------------------------------------
// Logging

std::string LoggingAttachment::toString() const
{
    return fmt::format("logLevelName={}, loggerName={}, message={}",
                       appkinds::describe(m_logLevelName), appkinds::describe(m_loggerName),
                       appkinds::describe(m_message));
}

std::uint64_t LoggingAttachment::getAggregationHash(const Correlation&) const
{
    return m_logLevelName.getHash() + m_loggerName.getHash();
}

void LoggingAttachment::toProtobufOutputStream(NodeSerializationContext& context)
{
    auto message = context.nodeEncoder->startLogging();
    message.writeLoggerName(m_loggerName);
    // Log messages are free text like exception messages: the same masking applies, on a copy.
    message.writeMessage(
        masking::maskMessage(m_message, context.correlation.config().urlMaskingSettings()));
    message.writeLogLevelName(m_logLevelName);
}

// ---------------------------------------------------------------------------------------
// Memory usage

std::string MemoryUsageAttachment::toString() const
{
    return fmt::format("start={}, peak={}", m_start, m_peak);
}

void MemoryUsageAttachment::toProtobufOutputStream(NodeSerializationContext& context)
{
    auto message = context.nodeEncoder->startMemoryUsageAttachment();
    // Each value is sent once, also by the last pass.
    appkinds::writeAndReset(m_start, -1, [&](std::int32_t v) { message.writeStart(v); });
    appkinds::writeAndReset(m_peak, -1, [&](std::int32_t v) { message.writePeak(v); });
}

// ---------------------------------------------------------------------------------------
// Compilation

void CompilationAttachment::setSpecialField(Correlation&, ATTACHMENT_FIELD_ID field,
                                            const AttachmentValue& value)
{
    if (field == TIMESERIES) {
        m_timings = std::static_pointer_cast<const CompilationTimings>(value.getSharedPtr());
        return;
    }
    const std::int64_t number = value.getInteger();
    if (field == TOTAL_DURATION_US) {
        m_totalTimeMicros = number < 0 ? 0 : number;
        if (number < 0) {
            throw std::invalid_argument(fmt::format(
                "CompilationAttachment::setField: Invalid value COMPILATION_TOTAL_DURATION_US {} "
                "< 0",
                number));
        }
        return;
    }
    const auto count = static_cast<std::int32_t>(number);
    m_totalCompiledFiles = count < 0 ? 0 : count;
    if (count < 0) {
        throw std::invalid_argument(fmt::format(
            "CompilationAttachment::setField: Invalid value COMPILATION_TOTAL_COUNT {} < 0",
            count));
    }
}

std::string CompilationAttachment::toString() const
{
    return fmt::format("compilationTimingsCount={}, totalTimeMicros={}, totalCompiledFiles={}",
                       m_timings ? m_timings->size() : 0, m_totalTimeMicros, m_totalCompiledFiles);
}

void CompilationAttachment::toProtobufOutputStream(NodeSerializationContext& context)
{
    auto message = context.nodeEncoder->startCompilationAttachment();
    message.writeTotalTimeMicros(m_totalTimeMicros);
    message.writeTotalCompiledFiles(m_totalCompiledFiles);
    if (m_timings) {
        // Back to front, so that the wire shows the list in its own order.
        for (auto it = m_timings->rbegin(); it != m_timings->rend(); ++it) {
            auto timing = message.startCompilationTimings();
            timing.writeName(it->name);
            timing.writeTotalTimeMicros(it->durationMicros);
        }
    }
}

} // namespace correlation
