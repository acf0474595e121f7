#include <util/CaseFolding.h>

#include <util/StringFunctions.h>

namespace util {

std::string toLowerAscii(const char* text, std::size_t length)
{
    std::string result(text, length);
    toLowerAsciiInPlace(result);
    return result;
}

} // namespace util
