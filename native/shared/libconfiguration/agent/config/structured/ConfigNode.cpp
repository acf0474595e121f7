#include <agent/config/structured/ConfigNode.h>

#include <agent/config/ConfigException.h>
#include <agent/config/structured/ConfigPath.h>
#include <agent/config/structured/detail/ContainerNode.h>

namespace agent::config::structured {

ConfigNode::~ConfigNode() = default;

ConfigNodePtr ConfigNode::tryFind(ConfigNodePtr root, const ConfigPath& path)
{
    ConfigNodePtr node = std::move(root);
    for (const auto& segment : path.getSegments()) {
        if (node == nullptr || !node->hasChild(segment)) {
            return nullptr;
        }
        node = node->getChild(segment);
    }
    return node;
}

ConfigNodePtr ConfigNode::find(ConfigNodePtr root, const ConfigPath& path)
{
    ConfigNodePtr node = tryFind(std::move(root), path);
    if (node == nullptr) {
        AGENT_CONFIG_THROW("Config path not found: " + path.toString());
    }
    return node;
}

void ConfigNode::insert(const ConfigNodePtr& parent, const std::string& name, ConfigNodePtr child)
{
    auto* container = dynamic_cast<detail::ContainerNode*>(parent.get());
    if (container == nullptr) {
        AGENT_CONFIG_THROW("Config node not found: " + name);
    }
    container->addChild(name, std::move(child));
}

ConfigNodePtr ConfigNode::ensureContainers(ConfigNodePtr root, const ConfigPath& path)
{
    ConfigNodePtr node = std::move(root);
    for (const auto& segment : path.getSegments()) {
        if (node != nullptr && node->hasChild(segment)) {
            node = node->getChild(segment);
        } else {
            auto container = std::make_shared<detail::ContainerNode>();
            insert(node, segment, container);
            node = std::move(container);
        }
    }
    return node;
}

} // namespace agent::config::structured
