#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace agent::config::structured {

class ConfigNode;
class ConfigPath;

using ConfigNodePtr = std::shared_ptr<ConfigNode>;

/// What a node holds.
enum ConfigValueType : int {
    VALUE_NONE = 0, ///< a container: object, array or mapped container
    VALUE_NUMBER = 1,
    VALUE_BOOLEAN = 2,
    VALUE_STRING = 3,
    VALUE_NULL = 4,
};

/// One node of a structured configuration tree: a view into parsed JSON, a container of
/// named children, or one typed value. Nodes are shared between trees and never change once
/// their tree is published, so readers need no lock.
class ConfigNode {
public:
    virtual ~ConfigNode();

    virtual int getValueType() const = 0;
    virtual bool isContainer() const = 0;
    virtual bool isLeaf() const = 0;
    virtual bool isNull() const = 0;
    virtual std::string getValueString() const = 0;
    virtual std::int64_t getValueNumber() const = 0;
    virtual bool getValueBool() const = 0;
    virtual bool hasChild(const std::string& name) const = 0;
    virtual ConfigNodePtr getChild(const std::string& name) const = 0;
    virtual std::size_t getChildCount() const = 0;
    virtual std::string getChildName(std::size_t index) const = 0;

    /// The node the path names below root (root itself for the empty path); throws
    /// ConfigException "Config path not found: <path>" when a segment is missing.
    static ConfigNodePtr find(ConfigNodePtr root, const ConfigPath& path);
    /// The same walk without throwing for a missing segment: null then.
    static ConfigNodePtr tryFind(ConfigNodePtr root, const ConfigPath& path);
    /// Adds child under name to parent, which must be a container; a name already taken keeps
    /// its first child. Throws ConfigException "Config node not found: <name>" when parent is
    /// null or no container.
    static void insert(const ConfigNodePtr& parent, const std::string& name, ConfigNodePtr child);
    /// Walks the path from root, creating an empty container for every missing segment, and
    /// returns the last node reached.
    static ConfigNodePtr ensureContainers(ConfigNodePtr root, const ConfigPath& path);
};

} // namespace agent::config::structured
