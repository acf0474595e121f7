// The two roads of propagated content out of agent::PathAgent::propagateContent: to the
// companion as a serialized item, or to this process's own content handlers. The caller holds
// the agent's content propagation scope.

#include <agent/PathAgent.h>

#include <agent/multiprocess/IMultiProcessHandler.h>
#include <basics/container/FunctionRegistry.h>

#include <fmt/format.h>

#include <utility>

namespace agent {

namespace {

constexpr const char* PROPAGATE_CONTENT = "agent::PathAgent::propagateContent";

} // namespace

util::Result PathAgent::sendSerializedContent(ContentDomain domain, std::size_t typeHash,
                                              std::string&& item)
{
    multiprocess::IMultiProcessHandler* handler = getMultiProcessHandler();
    if (handler == nullptr) {
        // Gone since the caller looked: the item has nowhere to go.
        return util::Result(fmt::format("{}: No multi-process handler", PROPAGATE_CONTENT));
    }
    return handler->sendSerializedContent(domain, typeHash, std::move(item));
}

util::Result PathAgent::callContentHandlers(ContentDomain domain, const std::type_info& type,
                                            const void* content, const std::source_location& where)
{
    const std::shared_ptr<basics::container::FunctionRegistry> registry =
        getContentHandlerRegistry();
    if (registry == nullptr) {
        return util::Result(
            fmt::format("{}: Content handler registry doesn't exist", PROPAGATE_CONTENT));
    }
    return registry->call(static_cast<int>(domain), type, content, where);
}

} // namespace agent
