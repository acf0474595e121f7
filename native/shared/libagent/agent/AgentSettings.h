#pragma once

#include <cstdint>
#include <string>

namespace agent {

/// How the host asks the agent to run; copied by the agent at construction. The agent core reads
/// the named flags; the numbered ones and the supported capabilities belong to the path agent and
/// the multi-process support, which the agent core only stores for them.
struct AgentSettings {
    bool installForkHandlers = false;        // flag 0
    bool debugProcessGroupIdRecheck = false; // flag 1
    bool requireForkableLog = false;         // flag 2
    bool useCompanionWorker = false;         // flag 3
    /// The companion without watchdog: made by the handler's initialize itself, ending when no
    /// worker is left. False: the watchdog mode.
    bool directCompanion = false; // flag 4
    /// Direct mode only: fork a new companion process (false: the calling process becomes it).
    bool forkCompanion = false; // flag 5
    bool flag6 = false;
    /// Workers measure their own core metrics for the companion; the core-process metric
    /// module then books the CPU time also in the Minimal collecting mode.
    bool sendWorkerCoreProcessMetrics = false; // flag 7
    bool flag8 = false;
    bool flag9 = false;
    bool flag10 = false;
    bool deferJsAgentInit = false; // flag 11
    bool flag12 = false;
    bool cachedStringsOption = false; // flag 13
    bool flag14 = false;
    bool flag15 = false;
    /// The fork handlers stop and restart the master's sub-path sender, and a traced master's
    /// child is re-initialised at once.
    bool reinitializeOnFork = false; // flag 16
    bool flag17 = false;
    std::uint64_t supportedCapabilities = 0;
    std::uint32_t configFromServerFlags = 0;
    std::string technologyVersion;
};

} // namespace agent
