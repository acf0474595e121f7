#pragma once

#include <string>

namespace agent {
class IAgentModule;
}

namespace agent::module {

/// A unit of work the agent runs besides its core (metrics, uploads, self-monitoring, ...). The
/// agent initialises its modules together once, tells them when a shutdown was requested and
/// shuts them down together; a failing module never stops the others.
class Module {
public:
    virtual ~Module() = default;

    /// The readable name of the module's dynamic type, e.g. "agent::module::FileUploadModule".
    virtual std::string getName() const;
    /// Starts the module's work: its periodic tasks and handlers.
    virtual void init(IAgentModule* agent) = 0;
    virtual void shutdown(IAgentModule* agent);
    /// Called when the agent was asked to shut down, before the ordered shutdown.
    virtual void onShutdownRequested(IAgentModule* agent);

    /// The readable form of a raw type name: a leading "*" (the mark of a local type) is
    /// skipped, and a name that does not demangle stays as it is.
    static std::string typeName(const char* rawName);
};

} // namespace agent::module
