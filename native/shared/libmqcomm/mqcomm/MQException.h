#pragma once

#include <stdexcept>
#include <string>

namespace mqcomm {

/// A failure of the local message queues to the OS agent. The text is the code's text, ". ",
/// the message, " Queue name: " and the queue's name.
class MQException : public std::logic_error {
public:
    MQException(int code, const std::string& message, const std::string& queueName);

    int getCode() const noexcept { return m_code; }

private:
    int m_code;
};

} // namespace mqcomm
