#include <agent/OptionSet.h>

#include <agent/config/structured/ConfigPath.h>

#include <zq/boolean.h>

#include <cstdlib>

namespace agent {

void OptionSet::put(const std::string& name, const std::string& value)
{
    m_values.insert_or_assign(name, value);
}

bool OptionSet::tryGetString(const std::string& path, std::string& out)
{
    const config::structured::ConfigPath configPath(path);
    const auto& segments = configPath.getSegments();
    if (segments.empty() || (segments.front() != "booleanMap" && segments.front() != "longMap" &&
                             segments.front() != "stringMap")) {
        return false;
    }
    const auto it = m_values.find(segments.back());
    if (it == m_values.end()) {
        return false;
    }
    out = it->second;
    return true;
}

bool OptionSet::tryGetNumber(const std::string& path, std::int64_t& out)
{
    std::string text;
    if (!tryGetString(path, text)) {
        return false;
    }
    // strtoll rather than atoll: a number beyond the range saturates instead of being undefined.
    out = std::strtoll(text.c_str(), nullptr, 10);
    return true;
}

bool OptionSet::tryGetBool(const std::string& path, bool& out)
{
    std::string text;
    if (!tryGetString(path, text)) {
        return false;
    }
    out = zq_parseBoolean(text.data(), text.size()) == ZQ_BOOL_TRUE;
    return true;
}

} // namespace agent
