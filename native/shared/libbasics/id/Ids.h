#pragma once

#include <basics/typed/strong/Type.h>

#include <cstdint>

namespace id {

struct TenantIdTag {};
struct ClusterIdTag {};
struct ServerIdTag {};

/// The tenant of an agent (32 bits as the server hands it out).
using TenantId = basics::typed::strong::Type<TenantIdTag, std::int32_t>;
/// The cluster the agent reports to; -1 while not yet known.
using ClusterId = basics::typed::strong::Type<ClusterIdTag, std::int32_t>;
/// A server of the cluster: a non-negative value (and -1) is a server id, a value below -1 a
/// server-id seed that the server-id logic maps to a server.
using ServerId = basics::typed::strong::Type<ServerIdTag, int>;

} // namespace id
