#pragma once

#include <util/RuntimeProperty.h>

#include <boost/noncopyable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace agent {
class IAgent;
}

namespace agent::communication {
class Dispatcher;
}

namespace util {
class Log;
}

namespace agent::supportalert {

/// A task that runs every period on a thread of its own once started; the first run comes one
/// period after start. stop (and the destructor) wake the thread at once and join it; the
/// thread's last act is baseShutdown.
class TimerBase : private boost::noncopyable {
public:
    /// `hook`, when given, runs at start and before each wait.
    TimerBase(IAgent& agent, const std::string& debugSwitchName,
              communication::Dispatcher& dispatcher, std::uint64_t periodUs, std::string name,
              std::function<void()> hook = {});
    virtual ~TimerBase();

    void start();
    void stop();
    util::Log* getLog();

protected:
    /// One run.
    virtual void baseTask() = 0;
    /// The end of the thread (or of the periodic centre's timer).
    virtual void baseShutdown() = 0;

    bool debugEnabled() const { return m_debug.get(); }

    IAgent& m_agent;
    std::atomic<bool> m_stop{false};
    util::RuntimeProperty<bool> m_debug;
    communication::Dispatcher& m_dispatcher;
    std::string m_name;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace agent::supportalert
