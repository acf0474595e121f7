/*
 * Builds the text when the exception is constructed, with or without the refused byte count, so
 * what() only returns it.
 */
#include <agent/communication/OutOfMessageBuffersException.h>

#include <fmt/format.h>

namespace agent::communication {

OutOfMessageBuffersException::OutOfMessageBuffersException() : m_message("out of message buffers")
{
}

OutOfMessageBuffersException::OutOfMessageBuffersException(std::size_t bytes)
    : m_message(fmt::format("out of message buffers for {} bytes", bytes))
{
}

} // namespace agent::communication
