#include <agent/communication/ProtocolTexts.h>

#include <util/protobuf/ProtobufUtil.h>

#include <me/Enumerations.pb-c.h>

#include <array>
#include <locale>

namespace agent::communication {

std::string_view processTypeName(std::int32_t processType) noexcept
{
    constexpr std::string_view PREFIX = "PROCESS_TYPE_";
    if (processType < PROTOCOLS__GLOBAL__PROCESS_TYPE__PROCESS_TYPE_UNKNOWN ||
        processType > PROTOCOLS__GLOBAL__PROCESS_TYPE__PROCESS_TYPE_ENVOY) {
        return "invalid process type";
    }
    std::string_view name =
        util::protobuf::getEnumValueName(&protocols__global__process_type__descriptor, processType);
    if (name.starts_with(PREFIX)) {
        name.remove_prefix(PREFIX.size());
    }
    return name;
}

const char* meTypeName(std::int32_t meType) noexcept
{
    return util::protobuf::getEnumValueName(&me__metype_proto__descriptor, meType);
}

const char* meTypeNameByIndex(std::int32_t index) noexcept
{
    // The agent's entity-type indices, in the order its other tables use them.
    static const std::array<const char*, 15> NAMES = {
        "UNKNOWN",
        meTypeName(ME__METYPE_PROTO__HOST),
        meTypeName(ME__METYPE_PROTO__HOST_GROUP),
        meTypeName(ME__METYPE_PROTO__PROCESS_GROUP_INSTANCE),
        meTypeName(ME__METYPE_PROTO__PROCESS_GROUP),
        meTypeName(ME__METYPE_PROTO__DISK),
        meTypeName(ME__METYPE_PROTO__NETWORK_INTERFACE),
        meTypeName(ME__METYPE_PROTO__CONTAINER_GROUP),
        meTypeName(ME__METYPE_PROTO__CONTAINER_GROUP_INSTANCE),
        meTypeName(ME__METYPE_PROTO__EC2_INSTANCE),
        meTypeName(ME__METYPE_PROTO__AWS_AVAILABILITY_ZONE),
        meTypeName(ME__METYPE_PROTO__GCP_ZONE),
        meTypeName(ME__METYPE_PROTO__AZURE_VM),
        meTypeName(ME__METYPE_PROTO__AZURE_REGION),
        meTypeName(ME__METYPE_PROTO__CUSTOM_DEVICE),
    };
    if (index < 0 || static_cast<std::size_t>(index) >= NAMES.size()) {
        index = 0;
    }
    return NAMES[static_cast<std::size_t>(index)];
}

std::string meTypeNameLowerCase(std::int32_t index)
{
    std::string name = meTypeNameByIndex(index);
    std::use_facet<std::ctype<char>>(std::locale()).tolower(name.data(), name.data() + name.size());
    return name;
}

std::string entityIdText(std::int32_t typeIndex, std::uint64_t id)
{
    return fmt::format("{}-{:016X}", meTypeNameByIndex(typeIndex), id);
}

} // namespace agent::communication
