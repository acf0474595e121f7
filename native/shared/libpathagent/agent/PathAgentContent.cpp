// The two roads of propagated content out of agent::PathAgent::propagateContent: to the
// companion as a serialized item, or to this process's own content handlers.

#include <agent/PathAgent.h>

#include <agent/multiprocess/IMultiProcessHandler.h>
#include <basics/container/FunctionRegistry.h>

#include <fmt/format.h>

#include <utility>

namespace agent {

util::Result PathAgent::sendSerializedContent(ContentDomain domain, std::size_t typeHash,
                                              std::string&& item)
{
    const ContentPropagationScope scope(*this);
    multiprocess::IMultiProcessHandler* handler = getMultiProcessHandler();
    if (handler == nullptr) {
        // Gone since the caller looked: the item has nowhere to go.
        return util::Result(fmt::format("{}: No multi-process handler",
                                        "agent::PathAgent::propagateContent"));
    }
    return handler->sendSerializedContent(domain, typeHash, std::move(item));
}

util::Result PathAgent::callContentHandlers(ContentDomain domain, const std::type_info& type,
                                            const void* content, const std::source_location& where)
{
    const ContentPropagationScope scope(*this);
    const std::shared_ptr<basics::container::FunctionRegistry> registry =
        getContentHandlerRegistry();
    if (registry == nullptr) {
        return util::Result(fmt::format("{}: Content handler registry doesn't exist",
                                        "agent::PathAgent::propagateContent"));
    }
    return registry->call(static_cast<int>(domain), type, content, where);
}

} // namespace agent
