#include <basics/net/HostPort.h>
#include <basics/string/AsciiCase.h>
#include <util/ForwardedHeaders.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace util {

namespace {

// The separators of a header's elements as a set of characters below 64 (all are).
constexpr std::uint64_t separatorSet(std::string_view separators) noexcept
{
    std::uint64_t set = 0;
    for (const char c : separators) {
        set |= std::uint64_t{1} << static_cast<unsigned char>(c);
    }
    return set;
}

constexpr bool isSeparator(char c, std::uint64_t set) noexcept
{
    const auto code = static_cast<unsigned char>(c);
    return code < 64 && ((set >> code) & 1) != 0;
}

constexpr std::uint64_t REMOTE_ADDRESS_SEPARATORS = separatorSet(", \t");
constexpr std::uint64_t FORWARDED_SEPARATORS = separatorSet(",; \t\n");

// Calls `onToken` for each non-empty piece between separators; stops at the first false.
// The separators are a set of bits, so that each character is one test.
template <class OnToken>
bool forEachToken(std::string_view text, std::uint64_t separators, OnToken&& onToken)
{
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = start;
        while (end < text.size() && !isSeparator(text[end], separators)) {
            ++end;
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
    const bool ok =
        forEachToken(header.bytes(), REMOTE_ADDRESS_SEPARATORS, [&](std::string_view token) {
            return appendAddress(token, header.ccsid(), parsed);
        });
    if (!ok) {
        return false;
    }
    out = std::move(parsed);
    return true;
}

bool parseHTTPHeaderFirstRemoteAddress(const basics::string::EncodedStringView& header,
                                       IpContainer& first)
{
    // Nearly every request names one address: it is read once and goes straight into its
    // container; a later element only has to be an address.
    std::optional<basics::net::HostPort> firstAddress;
    const bool ok =
        forEachToken(header.bytes(), REMOTE_ADDRESS_SEPARATORS, [&](std::string_view token) {
            std::optional<basics::net::HostPort> address = basics::net::parseHostPort(token);
            if (!address) {
                return false;
            }
            if (!firstAddress) {
                firstAddress = *address;
            }
            return true;
        });
    if (!ok || !firstAddress) {
        return false;
    }
    first.addHostPort(*firstAddress);
    return true;
}

bool parseHTTPHeaderForwarded(const basics::string::EncodedStringView& header,
                              std::vector<IpContainer>& out)
{
    static constexpr std::string_view kFor = "for=";
    std::vector<IpContainer> parsed;
    const bool ok = forEachToken(header.bytes(), FORWARDED_SEPARATORS, [&](std::string_view token) {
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
