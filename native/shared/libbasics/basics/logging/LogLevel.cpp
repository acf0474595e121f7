#include <basics/logging/LogLevel.h>

#include <cstring>
#include <locale>
#include <stdexcept>
#include <string>

namespace basics::logging {

namespace {

constexpr int kLevelCount = 9;
constexpr int kNoneLevel = 8;
constexpr int kDefaultLevel = 4;
constexpr size_t kNameLength = 7;

// Exactly nine names, each seven characters, ended by a null entry.
constexpr const char* kLevelNames[kLevelCount + 1] = {
    "finest ", "finer  ", "fine   ", "config ", "info   ",
    "warning", "severe ", "debug  ", "none   ", nullptr,
};

// The level the text names, or -1 when it names none.
int matchLevel(const char* text)
{
    if (text == nullptr) {
        throw std::logic_error("log level text is null");
    }
    while (std::strncmp(text, "LOG_", 4) == 0) {
        text += 4;
    }

    const std::locale locale;
    const auto& ctype = std::use_facet<std::ctype<char>>(locale);
    std::string key(text);
    size_t begin = 0;
    size_t end = key.size();
    while (begin < end && ctype.is(std::ctype_base::space, key[begin])) {
        ++begin;
    }
    while (end > begin && ctype.is(std::ctype_base::space, key[end - 1])) {
        --end;
    }
    key = key.substr(begin, end - begin);
    ctype.tolower(key.data(), key.data() + key.size());
    // Only the first seven characters count; a shorter word must be followed by spaces.
    key.resize(kNameLength, ' ');

    if (key.compare(0, 4, "off ") == 0) {
        return kNoneLevel;
    }
    for (int level = 0; kLevelNames[level] != nullptr; ++level) {
        if (key == kLevelNames[level]) {
            return level;
        }
    }
    return -1;
}

} // namespace

const char* getLogLevelName(int level)
{
    if (level < 0 || level >= kLevelCount) {
        return "invalid";
    }
    return kLevelNames[level];
}

int parseLogLevel(const char* text)
{
    const int level = matchLevel(text);
    return level < 0 ? kDefaultLevel : level;
}

bool isValidLogLevel(const char* text)
{
    return matchLevel(text) >= 0;
}

} // namespace basics::logging
