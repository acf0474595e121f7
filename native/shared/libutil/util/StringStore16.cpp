#include <util/StringStore16.h>

#include <util/Preconditions.h>

#include <functional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace util {

namespace {

struct ContentHash {
    std::size_t operator()(const std::string& text) const noexcept
    {
        return std::hash<std::string_view>()(text);
    }
};

struct ContentEqual {
    bool operator()(const std::string& a, const std::string& b) const noexcept { return a == b; }
};

} // namespace

class StringStore16::StringStore16Impl {
public:
    std::uint16_t put(const std::string& text)
    {
        if (!stringMap.empty()) {
            const auto found = stringMap.find(text);
            if (found != stringMap.end()) {
                return found->second;
            }
        }
        UTIL_ASSERT(stringMap.size() < (65535));

        const auto id = static_cast<std::uint16_t>(stringMap.size());
        // Each string is allocated on its own and never moves, so the map's keys and the
        // references handed out stay valid as the vector grows.
        strings.push_back(std::make_unique<const std::string>(text));
        try {
            stringMap.emplace(std::cref(*strings.back()), id);
        } catch (...) {
            strings.pop_back();
            throw;
        }
        return id;
    }

    const std::string& get(std::uint16_t id)
    {
        UTIL_ASSERT(id < strings.size());
        return *strings[id];
    }

    // The index is the id.
    std::vector<std::unique_ptr<const std::string>> strings;
    std::unordered_map<std::reference_wrapper<const std::string>, std::uint16_t, ContentHash,
                       ContentEqual>
        stringMap;
};

StringStore16::StringStore16() : m_impl(std::make_unique<StringStore16Impl>()) {}

StringStore16::~StringStore16() = default;

std::uint16_t StringStore16::put(const std::string& text)
{
    return m_impl->put(text);
}

const std::string& StringStore16::get(std::uint16_t id) const
{
    return m_impl->get(id);
}

} // namespace util
