#pragma once

// The definition of agent::PathAgent::propagateContent, apart from PathAgent.h so that only
// its callers compile the archives.

#include <agent/PathAgent.h>
#include <basics/container/FunctionRegistry.h>
#include <basics/serializer/Serializer.h>

#include <utility>

namespace agent {

template <typename T>
util::Result PathAgent::propagateContent(ContentDomain domain, const T& content,
                                         const std::source_location& where)
{
    if (getMultiProcessHandler() != nullptr) {
        // Built on the calling thread, outside the fork scope: it takes no lock.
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
