#pragma once

#include <basics/typed/strong/Type.h>

namespace id {

struct ServerIdTag {};

/// A server of the cluster: a non-negative value (and -1) is a server id, a value below -1 a
/// server-id seed that the server-id logic maps to a server.
using ServerId = basics::typed::strong::Type<ServerIdTag, int>;

} // namespace id
