#pragma once

#include <rapidjsonutil/Error.h>
#include <rapidjsonutil/RapidJson.h>

#include <string>
#include <string_view>

namespace rapidjsonutil {

/// Typed reading of one value of a parsed document that fails loudly: a read of the wrong
/// type throws Error naming the type found and the value's path in the document. Small and
/// copyable; the document must outlive it. Extractors of values below the same root share
/// it, which is what makes the path computable.
class Extractor {
public:
    explicit Extractor(const rapidjson::Value& root) noexcept : m_root(&root), m_value(&root) {}
    Extractor(const rapidjson::Value& root, const rapidjson::Value& value) noexcept
        : m_root(&root), m_value(&value)
    {
    }

    /// An extractor of another value below the same root.
    Extractor withValue(const rapidjson::Value& value) const noexcept
    {
        return Extractor(*m_root, value);
    }

    const rapidjson::Value* value() const noexcept { return m_value; }
    const rapidjson::Value* root() const noexcept { return m_root; }

    /// "/" and the member names and element indices from the root down, such as "/a/1"; the
    /// root's path is "/". Walks the document, so only error texts ask for it.
    std::string path() const;

    /// The string as stored, embedded NUL bytes included.
    std::string_view getStringView() const;
    std::string getString() const;

    rapidjson::Value::ConstArray getArray() const;

private:
    [[noreturn]] void throwTypeMismatch(const char* expected) const;

    const rapidjson::Value* m_root;
    const rapidjson::Value* m_value;
};

/// out = the extractor's string value; throws like Extractor::getStringView.
void copyString(const Extractor& extractor, std::string& out);

} // namespace rapidjsonutil
