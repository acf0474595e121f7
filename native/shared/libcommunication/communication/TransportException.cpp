#include <communication/TransportException.h>

namespace communication {

TransportException::TransportException(const std::string& message)
    : m_message(std::make_shared<const std::string>(message))
{
}

TransportException::~TransportException() = default;

const char* TransportException::what() const noexcept
{
    return m_message->c_str();
}

bool TransportException::isClientError() const noexcept
{
    return false;
}

bool TransportException::isCertificateFailure() const noexcept
{
    return false;
}

} // namespace communication
