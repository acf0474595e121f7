#include <agent/communication/SendContext.h>

#include <fmt/format.h>

namespace agent::communication {

namespace {

const char* enumKeyName(std::int32_t value) noexcept
{
    switch (value) {
    case 1:
        return "IN";
    case 2:
        return "OUT";
    case 3:
        return "IN-IBMMQ";
    case 4:
        return "OUT-IBMMQ";
    case 5:
        return "IN-IBMMQ-IMS-IGNORE-QNAME";
    default:
        return "UNKNOWN";
    }
}

void appendKey(std::string& out, const SendContext::Attribute& attribute)
{
    if (const auto* text = std::get_if<basics::string::EncodedString>(&attribute.key)) {
        fmt::format_to(std::back_inserter(out), "STRKEY('{}',ccsid:{})", text->text(),
                       text->ccsid());
    } else {
        fmt::format_to(std::back_inserter(out), "ENUMKEY({})",
                       enumKeyName(std::get<SendContext::EnumKey>(attribute.key).value));
    }
}

void appendValue(std::string& out, const SendContext::Attribute& attribute)
{
    if (const auto* text = std::get_if<basics::string::EncodedString>(&attribute.value)) {
        fmt::format_to(std::back_inserter(out), "STRVAL('{}',ccsid:{})", text->text(),
                       text->ccsid());
        return;
    }
    const auto& bytes = std::get<SendContext::Bytes>(attribute.value);
    out += "BYTES(";
    if (bytes.empty()) {
        out += "empty";
    }
    for (std::uint8_t byte : bytes) {
        fmt::format_to(std::back_inserter(out), "{:02x}", byte);
    }
    out += ')';
}

} // namespace

std::string SendContext::toString() const
{
    std::string out =
        fmt::format("Target({}) Priority({}) SenderId({:#018x}) ", target.id, priority, senderId);
    if (attributes.empty()) {
        out += "No Attributes";
        return out;
    }
    fmt::format_to(std::back_inserter(out), "AttributeCnt({}): ", attributes.size());
    for (std::size_t i = 0; i < attributes.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        fmt::format_to(std::back_inserter(out), "{}:", i + 1);
        appendKey(out, attributes[i]);
        out += '=';
        appendValue(out, attributes[i]);
    }
    return out;
}

} // namespace agent::communication
