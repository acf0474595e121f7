#pragma once

#include <agent/module/Module.h>

#include <memory>
#include <mutex>
#include <vector>

namespace util {
class Log;
}

namespace agent::detail {

/// The agent's modules in the order they were added. The list is replaced as a whole on every
/// change (copy on write) and held in shared ownership, so that a reader walking it without the
/// mutex (notifyShutdownRequested) keeps its snapshot alive while add or clear replace it.
class AgentModuleCollection {
public:
    using ModuleList = std::vector<std::shared_ptr<module::Module>>;

    explicit AgentModuleCollection(std::shared_ptr<util::Log> log);

    AgentModuleCollection(const AgentModuleCollection&) = delete;
    AgentModuleCollection& operator=(const AgentModuleCollection&) = delete;

    /// Appends the module. Throws util::IllegalArgumentException for a null module; running
    /// out of memory leaves the list as it was.
    void add(const std::shared_ptr<module::Module>& module);
    /// Initialises every module in order; a module's exception is logged and the next follows.
    void init(IAgentModule* agent);
    /// Shuts every module down in order, optionally logging each step; a module's exception is
    /// logged and the next follows.
    void shutdown(IAgentModule* agent, bool logSteps);
    /// Tells every module that a shutdown was requested; takes no lock and drops every
    /// exception, so it can run while other threads change the list.
    void notifyShutdownRequested(IAgentModule* agent) noexcept;
    /// Empties the list.
    void clear();

    /// The current list (a snapshot that stays valid while held).
    std::shared_ptr<const ModuleList> snapshot() const noexcept;

private:
    void replaceList(std::shared_ptr<const ModuleList> list) noexcept;

    std::shared_ptr<util::Log> m_log;
    std::mutex m_mutex;
    // Guards only the copy and exchange of the list pointer, never a walk, so a reader never
    // waits for a module's init or shutdown.
    mutable std::mutex m_listPointerMutex;
    std::shared_ptr<const ModuleList> m_list;
};

} // namespace agent::detail
