#include <rapidjsonutil/Extractor.h>

#include <rapidjsonutil/RapidJSONErrorCategory.h>

#include <fmt/format.h>

#include <vector>

namespace rapidjsonutil {

namespace {

// Depth-first search for the value's address, collecting the segments on the way down.
bool findPath(const rapidjson::Value& node, const rapidjson::Value* target,
              std::vector<std::string>& segments)
{
    if (&node == target) {
        return true;
    }
    if (node.IsObject()) {
        for (const auto& member : node.GetObject()) {
            segments.emplace_back(member.name.GetString(), member.name.GetStringLength());
            if (findPath(member.value, target, segments)) {
                return true;
            }
            segments.pop_back();
        }
    } else if (node.IsArray()) {
        std::size_t index = 0;
        for (const auto& element : node.GetArray()) {
            segments.push_back(std::to_string(index++));
            if (findPath(element, target, segments)) {
                return true;
            }
            segments.pop_back();
        }
    }
    return false;
}

} // namespace

std::string Extractor::path() const
{
    std::vector<std::string> segments;
    findPath(*m_root, m_value, segments);
    return fmt::format("/{}", fmt::join(segments, "/"));
}

std::string_view Extractor::getStringView() const
{
    if (!m_value->IsString()) {
        throwTypeMismatch("std::string");
    }
    return std::string_view(m_value->GetString(), m_value->GetStringLength());
}

std::string Extractor::getString() const
{
    return std::string(getStringView());
}

rapidjson::Value::ConstArray Extractor::getArray() const
{
    if (!m_value->IsArray()) {
        throwTypeMismatch("array");
    }
    return m_value->GetArray();
}

void Extractor::throwTypeMismatch(const char* expected) const
{
    throw Error(fmt::format("rapidjsonutil::Extractor: cannot extract {} when type is {}. Path: {}",
                            expected, static_cast<int>(m_value->GetType()), path()),
                makeErrorCode(rapidjson::kParseErrorUnspecificSyntaxError));
}

void copyString(const Extractor& extractor, std::string& out)
{
    out.assign(extractor.getStringView());
}

} // namespace rapidjsonutil
