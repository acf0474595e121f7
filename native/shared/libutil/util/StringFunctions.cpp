#include <util/StringFunctions.h>

namespace util {

std::string_view trim(std::string_view text, std::string_view characters) noexcept
{
    const std::size_t first = text.find_first_not_of(characters);
    if (first == std::string_view::npos) {
        return {};
    }
    const std::size_t last = text.find_last_not_of(characters);
    return text.substr(first, last - first + 1);
}

void toLowerAsciiInPlace(std::string& text) noexcept
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c + ('a' - 'A'));
        }
    }
}

} // namespace util
