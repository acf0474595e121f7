#include <technology/python/SplitQualifiedName.h>

#include <string_view>

namespace technology::python {

std::pair<basics::string::EncodedString, basics::string::EncodedString>
splitQualifiedName(const basics::string::EncodedString& qualifiedName)
{
    const std::string_view text = qualifiedName.bytes();
    const std::size_t dot = text.rfind('.');
    if (dot == std::string_view::npos) {
        return {basics::string::EncodedString(std::string(), qualifiedName.ccsid()),
                basics::string::EncodedString(std::string(text), qualifiedName.ccsid())};
    }
    return {
        basics::string::EncodedString(std::string(text.substr(0, dot)), qualifiedName.ccsid()),
        basics::string::EncodedString(std::string(text.substr(dot + 1)), qualifiedName.ccsid())};
}

} // namespace technology::python
