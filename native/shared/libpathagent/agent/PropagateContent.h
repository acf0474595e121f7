#pragma once

// The definition of agent::PathAgent::propagateContent, apart from PathAgent.h so that only
// its callers compile the archives.

#include <agent/PathAgent.h>
#include <basics/container/FunctionRegistry.h>
#include <basics/serializer/Serializer.h>

#include <fmt/format.h>

#include <utility>

namespace agent {

template <typename T>
util::Result PathAgent::propagateContent(ContentDomain domain, const T& content,
                                         const std::source_location& where)
{
    // Held from the start, so that a process that forks never has one of these threads inside
    // the serializer's allocations or a handler; refused at once while it forks.
    const ContentPropagationScope scope(*this);
    if (!scope.entered()) {
        return util::Result(fmt::format("{}: Content dropped: the process is forking",
                                        "agent::PathAgent::propagateContent"));
    }
    if (getMultiProcessHandler() != nullptr) {
        auto item = basics::serializer::serialize(content);
        if (!item.has_value()) {
            return std::move(item.error());
        }
        return sendSerializedContent(domain, basics::container::FunctionRegistry::typeHashOf<T>(),
                                     std::move(*item));
    }
    return callContentHandlers(domain, typeid(T), &content, where);
}

} // namespace agent
