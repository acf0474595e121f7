#include <agent/module/Module.h>

#include <util/Demangle.h>

#include <typeinfo>

namespace agent::module {

std::string Module::getName() const
{
    return typeName(typeid(*this).name());
}

void Module::shutdown(IAgentModule* /*agent*/) {}

void Module::onShutdownRequested(IAgentModule* /*agent*/) {}

std::string Module::typeName(const char* rawName)
{
    if (rawName != nullptr && *rawName == '*') {
        ++rawName;
    }
    return util::demangle(rawName);
}

} // namespace agent::module
