#include <util/CaseFolding.h>

namespace util {

std::string toLowerAscii(const char* text, std::size_t length)
{
    std::string result(text, length);
    for (char& c : result) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c + ('a' - 'A'));
        }
    }
    return result;
}

} // namespace util
