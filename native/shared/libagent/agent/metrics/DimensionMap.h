#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace agent::metrics {

/// A dimension's value text with its IBM CCSID (367 US-ASCII, 1209 UTF-8).
struct DimensionValue {
    std::string value;
    std::uint16_t ccsid = 367;

    bool operator==(const DimensionValue&) const = default;
};

/// The predefined dimension keys.
enum class DimensionKeyType : std::int32_t {
    PID = 0,
    HOST = 1,
    PGI = 2,
    NIC = 3,
    DISK = 4,
    SERVER = 5,
    AZ = 6,
    HV_DISK = 7,
    GEOLOCATION = 8,
};

/// The key text of a predefined key ("zb_pid" ...); empty for any other value.
std::string_view dimensionKeyText(DimensionKeyType type) noexcept;

/// The dimensions that qualify a series: each key once, the first value added stays. Kept in
/// key order, so maps with the same entries walk alike whatever order they were filled in.
class DimensionMap {
public:
    using Entries = std::map<std::string, DimensionValue, std::less<>>;
    using const_iterator = Entries::const_iterator;

    /// Inserts the entry when the key is absent; true when it inserted.
    bool add(std::string_view key, std::string_view value, std::uint16_t ccsid);
    /// The number in upper-case hexadecimal without leading zeros ("0" for zero), CCSID 367.
    bool add(std::string_view key, std::uint64_t number);
    bool add(DimensionKeyType key, std::uint64_t number);

    std::size_t size() const noexcept { return m_entries.size(); }
    bool empty() const noexcept { return m_entries.empty(); }
    const_iterator begin() const noexcept { return m_entries.begin(); }
    const_iterator end() const noexcept { return m_entries.end(); }

    /// "[]", or "[ { 'key', { 'value', ccsid }}, ... ]".
    std::string toString() const;

    /// Fewer entries first; then entry by entry key, value (both as C strings) and CCSID.
    static int compare(const DimensionMap& a, const DimensionMap& b) noexcept;

private:
    Entries m_entries;
};

} // namespace agent::metrics
