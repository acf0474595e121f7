#pragma once

#include <agent/config/structured/ConfigNode.h>

#include <rapidjsonutil/RapidJson.h>

#include <memory>
#include <string>

namespace agent::config::structured::detail {

/// A view of one value of a parsed JSON document: the raw configuration as the server sent
/// it. Nodes cut from one document share it. Value getters never throw: what does not convert
/// reads as the empty text, 0 or false.
class JsonNode final : public ConfigNode {
public:
    /// Parses the text (nesting limited to 1024 levels); a text that does not parse, the empty
    /// one included, gives a node showing JSON null. Never throws for bad input.
    static std::shared_ptr<JsonNode> fromText(const std::string& text);

    JsonNode(std::shared_ptr<const rapidjson::Document> document, const rapidjson::Value* value)
        : m_document(std::move(document)), m_value(value)
    {
    }

    int getValueType() const override;
    bool isContainer() const override;
    bool isLeaf() const override { return !isContainer(); }
    bool isNull() const override { return m_value->IsNull(); }
    std::string getValueString() const override;
    /// Integers keep their 64 bits, other numbers are truncated toward zero (and clamped to
    /// the int64 range), strings are read as their leading decimal number (0 when there is
    /// none or it does not fit), everything else is 0.
    std::int64_t getValueNumber() const override;
    /// A JSON boolean, or true for the exact string "true".
    bool getValueBool() const override;
    bool hasChild(const std::string& name) const override;
    /// An object member (std::out_of_range "child does not exist" when absent) or an array
    /// element (std::invalid_argument / std::out_of_range for a name that is no index in the
    /// array); ConfigException "no such child" for other values.
    ConfigNodePtr getChild(const std::string& name) const override;
    std::size_t getChildCount() const override;
    std::string getChildName(std::size_t index) const override;

private:
    std::shared_ptr<const rapidjson::Document> m_document;
    const rapidjson::Value* m_value;
};

} // namespace agent::config::structured::detail
