#include <agent/communication/Target.h>

#include <util/Preconditions.h>
#include <util/protobuf/ProtobufUtil.h>

#include <protocols/dispatching/Enumerations.pb-c.h>

#include <fmt/format.h>

#include <locale>

namespace agent::communication {

Target Target::Collector(std::int32_t id)
{
    UTIL_REQUIRE_ARGUMENT(id != ANY_SERVER);
    UTIL_REQUIRE_ARGUMENT(id != ALL_SERVERS);
    return Target{PROTOCOLS__DISPATCHING__ENTITY__TYPE__COLLECTOR, id};
}

Target Target::Server(std::int64_t id)
{
    if (id == ALL_SERVERS) {
        return Target{PROTOCOLS__DISPATCHING__ENTITY__TYPE__ALL_SERVERS, id};
    }
    if (id == ANY_SERVER) {
        return Target{PROTOCOLS__DISPATCHING__ENTITY__TYPE__ANY_SERVER, id};
    }
    return Target{PROTOCOLS__DISPATCHING__ENTITY__TYPE__SERVER, id};
}

std::string Target::toString() const
{
    if (type == PROTOCOLS__DISPATCHING__ENTITY__TYPE__ANY_SERVER) {
        return "any_server";
    }
    if (type == PROTOCOLS__DISPATCHING__ENTITY__TYPE__ALL_SERVERS) {
        return "all_servers";
    }
    std::string name =
        util::protobuf::getEnumValueName(&protocols__dispatching__entity__type__descriptor, type);
    std::use_facet<std::ctype<char>>(std::locale()).tolower(name.data(), name.data() + name.size());
    if (type == PROTOCOLS__DISPATCHING__ENTITY__TYPE__AGENT) {
        return fmt::format("{} 0x{:016x}", name, static_cast<std::uint64_t>(id));
    }
    return fmt::format("{} 0x{:08x}", name, static_cast<std::uint32_t>(id));
}

} // namespace agent::communication
