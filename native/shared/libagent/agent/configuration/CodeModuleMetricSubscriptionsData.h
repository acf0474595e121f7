#pragma once

// The code-module metric subscriptions of the server's configuration: which metrics the
// server wants, each with its Top-X settings, under one revision.

#include <cstdint>
#include <string>
#include <vector>

namespace agent::configuration {

struct CodeModuleMetricSubscriptionsData {
    struct Subscription {
        std::string metricName;
        std::int16_t provider = 0;
        std::int8_t metricType = 0;
        std::uint32_t dimensionCount = 0;
        std::uint64_t subscriptionId = 0;
        std::int8_t topXCriterion = 0;
        std::int8_t topXDirection = 0;
        std::uint32_t topXLimit = 0;
    };

    std::int64_t revision = 0;
    std::vector<Subscription> subscriptions;
};

} // namespace agent::configuration
