#pragma once

#include <string>

namespace correlation {

/// Where the tracing core submits support alerts; the support-alert layer implements it.
class ICorrelationSupportAlert {
public:
    virtual ~ICorrelationSupportAlert() = default;
    /// False when the alert was not written.
    virtual bool submit(const std::string& text) = 0;
};

} // namespace correlation
