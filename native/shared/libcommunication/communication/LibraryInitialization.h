#pragma once

// Start-up of the process-wide libraries under the server communication, and the test that
// tells whether a server belongs to the maker's own service.

#include <util/AprInitializer.h>
#include <util/AresInitializer.h>
#include <util/CurlGlobalInitializer.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>

namespace communication {

/// Holds APR, libcurl and c-ares initialised while it lives. The members are built in this
/// order, so a failure destroys those already built in reverse order, and so does the
/// destruction of the whole.
class LibraryInitialization {
public:
    LibraryInitialization() = default;
    LibraryInitialization(const LibraryInitialization&) = delete;
    LibraryInitialization& operator=(const LibraryInitialization&) = delete;

private:
    util::AprInitializer m_apr;
    util::CurlGlobalInitializer m_curl;
    util::AresInitializer m_ares;
};

/// Initialises the libraries for the life of the returned object; throws the first failure
/// (util::AprException, communication::detail::CurlException, util::CAresException).
std::unique_ptr<LibraryInitialization> initializeLibrary();

/// The domain suffixes of the maker's own service, each with its leading dot. The build puts
/// the real names in their place; the ones here are placeholders that match no real host.
using TrustedDomainSuffixes = std::array<std::string_view, 4>;
inline constexpr TrustedDomainSuffixes TRUSTED_DOMAIN_SUFFIXES = {
    ".trusted-domain-one.invalid", ".trusted-domain-two.invalid", ".trusted-domain-three.invalid",
    ".trusted-domain-four.invalid"};

/// Whether the URL's host ends with one of the suffixes, or with one of them followed by a
/// dot, compared without regard to case. A URL that cannot be split (no scheme or no "//")
/// counts as trusted, the stricter choice for the certificate check; an empty host does not.
bool isTrustedHost(const std::string& url,
                   const TrustedDomainSuffixes& suffixes = TRUSTED_DOMAIN_SUFFIXES);

} // namespace communication
