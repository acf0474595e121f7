#pragma once

// The agent log with every message kept in memory instead of written, for tests of code that
// needs the agent log itself (its console and file levels, its file).

#include <util/AgentLog.h>
#include <util/ForkHeldLocks.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace logtest {

/// Over util::AgentLog or a log derived from it (an agent requires util::ForkableLog).
template <typename Base>
class KeepingLogOf final : public Base {
public:
    /// Lets every level through; nothing reaches a console or a file.
    KeepingLogOf() : Base(false)
    {
        this->setConsoleLogLevel(util::Log::LEVEL_NONE);
        this->setFileLogLevel(util::Log::LEVEL_FINEST);
    }

    void log(const char* message, int level, int /*category*/) override
    {
        std::function<void(const std::string&)> hook;
        {
            std::lock_guard lock(m_mutex);
            m_messages.push_back({message, level});
            if (m_appendTo >= 0) {
                // One write per line: the lines of processes that share the descriptor
                // (O_APPEND) do not mix.
                const std::string line = std::to_string(level) + " " + message + "\n";
                (void)!::write(m_appendTo, line.data(), line.size());
            }
            hook = m_onMessage;
        }
        m_logged.notify_all();
        if (hook) {
            hook(message);
        }
    }

    /// Runs on the logging thread after each message is kept, outside the log's lock: a test
    /// can hold a thread at one of its lines (waitFor) while the other threads log on.
    void onMessage(std::function<void(const std::string&)> hook)
    {
        std::lock_guard lock(m_mutex);
        m_onMessage = std::move(hook);
    }

    /// Waits (bounded) until a message from the index `from` on contains the part.
    bool waitFor(const std::string& part, std::size_t from, std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_mutex);
        return m_logged.wait_for(lock, timeout, [&] {
            for (std::size_t i = from; i < m_messages.size(); ++i) {
                if (m_messages[i].text.find(part) != std::string::npos) {
                    return true;
                }
            }
            return false;
        });
    }

    std::size_t size() const
    {
        std::lock_guard lock(m_mutex);
        return m_messages.size();
    }

    /// Also writes every message as a line "<level> <text>" to the descriptor, so that the
    /// processes a test forks leave their lines where the test can read them.
    void alsoAppendTo(int descriptor)
    {
        std::lock_guard lock(m_mutex);
        m_appendTo = descriptor;
    }

    /// A test that forks while other threads may log: while the result lives, each fork of the
    /// process takes the keeping lock as its very last preparation step and gives it back
    /// first after it (as the agent's fork handlers do with the real log's), so that the child
    /// gets it free and fork handlers, which run before and after that, may still log.
    [[nodiscard]] util::ForkHeldLocks heldAcrossForks()
    {
        return util::ForkHeldLocks(
            [](void* log) noexcept { static_cast<KeepingLogOf*>(log)->m_mutex.lock(); },
            [](void* log) noexcept { static_cast<KeepingLogOf*>(log)->m_mutex.unlock(); }, this);
    }

    struct Message {
        std::string text;
        int level;
    };

    std::vector<Message> messages() const
    {
        std::lock_guard lock(m_mutex);
        return m_messages;
    }

    /// Forgets the messages kept so far.
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_messages.clear();
    }

    /// The texts of the messages that contain the part.
    std::vector<std::string> containing(const std::string& part) const
    {
        std::vector<std::string> found;
        for (const Message& message : messages()) {
            if (message.text.find(part) != std::string::npos) {
                found.push_back(message.text);
            }
        }
        return found;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_logged;
    std::vector<Message> m_messages;
    std::function<void(const std::string&)> m_onMessage;
    int m_appendTo = -1;
};

using KeepingAgentLog = KeepingLogOf<util::AgentLog>;

} // namespace logtest
