#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace util {
class Log;
class RuntimeConfig;
} // namespace util

namespace osapi {

/// One comma-separated list of wildcard patterns ('*' any run, '?' one character), matched
/// against a whole text, case-sensitively. The alternatives are trimmed, sorted and unique.
struct WildcardList {
    explicit WildcardList(std::string pattern);

    /// Whether any alternative matches the whole text.
    bool matches(const std::string& text) const;

    std::string pattern;
    std::string separators = ",";
    std::vector<std::string> alternatives;
    bool caseSensitive = true;
    bool exactMatch = true;
};

/// Which mounts and network interfaces are left out of the reports. Two rule texts, each a
/// ';'-separated list of disk(os, type, directories), nic(os, names) and ip(patterns); an
/// inclusion always beats an exclusion, and without exclusions nothing is left out.
///
/// Answers are cached per mount or interface, so one object serves one thread at a time.
class FilterRules {
public:
    static constexpr const char* INCLUSIONS_PROPERTY = "agent.osapi.filterrules.inclusions";
    static constexpr const char* EXCLUSIONS_PROPERTY = "agent.osapi.filterrules.exclusions";

    FilterRules() = default;
    /// The rules of the two runtime properties' current texts (none without a config); bad
    /// rules are logged and skipped.
    FilterRules(util::RuntimeConfig* config, util::Log* log);

    /// Replaces every rule and empties the cache; false when any rule of either text was bad
    /// (it is logged at warning and skipped, the others apply).
    bool parse(const std::string& inclusions, const std::string& exclusions, util::Log* log);

    /// True: leave the mount of this type at this directory out.
    bool isDiskFiltered(const char* type, const char* directory) const;
    /// True: leave this interface out.
    bool isNicFiltered(const char* name) const;

    using DiskRule = std::pair<WildcardList, WildcardList>; // file-system type, directory

    std::vector<DiskRule> diskInclusions;
    std::vector<DiskRule> diskExclusions;
    std::vector<WildcardList> nicInclusions;
    std::vector<WildcardList> nicExclusions;
    std::vector<WildcardList> ipRules;
    mutable std::map<std::string, bool> decisions;

private:
    bool parseText(const std::string& text, bool inclusion, util::Log* log);
    bool parseRule(const std::string& rule, bool inclusion);
};

} // namespace osapi
