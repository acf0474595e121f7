#include <basics/string/WildcardMatch.h>

#include <algorithm>

namespace basics::string {

namespace {

char foldAscii(char c) noexcept
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

} // namespace

bool wildcardMatch(const std::string& text, std::string_view pattern, bool caseSensitive,
                   bool wholeText)
{
    std::string full;
    if (wholeText) {
        full.assign(pattern);
    } else {
        full.reserve(pattern.size() + 2);
        full.push_back('*');
        full.append(pattern);
        full.push_back('*');
    }
    // Matching stops at the first NUL of either side, as on C strings.
    full.resize(std::min(full.size(), full.find('\0')));

    if (std::all_of(full.begin(), full.end(), [](char c) { return c == '?'; }) &&
        full.size() == text.size()) {
        return true;
    }

    const auto same = [caseSensitive](char patternChar, char textChar) {
        return caseSensitive ? patternChar == textChar
                             : foldAscii(patternChar) == foldAscii(textChar);
    };
    const char* s = text.c_str();
    const char* p = full.c_str();

    while (*s != '\0' && *p != '*') {
        if (*p != '?' && !same(*p, *s)) {
            return false;
        }
        ++p;
        ++s;
    }

    // Where to resume after a mismatch: the pattern after the last '*' and the text one byte
    // further than the previous attempt.
    const char* patternRestart = nullptr;
    const char* textRestart = nullptr;
    while (*s != '\0') {
        if (*p == '*') {
            if (*++p == '\0') {
                return true;
            }
            patternRestart = p;
            textRestart = s + 1;
        } else if (*p == '?' || same(*p, *s)) {
            ++p;
            ++s;
        } else {
            p = patternRestart;
            s = textRestart++;
        }
    }
    while (*p == '*') {
        ++p;
    }
    return *p == '\0';
}

} // namespace basics::string
