#pragma once

#include <agent/config/structured/ConfigNode.h>

#include <boost/any.hpp>

namespace agent::config::structured::detail {

/// One typed value of the mapped configuration: a number (int64_t), a boolean or a string,
/// or null. Immutable. A getter of another kind than the one held throws boost::bad_any_cast.
class ValueNode final : public ConfigNode {
public:
    explicit ValueNode(std::int64_t value) : m_valueType(VALUE_NUMBER), m_value(value) {}
    explicit ValueNode(bool value) : m_valueType(VALUE_BOOLEAN), m_value(value) {}
    explicit ValueNode(std::string value) : m_valueType(VALUE_STRING), m_value(std::move(value)) {}
    /// Without it a literal text would pick the bool constructor.
    explicit ValueNode(const char* value) : ValueNode(std::string(value)) {}
    /// A null value.
    ValueNode() : m_valueType(VALUE_NULL) {}

    int getValueType() const override { return m_valueType; }
    bool isContainer() const override { return false; }
    bool isLeaf() const override { return true; }
    bool isNull() const override { return m_valueType == VALUE_NULL; }
    std::string getValueString() const override;
    std::int64_t getValueNumber() const override;
    bool getValueBool() const override;
    bool hasChild(const std::string&) const override { return false; }
    /// Throws ConfigException "no such child".
    ConfigNodePtr getChild(const std::string& name) const override;
    std::size_t getChildCount() const override { return 0; }
    /// Throws ConfigException "no such child".
    std::string getChildName(std::size_t index) const override;

private:
    int m_valueType;
    boost::any m_value;
};

} // namespace agent::config::structured::detail
