#include <util/consumption/Info.h>

#include <boost/container_hash/hash.hpp>

namespace util::consumption {

const char* Info::typeName(Type type) noexcept
{
    switch (type) {
    case SCOPE:
        return "SCOPE";
    case THREAD:
        return "THREAD";
    case PROCESS:
        return "PROCESS";
    default:
        return "UNKNOWN";
    }
}

std::size_t hash_value(const Info& info) noexcept
{
    std::size_t seed = 0;
    boost::hash_combine(seed, static_cast<std::int32_t>(info.type));
    boost::hash_combine(seed, info.id);
    boost::hash_combine(seed, info.name);
    return seed;
}

} // namespace util::consumption
