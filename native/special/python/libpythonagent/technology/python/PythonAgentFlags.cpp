#include <technology/python/PythonAgentFlags.h>

#include <util/RuntimeConfig.h>

namespace technology::python {

namespace {

util::RuntimeBooleanProperty
registerPythonAgentFlag(util::RuntimeConfig& runtimeConfig,
                        const util::RuntimePropertyDefinition<bool>& descriptor)
{
    return runtimeConfig.registerBooleanProperty(descriptor);
}

util::RuntimeIntegerProperty
registerPythonAgentFlag(util::RuntimeConfig& runtimeConfig,
                        const util::RuntimePropertyDefinition<int>& descriptor)
{
    return runtimeConfig.registerIntegerProperty(descriptor);
}

} // namespace

#define ZQ_PYTHON_AGENT_FLAG_REGISTER(type, member, ...)                                           \
    registerPythonAgentFlag(runtimeConfig, flags::member),
PythonAgentFlags::PythonAgentFlags(util::RuntimeConfig& runtimeConfig)
    : detail::PythonAgentFlagHandles{
          ZQ_PYTHON_AGENT_FLAGS(ZQ_PYTHON_AGENT_FLAG_REGISTER, ZQ_PYTHON_AGENT_FLAG_REGISTER)}
{
}
#undef ZQ_PYTHON_AGENT_FLAG_REGISTER

} // namespace technology::python
