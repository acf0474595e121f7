#include <agent/supportalert/TimerBase.h>

#include <agent/IAgent.h>
#include <util/Condition.h>
#include <util/Log.h>
#include <util/RuntimeConfig.h>
#include <util/thread/ThreadWithResult.h>

#include <chrono>

namespace agent::supportalert {

struct TimerBase::Impl {
    explicit Impl(TimerBase& owner, std::function<void()> hook, std::uint64_t periodUs)
        : owner(owner), hook(std::move(hook)), periodUs(periodUs)
    {
    }

    void run();

    TimerBase& owner;
    util::Condition condition{true};
    std::unique_ptr<util::thread::ThreadWithResult<void>> thread;
    std::function<void()> hook;
    std::uint64_t periodUs;
};

TimerBase::TimerBase(IAgent& agent, const std::string& debugSwitchName,
                     communication::Dispatcher& dispatcher, std::uint64_t periodUs,
                     std::string name, std::function<void()> hook)
    : m_agent(agent), m_debug(agent.getRuntimeConfig().registerBoolean(debugSwitchName, false)),
      m_dispatcher(dispatcher), m_name(std::move(name)),
      m_impl(std::make_unique<Impl>(*this, std::move(hook), periodUs))
{
}

TimerBase::~TimerBase()
{
    try {
        stop();
    } catch (...) {
        // Nothing more to do for a thread that cannot be joined.
    }
}

util::Log* TimerBase::getLog()
{
    return m_agent.getLog();
}

void TimerBase::start()
{
    if (m_impl->hook) {
        m_impl->hook();
    }
    m_stop = false;
    if (m_impl->thread != nullptr) {
        return;
    }
    m_impl->thread = std::make_unique<util::thread::ThreadWithResult<void>>(
        util::thread::AgentThreadAttributes{getLog(), m_name, 0}, [this] { m_impl->run(); });
    if (debugEnabled()) {
        util::Log::logPrintf(getLog(), util::Log::LEVEL_DEBUG, "%s %lx: started", m_name.c_str(),
                             reinterpret_cast<unsigned long>(m_impl.get()));
    }
}

void TimerBase::stop()
{
    m_stop = true;
    m_impl->condition.signal();
    if (m_impl->thread != nullptr) {
        m_impl->thread->thread().join();
        m_impl->thread.reset();
    }
    if (debugEnabled()) {
        util::Log::logPrintf(getLog(), util::Log::LEVEL_DEBUG, "%s %lx: stopped", m_name.c_str(),
                             reinterpret_cast<unsigned long>(m_impl.get()));
    }
}

void TimerBase::Impl::run()
{
    util::Log* log = owner.getLog();
    const char* name = owner.m_name.c_str();
    while (!owner.m_stop) {
        if (hook) {
            hook();
        }
        const bool signalled = condition.tryWait(std::chrono::microseconds(periodUs));
        if (signalled && owner.m_stop) {
            break;
        }
        try {
            owner.baseTask();
        } catch (const std::exception& e) {
            util::Log::logPrintf(log, util::Log::LEVEL_WARNING,
                                 "Exception in baseTask %s thread: %s", name, e.what());
        } catch (...) {
            util::Log::logPrintf(log, util::Log::LEVEL_WARNING,
                                 "Unexpected exception in baseTask %s thread", name);
        }
    }
    try {
        owner.baseShutdown();
    } catch (const std::exception& e) {
        util::Log::logPrintf(log, util::Log::LEVEL_WARNING,
                             "Exception in baseShutdown %s thread: %s", name, e.what());
    } catch (...) {
        util::Log::logPrintf(log, util::Log::LEVEL_WARNING,
                             "Unexpected exception in baseShutdown %s thread", name);
    }
}

} // namespace agent::supportalert
