#pragma once

// agent::Agent::registerContentHandler, apart from the agent's header so that only the
// registering code compiles the registry and the archive forms of its content.

#include <agent/Agent.h>
#include <basics/container/FunctionRegistry.h>
#include <util/Demangle.h>
#include <util/Log.h>
#include <util/Result.h>
#include <util/detail/PrettyFunction.h>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

namespace agent {

template <typename T>
bool Agent::registerContentHandler(ContentDomain domain, std::function<void(const T&)> handler,
                                   const std::source_location& where)
{
    const std::string_view self = util::detail::shortFunctionName(__PRETTY_FUNCTION__);
    const std::shared_ptr<basics::container::FunctionRegistry> registry =
        getContentHandlerRegistry();
    if (registry == nullptr) {
        util::Log::logFormatted(getLog(), util::Log::LEVEL_INFO,
                                "{}: Content handler registry doesn't exist!", self);
        return false;
    }
    const std::string_view domainName = contentDomainName(domain);
    const std::string description = fmt::format(
        "content handler '{}' for content ID {}",
        util::demangle(typeid(std::function<void(const T&)>).name()),
        domainName.empty() ? std::to_string(static_cast<std::int32_t>(domain))
                           : std::string(domainName));
    const util::Result result =
        registry->registerFunction<T>(static_cast<int>(domain), std::move(handler), where);
    if (result.isError()) {
        util::Log::logFormatted(getLog(), util::Log::LEVEL_INFO, "{}: Failed to register {}: {}",
                                self, description, result.message());
        return false;
    }
    util::Log::logFormatted(getLog(), util::Log::LEVEL_INFO, "{}: Successfully registered {}",
                            self, description);
    return true;
}

} // namespace agent
