#include <agent/supportalert/SingleProcessMemoryDumpHandler.h>

#include <agent/Agent.h>
#include <agent/Configuration.h>
#include <agent/communication/Dispatcher.h>
#include <agent/communication/PeriodicMessageCenter.h>
#include <agent/supportalert/MemoryDumpMessageSender.h>
#include <agent/supportalert/PendingAlerts.h>
#include <agent/supportalert/SupportAlertManager.h>
#include <agent/supportalert/TimerBase.h>
#include <agent/supportalert/checkMemoryDumpAlerts.h>
#include <agent/supportalert/fileAging/CrashReportAging.h>
#include <agent/supportalert/fileAging/RemoveFromFS.h>
#include <util/AprException.h>
#include <util/Log.h>
#include <util/ProcessThreadMutex.h>
#include <util/RuntimeConfig.h>

#include <protocols/messages/timeseries/AgentTimeseriesMessage3.pb-c.h>

#include <chrono>
#include <limits>

namespace agent::supportalert {

namespace {

constexpr const char* NAME = "SingleProcessMemoryDumpHandler";
constexpr const char* DEBUG_SWITCH = "debugSingleProcessMemoryDumpHandler";
constexpr std::int64_t MAX_AGE_US = 604800000000;

Agent& checkedAgent(Agent& agent)
{
    return *requireSorbanixProtocol(&agent, "agent::supportalert::SingleProcessMemoryDumpHandler::"
                                            "SingleProcessMemoryDumpHandler(agent::Agent&, Mode)");
}

} // namespace

class SingleProcessMemoryDumpHandler::Impl : public TimerBase {
public:
    Impl(Agent& agent, Mode mode, std::uint64_t periodUs)
        : TimerBase(agent, DEBUG_SWITCH, agent.getDispatcher2(), periodUs, NAME), m_agent(&agent),
          m_sender(agent, &m_pendingAlerts, DEBUG_SWITCH, agent.getDispatcher2(), periodUs, NAME),
          m_directory(agent.getConfiguration()->getMemoryDumpPath().c_str()),
          m_manager(agent.getLog(), m_debug, m_directory, m_directory),
          m_lock(m_directory, "ZQ_SingleProcessMemoryDumpHandlerMutex"), m_mode(mode)
    {
        debug("SingleProcessMemoryDumpHandler: initialized");
        if (m_mode == Mode::DISPATCHER) {
            debug("SingleProcessMemoryDumpHandler: registering at dispatcher");
            communication::PeriodicMessageCenter& center = agent.getPeriodicMessageCenter2();
            communication::PeriodicMessageCenter::EventOptions options;
            options.name = NAME;
            options.periodFactor = 6;
            options.runWhenInactive = true;
            center.registerPeriodicEvent(
                PROTOCOLS__DISPATCHING__CONTENT__TYPE__AGENT_TIMESERIES_V3,
                [this](communication::MessageAllocator& allocator) -> ProtobufCMessage* {
                    handleMemoryDumps(allocator);
                    return nullptr;
                },
                options);
            communication::PeriodicMessageCenter::ShutdownTaskOptions shutdownOptions;
            shutdownOptions.name = NAME;
            center.addShutdownTask([this] { baseShutdown(); }, shutdownOptions);
        } else if (m_mode == Mode::THREAD) {
            debug("SingleProcessMemoryDumpHandler: starting thread");
            start();
        }
        debug("SingleProcessMemoryDumpHandler: registering/starting done");
    }

    ~Impl() override
    {
        debug("SingleProcessMemoryDumpHandler: shutting down");
        if (m_mode == Mode::THREAD) {
            debug("SingleProcessMemoryDumpHandler: stopping thread");
            stop();
        }
    }

    /// One cycle; never produces a message.
    Protocols__Messages__Timeseries__AgentTimeseriesMessage3*
    handleMemoryDumps(communication::MessageAllocator& allocator)
    {
        const bool held = m_lock.isLockedByCurrentThread();
        try {
            m_lock.tryLock();
        } catch (const util::AprException& e) {
            debug(std::string("SingleProcessMemoryDumpHandler: tryLock() failed with exception ") +
                  e.what());
        }
        if (!m_lock.isLockedByCurrentThread()) {
            debug("SingleProcessMemoryDumpHandler: not holding process lock, skipping processing");
            return nullptr;
        }
        if (!held) {
            debug("SingleProcessMemoryDumpHandler: lock acquired, loading state");
            m_manager.loadState(allocator);
            debug(fmt::format("SingleProcessMemoryDumpHandler: support alert manager now "
                              "contains {} artifacts.",
                              m_manager.artifactCount()));
        }
        debug("SingleProcessMemoryDumpHandler: handling file aging");
        const std::int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
        fileAging::CrashReportAging aging(std::numeric_limits<std::uint64_t>::max(), 10,
                                          now - MAX_AGE_US, nullptr, &m_manager);
        fileAging::RemoveFromFS remover;
        aging.age(m_directory, remover);

        if (debugEnabled()) {
            std::string names;
            for (const std::string& name : m_sender.failedArtifacts) {
                names += (names.empty() ? "\"" : ", \"") + name + "\"";
            }
            debug("SingleProcessMemoryDumpHandler: removing previously failed artifacts: {" +
                  names + "}");
        }
        removeFailedArtifacts();
        m_manager.saveState(allocator);

        debug("SingleProcessMemoryDumpHandler: processing memory dumps");
        Alerts alerts;
        checkMemoryDumpAlerts(*m_agent, m_manager, alerts, false);
        debug(fmt::format("SingleProcessMemoryDumpHandler: found {} memory dumps, support alert "
                          "manager now with {} artifacts.",
                          alerts.size(), m_manager.artifactCount()));
        m_pendingAlerts.append(std::move(alerts));
        debug("SingleProcessMemoryDumpHandler: sending memory dumps");
        m_sender.send();

        removeFailedArtifacts();
        m_manager.saveState(allocator);
        debug("SingleProcessMemoryDumpHandler: saved state of supportAlertManager: " +
              m_manager.toString());
        return nullptr;
    }

    void cycle() { baseTask(); }

    void baseShutdown() override
    {
        debug("SingleProcessMemoryDumpHandler: shutdown, unlocking (noop if not locked)");
        m_lock.unlock();
    }

protected:
    void baseTask() override { handleMemoryDumps(m_dispatcher.getMessageAllocator()); }

private:
    void debug(const std::string& text)
    {
        if (debugEnabled()) {
            util::Log::logFormatted(getLog(), util::Log::LEVEL_DEBUG, "{}", text);
        }
    }

    /// The artifacts whose report was not confirmed are forgotten, so the next scan finds them
    /// new again.
    void removeFailedArtifacts()
    {
        for (const std::string& name : m_sender.failedArtifacts) {
            m_manager.removeArtifact(name);
        }
    }

    Agent* m_agent;
    PendingAlerts m_pendingAlerts;
    MemoryDumpMessageSender m_sender;
    std::string m_directory;
    SupportAlertManager m_manager;
    util::ProcessThreadMutex m_lock;
    Mode m_mode;
};

SingleProcessMemoryDumpHandler::SingleProcessMemoryDumpHandler(Agent& agent, Mode mode,
                                                               std::uint64_t periodUs)
    : m_impl(std::make_unique<Impl>(checkedAgent(agent), mode, periodUs))
{
}

SingleProcessMemoryDumpHandler::~SingleProcessMemoryDumpHandler() = default;

void SingleProcessMemoryDumpHandler::runCycle()
{
    m_impl->cycle();
}

void SingleProcessMemoryDumpHandler::shutdown()
{
    m_impl->baseShutdown();
}

} // namespace agent::supportalert
