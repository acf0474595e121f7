#include <agent/config/structured/detail/ContainerNode.h>

#include <agent/config/ConfigException.h>

#include <stdexcept>

namespace agent::config::structured::detail {

std::string ContainerNode::getValueString() const
{
    AGENT_CONFIG_THROW("no such value");
}

std::int64_t ContainerNode::getValueNumber() const
{
    AGENT_CONFIG_THROW("no such value");
}

bool ContainerNode::getValueBool() const
{
    AGENT_CONFIG_THROW("no such value");
}

bool ContainerNode::hasChild(const std::string& name) const
{
    return m_children.count(name) != 0;
}

ConfigNodePtr ContainerNode::getChild(const std::string& name) const
{
    const auto it = m_children.find(name);
    if (it == m_children.end()) {
        throw std::out_of_range("child does not exist");
    }
    return it->second;
}

std::string ContainerNode::getChildName(std::size_t index) const
{
    return m_childNames.at(index);
}

void ContainerNode::addChild(const std::string& name, ConfigNodePtr child)
{
    if (m_children.emplace(name, std::move(child)).second) {
        m_childNames.push_back(name);
    }
}

} // namespace agent::config::structured::detail
