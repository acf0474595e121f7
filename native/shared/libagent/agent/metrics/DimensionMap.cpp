#include <agent/metrics/DimensionMap.h>

#include <array>
#include <cstring>

namespace agent::metrics {

std::string_view dimensionKeyText(DimensionKeyType type) noexcept
{
    static constexpr std::array<std::string_view, 9> KEYS{"zb_pid", "zb_host",    "zb_pgi",
                                                          "zb_nic", "zb_disk",    "zb_server",
                                                          "zb_az",  "zb_hv_disk", "zb_geoloc"};
    const auto index = static_cast<std::int32_t>(type);
    if (index < 0 || index >= static_cast<std::int32_t>(KEYS.size())) {
        return {};
    }
    return KEYS[static_cast<std::size_t>(index)];
}

bool DimensionMap::add(std::string_view key, std::string_view value, std::uint16_t ccsid)
{
    return m_entries.try_emplace(std::string(key), DimensionValue{std::string(value), ccsid})
        .second;
}

bool DimensionMap::add(std::string_view key, std::uint64_t number)
{
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    char buffer[16];
    char* end = buffer + sizeof buffer;
    char* p = end;
    do {
        *--p = DIGITS[number & 0xF];
        number >>= 4;
    } while (number != 0);
    return add(key, std::string_view(p, static_cast<std::size_t>(end - p)), 367);
}

bool DimensionMap::add(DimensionKeyType key, std::uint64_t number)
{
    return add(dimensionKeyText(key), number);
}

std::string DimensionMap::toString() const
{
    if (m_entries.empty()) {
        return "[]";
    }
    std::string text = "[ ";
    bool first = true;
    for (const auto& [key, value] : m_entries) {
        if (!first) {
            text += ", ";
        }
        first = false;
        text += "{ '";
        text += key;
        text += "', { '";
        text += value.value;
        text += "', ";
        text += std::to_string(value.ccsid);
        text += " }}";
    }
    text += " ]";
    return text;
}

int DimensionMap::compare(const DimensionMap& a, const DimensionMap& b) noexcept
{
    if (a.size() != b.size()) {
        return a.size() < b.size() ? -1 : 1;
    }
    for (auto left = a.begin(), right = b.begin(); left != a.end(); ++left, ++right) {
        if (int c = std::strcmp(left->first.c_str(), right->first.c_str()); c != 0) {
            return c;
        }
        if (int c = std::strcmp(left->second.value.c_str(), right->second.value.c_str()); c != 0) {
            return c;
        }
        if (left->second.ccsid != right->second.ccsid) {
            return left->second.ccsid < right->second.ccsid ? -1 : 1;
        }
    }
    return 0;
}

} // namespace agent::metrics
