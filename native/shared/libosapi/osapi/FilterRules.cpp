#include <osapi/FilterRules.h>

#include <osapi/StringList.h>

#include <basics/string/WildcardMatch.h>
#include <util/Log.h>
#include <util/RuntimeConfig.h>

#include <algorithm>
#include <cctype>

namespace osapi {

namespace {

std::string trimmed(std::string text)
{
    trim(text);
    return text;
}

bool anyDiskRuleMatches(const std::vector<FilterRules::DiskRule>& rules, const std::string& type,
                        const std::string& directory)
{
    return std::any_of(rules.begin(), rules.end(), [&](const FilterRules::DiskRule& rule) {
        return rule.first.matches(type) && rule.second.matches(directory);
    });
}

bool anyListMatches(const std::vector<WildcardList>& lists, const std::string& name)
{
    return std::any_of(lists.begin(), lists.end(),
                       [&](const WildcardList& list) { return list.matches(name); });
}

} // namespace

WildcardList::WildcardList(std::string text) : pattern(std::move(text))
{
    StringList pieces;
    pieces.splitBy(pattern, separators);
    pieces.sortUnique();
    alternatives.assign(pieces.begin(), pieces.end());
}

bool WildcardList::matches(const std::string& text) const
{
    return std::any_of(alternatives.begin(), alternatives.end(), [&](const std::string& a) {
        return basics::string::wildcardMatch(text, a, caseSensitive, exactMatch);
    });
}

FilterRules::FilterRules(util::RuntimeConfig* config, util::Log* log)
{
    if (config == nullptr) {
        return;
    }
    const std::string inclusions = config->registerString(INCLUSIONS_PROPERTY, "").get();
    const std::string exclusions = config->registerString(EXCLUSIONS_PROPERTY, "").get();
    parse(inclusions, exclusions, log);
}

bool FilterRules::parse(const std::string& inclusions, const std::string& exclusions,
                        util::Log* log)
{
    diskInclusions.clear();
    diskExclusions.clear();
    nicInclusions.clear();
    nicExclusions.clear();
    ipRules.clear();
    decisions.clear();
    const bool inclusionsOk = parseText(inclusions, true, log);
    const bool exclusionsOk = parseText(exclusions, false, log);
    return inclusionsOk && exclusionsOk;
}

bool FilterRules::parseText(const std::string& text, bool inclusion, util::Log* log)
{
    bool ok = true;
    std::string::size_type start = 0;
    while (start <= text.size()) {
        std::string::size_type end = text.find(';', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string rule = trimmed(text.substr(start, end - start));
        start = end + 1;
        if (rule.empty() || parseRule(rule, inclusion)) {
            continue;
        }
        ok = false;
        if (util::Log::isLoggable(log, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(log, util::Log::LEVEL_WARNING,
                                    "Error parsing {} rule '{}' from '{}'",
                                    inclusion ? "inclusion" : "exclusion", rule, text);
        }
    }
    return ok;
}

bool FilterRules::parseRule(const std::string& rule, bool inclusion)
{
    const std::string::size_type open = rule.find('(');
    if (open == std::string::npos) {
        return false;
    }
    std::string kind = trimmed(rule.substr(0, open));
    std::transform(kind.begin(), kind.end(), kind.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (kind != "ip" && kind != "disk" && kind != "nic") {
        return false;
    }
    const std::string::size_type close = rule.rfind(')');
    if (close == std::string::npos || close < open) {
        return false;
    }
    const std::string arguments = rule.substr(open + 1, close - open - 1);
    if (kind == "ip") {
        ipRules.emplace_back(trimmed(arguments));
        return true;
    }
    const std::string::size_type comma = arguments.find(',');
    if (comma == std::string::npos) {
        return false;
    }
    if (!WildcardList(trimmed(arguments.substr(0, comma))).matches("linux")) {
        return true; // a rule for another system
    }
    const std::string rest = arguments.substr(comma + 1);
    if (kind == "nic") {
        (inclusion ? nicInclusions : nicExclusions).emplace_back(trimmed(rest));
        return true;
    }
    const std::string::size_type second = rest.find(',');
    if (second == std::string::npos) {
        return false;
    }
    (inclusion ? diskInclusions : diskExclusions)
        .emplace_back(WildcardList(trimmed(rest.substr(0, second))),
                      WildcardList(trimmed(rest.substr(second + 1))));
    return true;
}

bool FilterRules::isDiskFiltered(const char* type, const char* directory) const
{
    const std::string typeText = type != nullptr ? type : "";
    const std::string directoryText = directory != nullptr ? directory : "";
    const std::string key = "disk|" + typeText + "|" + directoryText;
    if (const auto found = decisions.find(key); found != decisions.end()) {
        return found->second;
    }
    const bool filtered = !anyDiskRuleMatches(diskInclusions, typeText, directoryText) &&
                          anyDiskRuleMatches(diskExclusions, typeText, directoryText);
    decisions.emplace(key, filtered);
    return filtered;
}

bool FilterRules::isNicFiltered(const char* name) const
{
    const std::string nameText = name != nullptr ? name : "";
    const std::string key = "nic|" + nameText;
    if (const auto found = decisions.find(key); found != decisions.end()) {
        return found->second;
    }
    const bool filtered =
        !anyListMatches(nicInclusions, nameText) && anyListMatches(nicExclusions, nameText);
    decisions.emplace(key, filtered);
    return filtered;
}

} // namespace osapi
