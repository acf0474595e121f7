#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace util::consumption {

/// Who consumed: a scope of code (id 0), a registered thread (its registration id) or the
/// process (its process id, name "Process").
struct Info {
    enum Type : std::int32_t {
        SCOPE = 0,
        THREAD = 1,
        PROCESS = 2,
        UNKNOWN = 3,
    };

    std::string name;
    std::uint64_t id = 0;
    Type type = UNKNOWN;

    bool operator==(const Info&) const = default;

    /// "SCOPE", "THREAD", "PROCESS", or "UNKNOWN" for any other value.
    static const char* typeName(Type type) noexcept;
};

/// boost::hash_combine from 0 over the type, the id and the name.
std::size_t hash_value(const Info& info) noexcept;

} // namespace util::consumption

template <>
struct std::hash<util::consumption::Info> {
    std::size_t operator()(const util::consumption::Info& info) const noexcept
    {
        return util::consumption::hash_value(info);
    }
};
