#pragma once

#include <string>
#include <system_error>

namespace util::openssl {

/// The error category of certificate verification codes (X509_V_ERR_...): named "X509", with
/// OpenSSL's text for each code.
class X509ErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override;
    std::string message(int code) const override;

    /// The one instance.
    static const X509ErrorCategory& instance();

    /// "<message> (X509:<code>)".
    static std::string describe(int code);
};

} // namespace util::openssl
