#include <basics/Version.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <utility>

namespace basics {

namespace {

// sscanf("%d") semantics: white space and a sign may lead, reading stops at the first
// non-digit, and no digit at all means no number. Values beyond int saturate.
int parseNumber(const char* text, std::size_t length)
{
    const std::string part(text, length);
    const char* begin = part.c_str();
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(begin, &end, 10);
    if (end == begin) {
        return -1;
    }
    if (value > INT_MAX) {
        return INT_MAX;
    }
    if (value < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(value);
}

int compareInt(int a, int b) noexcept
{
    return a < b ? -1 : (a > b ? 1 : 0);
}

} // namespace

Version::Version(int majorPart, int minorPart, int revisionPart, std::string buildPart)
    : major{majorPart}, minor{minorPart}, revision{revisionPart}, build{std::move(buildPart)}
{
}

Version::Version(const char* text, std::size_t length)
{
    int index = 0;
    std::size_t partStart = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] == '.') {
            setPart(index++, text + partStart, i - partStart);
            partStart = i + 1;
        }
    }
    if (partStart < length) {
        setPart(index, text + partStart, length - partStart);
    }
}

void Version::setPart(int index, const char* text, std::size_t length)
{
    if (index > 3) {
        throw std::invalid_argument("curVersionPart > 3");
    }
    switch (index) {
    case 0:
        major = parseNumber(text, length);
        break;
    case 1:
        minor = parseNumber(text, length);
        break;
    case 2:
        revision = parseNumber(text, length);
        break;
    default:
        build.assign(text, length);
        break;
    }
}

std::string Version::toString() const
{
    if (major < 0) {
        return "-1";
    }
    std::string text = std::to_string(major);
    if (minor < 0) {
        return text;
    }
    text += '.';
    text += std::to_string(minor);
    if (revision < 0) {
        return text;
    }
    text += '.';
    text += std::to_string(revision);
    if (!build.empty()) {
        text += '.';
        text += build;
    }
    return text;
}

int Version::compare(const Version& other) const noexcept
{
    if (int c = compareInt(major, other.major); c != 0) {
        return c;
    }
    if (int c = compareInt(minor, other.minor); c != 0) {
        return c;
    }
    if (int c = compareInt(revision, other.revision); c != 0) {
        return c;
    }
    const int c = build.compare(other.build);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

} // namespace basics
