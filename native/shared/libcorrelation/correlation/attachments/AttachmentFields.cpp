#include <correlation/attachments/AttachmentFields.h>

#include <correlation/LoggingFacilities.h>
#include <correlation/attachments/WebRequestAttachment.h>

#include <util/HashableString.h>

#include <fmt/format.h>

namespace correlation {

namespace {

void appendFieldPiece(std::string& out, const char* name, std::string_view value)
{
    if (!out.empty()) {
        out += ", ";
    }
    out += name;
    out += '=';
    out += value;
}

} // namespace

void setTextField(const Attachment& attachment, Correlation& correlation, ATTACHMENT_FIELD_ID field,
                  util::HashableString& member, const util::HashableString& value)
{
    if (!member.empty() || member.hash() != 0) {
        logSensorRewrite(attachment, correlation, member, value, field);
    }
    member = value;
}

void setOptionalStringField(const Attachment& attachment, Correlation& correlation,
                            ATTACHMENT_FIELD_ID field, std::optional<util::HashableString>& member,
                            const util::HashableString& value)
{
    if (!member) {
        member.emplace();
    }
    setTextField(attachment, correlation, field, *member, value);
}

const util::HashableString& emptyFieldText() noexcept
{
    static const util::HashableString empty;
    return empty;
}

const KeyValuesMap& emptyFieldEntries() noexcept
{
    static const KeyValuesMap empty;
    return empty;
}

void appendFieldText(std::string& out, const char* name, const util::HashableString& value)
{
    appendFieldPiece(out, name, logging::getCapturedStringText(value));
}

void appendFieldText(std::string& out, const char* name, std::int64_t value)
{
    appendFieldPiece(out, name, fmt::format("{}", value));
}

void appendFieldText(std::string& out, const char* name, std::int32_t value)
{
    appendFieldPiece(out, name, fmt::format("{}", value));
}

void appendFieldText(std::string& out, const char* name, bool value)
{
    appendFieldPiece(out, name, value ? "true" : "false");
}

void appendFieldText(std::string& out, const char* name, double value)
{
    appendFieldPiece(out, name, fmt::format("{}", value));
}

void appendFieldText(std::string& out, const char* name, float value)
{
    appendFieldPiece(out, name, fmt::format("{}", value));
}

void appendFieldText(std::string& out, const char* name, const KeyValuesMap& value)
{
    appendFieldPiece(out, name, fmt::format("[{} keys]", value.entries().size()));
}

} // namespace correlation
