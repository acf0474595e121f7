#pragma once

#include <technology/python/sampling/SampleTree.h>

#include <agent/communication/Message.h>
#include <basics/logging/DebugLogger.h>
#include <util/RuntimeProperty.h>

#include <stacksampling/AmbientStackSamplingPacket.pb-c.h>
#include <stacksampling/SampleNodeProtoMsg.pb-c.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace agent {
class IAgentModule;
} // namespace agent

namespace agent::serveridlogic {
class ServerIdLogic;
} // namespace agent::serveridlogic

namespace technology::python {
class PythonAgentFlags;
} // namespace technology::python

namespace technology::python::sampling {

/// What both ambient samplers share: stacks (outermost frame first) are folded into the tree
/// of the current window; the stacks of one sampling cycle form a run; when a run ends after
/// the send interval has passed since the window began, the window's tree goes to the server
/// as a stack-sampling packet and the next window begins where this one ended.
///
/// Feeders may be several threads (the sampler thread and the Python side's exports; in the
/// companion the content-handling thread): every public operation takes the sampler's mutex
/// once, for the whole stack or run, never per frame.
template <class Tree>
class AmbientSamplingBase {
public:
    using DebugLog = basics::logging::DebugLogger<util::RuntimeProperty<bool>>;
    using Packet = Stacksampling__AmbientStackSamplingPacket;
    using SampleNodeMessage = Stacksampling__SampleNodeProtoMsg;

    AmbientSamplingBase(const AmbientSamplingBase&) = delete;
    AmbientSamplingBase& operator=(const AmbientSamplingBase&) = delete;

    /// Ends the current run; sends the window when the interval has passed since it began.
    void endRun();
    /// Forgets the window; the next accepted sample starts a new one.
    void pause();
    /// The agent stops in order: the window so far goes to the server however short it is (a
    /// run left open counts as ended), so that a process that ends before its interval has
    /// passed, a recycled worker say, loses none of its samples. Nothing is sent when no stack
    /// came since the last packet. Feeders that come afterwards start a new window.
    void sendLastWindow();

    /// Around every fork of the process: taken before, released after in parent and child, so
    /// that no child inherits the mutex held by a thread it does not have.
    void lockForFork() { m_mutex.lock(); }
    void unlockAfterFork() { m_mutex.unlock(); }

    // State for tests and diagnostics; the caller makes sure no feeder runs meanwhile.
    const Tree& getTree() const noexcept { return tree; }
    std::int32_t getRunCount() const noexcept { return runCount; }
    bool isTruncated() const noexcept { return truncated; }
    std::int64_t getWindowStartMillis() const noexcept { return windowStartMillis; }
    std::int64_t getSendIntervalMillis() const noexcept { return sendIntervalMillis; }

protected:
    AmbientSamplingBase(agent::IAgentModule& agent,
                        const agent::serveridlogic::ServerIdLogic* serverIds,
                        std::shared_ptr<PythonAgentFlags> flags);
    // Never deleted through the base.
    ~AmbientSamplingBase() = default;

    // The hooks run with the mutex held.
    virtual void endRunLocked();
    virtual void pauseLocked();
    /// The packet's process or thread section.
    virtual void fillPacket(Packet& packet, agent::communication::MessageAllocator& allocator) = 0;
    /// The thread fields of a node at which stacks end.
    virtual void fillNodeThreads(const SampleTreeNode& node, SampleNodeMessage& message,
                                 agent::communication::MessageAllocator& allocator) = 0;
    /// A new window: an empty tree starting where the last packet ended.
    virtual void reset();

    /// The start of a run, when the sample is the first of its run: false (the sample is to
    /// be dropped, with a warning) while the agent knows no cluster time.
    bool startRun();
    /// The cluster clock's time in nanoseconds, or none while cluster time is unknown.
    std::optional<std::int64_t> clusterNanos() const;
    /// The node's remembered thread (and, with processes, process) and its leaf's thread map.
    void writeNodeThreads(const SampleTreeNode& node, SampleNodeMessage& message,
                          agent::communication::MessageAllocator& allocator, bool withProcesses);
    std::int32_t depthLimit() const;
    util::Log* plainLog() const noexcept { return log.getUngatedLog(); }

    DebugLog log;
    Tree tree;
    std::int32_t runCount = 0;
    bool truncated = false;
    bool newRun = true;
    std::int64_t latestRunMillis = 0;
    std::int64_t windowStartMillis = 0;
    std::int64_t lastSendMillis = 0;
    std::int64_t sendIntervalMillis = 0;
    agent::IAgentModule* agent;
    const agent::serveridlogic::ServerIdLogic* serverIds;
    std::shared_ptr<PythonAgentFlags> flags;
    /// Serialises the feeders; held once per public operation.
    std::mutex m_mutex;

private:
    /// Builds the window's packet and hands it to the dispatcher; failures are logged and the
    /// packet dropped.
    void send();
};

extern template class AmbientSamplingBase<SampleTree>;
extern template class AmbientSamplingBase<SampleTreeMultiProcess>;

} // namespace technology::python::sampling
