#include <util/protobuf/ProtobufUtil.h>

#include <util/Preconditions.h>

#include <cstring>
#include <locale>

namespace util::protobuf {

const char* getEnumValueName(const ProtobufCEnumDescriptor* descriptor, int value) noexcept
{
    if (descriptor != nullptr) {
        if (const ProtobufCEnumValue* entry =
                protobuf_c_enum_descriptor_get_value(descriptor, value)) {
            return entry->name;
        }
    }
    return "<unknown>";
}

const ProtobufCFieldDescriptor*
get_field_by_name_ignore_case(const ProtobufCMessageDescriptor* descriptor, const char* field_name)
{
    UTIL_REQUIRE_ARGUMENT(descriptor != nullptr);
    UTIL_REQUIRE_ARGUMENT(field_name != nullptr);
    const std::locale locale;
    const auto& ctype = std::use_facet<std::ctype<char>>(locale);
    const std::size_t length = std::strlen(field_name);
    for (unsigned i = 0; i < descriptor->n_fields; ++i) {
        const ProtobufCFieldDescriptor& field = descriptor->fields[i];
        if (std::strlen(field.name) != length) {
            continue;
        }
        bool equal = true;
        for (std::size_t c = 0; c < length && equal; ++c) {
            equal = ctype.toupper(field.name[c]) == ctype.toupper(field_name[c]);
        }
        if (equal) {
            return &field;
        }
    }
    return nullptr;
}

} // namespace util::protobuf
