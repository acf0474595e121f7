#include <communication/LibraryInitialization.h>

#include <util/UrlParts.h>

#include <algorithm>
#include <locale>

namespace communication {

std::unique_ptr<LibraryInitialization> initializeLibrary()
{
    return std::make_unique<LibraryInitialization>();
}

namespace {

bool endsWithUpperCased(std::string_view host, std::string_view suffix, const std::locale& locale)
{
    if (suffix.size() > host.size()) {
        return false;
    }
    const std::string_view tail = host.substr(host.size() - suffix.size());
    return std::equal(tail.begin(), tail.end(), suffix.begin(), [&](char a, char b) {
        return std::toupper(a, locale) == std::toupper(b, locale);
    });
}

} // namespace

bool isTrustedHost(const std::string& url, const TrustedDomainSuffixes& suffixes)
{
    const util::UrlParts parts = util::splitUrl(url);
    if (parts.scheme.empty() || !parts.hasAuthority) {
        return true;
    }
    const std::string_view host = parts.authority.hostAndPort.host;
    const std::locale locale;
    for (const std::string_view suffix : suffixes) {
        if (endsWithUpperCased(host, suffix, locale)) {
            return true;
        }
    }
    for (const std::string_view suffix : suffixes) {
        const std::string withDot = std::string(suffix) + ".";
        if (endsWithUpperCased(host, withDot, locale)) {
            return true;
        }
    }
    return false;
}

} // namespace communication
