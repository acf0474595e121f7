#pragma once

#include <rapidjsonutil/RapidJson.h>
#include <util/RuntimeProperty.h>
#include <util/RuntimePropertyChange.h>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace util {

class Log;

/// The store of runtime properties: named boolean, integer and string values that code
/// registers once with a compiled default and reads through handles without a lock, and that
/// the configuration overwrites while the agent runs.
///
/// Every write carries a priority; a write below the priority of the last accepted write to
/// the same property is ignored, so a locally configured value is not overridden by one of
/// lower standing. Each value type has its own table, guarded by a spin word; no operation
/// holds two tables at once.
class RuntimeConfig {
public:
    /// Priorities in use.
    static constexpr int PRIORITY_REGISTRATION = -1;
    static constexpr int PRIORITY_SERVER_RUNTIME_CONFIG = 1;
    static constexpr int PRIORITY_AGENT_STARTUP = 3;
    static constexpr int PRIORITY_OPTION = 5;
    static constexpr int PRIORITY_DEFAULT = 9999;
    static constexpr int PRIORITY_HIGHEST = 10000;

    enum class ApplyMode {
        /// Writes only the values given.
        MERGE = 0,
        /// Also resets every property of a table that the input does not name.
        REPLACE = 1,
    };

    struct PropertyValues {
        std::unordered_map<std::string, bool> booleanMap;
        std::unordered_map<std::string, int> longMap;
        std::unordered_map<std::string, std::string> stringMap;
    };

    /// The changes of a batch application, each vector sorted by name.
    struct Changes {
        std::vector<RuntimePropertyChange<bool>> booleans;
        std::vector<RuntimePropertyChange<int>> integers;
        std::vector<RuntimePropertyChange<std::string>> strings;
    };

    RuntimeConfig();
    ~RuntimeConfig();
    RuntimeConfig(const RuntimeConfig&) = delete;
    RuntimeConfig& operator=(const RuntimeConfig&) = delete;

    // Registration creates the property with the default, or records the default of one that
    // was only set so far; the first recorded default stays. The returned handle lives as
    // long as the store; copy it to keep it longer.
    const RuntimeProperty<bool>& registerBoolean(std::string_view name, bool defaultValue);
    const RuntimeProperty<bool>&
    registerBooleanProperty(const RuntimePropertyDefinition<bool>& definition);
    const RuntimeProperty<int>& registerInteger(std::string_view name, int defaultValue);
    const RuntimeProperty<int>&
    registerIntegerProperty(const RuntimePropertyDefinition<int>& definition);
    const RuntimeProperty<std::string>& registerString(std::string_view name,
                                                       const std::string& defaultValue);
    const RuntimeProperty<std::string>&
    registerStringProperty(const RuntimePropertyDefinition<std::string>& definition);

    // Writes the value unless the priority is below that of the last accepted write (an equal
    // one is accepted); alsoDefault makes it the property's default too. The result tells
    // whether the value changed. An accepted write stores its priority even when the value
    // stays the same.
    bool setBoolean(std::string_view name, bool value, int priority, bool alsoDefault);
    bool setBoolean(const RuntimePropertyDefinition<bool>& definition, bool value, int priority,
                    bool alsoDefault);
    bool setBooleanDefaultPriority(std::string_view name, bool value);
    bool setInteger(std::string_view name, int value, int priority, bool alsoDefault);
    bool setInteger(const RuntimePropertyDefinition<int>& definition, int value, int priority,
                    bool alsoDefault);
    bool setString(std::string_view name, const std::string& value, int priority, bool alsoDefault);

    bool hasBoolean(std::string_view name) const;
    bool hasInteger(std::string_view name) const;

    /// Writes a batch, table by table, holding each table for its whole step. In REPLACE mode
    /// every property the input does not name goes back to its default, or is removed when it
    /// has none (handles on it keep their last value).
    Changes apply(const PropertyValues& values, ApplyMode mode, int priority, bool alsoDefault);

    /// The values of a runtime configuration document: the members of its "booleanMap",
    /// "longMap" and "stringMap" objects. Booleans are true/false or a boolean word in a
    /// string; integers are 32-bit JSON integers or strings of an optional "-" and decimal
    /// digits; strings are strings. Any other value is skipped with an info line on the log
    /// (which may be null), as is a root or section that is not an object. Throws only
    /// std::bad_alloc.
    static PropertyValues loadOptionMaps(const rapidjson::Value& root, Log* log);

    /// The log texts of changes. The value of a string property whose name speaks of a
    /// secret (token, password, secret, key) is shown as "<hidden>".
    static std::string describeBooleanChange(const RuntimePropertyChange<bool>& change);
    static std::string describeIntegerChange(const RuntimePropertyChange<int>& change);
    static std::string describeStringChange(const RuntimePropertyChange<std::string>& change);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace util
