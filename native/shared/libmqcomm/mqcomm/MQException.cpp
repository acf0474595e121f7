#include <mqcomm/MQException.h>

namespace mqcomm {

namespace {

const char* codeText(int code) noexcept
{
    switch (code) {
    case 10:
        return "Internal Boost Exception";
    case 20:
        return "Internal Message Queues Exception";
    case 21:
        return "No such file or directory";
    case 22:
        return "Queue already exists. Tried to remove and recreate, but failed on deletion";
    case 23:
        return "Could not connect to target queue";
    case 25:
        return "Target queue is full";
    case 26:
        return "Could not read message from queue";
    case 27:
        return "Attempt to receive message when receive from this side of connection is disabled";
    case 28:
        return "Attempt to send message when sending from this side of connection is disabled";
    case 29:
        return "Could not create message queue";
    case 30:
        return "Could not write message to socket/pipe";
    case 31:
        return "Could not send a message";
    default:
        return "Unknown Message Queues Exception";
    }
}

} // namespace

MQException::MQException(int code, const std::string& message, const std::string& queueName)
    : std::logic_error(std::string(codeText(code)) + ". " + message + " Queue name: " + queueName),
      m_code(code)
{
}

} // namespace mqcomm
