#pragma once

#include <basics/typed/strong/Type.h>

#include <cstdint>

namespace id {

struct TenantIdTag {};
struct ClusterIdTag {};

/// The tenant of an agent (32 bits as the server hands it out).
using TenantId = basics::typed::strong::Type<TenantIdTag, std::int32_t>;
/// The cluster the agent reports to; -1 while not yet known.
using ClusterId = basics::typed::strong::Type<ClusterIdTag, std::int32_t>;

} // namespace id
