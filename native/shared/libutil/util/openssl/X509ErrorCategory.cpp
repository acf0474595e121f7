#include <util/openssl/X509ErrorCategory.h>

#include <fmt/format.h>

#include <openssl/x509.h>

namespace util::openssl {

const char* X509ErrorCategory::name() const noexcept
{
    return "X509";
}

std::string X509ErrorCategory::message(int code) const
{
    return X509_verify_cert_error_string(code);
}

const X509ErrorCategory& X509ErrorCategory::instance()
{
    // Never destroyed (no exit handler registered from an agent thread).
    static const auto* const category = new X509ErrorCategory();
    return *category;
}

std::string X509ErrorCategory::describe(int code)
{
    const X509ErrorCategory& category = instance();
    return fmt::format("{} ({}:{})", category.message(code), category.name(), code);
}

} // namespace util::openssl
