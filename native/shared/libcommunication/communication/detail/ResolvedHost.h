#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace util {
class IpContainer;
} // namespace util

namespace communication::detail {

/// A server host as the resolver answered it: the port the URL names, the host name in lower
/// case, and the answer (null, or without addresses, when the host was not resolved in time).
struct ResolvedHost {
    std::int32_t port = 0;
    std::string host;
    std::shared_ptr<const util::IpContainer> result;
};

} // namespace communication::detail
