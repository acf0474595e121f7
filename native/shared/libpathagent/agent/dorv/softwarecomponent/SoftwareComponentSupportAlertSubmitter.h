#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agent::dorv::softwarecomponent {

/// Hands the inventory's problems to the host technology, which bounds how many support alerts
/// it sends.
class SoftwareComponentSupportAlertSubmitter {
public:
    /// (key, value) pairs, in order.
    using Attributes = std::vector<std::pair<std::string, std::string>>;

    virtual ~SoftwareComponentSupportAlertSubmitter() = default;

    virtual void submit(std::string_view source, std::string_view message,
                        const Attributes& attributes) = 0;

protected:
    SoftwareComponentSupportAlertSubmitter() = default;
    SoftwareComponentSupportAlertSubmitter(const SoftwareComponentSupportAlertSubmitter&) = default;
    SoftwareComponentSupportAlertSubmitter&
    operator=(const SoftwareComponentSupportAlertSubmitter&) = default;
};

} // namespace agent::dorv::softwarecomponent
