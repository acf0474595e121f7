#pragma once

#include <cstdint>

namespace agent {

/// Holds the reference pair of cluster time: a local time point (nanoseconds of the agent's
/// clock) and the cluster time taken for it (nanoseconds since the Unix epoch). Readers always
/// get the two values of one setReference.
class IClusterTimeContainer {
public:
    struct Reference {
        std::int64_t localTime = 0;
        std::int64_t clusterTime = 0;
    };

    virtual ~IClusterTimeContainer() = default;

    /// True once a cluster time other than 0 is stored.
    virtual bool hasReference() const = 0;
    virtual void setReference(std::int64_t localTime, std::int64_t clusterTime) = 0;
    virtual Reference getReference() const = 0;
};

} // namespace agent
