#pragma once

#include <correlation/ICorrelationSupportAlert.h>

#include <cstdint>
#include <memory>
#include <string>

namespace agent::supportalert {

class ISupportAlertBuilderFactory;
class SupportAlertBuilder;

/// The tracing core's support alerts, all into the one alert directory of a builder named
/// "Correlation:" made with the object: each submit adds its text and writes the directory
/// again (its "summary.txt" then holds every text submitted so far once more).
class CorrelationSupportAlert : public correlation::ICorrelationSupportAlert {
public:
    explicit CorrelationSupportAlert(ISupportAlertBuilderFactory& factory);
    ~CorrelationSupportAlert() override;

    /// One submit at a time; false without a builder or when writing failed. Never throws.
    bool submit(const std::string& text) override;

private:
    std::uint32_t m_spin = 0;
    std::shared_ptr<SupportAlertBuilder> m_builder;
};

} // namespace agent::supportalert
