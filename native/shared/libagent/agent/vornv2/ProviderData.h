#pragma once

#include <agent/vornv2/Interval.h>
#include <agent/vornv2/Provider.h>

#include <memory>

namespace agent::vornv2 {

/// What the module keeps per provider: the provider, its sampling interval and whether its
/// metadata has been sent.
struct ProviderData {
    std::unique_ptr<Provider> provider;
    Interval interval;
    bool metadataSent = false;
};

} // namespace agent::vornv2
