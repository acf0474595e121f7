#pragma once

#include <correlation/subpath/ExternalPathData.h>
#include <correlation/subpath/OptionalPathData.h>

#include <cstdint>

namespace correlation {

/// What a path start hands to the sampling set-up and to its fallbacks.
struct PathCreationContext {
    std::int32_t sensorId = 0;
    const ExternalPathData& externalData;
    const OptionalPathData& optionalData;
};

} // namespace correlation
