// The process-wide list of agents, the fork handlers that walk it, and the injection status
// that each agent reads from the in-process store when it is made.

#include <agent/Agent.h>
#include <agent/AgentListMembership.h>

#include <agent/StandaloneConfiguration.h>
#include <agent/WarnWhenOnNetwork.h>
#include <basics/random/Generator.h>
#include <basics/random/Random.h>
#include <basics/serializer/detail/SerializeImpl.h>
#include <util/AgentLog.h>
#include <util/Log.h>
#include <util/Result.h>
#include <util/TypedLinkedList.h>
#include <util/detail/SpinBackoff.h>
#include <zarudazuzidavazir/ips2/Accessor.h>
#include <zarudazuzidavazir/ips2/Keys.h>

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace agent {

namespace agentlist {

// Guards the list. Held from before a fork until after it in both processes, so that the
// child finds the list whole and the mutex free.
std::mutex g_mutex;
// Created with the first agent, deleted with the last.
util::TypedLinkedList<Agent*>* g_agents = nullptr;
bool g_forkHandlersInstalled = false;
bool g_exitHandlerInstalled = false;
int g_forkHandlerRegistrations = 0;

// Calls the operation of every agent, in list order, with the mutex held by the caller. A fork
// handler has no one to report to: a failing agent does not keep the others from their turn.
void forEachAgent(void (Agent::*operation)()) noexcept
{
    if (g_agents == nullptr) {
        return;
    }
    g_agents->forEach([operation](Agent* agent) {
        try {
            (agent->*operation)();
        } catch (...) {
        }
    });
}

void beforeFork() noexcept
{
    g_mutex.lock();
    // First, so that the hand-overs of content in flight end while the locks they take (a
    // collector's, the command queue's) are still free to take.
    forEachAgent(&Agent::closeContentPropagationForFork);
    forEachAgent(&Agent::joinEndedThreadsForFork);
    forEachAgent(&Agent::prepareFork);
}

void afterForkInParent() noexcept
{
    forEachAgent(&Agent::afterForkInParent);
    forEachAgent(&Agent::reopenContentPropagationInParent);
    g_mutex.unlock();
}

void afterForkInChild() noexcept
{
    // The child must not draw its parent's numbers.
    basics::random::threadGenerator().reseed();
    basics::serializer::detail::resetAfterFork();
    // The child's one thread is the one that forked: nothing is in flight, and a child
    // handler that ends the agent may hand content over itself.
    forEachAgent(&Agent::reopenContentPropagationInChild);
    forEachAgent(&Agent::afterForkInChild);
    g_mutex.unlock();
}

// A process may exit while its agent lives: its threads then keep sending content while the
// exit handlers destroy boost's type registries. Registered after the library's statics were
// made, this runs before they are destroyed and ends every archive for good.
void atProcessExit() noexcept
{
    basics::serializer::detail::closeForProcessExit();
}

// Agent types that read their injection status from the in-process store.
constexpr std::array<std::int32_t, 16> INJECTION_STATUS_TYPES = {0,  1,  2,  3,  5,  6,  9,  10,
                                                                 11, 12, 15, 16, 17, 19, 21, 23};

} // namespace agentlist

std::pair<std::int32_t, std::string> Agent::readInjectionStatus(std::int32_t agentType)
{
    if (std::find(agentlist::INJECTION_STATUS_TYPES.begin(),
                  agentlist::INJECTION_STATUS_TYPES.end(),
                  agentType) == agentlist::INJECTION_STATUS_TYPES.end()) {
        return {0, {}};
    }
    ips2_accessor accessor{};
    if (createInProcStoreAccessor(&accessor) != 0) {
        return {2, "inprocstore: n.a., injection status for agent type: n.a."};
    }
    std::uint64_t value = 0;
    const int code = ips2_accessor_get_uint64(&accessor, IPS2_KEY_INJECTION_STATUS,
                                              static_cast<std::uint32_t>(agentType), &value);
    ips2_accessor_close(&accessor);
    if (code != 0) {
        return {2, "inprocstore: present, injection status for agent type: n.a."};
    }
    return {value == 0 || value == 2 ? 1 : 2,
            std::string("inprocstore: present, injection status for agent type: present (") +
                (value == 2 ? "done" : "pending") + ")"};
}

void Agent::enterAgentList()
{
    if (!m_joinsAgentList) {
        return;
    }
    const std::lock_guard guard(agentlist::g_mutex);
    if (agentlist::g_agents == nullptr) {
        agentlist::g_agents = new util::TypedLinkedList<Agent*>();
    }
    agentlist::g_agents->pushBack(this);
    if (m_settings.installForkHandlers && !agentlist::g_forkHandlersInstalled) {
        const int error = pthread_atfork(&agentlist::beforeFork, &agentlist::afterForkInParent,
                                         &agentlist::afterForkInChild);
        if (error != 0) {
            // A later agent tries again.
            util::Log::logPrintf(m_log.get(), util::Log::LEVEL_WARNING,
                                 "Unable to set fork handlers: %s",
                                 util::errorNumberText(error).c_str());
        } else {
            agentlist::g_forkHandlersInstalled = true;
            ++agentlist::g_forkHandlerRegistrations;
        }
    }
    // Under the list's mutex, which the fork handlers take: no fork copies the C library's
    // exit lock held by this registration.
    if (!agentlist::g_exitHandlerInstalled) {
        agentlist::g_exitHandlerInstalled = std::atexit(&agentlist::atProcessExit) == 0;
    }
}

// Waits for a fork in progress to finish its handlers; once out, no fork handler touches the
// agent.
void Agent::withdrawFromProcess() noexcept
{
    if (getProcessType() == ProcessType::DEFAULT && m_log != nullptr) {
        try {
            m_log->resetClockProvider();
        } catch (...) {
        }
    }
    const std::lock_guard guard(agentlist::g_mutex);
    if (agentlist::g_agents == nullptr) {
        return;
    }
    (void)agentlist::g_agents->remove(this);
    if (agentlist::g_agents->empty()) {
        delete agentlist::g_agents;
        agentlist::g_agents = nullptr;
    }
}

Agent::ListMembership::ListMembership(Agent& agent) : m_agent(agent)
{
    try {
        m_agent.enterAgentList();
    } catch (...) {
        // The agent goes again at once: the list must not keep it.
        m_agent.withdrawFromProcess();
        throw;
    }
}

Agent::ListMembership::~ListMembership()
{
    end();
}

void Agent::ListMembership::end() noexcept
{
    if (m_ended) {
        return;
    }
    m_ended = true;
    m_agent.withdrawFromProcess();
    m_agent.stopBeforeDestruction();
}

void Agent::stopBeforeDestruction() noexcept {}

std::unique_lock<std::mutex> agentlist::holdForkHandlers()
{
    return std::unique_lock<std::mutex>(g_mutex);
}

void Agent::closeContentPropagationForFork() noexcept
{
    (void)m_contentPropagation.closeAndWait();
}

void Agent::joinEndedThreadsForFork() noexcept
{
    if (m_warnWhenOnNetwork != nullptr) {
        m_warnWhenOnNetwork->beforeFork();
    }
}

void Agent::reopenContentPropagationInParent() noexcept
{
    m_contentPropagation.reopen();
}

void Agent::reopenContentPropagationInChild() noexcept
{
    m_contentPropagation.forgetUsersAfterFork();
    m_contentPropagation.reopen();
}

std::vector<Agent*> Agent::getAgentsForTesting()
{
    const std::lock_guard guard(agentlist::g_mutex);
    std::vector<Agent*> agents;
    if (agentlist::g_agents != nullptr) {
        agentlist::g_agents->forEach([&agents](Agent* agent) { agents.push_back(agent); });
    }
    return agents;
}

int Agent::getForkHandlerRegistrationsForTesting() noexcept
{
    const std::lock_guard guard(agentlist::g_mutex);
    return agentlist::g_forkHandlerRegistrations;
}

} // namespace agent
