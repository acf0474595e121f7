#pragma once

#include <agent/ContentDomain.h>
#include <agent/multiprocess/ProcessIdentity.h>
#include <basics/string/EncodedString.h>
#include <util/Result.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace correlation {
class SharedTagIdProvider;
} // namespace correlation

namespace instrumentation::core {
class IDeployedSensors;
class IMethodRegistry;
} // namespace instrumentation::core

namespace agent::multiprocess {

class IRevisionHandler;

/// The multi-process handler of a forking server as the agent sees it: the process's role among
/// master, companion and workers, and its part in the fork phases. The agent owns it; it exists
/// only in processes of a forking server.
class IMultiProcessHandler {
public:
    virtual ~IMultiProcessHandler() = default;

    /// The start-up in the server's first process (agent initialisation): it may fork the
    /// watchdog and the companion, and it may turn the calling process into the companion.
    virtual bool initialize() { return false; }
    /// The companion's part, after the agent's own initialisation: its command receivers.
    virtual bool initializeCompanion() { return false; }
    /// The companion's main wait; true when the companion is to end (the agent then shuts down
    /// and the process exits). False at once in any other process.
    virtual bool idle() { return false; }
    /// Stops what the handler runs (agent shutdown).
    virtual void shutdown() = 0;
    /// The fork phases, called from the process's fork handlers.
    virtual void atfork_prepare() = 0;
    virtual void atfork_parent() = 0;
    virtual void atfork_child() = 0;
    /// Initialises this worker (its tracing core among others) when a tracing thread first
    /// needs it; a failure is the handler's to log and leaves the worker without a core.
    virtual void initializeWorker() {}
    /// The worker's registries that forward to the companion; null while the handler has none.
    /// Both are shared: a worker's core and its tracing threads may still hold them after the
    /// handler went (they then forward nothing).
    virtual std::shared_ptr<instrumentation::core::IMethodRegistry> getWorkerProxyMethodRegistry()
    {
        return nullptr;
    }
    virtual std::shared_ptr<instrumentation::core::IDeployedSensors>
    getWorkerProxyDeployedSensors()
    {
        return nullptr;
    }

    // The transports' view. The defaults suit a handler without worker-to-companion commands.

    /// Hands the runtime configuration the server sent to the workers; whether it was stored.
    virtual bool storeRuntimeConfiguration(std::int64_t /*revision*/, const std::string& /*json*/)
    {
        return true;
    }
    /// The tag-id counter shared by the workers; null until initialize made it.
    virtual correlation::SharedTagIdProvider* getSharedTagIdProvider() { return nullptr; }
    /// Publishes the companion's states to the workers (the congestion byte); the companion's
    /// receive loop calls it once per pass.
    virtual void updateSharedCommonStates() {}
    /// Starts the worker-side threads, once per process; whether they run.
    virtual bool startWorkerThreads() { return false; }
    /// The configuration records shared with the other processes of the forking server; null
    /// while the handler has none.
    virtual IRevisionHandler* getRevisionHandler() { return nullptr; }
    /// debugLogCompanionWorkerLifecycleNative, read at each call: also the switch of the debug
    /// lines about configuration handed between the processes.
    virtual bool isLifecycleDebugEnabled() { return false; }
    /// debugLogCompanionWorkerCommunicationNative, read at each call.
    virtual bool isCommunicationDebugEnabled() { return false; }
    /// debugCompanionWorkerSocketTimeoutNative, read at each call.
    virtual std::int32_t getSocketTimeout() { return 0; }
    /// How long the companion keeps a worker's frame in progress that receives nothing, in ms;
    /// 0 or less: its default.
    virtual std::int32_t getPartialFrameTimeoutMs() { return 0; }
    /// "pid(<pid>) processType(<role>)" of the calling process, for log lines.
    virtual std::string describeProcess() { return {}; }
    /// Waits at most the time for the companion to finish its initialisation; whether it did.
    virtual bool waitForCompanionInitialization(std::int64_t /*timeoutMs*/) { return false; }
    /// The number of companions that have listened for commands so far: each one adds one once
    /// its receiver listens (0 without a shared segment). A worker reads it before it connects.
    virtual std::uint64_t companionGeneration() { return 0; }
    /// Waits at most the time until a companion newer than `generation` listens; whether one
    /// does. Without a shared segment: waitForCompanionInitialization.
    virtual bool waitForCompanionAfter(std::uint64_t /*generation*/, std::int64_t timeoutMs)
    {
        return waitForCompanionInitialization(timeoutMs);
    }

    // Who talks to whom on the socket transport: the name the abstract socket has now, the
    // process a worker may send to, and the processes the companion takes commands from.

    /// The socket name a companion published after the master's name could not be bound (it
    /// was taken); empty while the master's name holds.
    virtual std::string publishedCommunicationName() { return {}; }
    /// A fresh socket name for a companion whose name could not be bound; empty: none can be
    /// drawn (the companion then cannot listen).
    virtual std::string drawCommunicationName() { return {}; }
    /// Makes the name the companion listens on the one workers connect to from now on.
    virtual void publishCommunicationName(const std::string& /*name*/) {}
    /// The companion, which alone may listen for a worker, as it recorded itself in the segment
    /// the master made: pid 0 when this handler knows no companion to check against (then only
    /// the user is checked), pid -1 when none has recorded itself yet (then no listener is
    /// trusted). A listener with this pid and start time is trusted whatever its user: workers
    /// may run under another user than the companion (a master that switches them after the
    /// fork).
    virtual ProcessIdentity companionIdentity() { return {}; }
    /// The master whose descendants may send commands, whatever their user; pid 0: the
    /// process that listens.
    virtual ProcessIdentity familyRoot() { return {}; }
    /// Whether the process (pid and start time) is a worker the companion has on record: a
    /// later process on a recorded worker's pid is not.
    virtual bool isRegisteredWorker(const ProcessIdentity& /*process*/) { return false; }

    /// Hands a process-group technology of this worker to the companion, which reports it;
    /// whether the command was queued.
    virtual bool sendProcessGroupTech(std::int32_t /*technology*/,
                                      const basics::string::EncodedString& /*edition*/,
                                      const basics::string::EncodedString& /*version*/)
    {
        return false;
    }

    /// Hands one serialized content item (agent::PathAgent::propagateContent) to the command
    /// that carries it to the companion's content handlers. A handler with a command sender
    /// answers its result: success also when the process has no command queue (the item is
    /// dropped then). Without one the item cannot travel, which is an error.
    virtual util::Result sendSerializedContent(ContentDomain /*domain*/, std::size_t /*typeHash*/,
                                               std::string&& /*item*/)
    {
        return util::Result("agent::multiprocess::IMultiProcessHandler::sendSerializedContent: "
                            "This multi-process handler cannot send content");
    }

protected:
    IMultiProcessHandler() = default;
    IMultiProcessHandler(const IMultiProcessHandler&) = default;
    IMultiProcessHandler& operator=(const IMultiProcessHandler&) = default;
};

} // namespace agent::multiprocess
