#pragma once

#include <string_view>

namespace correlation {

/// Where the tracing core submits support alerts; the support-alert layer implements it.
class SupportAlert {
public:
    virtual ~SupportAlert() = default;
    /// False when the alert was not submitted.
    virtual bool submit(std::string_view text) = 0;
};

} // namespace correlation
