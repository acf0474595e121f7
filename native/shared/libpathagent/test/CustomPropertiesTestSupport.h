#pragma once

// CUSTOM_PROPERTIES messages as the tests read them: packed, unpacked again with protobuf-c and
// written as one line per property ("PG 0x11 tag 2 key=value"), in message order.

#include <agent/customprops/CustomPropertiesMsgBuilder.h>

#include <customprops/ApplicationVersion.pb-c.h>
#include <customprops/AutoTagKey.pb-c.h>
#include <customprops/CustomEntityProperties.pb-c.h>
#include <customprops/CustomPgMetadata.pb-c.h>
#include <customprops/CustomProperties.pb-c.h>
#include <customprops/CustomProperty.pb-c.h>
#include <me/MEIdProto.pb-c.h>
#include <technologies/Technology.pb-c.h>

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

namespace customproptest {

inline std::string textOf(const Protocols__Dispatching__String* text)
{
    if (text == nullptr) {
        return "<none>";
    }
    std::string value(reinterpret_cast<const char*>(text->value.data), text->value.len);
    if (value.size() > 64) {
        value = fmt::format("<{} bytes>", value.size());
    }
    if (text->has_ccsid) {
        value += fmt::format("({})", text->ccsid);
    }
    return value;
}

/// The lines of a packed message; one line "not a CustomProperties message" when it does not
/// unpack. A first line "content <n>" tells a content type marked present.
inline std::vector<std::string> describe(const std::vector<std::uint8_t>& bytes)
{
    Customprops__CustomProperties* message =
        customprops__custom_properties__unpack(nullptr, bytes.size(), bytes.data());
    if (message == nullptr) {
        return {"not a CustomProperties message"};
    }
    std::vector<std::string> lines;
    if (message->has_contenttype) {
        lines.push_back(fmt::format("content {}", static_cast<int>(message->contenttype)));
    }
    for (std::size_t g = 0; g < message->n_customentityproperties; ++g) {
        const Customprops__CustomEntityProperties& group = *message->customentityproperties[g];
        const char* type = group.meid->metype == ME__METYPE_PROTO__PROCESS_GROUP            ? "PG"
                           : group.meid->metype == ME__METYPE_PROTO__PROCESS_GROUP_INSTANCE ? "PGI"
                                                                                            : "?";
        const std::string prefix = fmt::format("{} {:#x}", type, group.meid->longid);
        if (group.n_properties == 0) {
            lines.push_back(prefix + " (empty)");
        }
        for (std::size_t p = 0; p < group.n_properties; ++p) {
            const Customprops__CustomProperty& property = *group.properties[p];
            switch (property.meattribute) {
            case ME__MEATTRIBUTE_PROTO__AUTO_TAGS_V2:
                lines.push_back(fmt::format("{} tag {} {}={}", prefix,
                                            static_cast<int>(property.autotagkey->autotagcontext),
                                            textOf(property.autotagkey->key),
                                            textOf(property.value)));
                break;
            case ME__MEATTRIBUTE_PROTO__CUSTOM_PG_METADATA:
                lines.push_back(
                    fmt::format("{} meta {} {}={}", prefix,
                                static_cast<int>(property.custompgmetadatavalue->source),
                                textOf(property.custompgmetadatavalue->key),
                                textOf(property.custompgmetadatavalue->value)));
                break;
            case ME__MEATTRIBUTE_PROTO__PROCESS_GROUP_TECHS:
                lines.push_back(fmt::format("{} tech {}{} {}/{}", prefix,
                                            property.technologyvalue->tech_case ==
                                                    TECHNOLOGIES__TECHNOLOGY__TECH_KNOWN_TECH
                                                ? ""
                                                : "!",
                                            static_cast<int>(property.technologyvalue->knowntech),
                                            textOf(property.technologyvalue->edition),
                                            textOf(property.technologyvalue->version)));
                break;
            case ME__MEATTRIBUTE_PROTO__RECENT_APPLICATION_VERSIONS:
                lines.push_back(fmt::format("{} version {}={}", prefix,
                                            textOf(property.applicationversion->name),
                                            textOf(property.applicationversion->version)));
                break;
            default:
                lines.push_back(
                    fmt::format("{} attribute {}", prefix, static_cast<int>(property.meattribute)));
            }
        }
    }
    protobuf_c_message_free_unpacked(&message->base, nullptr);
    return lines;
}

/// The message packed, as the dispatcher would send it.
inline std::vector<std::uint8_t> pack(const Customprops__CustomProperties& message)
{
    std::vector<std::uint8_t> bytes(protobuf_c_message_get_packed_size(&message.base));
    protobuf_c_message_pack(&message.base, bytes.data());
    return bytes;
}

} // namespace customproptest
