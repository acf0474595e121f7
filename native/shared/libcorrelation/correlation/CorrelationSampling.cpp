#include <correlation/Correlation.h>

#include <correlation/aggregation/AggregationRule.h>
#include <correlation/aggregation/AggregationRuleContainer.h>
#include <correlation/sampling/FirstNodeSampler.h>
#include <correlation/sampling/SamplingController.h>
#include <correlation/sampling/SamplingRpcMatcher.h>
#include <correlation/sampling/SamplingUrlMatcher.h>
#include <correlation/subpath/SubPath.h>

#include <basics/logging/LogIndented.h>
#include <util/CharsetHelper.h>
#include <util/Log.h>
#include <util/Preconditions.h>
#include <util/RuntimeConfig.h>
#include <util/detail/SpinLockWord.h>
#include <util/normalizer/sql/Normalizer.h>

#include <protocols/messages/configuration/AgentPathSamplingConfiguration.pb-c.h>

#include <cmath>
#include <exception>

namespace correlation {

namespace {

// The highest fixed agent exponent that samples; from 8 on it is off.
constexpr std::int32_t MAX_FIXED_AGENT_EXPONENT = 7;

bool isFixedAgentExponentActive(std::int32_t exponent) noexcept
{
    return exponent >= 0 && exponent <= MAX_FIXED_AGENT_EXPONENT;
}

} // namespace

void Correlation::setupSampling(util::RuntimeConfig& config)
{
    m_defaultSamplingController = std::make_unique<sampling::SamplingController>(
        std::make_shared<sampling::SamplingControllerKey>(0));
    m_firstNodeSamplerImpl = std::make_unique<sampling::FirstNodeSampler>();
    setFirstNodeSampler(m_firstNodeSamplerImpl.get());
    m_sqlNormalizer = std::make_unique<util::normalizer::sql::Normalizer>();
    m_aggregationRules = std::make_unique<AggregationRuleContainer>();
    m_aggregationRules->setMethodNodeAggregation(m_config.current().methodNodeAggregation);
    m_simpleCustomServiceAggregation =
        config.registerBoolean("debugEnableSimpleCustomServiceAggregationNative", true);

    applyTrafficManagementExponent(m_printsSettings);
    m_urlMatcher = std::make_unique<sampling::SamplingUrlMatcher>();
    applyUrlBasedSampling(std::nullopt);
    m_rpcMatcher = std::make_unique<sampling::SamplingRpcMatcher>();
    applyRpcBasedSampling(std::nullopt);
    if (m_printsSettings) {
        logSetting("Url based sampling",
                   m_config.current().urlBasedSampling ? "enabled" : "disabled");
        logSetting("Rpc based sampling",
                   m_config.current().rpcBasedSampling ? "enabled" : "disabled");
    }
}

void Correlation::resetSamplingAfterFork()
{
    m_rootPathGate.resetLockAfterFork();
    m_samplingControllersLock = 0;
    m_defaultSamplingController->resetAfterFork();
    for (auto& [id, controller] : m_samplingControllers) {
        controller->resetAfterFork();
    }
}

void Correlation::applyTrafficManagementExponent(bool log)
{
    if (isSpanProtocol()) {
        m_trafficManagementExponent.store(TRAFFIC_MANAGEMENT_OFF, std::memory_order_relaxed);
        if (log) {
            logSetting("Traffic Management for Serverless", "disabled");
        }
        return;
    }
    const auto configured = static_cast<std::int32_t>(m_config.current().subPathSamplingExponent);
    if (configured == trafficManagementExponent()) {
        return;
    }
    if (configured == TRAFFIC_MANAGEMENT_ADAPTIVE) {
        m_defaultSamplingController->reset();
        if (m_startup.featureSwitches[3]) {
            decltype(m_samplingControllers) dropped;
            {
                util::detail::SpinWordGuard guard(m_samplingControllersLock);
                dropped.swap(m_samplingControllers);
            }
            for (auto& [id, controller] : dropped) {
                controller->key()->active.store(false);
            }
        }
        if (log) {
            logSetting("Adaptive Traffic Management", "enabled");
        }
    } else if (configured < TRAFFIC_MANAGEMENT_ADAPTIVE) {
        if (util::Log::isLoggable(&m_warningLog, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(&m_warningLog, util::Log::LEVEL_WARNING,
                                    "Invalid Traffic Management Exponent {} was set", configured);
        }
    } else if (configured > 0) {
        m_rootPathGate.configure(static_cast<std::uint32_t>(configured));
        const std::uint32_t effective = m_rootPathGate.exponent();
        if (!log) {
            m_trafficManagementExponent.store(configured, std::memory_order_relaxed);
            return;
        }
        if (effective != static_cast<std::uint32_t>(configured) &&
            util::Log::isLoggable(&m_warningLog, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(&m_warningLog, util::Log::LEVEL_WARNING,
                                    "Global Traffic Management Exponent reduced from {} to {}",
                                    configured, effective);
        }
        if (effective != 0) {
            basics::logging::logIndented(&m_log, util::Log::LEVEL_INFO, SETTINGS_LABEL_WIDTH,
                                         "Global Traffic Management Exp", "%u", effective);
        }
    } else if (log) {
        logSetting("Rootpath Traffic Management", "disabled");
    }
    m_trafficManagementExponent.store(configured, std::memory_order_relaxed);
}

sampling::SamplingController& Correlation::getOrCreateSamplingController(std::uint64_t subAgentId)
{
    if (subAgentId == 0 || !m_startup.featureSwitches[3] ||
        (m_agentId.isValid() && subAgentId == m_agentId.get())) {
        return *m_defaultSamplingController;
    }
    util::detail::SpinWordGuard guard(m_samplingControllersLock);
    std::unique_ptr<sampling::SamplingController>& slot = m_samplingControllers[subAgentId];
    if (!slot) {
        slot = std::make_unique<sampling::SamplingController>(
            std::make_shared<sampling::SamplingControllerKey>(subAgentId));
    }
    return *slot;
}

sampling::SamplingController* Correlation::activeSamplingController(const SubPath& path)
{
    if (trafficManagementExponent() != TRAFFIC_MANAGEMENT_ADAPTIVE) {
        return nullptr;
    }
    sampling::SamplingController& controller = getOrCreateSamplingController(path.subAgentId());
    return controller.isActive() ? &controller : nullptr;
}

void Correlation::setupPathSampling(const PathCreationContext& context,
                                    const SubPathUniquePtr& path)
{
    UTIL_ASSERT_TEXT(path != nullptr, "path!=nullptr");
    const CorrelationRuntimeConfig::Values& settings = m_config.current();
    path->setSubPathSampling(settings.subPathSampling, context.sensorId);

    const bool root = path->isRoot();
    const std::int32_t exponent = trafficManagementExponent();
    if (context.externalData.tagId != -1 && (root || path->isSubPathSamplingEnabled())) {
        if (sampling::SamplingController* controller = activeSamplingController(*path)) {
            controller->countRootPathStart();
        }
    }
    CorrelationState::Counters& counters = m_stateData->counters;
    if (root) {
        if (exponent > 0) {
            path->setMultiplicityExponent(static_cast<std::uint8_t>(m_rootPathGate.exponent()));
        }
        counters.increment(CorrelationState::ROOT_PATHS);
    } else if (const auto& decision = path->linkSamplingDecision()) {
        if (decision->ignored) {
            path->setIgnored(true);
        } else {
            path->setMultiplicityExponent(decision->exponent);
        }
    }
    // The traffic-control statistics of the statistics collector join with that collector.
    if (path->isIgnored()) {
        counters.increment(CorrelationState::PATHS_IGNORED);
        if (root) {
            counters.increment(CorrelationState::ROOT_PATHS_IGNORED);
        }
        path->setLockRequired();
    }
}

void Correlation::runSamplingControllers()
{
    if (trafficManagementExponent() != TRAFFIC_MANAGEMENT_ADAPTIVE) {
        return;
    }
    m_defaultSamplingController->applySettings(*this);
    m_defaultSamplingController->refresh(*this, true);
    if (!m_startup.featureSwitches[3]) {
        return;
    }
    std::vector<std::unique_ptr<sampling::SamplingController>> dropped;
    {
        util::detail::SpinWordGuard guard(m_samplingControllersLock);
        for (auto it = m_samplingControllers.begin(); it != m_samplingControllers.end();) {
            it->second->applySettings(*this);
            if (it->second->refresh(*this, true)) {
                it->second->key()->active.store(false);
                dropped.push_back(std::move(it->second));
                it = m_samplingControllers.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Dropped controllers go outside the map's spin lock.
}

double Correlation::applyFixedAgentExponent(const std::optional<std::string_view>& configuration)
{
    bool changed = false;
    // A broken document keeps the exponent in force; the callers go on with the rest.
    const auto invalid = [this](const char* reason) {
        if (util::Log::isLoggable(&m_warningLog, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(&m_warningLog, util::Log::LEVEL_WARNING,
                                    "Invalid sampling configuration: {}", reason);
        }
        return 0.0;
    };
    try {
        std::optional<rapidjsonutil::Error> refused;
        changed = m_config.setFixedAgentExponent(configuration, refused);
        if (refused) {
            return invalid(refused->what());
        }
    } catch (const std::exception& e) {
        return invalid(e.what());
    }
    if (!changed) {
        return 0;
    }
    const std::int32_t exponent = m_config.current().fixedAgentExponent;
    if (isFixedAgentExponentActive(exponent)) {
        const double percentage = 100.0 / std::ldexp(1.0, exponent);
        if (util::Log::isLoggable(&m_log, util::Log::LEVEL_INFO)) {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_INFO,
                                    "FixedAgentExponent set to {} = {:4.1f} %", exponent,
                                    percentage);
        }
        return percentage;
    }
    if (util::Log::isLoggable(&m_log, util::Log::LEVEL_INFO)) {
        util::Log::logFormatted(&m_log, util::Log::LEVEL_INFO, "FixedAgentExponent disabled");
    }
    return 0;
}

void Correlation::setFixedAgentExponent(std::int32_t exponent) noexcept
{
    m_config.fixedAgentExponentField().set(exponent);
}

bool Correlation::replaceFixedAgentExponent(std::int32_t expected, std::int32_t desired) noexcept
{
    return m_config.fixedAgentExponentField().replace(expected, desired);
}

void Correlation::applyUrlBasedSampling(const std::optional<std::string_view>& configuration)
{
    m_config.updateUrlBasedSampling(m_log, configuration);
    if (!m_urlMatcher) {
        return;
    }
    if (m_config.current().urlBasedSampling) {
        m_urlMatcher->applyConfiguration(*this);
        m_urlMatcher->logRules(m_log,
                               isFixedAgentExponentActive(m_config.current().fixedAgentExponent));
    } else if (m_urlMatcher->hasRules()) {
        m_urlMatcher->clear();
        if (util::Log::isLoggable(&m_log, util::Log::LEVEL_INFO)) {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_INFO, "UrlBasedSampling: disabled");
        }
    }
}

void Correlation::applyRpcBasedSampling(const std::optional<std::string_view>& configuration)
{
    m_config.updateRpcBasedSampling(configuration);
    if (!m_rpcMatcher) {
        return;
    }
    if (m_config.current().rpcBasedSampling) {
        m_rpcMatcher->applyConfiguration(*this);
        m_rpcMatcher->logRules(m_log,
                               isFixedAgentExponentActive(m_config.current().fixedAgentExponent));
    } else if (m_rpcMatcher->hasRules()) {
        m_rpcMatcher->clear();
        if (util::Log::isLoggable(&m_log, util::Log::LEVEL_INFO)) {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_INFO, "RpcBasedSampling: disabled");
        }
    }
}

void Correlation::applySamplingConfiguration(const std::optional<std::string_view>& document)
{
    // Each step stands alone: a failing one is logged and the others still apply.
    const auto step = [this](const char* what, auto&& action) {
        try {
            action();
        } catch (const std::exception& e) {
            if (util::Log::isLoggable(&m_warningLog, util::Log::LEVEL_WARNING)) {
                util::Log::logFormatted(&m_warningLog, util::Log::LEVEL_WARNING, "{} failed: {}",
                                        what, e.what());
            }
        }
    };
    step("applyFixedAgentExponent", [&] { applyFixedAgentExponent(document); });
    step("applyUrlBasedSampling", [&] { applyUrlBasedSampling(document); });
    step("applyRpcBasedSampling", [&] { applyRpcBasedSampling(document); });
}

void Correlation::setAgentPathSamplingConfiguration(
    const Protocols__Messages__Configuration__AgentPathSamplingConfiguration& configuration)
{
    m_config.setAgentRootPathThreshold(m_log, configuration.adaptivesamplingrootpaththreshold,
                                       configuration.has_adaptivesamplingrootpaththreshold != 0);
    const CorrelationRuntimeConfig::Values& settings = m_config.current();
    if (settings.agentRootPathThresholdValid &&
        util::Log::isLoggable(&m_log, util::Log::LEVEL_INFO)) {
        util::Log::logFormatted(&m_log, util::Log::LEVEL_INFO,
                                "TrafficControl: using RootPathThreshold {} "
                                "(AgentPathSamplingConfiguration)",
                                settings.agentRootPathThreshold.get());
    }
    wakeSender();
}

sampling::SamplingUrlMatcher* Correlation::getUrlMatcher() const noexcept
{
    return m_config.current().urlBasedSampling ? m_urlMatcher.get() : nullptr;
}

sampling::SamplingRpcMatcher* Correlation::getRpcMatcher() const noexcept
{
    return m_config.current().rpcBasedSampling ? m_rpcMatcher.get() : nullptr;
}

bool Correlation::hasRpcMatcherRules() const noexcept
{
    const sampling::SamplingRpcMatcher* matcher = getRpcMatcher();
    return matcher != nullptr && matcher->hasRules();
}

void Correlation::setSqlNormalizer(std::unique_ptr<util::normalizer::sql::INormalizer> normalizer)
{
    m_sqlNormalizer = std::move(normalizer);
}

} // namespace correlation
