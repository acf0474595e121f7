#pragma once

#include <communication/TransportException.h>

#include <cstdint>

namespace communication::detail {

/// A failed HTTP exchange, with the response's status (0 when no status applies).
class HttpTransportException : public TransportException {
public:
    HttpTransportException(const std::string& message, std::int64_t httpStatus);

    std::int64_t getHttpStatus() const noexcept { return m_httpStatus; }
    /// 4xx except 404: the request itself was refused.
    bool isClientError() const noexcept override;

private:
    std::int64_t m_httpStatus;
};

} // namespace communication::detail
