#include <agent/config/structured/detail/ValueNode.h>

#include <agent/config/ConfigException.h>

namespace agent::config::structured::detail {

std::string ValueNode::getValueString() const
{
    return boost::any_cast<std::string>(m_value);
}

std::int64_t ValueNode::getValueNumber() const
{
    return boost::any_cast<std::int64_t>(m_value);
}

bool ValueNode::getValueBool() const
{
    return boost::any_cast<bool>(m_value);
}

ConfigNodePtr ValueNode::getChild(const std::string&) const
{
    AGENT_CONFIG_THROW("no such child");
}

std::string ValueNode::getChildName(std::size_t) const
{
    AGENT_CONFIG_THROW("no such child");
}

} // namespace agent::config::structured::detail
