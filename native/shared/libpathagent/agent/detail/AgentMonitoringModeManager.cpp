/*
 * Settles one monitoring mode from several sources and publishes it through atomics. An update
 * asks the sources in a fixed order, applies the optional limit, and replaces an unsupported
 * result with FULL. The first update of an enabled manager takes whatever mode comes out; later
 * ones let only a downgrade through and log a refused change. Updates run one at a time under the
 * spin lock, while readers of the mode and of the settled flag take no lock.
 */
#include <agent/detail/AgentMonitoringModeManager.h>

#include <util/Log.h>

#include <mutex>

namespace agent::detail {

namespace {

// The modes are handled as plain 32-bit numbers, because the server's answer and the atomics hold
// them in that form. A number outside the enumeration can therefore turn up and has to be checked
// for.
constexpr auto kFull = static_cast<std::uint32_t>(AgentMonitoringMode::FULL);
constexpr auto kCloudInfrastructure =
    static_cast<std::uint32_t>(AgentMonitoringMode::CLOUD_INFRASTRUCTURE_MONITORING);
constexpr auto kDiscovery = static_cast<std::uint32_t>(AgentMonitoringMode::DISCOVERY);
constexpr auto kInvalid = static_cast<std::uint32_t>(AgentMonitoringMode::INVALID);

// Unrecognized text is expected to come back as kInvalid, which the callers test before they use
// the result.
std::uint32_t parsedMode(const std::string& text)
{
    return static_cast<std::uint32_t>(agent::parseAgentMonitoringMode(text.c_str()));
}

std::string nameOf(std::uint32_t mode)
{
    return agent::toString(static_cast<AgentMonitoringMode>(mode));
}

// Whether going from one mode to the other gives up features (the only direction allowed
// once the mode is settled, and the only one a limit may take).
bool isDowngrade(std::uint32_t from, std::uint32_t to)
{
    // Equal modes and numbers outside these three give false. A caller that must tell "unchanged"
    // from "refused" has to compare for equality first, as update() does.
    return (from == kFull && (to == kCloudInfrastructure || to == kDiscovery)) ||
           (from == kCloudInfrastructure && to == kDiscovery);
}

} // namespace

AgentMonitoringModeManager::AgentMonitoringModeManager(std::shared_ptr<util::Log> log, bool enabled)
    : m_log(std::move(log)), m_enabled(enabled)
{
}

std::uint32_t AgentMonitoringModeManager::determineBaseMode(const InputAccessor& inputs) const
{
    util::Log* log = m_log.get();
    if (!m_enabled) {
        return kFull;
    }
    // The server gives a number, not text, so only INVALID is caught here. Other unknown numbers
    // pass through and are replaced in determineMode().
    if (const std::optional<std::uint32_t> server = inputs.getModeFromServer()) {
        if (*server == kInvalid) {
            util::Log::logMessage(
                log, util::Log::LEVEL_WARNING,
                "Agent monitoring mode in config from server was INVALID, defaulting to FULL");
            return kFull;
        }
        return *server;
    }
    // A variable that is set but empty counts as not set, and the search goes on to
    // container.conf.
    if (const std::optional<std::string> environment = inputs.getModeFromEnvironment();
        environment && !environment->empty()) {
        const std::uint32_t mode = parsedMode(*environment);
        if (mode == kInvalid) {
            util::Log::logPrintf(
                log, util::Log::LEVEL_WARNING,
                "Environment variable contains unrecognized value '%s', defaulting to FULL.",
                environment->c_str());
            return kFull;
        }
        return mode;
    }
    if (const std::optional<std::string> container = inputs.getModeFromContainerConf()) {
        if (const std::uint32_t mode = parsedMode(*container); mode != kInvalid) {
            return mode;
        }
        util::Log::logMessage(log, util::Log::LEVEL_WARNING,
                              "Agent monitoring mode in container.conf was INVALID, ignoring");
    }
    const std::optional<std::string> processAgent = inputs.getModeFromProcessAgentConf();
    // Having no setting at all is a normal case, so it is logged at FINE and not as a warning.
    if (!processAgent) {
        util::Log::logMessage(log, util::Log::LEVEL_FINE,
                              "Agent monitoring mode not configured, defaulting to FULL.");
        return kFull;
    }
    const std::uint32_t mode = parsedMode(*processAgent);
    if (mode == kInvalid) {
        util::Log::logPrintf(log, util::Log::LEVEL_WARNING,
                             "Process agent config setting '%s' contains unrecognized value "
                             "'%s', defaulting to FULL.",
                             "agentMonitoringMode", processAgent->c_str());
        return kFull;
    }
    return mode;
}

std::uint32_t AgentMonitoringModeManager::determineMode(const InputAccessor& inputs) const
{
    std::uint32_t mode = determineBaseMode(inputs);
    // FULL with a limit of DISCOVERY becomes DISCOVERY, while DISCOVERY with a limit of
    // CLOUD_INFRASTRUCTURE_MONITORING stays as it is. A limit that cannot be parsed is dropped
    // without a log entry.
    if (const std::optional<std::string> limitText = inputs.getLimitMode()) {
        // The limit only ever lowers the mode.
        if (const std::uint32_t limit = parsedMode(*limitText);
            limit != kInvalid && isDowngrade(mode, limit)) {
            mode = limit;
        }
    }
    // Only these three modes may leave this method, so update() never stores or compares any other
    // number.
    if (mode == kFull || mode == kCloudInfrastructure || mode == kDiscovery) {
        return mode;
    }
    util::Log::logPrintf(m_log.get(), util::Log::LEVEL_WARNING,
                         "Agent monitoring mode %s not supported, defaulting to FULL.",
                         nameOf(mode).c_str());
    return kFull;
}

void AgentMonitoringModeManager::logAllowedCapabilities(std::uint32_t mode) const
{
    // The level is checked first so that the capability text is not built when nobody will see it.
    if (util::Log::isLoggable(m_log.get(), util::Log::LEVEL_INFO)) {
        util::Log::logPrintf(
            m_log.get(), util::Log::LEVEL_INFO, "Allowed capabilities in %s mode: %s",
            nameOf(mode).c_str(),
            capabilitiesToString(agent::getAllowedCapabilities(static_cast<AgentMonitoringMode>(mode)))
                .c_str());
    }
}

void AgentMonitoringModeManager::update(const InputAccessor& inputs)
{
    // Serialises the whole sequence of reading, comparing and storing the mode, so two updates
    // cannot both act on the same old value. The accessor and the log are called while the lock is
    // held.
    std::lock_guard guard(m_lock);
    if (!m_enabled) {
        // A disabled manager reads no source. It still counts as settled, with currentMode left at
        // its default of FULL.
        m_initialised.exchange(true);
        return;
    }
    const std::uint32_t determined = determineMode(inputs);
    // The mode goes in before the flag: whoever sees the flag reads the settled mode.
    if (!m_initialised.load()) {
        currentMode.exchange(determined);
        m_initialised.store(true);
        util::Log::logPrintf(m_log.get(), util::Log::LEVEL_INFO, "Agent monitoring mode is %s.",
                             nameOf(determined).c_str());
        logAllowedCapabilities(determined);
        return;
    }
    const std::uint32_t current = currentMode.load();
    if (determined == current) {
        return;
    }
    // CLOUD_INFRASTRUCTURE_MONITORING to DISCOVERY is accepted here; DISCOVERY back to FULL falls
    // through to the refusal below.
    if (isDowngrade(current, determined)) {
        currentMode.exchange(determined);
        util::Log::logPrintf(m_log.get(), util::Log::LEVEL_INFO,
                             "Agent monitoring mode changed to %s.", nameOf(determined).c_str());
        logAllowedCapabilities(determined);
        return;
    }
    // A refused value is reported once, until another value is refused.
    if (lastIgnoredMode.exchange(determined) != determined) {
        // Refusing one value, then another, then the first again gives a new entry each time. An
        // accepted change does not clear the remembered value, so the same value refused again
        // afterwards stays quiet.
        util::Log::logPrintf(m_log.get(), util::Log::LEVEL_INFO,
                             "Ignoring unsupported agent monitoring mode change (current = %s, "
                             "configured = %s).",
                             nameOf(current).c_str(), nameOf(determined).c_str());
    }
}

} // namespace agent::detail
