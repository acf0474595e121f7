#pragma once

#include <cstdint>
#include <string>

namespace mqcomm {

/// What every queue of the channel has: its full name ("SORBANIX@<pid>@<queue name>") and the
/// second name that labels received messages (the full name without a trailing "_x" suffix of
/// a queue name longer than 10 characters).
class MessageQueue {
public:
    MessageQueue(const std::string& queueName, int32_t pid);
    virtual ~MessageQueue() = default;

    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;

    const std::string& getFullName() const noexcept { return _fullName; }
    const std::string& getSecondName() const noexcept { return _secondName; }

protected:
    std::string _fullName;
    std::string _secondName;
};

} // namespace mqcomm
