#include <agent/OptionSet.h>

#include <agent/Option.h>
#include <agent/config/structured/ConfigPath.h>

#include <util/Log.h>

#include <zq/boolean.h>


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
    const std::string name = config::structured::ConfigPath(path).getSegments().back();
    std::int64_t value = out;
    Option reader(OptionType::LONG, &value, name);
    std::string message;
    if (!reader.setFromText(text.c_str(), message)) {
        util::Log::logPrintf(m_log, util::Log::LEVEL_WARNING, "for option '%s': %s",
                             name.c_str(), message.c_str());
        return false;
    }
    out = value;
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
