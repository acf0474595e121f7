/*
 * Keeps an HTTP status beside the transport error's message and classes it by range: 403 is a
 * client error, 0, 404 and 500 are not.
 */
#include <communication/detail/HttpTransportException.h>

namespace communication::detail {

HttpTransportException::HttpTransportException(const std::string& message, std::int64_t httpStatus)
    : TransportException(message), m_httpStatus(httpStatus)
{
}

bool HttpTransportException::isClientError() const noexcept
{
    return m_httpStatus >= 400 && m_httpStatus < 500 && m_httpStatus != 404;
}

} // namespace communication::detail
