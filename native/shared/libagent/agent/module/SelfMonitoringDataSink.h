#pragma once

#include <util/ISelfMonitoringDataSink.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace agent::module {

/// What the providers of one self-monitoring collection wrote, by key. A value is kept as the
/// first number of an otherwise empty counter record.
class SelfMonitoringDataSink final : public util::ISelfMonitoringDataSink {
public:
    enum class Kind : std::uint8_t { VALUE = 0, COUNTER = 1 };

    struct Entry {
        util::SelfMonitoringCounter counter;
        Kind kind = Kind::VALUE;
    };
    using Entries = std::unordered_map<std::string, Entry>;

    void setValue(std::string_view key, double value) override;
    void setCounter(std::string_view key, const util::SelfMonitoringCounter& counter) override;

    const Entries& entries() const noexcept { return m_entries; }

    /// The debug form of one entry: "<key> (double): <value>" or
    /// "<key> (counter): { min=… max=… sum=… cnt=… avg=… last=… }".
    static std::string describe(const std::string& key, const Entry& entry);

private:
    Entry& entryOf(std::string_view key);

    Entries m_entries;
};

} // namespace agent::module
