#include <correlation/attachments/ExceptionAttachment.h>

#include <correlation/AttachmentValue.h>
#include <correlation/Correlation.h>
#include <correlation/LoggingFacilities.h>
#include <correlation/attachments/AttachmentKinds.h>

#include <util/Log.h>
#include <util/Preconditions.h>

#include <fmt/format.h>

#include <atomic>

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
        m_serializedStacktraces = value.getString();
        break;
    default: {
        ExceptionData& entry = lastEntry();
        const std::uint32_t limit = correlation.config().current().maxExceptionStackFrames.get();
        const bool newFrame = field == STACKTRACE_NEXT_LINE || field == STACKTRACE_PTR;
        if (entry.stack.size() < limit || (!newFrame && entry.acceptsFrames)) {
            if (!setFieldStackTrace(field, value, entry.stack)) {
                throwInvalidField(field);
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
