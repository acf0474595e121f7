#pragma once

#include <agent/supportalert/SupportAlertBuilder.h>

#include <memory>
#include <string>

namespace agent::supportalert {

/// Hands out the builders of the agent, configured with its settings.
class ISupportAlertBuilderFactory {
public:
    virtual ~ISupportAlertBuilderFactory() = default;
    /// A new builder for an alert of that name, or none.
    virtual std::unique_ptr<SupportAlertBuilder> create(const std::string& alertName) = 0;

protected:
    ISupportAlertBuilderFactory() = default;
    ISupportAlertBuilderFactory(const ISupportAlertBuilderFactory&) = default;
    ISupportAlertBuilderFactory& operator=(const ISupportAlertBuilderFactory&) = default;
};

} // namespace agent::supportalert
