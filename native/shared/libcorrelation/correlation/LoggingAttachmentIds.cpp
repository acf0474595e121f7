// The attachment-id text of the log lines, apart from the other text forms: it needs the
// attachment classes, which the tag readers' fuzz target does not link.

#include <correlation/LoggingFacilities.h>

#include <correlation/attachments/Attachment.h>

#include <util/Preconditions.h>

#include <fmt/format.h>

#include <iterator>

namespace correlation::logging {

std::string getAttachmentIdString(const Attachment* attachment, std::int32_t field)
{
    UTIL_ASSERT_TEXT(attachment != nullptr, "attachment!=nullptr");
    std::string text = fmt::format("HAttachment({},{})", getHexString(attachment->handle()),
                                   attachment->getName());
    if (field >= 0) {
        fmt::format_to(std::back_inserter(text), " field({})", attachment->getFieldName(field));
    }
    return text;
}

} // namespace correlation::logging
