#pragma once

#include <agent/config/structured/ConfigNode.h>

#include <map>
#include <string>
#include <vector>

namespace agent::config::structured::detail {

/// A node with named children: the mapped configuration. Children are found by name and
/// listed in insertion order. Filled only before its tree is published.
class ContainerNode final : public ConfigNode {
public:
    int getValueType() const override { return VALUE_NONE; }
    bool isContainer() const override { return true; }
    bool isLeaf() const override { return false; }
    bool isNull() const override { return false; }
    std::string getValueString() const override;
    std::int64_t getValueNumber() const override;
    bool getValueBool() const override;
    bool hasChild(const std::string& name) const override;
    /// Throws std::out_of_range "child does not exist" for an unknown name.
    ConfigNodePtr getChild(const std::string& name) const override;
    std::size_t getChildCount() const override { return m_childNames.size(); }
    /// Throws std::out_of_range for an index not below getChildCount().
    std::string getChildName(std::size_t index) const override;

    /// Adds the child unless the name is taken: the first child of a name stays.
    void addChild(const std::string& name, ConfigNodePtr child);

private:
    std::map<std::string, ConfigNodePtr> m_children;
    std::vector<std::string> m_childNames;
};

} // namespace agent::config::structured::detail
