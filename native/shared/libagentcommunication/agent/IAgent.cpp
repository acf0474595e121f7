#include <agent/IAgent.h>
#include <agent/IAgentModule.h>

#include <util/AssertionErrorException.h>
#include <util/IllegalArgumentException.h>
#include <util/IllegalStateException.h>
#include <util/Log.h>

#include <fmt/format.h>

namespace agent {

void IAgent::requireSorbanixProtocol(std::string_view caller) const
{
    if (usesSorbanixProtocol()) {
        return;
    }
    std::string text = fmt::format(
        "{}: not using Sorbanix protocol - check usesSorbanixProtocol or use tryGetXxx instead "
        "of getXxx",
        caller);
    // getLog is not const: the log is the agent's, asking for it changes nothing.
    util::Log* log = const_cast<IAgent*>(this)->getLog();
    if (util::Log::isLoggable(log, util::Log::LEVEL_WARNING)) {
        util::Log::logMessage(log, util::Log::LEVEL_WARNING, text.c_str());
    }
    util::throwWithLocation(util::AssertionErrorException(std::move(text)),
                            "void agent::IAgent::requireSorbanixProtocol(std::string_view) const",
                            __FILE__, __LINE__, 0);
}

communication::Dispatcher& IAgent::getDispatcher2()
{
    requireSorbanixProtocol("agent::communication::Dispatcher& agent::IAgent::getDispatcher2()");
    communication::Dispatcher* dispatcher = tryGetDispatcher();
    if (dispatcher == nullptr) {
        UTIL_THROW(util::IllegalStateException("Dispatcher not available"));
    }
    return *dispatcher;
}

communication::PeriodicMessageCenter& IAgentModule::getPeriodicMessageCenter2()
{
    requireSorbanixProtocol("agent::communication::PeriodicMessageCenter& "
                            "agent::IAgentModule::getPeriodicMessageCenter2()");
    communication::PeriodicMessageCenter* center = tryGetPeriodicMessageCenter();
    if (center == nullptr) {
        UTIL_THROW(util::IllegalStateException("PeriodicMessageCenter not available"));
    }
    return *center;
}

namespace detail {

void throwNullAgent()
{
    UTIL_THROW(util::IllegalArgumentException("agent != nullptr"));
}

} // namespace detail

} // namespace agent
