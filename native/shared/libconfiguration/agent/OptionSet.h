#pragma once

#include <agent/config/structured/ConfigAccessor.h>

#include <string>
#include <unordered_map>

namespace util {
class Log;
} // namespace util

namespace agent {

/// Name/value texts of agent arguments and debug-flag entries that begin with "debug" or
/// "option", offered to readers of the structured configuration. A path must begin with
/// "booleanMap", "longMap" or "stringMap" (all three read the one map); its last segment is
/// the name. Filled before the agent runs and only read afterwards.
class OptionSet final : public config::structured::ConfigAccessor {
public:
    /// The log, when given, takes the warning about a number that does not read.
    explicit OptionSet(util::Log* log = nullptr) noexcept : m_log(log) {}

    /// Creates or replaces the entry.
    void put(const std::string& name, const std::string& value);

    /// The value as a whole decimal number, as a LONG option reads it; a text that is none
    /// (trailing text, blank, beyond int64) is refused with a warning naming the entry, and the
    /// reader keeps its default.
    bool tryGetNumber(const std::string& path, std::int64_t& out) override;
    /// True only for a true word ("true", "yes", "on", "1"); anything else reads as false.
    bool tryGetBool(const std::string& path, bool& out) override;
    bool tryGetString(const std::string& path, std::string& out) override;

private:
    util::Log* m_log;
    std::unordered_map<std::string, std::string> m_values;
};

} // namespace agent
