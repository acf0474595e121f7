#include <mqcomm/MessageQueue.h>

namespace mqcomm {

MessageQueue::MessageQueue(const std::string& queueName, int32_t pid)
    : _fullName("SORBANIX@" + std::to_string(pid) + "@" + queueName)
{
    const bool suffixed = queueName.size() > 10 && queueName[queueName.size() - 2] == '_';
    _secondName = suffixed ? _fullName.substr(0, _fullName.size() - 2) : _fullName;
}

} // namespace mqcomm
