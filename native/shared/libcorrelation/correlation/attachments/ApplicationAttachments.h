#pragma once

// The kinds that describe the traced application rather than a call: which application a
// request belongs to and how its server is configured, a log event, memory use and
// compilation work. None of them takes part in the span protocol.

#include <correlation/attachments/generated/AppServerConfigAttachmentFields.h>
#include <correlation/attachments/generated/ApplicationAttachmentFields.h>
#include <correlation/attachments/generated/CompilationAttachmentFields.h>
#include <correlation/attachments/generated/LoggingAttachmentFields.h>
#include <correlation/attachments/generated/MemoryUsageAttachmentFields.h>

#include <util/HashableString.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace correlation {

/// The application a request belongs to (0) and why it was chosen (1): by a rule (choice
/// reason 2, with the rule's pattern, match settings and ignore-case state) or from a request
/// header, host and port.
class ApplicationAttachment final : public generated::ApplicationAttachmentFields {
public:
    std::string toString() const override;
    /// Node field 33. The rule fields go only with choice reason 2; otherwise they wait.
    void toProtobufOutputStream(NodeSerializationContext& context) override;

    const util::HashableString& field(ATTACHMENT_FIELD_ID id) const { return text(id); }
    std::int64_t number(ATTACHMENT_FIELD_ID id) const noexcept { return integer(id); }
    /// 0 false, 1 true, 2 not set.
    std::int32_t ruleIgnoreCase() const noexcept { return m_ruleIgnoreCase; }

private:
    void setSpecialField(Correlation& correlation, ATTACHMENT_FIELD_ID field,
                         const AttachmentValue& value) override;

    std::int32_t m_ruleIgnoreCase = 2;
};

/// A web application's context path (0) and its configuration files by name (1, a map entry).
class AppServerConfigAttachment final : public generated::AppServerConfigAttachmentFields {
public:
    using ConfigFile = std::pair<util::HashableString, util::HashableString>;

    std::string toString() const override;
    /// Node field 46: the context path, then every file; both are emptied afterwards.
    void toProtobufOutputStream(NodeSerializationContext& context) override;

    const util::HashableString& contextPath() const noexcept { return m_contextPath; }
    /// In the order the names were first set.
    const std::vector<ConfigFile>& configFiles() const noexcept { return m_configFiles; }

private:
    void setSpecialField(Correlation& correlation, ATTACHMENT_FIELD_ID field,
                         const AttachmentValue& value) override;

    std::vector<ConfigFile> m_configFiles;
};

/// One log event of a traced method: message (0), logger (1) and level name (3). Sent with the
/// node's last pass only; its message is masked as the exception messages are.
class LoggingAttachment final : public generated::LoggingAttachmentFields {
public:
    std::string toString() const override;
    /// The level and logger: events that differ only in their messages aggregate together.
    std::uint64_t getAggregationHash(const Correlation& correlation) const override;
    /// Node field 23.
    void toProtobufOutputStream(NodeSerializationContext& context) override;

    const util::HashableString& field(ATTACHMENT_FIELD_ID id) const { return text(id); }
};

/// The memory use of a node: start (0) and peak (1), each sent once.
class MemoryUsageAttachment final : public generated::MemoryUsageAttachmentFields {
public:
    std::string toString() const override;
    /// Node field 57; both values go back to -1 afterwards.
    void toProtobufOutputStream(NodeSerializationContext& context) override;

    std::int32_t start() const noexcept { return m_start; }
    std::int32_t peak() const noexcept { return m_peak; }
};

/// One compilation a sensor timed.
struct CompilationTiming {
    util::HashableString name;
    std::int64_t durationMicros = 0;
};
/// The list a sensor hands over as field 1 (a shared pointer value) and keeps sharing.
using CompilationTimings = std::vector<CompilationTiming>;

/// The compilation work of a node: the timing list (1), the total time in microseconds (2)
/// and the number of compiled files (3). Sent with the node's last pass only.
class CompilationAttachment final : public generated::CompilationAttachmentFields {
public:
    std::string toString() const override;
    /// Node field 90: the totals, then the timings in list order.
    void toProtobufOutputStream(NodeSerializationContext& context) override;

    const std::shared_ptr<const CompilationTimings>& timings() const noexcept { return m_timings; }
    std::int64_t totalTimeMicros() const noexcept { return m_totalTimeMicros; }
    std::int32_t totalCompiledFiles() const noexcept { return m_totalCompiledFiles; }

private:
    /// A negative total is refused: the member becomes 0 and std::invalid_argument is thrown.
    void setSpecialField(Correlation& correlation, ATTACHMENT_FIELD_ID field,
                         const AttachmentValue& value) override;

    std::shared_ptr<const CompilationTimings> m_timings;
    std::int64_t m_totalTimeMicros = 0;
    std::int32_t m_totalCompiledFiles = 0;
};

} // namespace correlation
