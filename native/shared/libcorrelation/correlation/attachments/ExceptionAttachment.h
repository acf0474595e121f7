#pragma once

// An exception a traced method threw or handled: the chain of the exception and its causes.

#include <correlation/attachments/Attachment.h>

#include <util/HashableString.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace correlation {

class CorrelationRuntimeConfig;
struct UrlMaskingSettings;

/// One stack frame.
struct StackElement {
    std::uint64_t ptr = 0;
    util::HashableString methodName;
    util::HashableString className;
    util::HashableString fileName;
    std::int32_t lineNumber = -1;
};

/// One entry of the exception chain.
struct ExceptionData {
    std::uint64_t objectId = 0;
    util::HashableString throwableClass;
    util::HashableString exceptionMessage;
    std::vector<StackElement> stack;
    /// Cleared once the frame limit refused a frame: its further values are dropped.
    bool acceptsFrames = true;
};

/// The exception chain of one node: the first entry is the exception itself, each further
/// entry the cause of the one before. Fields without an entry start the first one; frame
/// fields fill the last frame of the last entry, at most the configured number of frames per
/// entry. Sent with the node's last message only.
class ExceptionAttachment final : public Attachment {
public:
    ExceptionAttachment();
    enum Field : ATTACHMENT_FIELD_ID {
        KIND = 0,
        OBJECT_ID = 1,
        MESSAGE = 2,
        THROWABLE = 3,
        STACKTRACE_NEXT_LINE = 4,
        STACKTRACE_CLASS = 5,
        STACKTRACE_METHOD = 6,
        STACKTRACE_FILE = 7,
        STACKTRACE_LINE_NUMBER = 8,
        STACKTRACE_PTR = 9,
        NEXT_CAUSE = 10,
        STACKTRACE_SERIALIZED = 11,
    };

    const char* getName() const noexcept override { return "ExceptionAttachment"; }
    std::int32_t getType() const noexcept override;
    bool isFinalOnly() const noexcept override { return true; }
    bool isSpanProtocolSupported() const noexcept override { return true; }
    bool isSpanFinalOnly() const noexcept override { return true; }
    std::string getFieldName(ATTACHMENT_FIELD_ID field) const override;
    void setField(Correlation& correlation, ATTACHMENT_FIELD_ID field,
                  const AttachmentValue& value) override;
    /// "throwableClass=…, exceptionMessage=…" of the first entry; texts by length and hash.
    std::string toString() const override;
    void applyCorrelationSettings(const Correlation& correlation) override;
    /// The first entry's class hash, plus its message hash when the correlation aggregates
    /// exceptions by message too (an empty text stands in for a missing entry).
    std::uint64_t getAggregationHash(const Correlation& correlation) const override;
    /// The ExceptionAttachmentMessageV2 record with masked messages; empties the chain.
    void toProtobufOutputStream(NodeSerializationContext& context) override;
    /// "zq.exception.types", "zq.exception.messages" (masked) and
    /// "zq.exception.serialized_stacktraces"; empties the chain.
    void addSpanProtoSpanAttributes(SpanAttributes& attributes,
                                    SpanAttributes::OverwritePolicy policy) override;

    std::int32_t kind() const noexcept { return m_kind; }
    const std::vector<ExceptionData>& exceptions() const noexcept { return m_exceptions; }
    const util::HashableString& serializedStacktraces() const noexcept
    {
        return m_serializedStacktraces;
    }

private:
    ExceptionData& lastEntry();
    /// The chain and the serialized text are released; the kind stays.
    void empty();

    std::int32_t m_kind = -1;
    std::vector<ExceptionData> m_exceptions;
    util::HashableString m_serializedStacktraces;
    /// Where the masking settings come from; the attachment lives no longer than its pool.
    const CorrelationRuntimeConfig* m_runtimeConfig = nullptr;
};

/// The three texts of an exception chain's span attributes, in UTF-8: the classes and the
/// messages (each its line count, a line feed and the masked text) one entry a line, and the
/// frames, each entry's block ending in an empty line, where a frame seen before in the chain
/// is only its index. A serialized text, when there is one, stands for the frames. Missing
/// texts count as empty; texts in other character sets are converted (empty when they do not
/// convert).
struct ExceptionSpanTexts {
    std::string types;
    std::string messages;
    std::string traces;
};
ExceptionSpanTexts exceptionSpanTexts(const std::vector<ExceptionData>& chain,
                                      const util::HashableString& serializedStacktraces,
                                      const UrlMaskingSettings& settings);

/// The text with "%" as "%25", tab as "%09" and line feed as "%0A"; other bytes as they are.
/// The text must be ASCII or UTF-8 ("util::ccsid::isASCIIorUTF8(s.ccsid())").
util::HashableString percentEncode(const util::HashableString& s);
/// The number of line feeds plus one; the text must be ASCII or UTF-8.
std::size_t lines(const util::HashableString& s);

/// Applies one frame field (4 to 9) to the frames; false for another id. A field that fills
/// the last frame needs one ("!stack.empty()").
bool setFieldStackTrace(ATTACHMENT_FIELD_ID field, const AttachmentValue& value,
                        std::vector<StackElement>& stack);

} // namespace correlation
