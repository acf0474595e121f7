#pragma once

#include <communication/TransportResourceContainer.h>
#include <communication/detail/CurlWrappers.h>

#include <memory>
#include <utility>

namespace communication {

/// The connection pool of a successful availability check, so that the HTTP transport that
/// switches to the checked URL reuses the open connection.
class HttpTransportResourceContainer : public TransportResourceContainer {
public:
    explicit HttpTransportResourceContainer(std::unique_ptr<detail::CurlMulti> multi)
        : m_multi(std::move(multi))
    {
    }

    /// The multi handle, once; null afterwards.
    std::unique_ptr<detail::CurlMulti> takeMulti() noexcept { return std::move(m_multi); }

private:
    std::unique_ptr<detail::CurlMulti> m_multi;
};

} // namespace communication
