#include <agent/config/structured/detail/JsonNode.h>

#include <agent/config/ConfigException.h>

#include <rapidjsonutil/Extractor.h>
#include <rapidjsonutil/Parse.h>

#include <stdexcept>

namespace agent::config::structured::detail {

namespace {

const rapidjson::Value* findMember(const rapidjson::Value& object, const std::string& name)
{
    const auto it = object.FindMember(rapidjson::StringRef(name.data(), name.size()));
    return it == object.MemberEnd() ? nullptr : &it->value;
}

/// std::stoi's reading of an array index: leading blanks and a sign, trailing text ignored;
/// throws std::invalid_argument or std::out_of_range.
int toIndex(const std::string& name)
{
    return std::stoi(name);
}

} // namespace

std::shared_ptr<JsonNode> JsonNode::fromText(const std::string& text)
{
    auto document = std::make_shared<rapidjson::Document>();
    // On failure the document stays as made: null. The error is not wanted here; the hive
    // reports a source that is no container.
    (void)rapidjsonutil::parse(*document, text, rapidjsonutil::DEFAULT_DEPTH_LIMIT);
    const rapidjson::Value* root = document.get();
    return std::make_shared<JsonNode>(std::move(document), root);
}

int JsonNode::getValueType() const
{
    switch (m_value->GetType()) {
    case rapidjson::kNumberType:
        return VALUE_NUMBER;
    case rapidjson::kTrueType:
    case rapidjson::kFalseType:
        return VALUE_BOOLEAN;
    case rapidjson::kStringType:
        return VALUE_STRING;
    case rapidjson::kNullType:
        return VALUE_NULL;
    default:
        return VALUE_NONE;
    }
}

bool JsonNode::isContainer() const
{
    return m_value->IsObject() || m_value->IsArray();
}

std::string JsonNode::getValueString() const
{
    if (!m_value->IsString()) {
        return {};
    }
    return std::string(m_value->GetString(), m_value->GetStringLength());
}

std::int64_t JsonNode::getValueNumber() const
{
    if (m_value->IsNumber()) {
        return rapidjsonutil::Extractor(*m_value).getInt64OrZero();
    }
    if (!m_value->IsString()) {
        return 0;
    }
    const std::string text = getValueString();
    try {
        if (text.find('-') != std::string::npos) {
            return static_cast<std::int64_t>(std::stoll(text, nullptr, 10));
        }
        return static_cast<std::int64_t>(std::stoull(text, nullptr, 10));
    } catch (const std::logic_error&) { // no digits, or out of range
        return 0;
    }
}

bool JsonNode::getValueBool() const
{
    if (m_value->IsBool()) {
        return m_value->GetBool();
    }
    return m_value->IsString() && getValueString() == "true";
}

bool JsonNode::hasChild(const std::string& name) const
{
    if (m_value->IsObject()) {
        return findMember(*m_value, name) != nullptr;
    }
    if (m_value->IsArray()) {
        try {
            const int index = toIndex(name);
            return index >= 0 && static_cast<std::size_t>(index) < m_value->Size();
        } catch (const std::logic_error&) {
            return false;
        }
    }
    return false;
}

ConfigNodePtr JsonNode::getChild(const std::string& name) const
{
    if (m_value->IsObject()) {
        const rapidjson::Value* member = findMember(*m_value, name);
        if (member == nullptr) {
            throw std::out_of_range("child does not exist");
        }
        return std::make_shared<JsonNode>(m_document, member);
    }
    if (m_value->IsArray()) {
        const int index = toIndex(name);
        if (index < 0 || static_cast<std::size_t>(index) >= m_value->Size()) {
            throw std::out_of_range("child does not exist");
        }
        return std::make_shared<JsonNode>(m_document, &(*m_value)[static_cast<std::size_t>(index)]);
    }
    AGENT_CONFIG_THROW("no such child");
}

std::size_t JsonNode::getChildCount() const
{
    if (m_value->IsObject()) {
        return m_value->MemberCount();
    }
    if (m_value->IsArray()) {
        return m_value->Size();
    }
    return 0;
}

std::string JsonNode::getChildName(std::size_t index) const
{
    if (m_value->IsObject()) {
        if (index >= m_value->MemberCount()) {
            return {};
        }
        const auto& name = (m_value->MemberBegin() + static_cast<std::ptrdiff_t>(index))->name;
        return std::string(name.GetString(), name.GetStringLength());
    }
    if (m_value->IsArray()) {
        return std::to_string(index);
    }
    return {};
}

} // namespace agent::config::structured::detail
