/*
 * Turns periodic ticks into line-protocol reports. init publishes the agent, adds the agent's
 * resources and registers periodicTaskSampleCallback. A call that passes its gates judges the
 * tick's timing, samples the providers through addPayloads and, on a sending tick, has
 * composeIfSending gather metadata, resource and metric lines in one text, which makeReport copies
 * into a message. Adding providers and resources is guarded by mutexes, while a tick works on
 * copies of the maps. The last tick time and the reused text buffers have no lock, so ticks must
 * not overlap.
 */
#include <agent/vornv2/VornV2ModuleImpl.h>

#include <agent/IAgentModule.h>
#include <agent/MetricsDelayer.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/communication/OutOfMessageBuffersException.h>
#include <agent/communication/PeriodicMessageCenter.h>
#include <agent/vornv2/AgentResourceAttributes.h>
#include <agent/vornv2/Realms.h>
#include <agent/vornv2/resources/AgentResources.h>
#include <util/IClockProvider.h>
#include <util/IllegalArgumentException.h>
#include <util/Log.h>
#include <util/RuntimeConfig.h>
#include <util/ThrowWithLocation.h>
#include <vornv2/Resource.h>
#include <vornv2/VornV2Options.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <array>
#include <cstring>
#include <exception>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <utility>

namespace agent::vornv2 {

namespace {

constexpr const char* VORNV2_MODULE = "agent::vornv2::VornV2ModuleImpl";
constexpr const char* VORNV2_MODULE_NAME = "VornV2Module";

/// a + b, held at the ends of the range instead of wrapping.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) noexcept
{
    // The built-in reports the overflow, where a plain signed addition would be undefined. A sum
    // can overflow only when both operands have the same sign, so the sign of b tells which end
    // was passed: the largest value plus 1 stays the largest value.
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
    }
    return sum;
}

// Either kind of dimension is enough; composeRealms decides by this whether a resource counts as
// data for its realm.
bool hasDimensions(const ::vornv2::Resource& resource) noexcept
{
    return !resource.own().empty() || !resource.customer().empty();
}

/// The resource line without its line feed, or "<empty>".
std::string resourceText(const ::vornv2::Resource& resource)
{
    if (!hasDimensions(resource)) {
        return "<empty>";
    }
    std::string line = fmt::format("{}", resource);
    // A line feed left at the end would split the debug line that quotes this text.
    if (!line.empty() && line.back() == '\n') {
        line.pop_back();
    }
    return line;
}

} // namespace

std::shared_ptr<VornV2Module> createVornV2Module(std::uint8_t periodicEventKind,
                                                 std::uint16_t samplingInterval,
                                                 std::uint16_t sendInterval,
                                                 std::chrono::nanoseconds absoluteIntervalTolerance)
{
    return std::make_shared<VornV2ModuleImpl>(periodicEventKind, samplingInterval, sendInterval,
                                              absoluteIntervalTolerance);
}

VornV2ModuleImpl::VornV2ModuleImpl(std::uint8_t periodicEventKind, std::uint16_t samplingInterval,
                                   std::uint16_t sendInterval,
                                   std::chrono::nanoseconds absoluteIntervalTolerance)
    : m_periodicEventKind(periodicEventKind), m_samplingInterval(samplingInterval),
      m_sendInterval(sendInterval), m_absoluteIntervalTolerance(absoluteIntervalTolerance.count())
{
    // A zero interval would make every modulo of a tick undefined.
    if (samplingInterval == 0) {
        throw std::runtime_error("vornv2::Module error: sampling interval must be > 0");
    }
    // This makes a sending tick a sampling tick as well, so a report can include the newest
    // sample. Sampling 2 with sending 6 passes (6 % 2 = 0); sending 5 throws (5 % 2 = 1).
    if (sendInterval % samplingInterval != 0) {
        throw std::runtime_error(
            "vornv2::Module error: send interval must be multiple of sampling interval");
    }
    // With at least 1 ns, classify can also negate the tolerance without overflow.
    if (absoluteIntervalTolerance.count() < 1) {
        throw std::runtime_error("vornv2::Module error: m_absoluteIntervalTolerance must be > 0");
    }
}

VornV2ModuleImpl::~VornV2ModuleImpl() = default;

std::string VornV2ModuleImpl::getName() const
{
    return VORNV2_MODULE_NAME;
}

void VornV2ModuleImpl::add(std::unique_ptr<Provider> provider)
{
    if (provider == nullptr) {
        return;
    }
    util::Log::logFormatted(m_log.load(), util::Log::LEVEL_INFO, "{}: Adding provider '{}'",
                            VORNV2_MODULE, provider->name());
    // Each entry has its own heap allocation, and the map refers to it by raw address. When
    // m_providerData grows, the owning pointers may move but the entries do not, so the addresses
    // in a tick's copy of the map stay valid. Erasing an entry while a tick runs would break this.
    auto data = std::make_unique<ProviderData>();
    data->provider = std::move(provider);
    // Asked once, here: the provider stays filed under this realm, which is why realm() must not
    // change later.
    const Realm realm = data->provider->realm();
    std::lock_guard lock(m_providersMutex);
    m_providerData.push_back(std::move(data));
    // An equal key goes behind the entries already there: a realm's providers keep their order.
    m_providers.emplace(realm, m_providerData.back().get());
}

// Files a resource as its sibling files a provider: the owning pointer first, then the raw address
// under the realm. Resources of one realm are later refreshed and merged in the order they were
// added.
void VornV2ModuleImpl::add(std::unique_ptr<Resource> resource)
{
    if (resource == nullptr) {
        return;
    }
    util::Log::logFormatted(m_log.load(), util::Log::LEVEL_INFO, "{}: Adding resource '{}'",
                            VORNV2_MODULE, resource->name());
    const Realm realm = resource->realm();
    std::lock_guard lock(m_resourcesMutex);
    m_resourceData.push_back(std::move(resource));
    m_resources.emplace(realm, m_resourceData.back().get());
}

std::size_t VornV2ModuleImpl::getProviderCount() const
{
    std::lock_guard lock(m_providersMutex);
    return m_providerData.size();
}

std::size_t VornV2ModuleImpl::getResourceCount() const
{
    std::lock_guard lock(m_resourcesMutex);
    return m_resourceData.size();
}

// The copy lets a tick call into providers without holding the mutex, so a slow provider does not
// block add. A provider added during a tick takes part from the next one.
VornV2ModuleImpl::ProviderMap VornV2ModuleImpl::copyProviders() const
{
    std::lock_guard lock(m_providersMutex);
    return m_providers;
}

VornV2ModuleImpl::ResourceMap VornV2ModuleImpl::copyResources() const
{
    std::lock_guard lock(m_resourcesMutex);
    return m_resources;
}

// Takes the log past the debug switch, so that failures show even while the module's debug lines
// are off. The tick number in brackets relates the warning to the debug lines of the same tick.
void VornV2ModuleImpl::warn(std::string_view what, std::string_view name,
                            const std::exception& e) const
{
    util::Log::logFormatted(m_debug.getUngatedLog(), util::Log::LEVEL_WARNING,
                            "{}[{}]: {} '{}': {}", VORNV2_MODULE, m_tickCounter.load(), what, name,
                            e.what());
}

// Must run once: a second call would add the agent's resources again and register a second task.
// The order matters, since the task may run as soon as it is registered; switches, agent,
// resources and task interval are all in place by then.
void VornV2ModuleImpl::init(IAgentModule* agent)
{
    if (agent == nullptr) {
        UTIL_THROW(util::IllegalArgumentException("agent != nullptr"));
    }
    util::RuntimeConfig& runtime = agent->getRuntimeConfig();
    m_debug = osmetrics::DebugLogger(agent->getLog(),
                                     runtime.registerBoolean("debugLogVornV2ModuleNative", false));
    // Read before the agent is published: the task reads them once it sees the agent.
    m_enabled = runtime.registerBoolean("optionEnableVornV2ModuleNative", false);
    m_sendMetadata = runtime.registerBoolean("optionVornV2SendMetadataNative", false);
    m_agent.store(agent);
    {
        // Providers can arrive before init, when m_log does not yet have the agent's log, so they
        // are listed here. The block ends before addAgentResources, since add takes a mutex
        // itself.
        std::lock_guard lock(m_providersMutex);
        m_log.store(agent->getLog());
        for (const auto& data : m_providerData) {
            util::Log::logFormatted(agent->getLog(), util::Log::LEVEL_INFO,
                                    "{}: Preinitialized provider '{}'", VORNV2_MODULE,
                                    data->provider->name());
        }
    }
    {
        std::lock_guard lock(m_resourcesMutex);
        for (const auto& resource : m_resourceData) {
            util::Log::logFormatted(agent->getLog(), util::Log::LEVEL_INFO,
                                    "{}: Preinitialized resource '{}'", VORNV2_MODULE,
                                    resource->name());
        }
    }
    // Starts the cloud detection, whose record the cloud resource waits for.
    (void)agent->tryGetCloudData();
    addAgentResources();
    refreshResources(copyResources());

    communication::PeriodicMessageCenter* center = agent->tryGetPeriodicMessageCenter();
    if (center == nullptr) {
        util::Log::logFormatted(agent->getLog(), util::Log::LEVEL_INFO,
                                "{}: No periodic message centre - nothing will be reported",
                                VORNV2_MODULE);
        // Without a centre there is no task: providers and resources can still be added, but
        // nothing samples or sends them.
        return;
    }
    // Needed before the registration, because classify derives the expected distance between ticks
    // from it.
    m_taskIntervalMs = center->getPeriodicTaskIntervalMs();
    communication::PeriodicMessageCenter::EventOptions options;
    options.name = VORNV2_MODULE_NAME;
    options.periodFactor = m_samplingInterval;
    options.managed = m_periodicEventKind != 0;
    // The callback captures this, so the module has to outlive the registered task. release passes
    // ownership of the report to the caller; a null result stands for a tick without a report.
    center->registerPeriodicEventTask<Report,
                                      protocols__messages__metrics__metric_vorn_v2_report__init>(
        [this](communication::MessageAllocator& allocator) {
            return periodicTaskSampleCallback(allocator).release();
        },
        std::move(options));
}

// Adds the resources built from the agent's own data. For resources of the same realm, the order
// of these calls is the order in which composeRealms merges them. add locks for itself, so the
// caller must not hold the resources mutex.
void VornV2ModuleImpl::addAgentResources()
{
    IAgentModule* agent = m_agent.load();
    constexpr auto normalizeKey = ::vornv2::InvalidKeyHandler::normalize;
    constexpr auto normalizeData = ::vornv2::InvalidDataHandler::normalize;
    add(std::make_unique<resources::CloudData>(agent));
    add(std::make_unique<resources::ContainerIDs>(agent, normalizeKey, normalizeData));
    add(std::make_unique<resources::CustomProperties>(agent));
    add(std::make_unique<resources::GeneralAttributes>(agent, normalizeKey, normalizeData));
    add(std::make_unique<resources::HostIDs>(agent, normalizeKey, normalizeData));
    add(std::make_unique<resources::ProcessIDs>(agent, normalizeKey, normalizeData));
    add(std::make_unique<resources::Tags>(agent));
}

void VornV2ModuleImpl::refreshResources(const ResourceMap& resources)
{
    for (const auto& [realm, resource] : resources) {
        // A resource that fails keeps what it had; the others and the report go on.
        try {
            resource->refresh();
        } catch (const std::exception& e) {
            warn("Exception while refreshing", resource->name(), e);
        }
    }
}

// Runs the gates from cheap to specific and returns null at the first that fails. A tick that
// passes is classified once and then sampled and, if due, composed, either here or in the handler
// for an early or late tick.
VornV2ModuleImpl::ReportPointer
VornV2ModuleImpl::periodicTaskSampleCallback(communication::MessageAllocator& allocator)
{
    IAgentModule* agent = m_agent.load();
    if (agent == nullptr) {
        return nullptr;
    }
    if (!m_enabled.get()) {
        osmetrics::debugLine(m_debug, "{}: Module not enabled", VORNV2_MODULE);
        return nullptr;
    }
    const std::shared_ptr<MetricsDelayer> delayer = agent->getMetricsDelayer();
    if (delayer != nullptr && !delayer->isReady()) {
        osmetrics::debugLine(m_debug, "{}: MetricsDelayer not ready yet", VORNV2_MODULE);
        return nullptr;
    }
    // Counted after the enable and delayer gates but before the cluster-time check. A disabled
    // module thus freezes the counter, while a tick without cluster time uses up its number: with
    // a send interval of 6, such a tick 6 sends nothing and tick 12 is the next sending tick.
    m_tickCounter.fetch_add(1);
    if (!agent->isClusterTimeAvailable()) {
        osmetrics::debugLine(m_debug, "{}: Cluster time not yet available - skipping periodic task",
                             VORNV2_MODULE);
        return nullptr;
    }
    const ProviderMap providers = copyProviders();
    osapi::IClock* osClock = agent->getTimeProvider();
    if (osClock == nullptr) {
        return nullptr;
    }
    switch (classify(osClock->now().time_since_epoch().count())) {
    case Timing::early:
        return handleIntervalEarly(allocator, providers);
    case Timing::late:
        return handleIntervalLate(allocator, providers);
    case Timing::onTime:
        break;
    }
    addPayloads(providers);
    return composeIfSending(allocator, providers);
}

// Compares the time since the last classified tick with the expected distance. The first tick has
// nothing to compare with and is on time. Call it once per tick: it moves m_lastTickTime, so a
// second call would see almost no elapsed time and could report early.
VornV2ModuleImpl::Timing VornV2ModuleImpl::classify(std::int64_t nowNanos)
{
    Timing timing = Timing::onTime;
    if (m_lastTickTime) {
        // Milliseconds to nanoseconds. With a task interval of 10000 ms, a sampling interval of 1
        // and a tolerance of 1 s, 10 s are expected: 11.5 s is late, 8 s is early, and exactly 9 s
        // or 11 s is still on time.
        const std::int64_t expected = m_taskIntervalMs * m_samplingInterval * 1'000'000;
        std::int64_t difference = 0;
        // If the subtraction overflows, the difference is held at the end that matches its true
        // sign. A clock that went backwards gives a negative difference and so counts as early.
        if (__builtin_sub_overflow(nowNanos, *m_lastTickTime, &difference)) {
            difference = nowNanos < *m_lastTickTime ? std::numeric_limits<std::int64_t>::min()
                                                    : std::numeric_limits<std::int64_t>::max();
        }
        if (difference > saturatingAdd(expected, m_absoluteIntervalTolerance)) {
            timing = Timing::late;
        } else if (difference < saturatingAdd(expected, -m_absoluteIntervalTolerance)) {
            timing = Timing::early;
        }
    }
    // Moved on early and late ticks too, so that the next tick is measured from this one. Ticks
    // that return before classification leave it alone, so the first tick after a long disabled
    // phase counts as late.
    m_lastTickTime = nowNanos;
    return timing;
}

// Drops the payloads and readings gathered so far, because their times no longer fit the clock,
// and then samples afresh. The tick keeps its number and still sends if it is due.
VornV2ModuleImpl::ReportPointer
VornV2ModuleImpl::handleIntervalEarly(communication::MessageAllocator& allocator,
                                      const ProviderMap& providers)
{
    osmetrics::debugLine(m_debug,
                         "{}[{}]: Cluster interval too short - maybe cluster warped back in time? "
                         "All previous measurements will be discarded!",
                         VORNV2_MODULE, m_tickCounter.load());
    restartProviders(providers, true);
    addPayloads(providers);
    return composeIfSending(allocator, providers);
}

// Makes the providers start over, so that no difference between two readings spans the gap. Unlike
// the early case, it does not ask for a separate clearPayloads before the reset.
VornV2ModuleImpl::ReportPointer
VornV2ModuleImpl::handleIntervalLate(communication::MessageAllocator& allocator,
                                     const ProviderMap& providers)
{
    osmetrics::debugLine(m_debug, "{}[{}]: Cluster interval late", VORNV2_MODULE,
                         m_tickCounter.load());
    restartProviders(providers, false);
    addPayloads(providers);
    return composeIfSending(allocator, providers);
}

void VornV2ModuleImpl::restartProviders(const ProviderMap& providers, bool discardPayloads)
{
    for (const auto& [realm, data] : providers) {
        try {
            if (discardPayloads) {
                data->provider->clearPayloads();
            }
            data->provider->reset();
        } catch (const std::exception& e) {
            warn("Exception in", data->provider->name(), e);
        }
        // Outside the try block, so the sampling times are cleared even when the provider throws.
        // Otherwise the next sampling would pair new readings with a previous time from before the
        // restart.
        data->interval.reset();
    }
}

// Samples the allowed providers one after the other; an error or exception ends the turn of that
// provider alone. The agent must be set, which the callback has checked.
void VornV2ModuleImpl::addPayloads(const ProviderMap& providers)
{
    const std::uint64_t tick = m_tickCounter.load();
    if (tick % m_samplingInterval != 0) {
        osmetrics::debugLine(m_debug, "{}[{}]: Not a sampling interval", VORNV2_MODULE, tick);
        return;
    }
    IAgentModule& agent = *m_agent.load();
    const std::uint16_t capabilities = agent.getAgentCapabilities();
    const osapi::Info* info = agent.getOsInfo();
    // Read once, so that the timings are collected and written under the same setting even if the
    // switch changes during the loop.
    const bool debugging = osmetrics::isDebugOn(m_debug);
    std::string items;
    const auto start = std::chrono::steady_clock::now();
    for (const auto& [realm, data] : providers) {
        Provider& provider = *data->provider;
        // A refused provider's interval is not advanced. Once its capability returns, the previous
        // measure time is that of its last sampling, so the interval covers the whole pause unless
        // a restart cleared it.
        if (!isRealmAllowed(realm, capabilities)) {
            const std::optional<AgentCapability> capability = capabilityOfRealm(realm);
            osmetrics::debugLine(m_debug,
                                 "{}[{}]: Sampling metrics for {} ({:l}) disabled, because agent "
                                 "capability `{}` not set",
                                 VORNV2_MODULE, tick, provider.name(), realm,
                                 capability ? capabilityName(*capability) : std::string_view("?"));
            continue;
        }
        const auto providerStart = std::chrono::steady_clock::now();
        try {
            if (!data->interval.isStarted()) {
                data->interval.start(agent);
            }
            // Comes before the measurement, which needs the new times. It also runs when the OS
            // information is missing or the provider then fails, so the next interval starts at
            // this attempt.
            data->interval.advance();
            if (info == nullptr) {
                osmetrics::debugLine(m_debug, "{}[{}]: Error in '{}': {}", VORNV2_MODULE, tick,
                                     provider.name(), "no OS information");
            } else if (const util::Result result = provider.addPayloads(data->interval, *info);
                       result.isError()) {
                osmetrics::debugLine(m_debug, "{}[{}]: Error in '{}': {}", VORNV2_MODULE, tick,
                                     provider.name(), result);
            }
        } catch (const std::exception& e) {
            osmetrics::debugLine(m_debug, "{}[{}]: Exception in '{}': {}", VORNV2_MODULE, tick,
                                 provider.name(), e.what());
        }
        if (debugging) {
            const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::steady_clock::now() - providerStart);
            // Builds a list such as "A: 120us, B: 35us"; the separator is left out while the list
            // is empty.
            fmt::format_to(std::back_inserter(items), "{}{}: {}", items.empty() ? "" : ", ",
                           provider.name(), took);
        }
    }
    if (debugging) {
        osmetrics::debugLine(m_debug, "{}[{}]: Sampling took {} ({})", VORNV2_MODULE, tick,
                             std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::steady_clock::now() - start),
                             items);
    }
}

// Between sending ticks it returns null and the payloads pile up in the providers. With sampling 1
// and sending 6, ticks 1 to 5 only sample, and tick 6 composes what all six added and then clears
// it.
VornV2ModuleImpl::ReportPointer
VornV2ModuleImpl::composeIfSending(communication::MessageAllocator& allocator,
                                   const ProviderMap& providers)
{
    const std::uint64_t tick = m_tickCounter.load();
    if (tick % m_sendInterval != 0) {
        return nullptr;
    }
    const auto start = std::chrono::steady_clock::now();
    // The text of the previous report keeps its capacity for this one.
    std::string& text = m_text;
    text.clear();
    if (m_sendMetadata.get()) {
        composeMetadata(providers, text);
    }
    // One copy serves both steps, so a resource added meanwhile cannot be composed without having
    // been refreshed.
    const ResourceMap resources = copyResources();
    refreshResources(resources);
    composeRealms(providers, resources, text);

    ReportPointer report;
    // The text stays empty when no metadata was due and no realm had both resource data and metric
    // lines; no message is allocated then.
    if (!text.empty()) {
        report = makeReport(allocator, text);
        if (osmetrics::isDebugOn(m_debug)) {
            osmetrics::debugLine(m_debug, "{}[{}]: Composing took {}", VORNV2_MODULE, tick,
                                 std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now() - start));
            osmetrics::debugLine(m_debug,
                                 "{}[{}]: VORNV2 STRING BEGIN >>>\n{}<<< VORNV2 STRING END",
                                 VORNV2_MODULE, tick, text);
        }
    }
    // Clears all providers, including those whose realm was refused or had no data, so that unsent
    // payloads do not grow without bound. An exception from makeReport leaves before this loop,
    // and the payloads then stay for the next sending tick.
    for (const auto& [realm, data] : providers) {
        try {
            data->provider->clearPayloads();
        } catch (const std::exception& e) {
            warn("Exception in", data->provider->name(), e);
        }
    }
    return report;
}

// Writes a provider's metadata once, whether or not its realm is allowed. While the option is off
// no flag is set, so switching it on later still brings the metadata of all providers.
void VornV2ModuleImpl::composeMetadata(const ProviderMap& providers, std::string& text)
{
    for (const auto& [realm, data] : providers) {
        if (data->metadataSent) {
            continue;
        }
        // Into the scratch first, so that a provider that fails halfway leaves no broken line.
        m_scratch.clear();
        try {
            data->provider->composeMetadata(std::back_inserter(m_scratch));
        } catch (const std::exception& e) {
            warn("Exception in", data->provider->name(), e);
            continue;
        }
        text += m_scratch;
        // Set only after the text was added: a provider that threw keeps its flag false and is
        // tried again on the next sending tick.
        data->metadataSent = true;
    }
}

// Walks the realms from general to specific and lets the dimensions add up, so Process lines also
// carry what General, Host and Container contributed. A realm's metrics are written only if the
// realm is allowed, has data of its own and has providers with lines; Technology may borrow the
// mark of Process. Each provider's lines follow a resource line made of its own and the
// accumulated dimensions.
void VornV2ModuleImpl::composeRealms(const ProviderMap& providers, const ResourceMap& resources,
                                     std::string& text)
{
    IAgentModule& agent = *m_agent.load();
    const std::uint64_t tick = m_tickCounter.load();
    const std::uint16_t capabilities = agent.getAgentCapabilities();
    ::vornv2::Resource accumulated(
        agent.getLog(), std::make_shared<::vornv2::VornV2Options>(agent.getRuntimeConfig()),
        ::vornv2::InvalidKeyHandler::normalize, ::vornv2::InvalidDataHandler::normalize);
    // Records which realms brought data of their own. The realm's numeric value is the index, so
    // it has to stay below the number of realms in the composition order.
    std::array<bool, REALMS_IN_COMPOSITION_ORDER.size()> marked{};
    const auto index = [](Realm realm) { return static_cast<std::size_t>(realm); };

    for (const Realm realm : REALMS_IN_COMPOSITION_ORDER) {
        if (!isRealmAllowed(realm, capabilities)) {
            const std::optional<AgentCapability> capability = capabilityOfRealm(realm);
            osmetrics::debugLine(m_debug,
                                 "{}[{}]: Composing metrics for {:l} disabled, because agent "
                                 "capability `{}` not set",
                                 VORNV2_MODULE, tick, realm,
                                 capability ? capabilityName(*capability) : std::string_view("?"));
            // A refused realm contributes no dimensions either, so the lines of the realms after
            // it go without them.
            continue;
        }
        const int added = addAgentResourceAttributesForRealm(
            &agent, osmetrics::isDebugOn(m_debug) ? m_debug.getLog() : nullptr, realm, accumulated);
        if (added > 0) {
            marked[index(realm)] = true;
            osmetrics::debugLine(m_debug,
                                 "{}[{}]: Adding {} agent resource attributes to accumulated "
                                 "agent resources for {:l}",
                                 VORNV2_MODULE, tick, added, realm);
        }
        const auto [first, last] = resources.equal_range(realm);
        for (auto it = first; it != last; ++it) {
            const Resource& resource = *it->second;
            if (osmetrics::isDebugOn(m_debug)) {
                osmetrics::debugLine(m_debug,
                                     "{}[{}]: Scanning agent resource {{name: {}, realm: {}, "
                                     "data: {}}}",
                                     VORNV2_MODULE, tick, resource.name(), resource.realm(),
                                     resourceText(resource.dimensions()));
            }
            if (hasDimensions(resource.dimensions())) {
                accumulated.merge(resource.dimensions());
                marked[index(realm)] = true;
                osmetrics::debugLine(m_debug,
                                     "{}[{}]: Adding agent resources of {} to accumulated agent "
                                     "resources for {:l}",
                                     VORNV2_MODULE, tick, resource.name(), realm);
            }
        }
        // Nothing has been gathered up to this realm, so its metrics would have no resource to
        // refer to. Later realms still get their turn.
        if (!hasDimensions(accumulated)) {
            osmetrics::debugLine(m_debug,
                                 "{}[{}]: No accumulated resource data found until {:l}. Ignore "
                                 "composing VornV2 metrics of this realm.",
                                 VORNV2_MODULE, tick, realm);
            continue;
        }
        // This relies on Process coming before Technology in the composition order. If Process was
        // refused or had no data, its mark is false and Technology is left out as well.
        if (realm == Realm::Technology && !marked[index(realm)]) {
            marked[index(realm)] = marked[index(Realm::Process)];
            osmetrics::debugLine(m_debug, "{}[{}]: {:l} re-uses resource attributes from {:l}",
                                 VORNV2_MODULE, tick, Realm::Technology, Realm::Process);
        }
        // Inherited dimensions alone are not enough. If General brought a tag and Host brought
        // nothing, accumulated is not empty, yet the Host metrics are left out; the tag still
        // reaches a Process realm that has data.
        if (!marked[index(realm)]) {
            osmetrics::debugLine(m_debug,
                                 "{}[{}]: Expected resource data not found for {:l}. Ignore "
                                 "composing VornV2 metrics of this realm.",
                                 VORNV2_MODULE, tick, realm);
            continue;
        }
        if (osmetrics::isDebugOn(m_debug)) {
            osmetrics::debugLine(m_debug, "{}[{}]: Accumulated resources for {:l}: '{}'",
                                 VORNV2_MODULE, tick, realm, resourceText(accumulated));
        }
        const auto [begin, end] = providers.equal_range(realm);
        if (begin == end) {
            osmetrics::debugLine(m_debug,
                                 "{}[{}]: No provider data found for {:l}, hence no VornV2 metrics "
                                 "can be composed for this realm.",
                                 VORNV2_MODULE, tick, realm);
            continue;
        }
        for (auto it = begin; it != end; ++it) {
            Provider& provider = *it->second->provider;
            try {
                // Metrics are composed before the resource line, so a provider without payloads
                // leaves no resource line standing alone.
                m_scratch.clear();
                provider.composeMetrics(std::back_inserter(m_scratch));
                if (m_scratch.empty()) {
                    osmetrics::debugLine(m_debug, "{}[{}]: No metrics provided for {:l}",
                                         VORNV2_MODULE, tick, realm);
                    continue;
                }
                ::vornv2::Resource own = provider.resources();
                // own is made anew for each provider, so the dimensions of one provider do not
                // reach the lines of the next.
                own.merge(accumulated);
                // Written whole before it joins the report, so that a failure adds nothing.
                const std::size_t before = text.size();
                try {
                    fmt::format_to(std::back_inserter(text), "{}", own);
                    text += m_scratch;
                } catch (...) {
                    // Cuts off whatever part of the resource line or metrics was already appended,
                    // then passes the exception to the outer handler, which warns and goes on with
                    // the next provider.
                    text.resize(before);
                    throw;
                }
            } catch (const std::exception& e) {
                warn("Exception in", provider.name(), e);
            }
        }
    }
}

// Allocates both the message and its bytes from the task's allocator. Expects a text that is not
// empty, as composeIfSending ensures.
VornV2ModuleImpl::ReportPointer
VornV2ModuleImpl::makeReport(communication::MessageAllocator& allocator,
                             const std::string& text) const
{
    using ReportMessage =
        communication::Message<Report, protocols__messages__metrics__metric_vorn_v2_report__init>;
    ReportPointer report(ReportMessage::create(allocator));
    IAgentModule& agent = *m_agent.load();
    // In protobuf-c, an optional field is serialised only when its has_ flag is set, so the flag
    // and the value must be set together.
    report->has_timestampmillis = 1;
    // The cluster clock's time of composing, not of a sampling, cut to whole milliseconds: 1999
    // microseconds become 1.
    report->timestampmillis =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       agent.getClockProvider()->now().time_since_epoch())
                                       .count());
    auto* bytes = static_cast<std::uint8_t*>(allocator.alloc(text.size()));
    if (bytes == nullptr) {
        // Not caught in this class: it leaves through the periodic callback to the message centre.
        throw communication::OutOfMessageBuffersException(text.size());
    }
    // A copy is needed because the text buffer is cleared and refilled for the next report, while
    // the message still has to be sent.
    std::memcpy(bytes, text.data(), text.size());
    report->has_data = 1;
    report->data.data = bytes;
    report->data.len = text.size();
    return report;
}

} // namespace agent::vornv2
