#include <agent/configuration/AgentConfigProvider.h>

#include <agent/Configuration.h>
#include <agent/config/structured/ConfigMapper.h>
#include <agent/config/structured/detail/ValueNode.h>

#include <memory>

namespace agent::configuration {

namespace {

constexpr std::int64_t DEFAULT_STRING_TRUNCATION_LIMIT = 250;

void setNumber(config::structured::ConfigMapper& mapper, const std::string& path,
               std::int64_t value)
{
    mapper.setRaw(path, std::make_shared<config::structured::detail::ValueNode>(value));
}

} // namespace

void AgentConfigProvider::provideConfig(config::structured::ConfigMapper& mapper,
                                        const config::structured::ConfigNodeReference& /*source*/)
{
    const std::int64_t limit =
        m_configuration != nullptr
            ? static_cast<std::int64_t>(m_configuration->stringTruncationLimit)
            : DEFAULT_STRING_TRUNCATION_LIMIT;
    setNumber(mapper, "longMap/sensor.stringTruncationLimit", limit);
    setNumber(mapper, "longMap/sensor.stringTruncationLimit.webrequest",
              DEFAULT_STRING_TRUNCATION_LIMIT);
    setNumber(mapper, "longMap/sensor.stringTruncationLimit.spanattribute.value", 4096);
    setNumber(mapper, "longMap/optionMaxServiceCallAttributesPerSubPathDotnet", 1000);
    setNumber(mapper, "agentOptionMap/sensor.stringTruncationLimit", limit);
}

std::string AgentConfigProvider::getConfigProviderName()
{
    return "AgentConfigProvider";
}

} // namespace agent::configuration
