#include <agent/communication/DispatcherException.h>

namespace agent::communication {

DispatcherException::DispatcherException() : DispatcherException("DispatcherException") {}

DispatcherException::DispatcherException(std::string message)
    : m_message(std::make_shared<const std::string>(std::move(message)))
{
}

} // namespace agent::communication
