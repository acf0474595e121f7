#pragma once

#include <util/RuntimeProperty.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace util {
class RuntimeConfig;
}

namespace correlation {

/// What the URL, query and message maskers replace; copied by value into each encoder run.
/// Masking is on when any of the four bytes is not 0.
struct UrlMaskingSettings {
    /// All four off; registers "optionEnableAnnotatedMaskingNative" (default true).
    explicit UrlMaskingSettings(util::RuntimeConfig& config);

    std::uint8_t maskQueryParameters = 0;
    std::uint8_t maskEmail = 0;
    std::uint8_t maskFinancial = 0;
    /// Minimum length of a digit run that is replaced; 0 = off.
    std::uint8_t maskedNumberMinDigits = 0;
    /// Placeholders name the kind of data; read at each use.
    util::RuntimeBooleanProperty annotatedMasking;
    /// Credential headers whose captured values may leave the process as they are (lower
    /// case); null for none.
    std::shared_ptr<const std::vector<std::string>> allowedCredentialHeaders;
};

} // namespace correlation
