#include <basics/net/HostPort.h>

#include <climits>

namespace basics::net {

namespace {

bool isSpace(char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The leading decimal number of the text, read as strtol would (blanks, an optional sign,
// digits), saturated to the int range; 0 when there are no digits. Reads only the view.
int readPort(std::string_view text) noexcept
{
    std::size_t i = 0;
    while (i < text.size() && isSpace(text[i])) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > static_cast<long long>(INT_MAX) + 1) {
            value = static_cast<long long>(INT_MAX) + 1; // saturated; more digits cannot overflow
        }
    }
    if (negative) {
        value = -value;
    }
    if (value > INT_MAX) {
        return INT_MAX;
    }
    return static_cast<int>(value);
}

} // namespace

std::optional<HostPort> parseHostPort(std::string_view text) noexcept
{
    const std::size_t lastColon = text.rfind(':');
    std::string_view addressText = text;
    bool hasPortText = false;
    if (lastColon != std::string_view::npos) {
        if (text.find(':') == lastColon) {
            // One ':' only: IPv4 (or a name) with a port.
            addressText = text.substr(0, lastColon);
            hasPortText = true;
        } else {
            // More than one: IPv6, which carries a port only in brackets.
            const std::size_t lastBracket = text.rfind(']');
            if (lastBracket != std::string_view::npos && text.front() == '[') {
                addressText = text.substr(1, lastBracket - 1);
                hasPortText = lastColon == lastBracket + 1;
            }
        }
    }

    HostPort result;
    if (!result.address.parse(addressText)) {
        return std::nullopt;
    }
    if (hasPortText) {
        const int port = readPort(text.substr(lastColon + 1));
        if (port != 0) {
            result.port = port;
        }
    }
    return result;
}

} // namespace basics::net
