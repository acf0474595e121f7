#include <basics/string/AsciiCase.h>
#include <util/ForwardedHeaders.h>

#include <string_view>
#include <utility>

namespace util {

namespace {

// Calls `onToken` for each non-empty piece between separators; stops at the first false.
template <class OnToken>
bool forEachToken(std::string_view text, std::string_view separators, OnToken&& onToken)
{
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find_first_of(separators, start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        if (end > start && !onToken(text.substr(start, end - start))) {
            return false;
        }
        start = end + 1;
    }
    return true;
}

// The first position of `needle` (lower case) in `text`, letters compared ASCII
// case-insensitively.
std::size_t findNoCase(std::string_view text, std::string_view needle) noexcept
{
    if (needle.size() > text.size()) {
        return std::string_view::npos;
    }
    for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
        std::size_t j = 0;
        while (j < needle.size() && basics::lowerAscii(text[i + j]) == needle[j]) {
            ++j;
        }
        if (j == needle.size()) {
            return i;
        }
    }
    return std::string_view::npos;
}

bool containsNoCase(std::string_view text, std::string_view needle) noexcept
{
    return findNoCase(text, needle) != std::string_view::npos;
}

// Appends a container for one address text; false when it is none.
bool appendAddress(std::string_view text, std::uint16_t ccsid, std::vector<IpContainer>& list)
{
    IpContainer container;
    if (!IpContainer::parseAddress(basics::string::EncodedStringView(text, ccsid), container)) {
        return false;
    }
    list.push_back(std::move(container));
    return true;
}

} // namespace

bool parseHTTPHeaderRemoteAddress(const basics::string::EncodedStringView& header,
                                  std::vector<IpContainer>& out)
{
    std::vector<IpContainer> parsed;
    const bool ok = forEachToken(header.bytes(), ", \t", [&](std::string_view token) {
        return appendAddress(token, header.ccsid(), parsed);
    });
    if (!ok) {
        return false;
    }
    out = std::move(parsed);
    return true;
}

bool parseHTTPHeaderForwarded(const basics::string::EncodedStringView& header,
                              std::vector<IpContainer>& out)
{
    static constexpr std::string_view kFor = "for=";
    std::vector<IpContainer> parsed;
    const bool ok = forEachToken(header.bytes(), ",; \t\n", [&](std::string_view token) {
        const std::size_t key = findNoCase(token, kFor);
        if (key == std::string_view::npos) {
            // Parameters that name no client are allowed and passed over.
            return containsNoCase(token, "by=") || containsNoCase(token, "host=") ||
                   containsNoCase(token, "proto=");
        }
        std::string_view value = token.substr(key + kFor.size());
        if (value.empty()) {
            return false;
        }
        if (value.front() == '"') {
            // Quoted (required for IPv6 and ports): up to the token's last quote; an
            // unterminated quote leaves nothing.
            const std::size_t closing = value.rfind('"');
            value = closing == 0 ? std::string_view() : value.substr(1, closing - 1);
            if (value.empty()) {
                return false;
            }
        }
        return appendAddress(value, header.ccsid(), parsed);
    });
    if (!ok) {
        return false;
    }
    out = std::move(parsed);
    return true;
}

} // namespace util
