#include <correlation/attachments/ExceptionAttachment.h>

#include <correlation/AttachmentValue.h>
#include <correlation/Correlation.h>
#include <correlation/CorrelationRuntimeConfig.h>
#include <correlation/LoggingFacilities.h>
#include <correlation/attachments/AttachmentFields.h>
#include <correlation/attachments/AttachmentKinds.h>
#include <correlation/attachments/DataMasking.h>
#include <correlation/attachments/detail/HttpRecordParts.h>
#include <correlation/node/NodeSerializationContext.h>

#include <basics/string/EncodedString.h>
#include <basics/string/EncodedStringView.h>
#include <protostream/attachment/CallAndExceptionAttachments.proto.h>
#include <protostream/subpath/SubPathProtocol.proto.h>
#include <util/Log.h>
#include <util/Preconditions.h>
#include <util/ccsid/Ccsid.h>
#include <util/encoding/convert/Convert.h>

#include <boost/unordered/unordered_flat_map.hpp>

#include <fmt/format.h>

#include <atomic>
#include <utility>

namespace correlation {

ExceptionAttachment::ExceptionAttachment() : Attachment(attachmenttype::EXCEPTION) {}

std::int32_t ExceptionAttachment::getType() const noexcept
{
    return attachmenttype::EXCEPTION;
}

std::string ExceptionAttachment::getFieldName(ATTACHMENT_FIELD_ID field) const
{
    switch (field) {
    case KIND: return "EXCEPTION_KIND";
    case OBJECT_ID: return "EXCEPTION_OBJECT_ID";
    case MESSAGE: return "EXCEPTION_MESSAGE";
    case THROWABLE: return "EXCEPTION_THROWABLE";
    case STACKTRACE_NEXT_LINE: return "EXCEPTION_STACKTRACE_NEXT_LINE";
    case STACKTRACE_CLASS: return "EXCEPTION_STACKTRACE_CLASS";
    case STACKTRACE_METHOD: return "EXCEPTION_STACKTRACE_METHOD";
    case STACKTRACE_FILE: return "EXCEPTION_STACKTRACE_FILE";
    case STACKTRACE_LINE_NUMBER: return "EXCEPTION_STACKTRACE_LINE_NUMBER";
    case STACKTRACE_PTR: return "EXCEPTION_STACKTRACE_PTR";
    case NEXT_CAUSE: return "EXCEPTION_NEXT_CAUSE";
    case STACKTRACE_SERIALIZED: return "EXCEPTION_STACKTRACE_SERIALIZED";
    default: return Attachment::getFieldName(field);
    }
}

ExceptionData& ExceptionAttachment::lastEntry()
{
    if (m_exceptions.empty()) {
        m_exceptions.emplace_back();
    }
    return m_exceptions.back();
}

void ExceptionAttachment::setField(Correlation& correlation, ATTACHMENT_FIELD_ID field,
                                   const AttachmentValue& value)
{
    switch (field) {
    case KIND:
        m_kind = static_cast<std::int32_t>(value.getInteger());
        break;
    case OBJECT_ID: {
        ExceptionData& entry = lastEntry();
        entry.objectId = static_cast<std::uint64_t>(value.getInteger());
        break;
    }
    case MESSAGE: {
        ExceptionData& entry = lastEntry();
        entry.exceptionMessage = value.getString();
        break;
    }
    case THROWABLE: {
        ExceptionData& entry = lastEntry();
        entry.throwableClass = value.getString();
        break;
    }
    case NEXT_CAUSE:
        m_exceptions.emplace_back();
        break;
    case STACKTRACE_SERIALIZED:
        setTextField(*this, correlation, field, m_serializedStacktraces, value.getString());
        break;
    default: {
        ExceptionData& entry = lastEntry();
        const std::uint32_t limit = correlation.config().current().maxExceptionStackFrames.get();
        const bool newFrame = field == STACKTRACE_NEXT_LINE || field == STACKTRACE_PTR;
        if (entry.stack.size() < limit || (!newFrame && entry.acceptsFrames)) {
            if (!setFieldStackTrace(field, value, entry.stack)) {
                throwInvalidFieldId(field);
            }
            break;
        }
        // The values of a refused frame are dropped rather than overwrite the last kept one.
        entry.acceptsFrames = false;
        static std::atomic<bool> reported{false};
        if (!reported.exchange(true, std::memory_order_relaxed) &&
            util::Log::isLoggable(&correlation.log(), util::Log::LEVEL_INFO)) {
            util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_INFO,
                                    "ExceptionAttachment maximum stackframes {} reached at least "
                                    "once",
                                    limit);
        }
        break;
    }
    }
    setChanged(true);
}

std::string ExceptionAttachment::toString() const
{
    const util::HashableString empty;
    const ExceptionData* first = m_exceptions.empty() ? nullptr : &m_exceptions.front();
    return fmt::format("throwableClass={}, exceptionMessage={}",
                       logging::getCapturedStringText(first ? first->throwableClass : empty),
                       logging::getCapturedStringText(first ? first->exceptionMessage : empty));
}

void ExceptionAttachment::applyCorrelationSettings(const Correlation& correlation)
{
    m_runtimeConfig = &correlation.config();
}

std::uint64_t ExceptionAttachment::getAggregationHash(const Correlation& correlation) const
{
    const util::HashableString none;
    const ExceptionData* first = m_exceptions.empty() ? nullptr : &m_exceptions.front();
    std::uint64_t hash = (first != nullptr ? first->throwableClass : none).getHash();
    if (correlation.startupConfig().enableUseMsgStrExceptionAggregation) {
        hash += (first != nullptr ? first->exceptionMessage : none).getHash();
    }
    return hash;
}

void ExceptionAttachment::empty()
{
    std::vector<ExceptionData>().swap(m_exceptions);
    m_serializedStacktraces = util::HashableString();
}

void ExceptionAttachment::toProtobufOutputStream(NodeSerializationContext& context)
{
    // Written back to front: entries and frames from the last, so that the wire keeps the
    // chain's and the stack's order.
    {
        auto message = context.nodeEncoder->startExceptionV2();
        if (m_kind != -1) {
            message.writeKind(m_kind);
        }
        message.writeSerializedStacktraces(m_serializedStacktraces);
        const UrlMaskingSettings settings = context.correlation.config().urlMaskingSettings();
        for (auto entry = m_exceptions.rbegin(); entry != m_exceptions.rend(); ++entry) {
            auto data = message.startException();
            data.writeObjectId(entry->objectId);
            data.writeThrowableClass(entry->throwableClass);
            data.writeExceptionMessage(masking::maskMessage(entry->exceptionMessage, settings));
            for (auto frame = entry->stack.rbegin(); frame != entry->stack.rend(); ++frame) {
                auto line = data.startStackTraceLine();
                if (frame->ptr != 0) {
                    line.writePtr(frame->ptr);
                } else {
                    line.writeMethodName(frame->methodName);
                    line.writeClazz(frame->className);
                }
                line.writeFileName(frame->fileName);
                line.writeLineNumber(frame->lineNumber);
            }
        }
    }
    empty();
}

void ExceptionAttachment::addSpanProtoSpanAttributes(SpanAttributes& attributes,
                                                     SpanAttributes::OverwritePolicy policy)
{
    const UrlMaskingSettings settings = m_runtimeConfig != nullptr
                                            ? m_runtimeConfig->urlMaskingSettings()
                                            : masking::unconfiguredSettings();
    ExceptionSpanTexts texts = exceptionSpanTexts(m_exceptions, m_serializedStacktraces, settings);
    addSpanAttribute(attributes, "zq.exception.types",
                     CaptureValue(util::HashableString(std::move(texts.types))), policy);
    addSpanAttribute(attributes, "zq.exception.messages",
                     CaptureValue(util::HashableString(std::move(texts.messages))), policy);
    addSpanAttribute(attributes, "zq.exception.serialized_stacktraces",
                     CaptureValue(util::HashableString(std::move(texts.traces))), policy);
    empty();
}

namespace exceptiontexts {

/// The text's bytes in UTF-8: ASCII and UTF-8 texts (and texts without a character set) as
/// they are, others converted; empty when the conversion fails.
std::string utf8Of(const util::HashableString& text)
{
    if (text.empty() || text.ccsid() == 0 || isByteComparableCcsid(text.ccsid())) {
        return std::string(text.bytes());
    }
    basics::string::EncodedString utf8;
    if (util::encoding::convert::tryTo(basics::string::EncodedStringView(text.encodedString()),
                                       util::ccsid::UTF8, utf8) != 0) {
        return {};
    }
    return std::move(utf8.text());
}

void appendPercentEncoded(std::string& out, std::string_view text)
{
    for (const char c : text) {
        switch (c) {
        case '%':
            out += "%25";
            break;
        case '\t':
            out += "%09";
            break;
        case '\n':
            out += "%0A";
            break;
        default:
            out += c;
        }
    }
}

void appendPercentEncoded(std::string& out, const util::HashableString& text)
{
    if (text.empty()) {
        return;
    }
    if (text.ccsid() == 0 || isByteComparableCcsid(text.ccsid())) {
        appendPercentEncoded(out, text.bytes());
    } else {
        appendPercentEncoded(out, utf8Of(text));
    }
}

std::size_t lineCount(std::string_view text) noexcept
{
    std::size_t count = 1;
    for (const char c : text) {
        count += c == '\n' ? 1 : 0;
    }
    return count;
}

/// Frames equal in all five members are one frame of the traces text.
struct FrameHash {
    std::size_t operator()(const StackElement* frame) const noexcept
    {
        std::uint64_t h = frame->ptr * 0x9e3779b97f4a7c15ull;
        h ^= frame->methodName.getHash() + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
        h ^= frame->className.getHash() + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
        h ^= frame->fileName.getHash() + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
        h ^= static_cast<std::uint32_t>(frame->lineNumber);
        return static_cast<std::size_t>(h);
    }
};

bool sameText(const util::HashableString& a, const util::HashableString& b) noexcept
{
    return a.ccsid() == b.ccsid() && a.unavailable() == b.unavailable() && a.bytes() == b.bytes();
}

struct FrameEqual {
    bool operator()(const StackElement* a, const StackElement* b) const noexcept
    {
        return a->ptr == b->ptr && a->lineNumber == b->lineNumber &&
               sameText(a->methodName, b->methodName) && sameText(a->className, b->className) &&
               sameText(a->fileName, b->fileName);
    }
};

} // namespace exceptiontexts

ExceptionSpanTexts exceptionSpanTexts(const std::vector<ExceptionData>& chain,
                                      const util::HashableString& serializedStacktraces,
                                      const UrlMaskingSettings& settings)
{
    using namespace exceptiontexts;
    ExceptionSpanTexts texts;
    const bool frames = serializedStacktraces.empty();
    // Indexes of the frames written out so far, over the whole chain.
    boost::unordered_flat_map<const StackElement*, std::size_t, FrameHash, FrameEqual> seen;
    for (std::size_t i = 0; i < chain.size(); ++i) {
        const ExceptionData& entry = chain[i];
        if (i != 0) {
            texts.types += '\n';
            texts.messages += '\n';
        }
        // A missing class or message (`raise ValueError()`) is an empty line, not a failure
        // that would hold back every span of the path.
        appendPercentEncoded(texts.types, entry.throwableClass);
        const std::string message = utf8Of(masking::maskMessage(entry.exceptionMessage, settings));
        texts.messages += std::to_string(lineCount(message));
        texts.messages += '\n';
        texts.messages += message;
        if (!frames) {
            continue;
        }
        for (const StackElement& frame : entry.stack) {
            const auto [at, added] = seen.try_emplace(&frame, seen.size());
            if (!added) {
                texts.traces += std::to_string(at->second);
                texts.traces += '\n';
                continue;
            }
            appendPercentEncoded(texts.traces, frame.className);
            texts.traces += '\t';
            appendPercentEncoded(texts.traces, frame.methodName);
            if (!frame.fileName.empty()) {
                texts.traces += '\t';
                appendPercentEncoded(texts.traces, frame.fileName);
                if (frame.lineNumber > 0) {
                    texts.traces += '\t';
                    texts.traces += std::to_string(frame.lineNumber);
                }
            }
            texts.traces += '\n';
        }
        texts.traces += '\n';
    }
    if (!frames) {
        texts.traces = exceptiontexts::utf8Of(serializedStacktraces);
    }
    return texts;
}

util::HashableString percentEncode(const util::HashableString& s)
{
    UTIL_ASSERT_TEXT(isByteComparableCcsid(s.ccsid()), "util::ccsid::isASCIIorUTF8(s.ccsid())");
    std::string out;
    out.reserve(s.length());
    exceptiontexts::appendPercentEncoded(out, s.bytes());
    return util::HashableString(basics::string::EncodedString(std::move(out), s.ccsid()));
}

std::size_t lines(const util::HashableString& s)
{
    UTIL_ASSERT_TEXT(isByteComparableCcsid(s.ccsid()), "util::ccsid::isASCIIorUTF8(s.ccsid())");
    return exceptiontexts::lineCount(s.bytes());
}

bool setFieldStackTrace(ATTACHMENT_FIELD_ID field, const AttachmentValue& value,
                        std::vector<StackElement>& stack)
{
    switch (field) {
    case ExceptionAttachment::STACKTRACE_NEXT_LINE:
        stack.emplace_back();
        return true;
    case ExceptionAttachment::STACKTRACE_CLASS:
        UTIL_ASSERT_TEXT(!stack.empty(), "!stack.empty()");
        stack.back().className = value.getString();
        return true;
    case ExceptionAttachment::STACKTRACE_METHOD:
        UTIL_ASSERT_TEXT(!stack.empty(), "!stack.empty()");
        stack.back().methodName = value.getString();
        return true;
    case ExceptionAttachment::STACKTRACE_FILE:
        UTIL_ASSERT_TEXT(!stack.empty(), "!stack.empty()");
        stack.back().fileName = value.getString();
        return true;
    case ExceptionAttachment::STACKTRACE_LINE_NUMBER:
        UTIL_ASSERT_TEXT(!stack.empty(), "!stack.empty()");
        stack.back().lineNumber = static_cast<std::int32_t>(value.getInteger());
        return true;
    case ExceptionAttachment::STACKTRACE_PTR: {
        // The caller hands over a frame for the duration of the call.
        const auto* frame = static_cast<const StackElement*>(value.getComplex());
        UTIL_ASSERT_TEXT(frame != nullptr, "frame != nullptr");
        stack.push_back(*frame);
        return true;
    }
    default:
        return false;
    }
}

} // namespace correlation
