#include <agent/config/structured/ConfigPath.h>

#include <agent/config/ConfigException.h>

namespace agent::config::structured {

ConfigPath::ConfigPath(const std::string& text)
{
    std::string::size_type start = 0;
    while (start <= text.size()) {
        std::string::size_type end = text.find('/', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        if (end > start) {
            m_segments.emplace_back(text, start, end - start);
        }
        start = end + 1;
    }
}

std::string ConfigPath::toString() const
{
    std::string text;
    for (const auto& segment : m_segments) {
        if (!text.empty()) { // segments are never empty
            text += '/';
        }
        text += segment;
    }
    return text;
}

ConfigPath ConfigPath::getParent() const
{
    if (m_segments.empty()) {
        AGENT_CONFIG_THROW("no parent path");
    }
    ConfigPath parent;
    parent.m_segments.assign(m_segments.begin(), m_segments.end() - 1);
    return parent;
}

std::string ConfigPath::getLastSegment() const
{
    return m_segments.empty() ? std::string() : m_segments.back();
}

} // namespace agent::config::structured
