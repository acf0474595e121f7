#pragma once

#include <agent/IResourceAttributeProvider.h>
#include <agent/communication/ICommunication.h>
#include <util/IActiveStateProvider.h>

#include <cstdint>
#include <memory>
#include <string_view>

namespace agent {
class Configuration;
}

namespace agent::communication {
class Dispatcher;
}

namespace agent::module {
class FileUploadModule;
}

namespace util {
class TaskExecutor;
}

namespace util::consumption {
class Handler;
}

namespace agent {

/// The agent as the rest of the library sees it. The dispatcher exists only while the agent
/// talks the server protocol; code that cannot do without it uses getDispatcher2, code that can
/// uses tryGetDispatcher.
class IAgent : public communication::ICommunication,
               public util::IActiveStateProvider,
               public IResourceAttributeProvider {
public:
    /// Null without messaging.
    virtual communication::Dispatcher* tryGetDispatcher() = 0;
    virtual Configuration* getConfiguration() = 0;
    /// Null when the agent has no file-upload module.
    virtual module::FileUploadModule* getFileUploadModule() = 0;
    virtual util::TaskExecutor* getTaskExecutor() = 0;
    virtual bool isShuttingDown() const = 0;
    virtual bool isShutdownRequested() const = 0;
    /// Null when it could not be created.
    virtual std::shared_ptr<util::consumption::Handler> getConsumptionHandler() = 0;
    virtual std::uint64_t getOsiId() const = 0;

    /// Returns when the agent talks the server protocol; else logs a warning naming the caller
    /// and throws util::AssertionErrorException with the same text.
    void requireSorbanixProtocol(std::string_view caller) const;
    /// The dispatcher, for code that needs the server protocol: the assertion of
    /// requireSorbanixProtocol first, util::IllegalStateException when messaging is missing.
    communication::Dispatcher& getDispatcher2();

protected:
    IAgent() = default;
    IAgent(const IAgent&) = default;
    IAgent& operator=(const IAgent&) = default;
};

namespace detail {
[[noreturn]] void throwNullAgent();
}

/// requireSorbanixProtocol on an agent that may be null (util::IllegalArgumentException
/// "agent != nullptr"); returns the agent.
template <class AgentType>
AgentType* requireSorbanixProtocol(AgentType* agent, std::string_view caller)
{
    if (agent == nullptr) {
        detail::throwNullAgent();
    }
    static_cast<const IAgent*>(agent)->requireSorbanixProtocol(caller);
    return agent;
}

} // namespace agent
