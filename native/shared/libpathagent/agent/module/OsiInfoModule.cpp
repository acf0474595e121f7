#include <agent/module/OsiInfoModule.h>

#include <agent/Configuration.h>
#include <agent/IAgentModule.h>
#include <agent/MetricsDelayer.h>
#include <agent/communication/Message.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/communication/PeriodicMessageCenter.h>
#include <agent/communication/ProtocolValues.h>
#include <agent/module/AdditionalHardwareInformationProvider.h>
#include <agent/module/OsiInformation.h>
#include <resourceattributes/ProcessGroupItem.h>

#include <basics/logging/LogIndented.h>
#include <osapi/FilterRules.h>
#include <osapi/SystemIdentity.h>
#include <util/AssertionErrorException.h>
#include <util/IClockProvider.h>
#include <util/IllegalArgumentException.h>
#include <util/Log.h>
#include <util/ProcessGroupIdResult.h>
#include <util/RuntimeConfig.h>
#include <util/ThrowWithLocation.h>
#include <virtualization/AccessToken.h>
#include <virtualization/cloud/CloudDetection.h>
#include <zarudazuzidavazir/pg/ContainerDetection.h>
#include <zarudazuzidavazir/pg/PgIdKeys.h>

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <utility>

namespace agent::module {

namespace {

constexpr const char* OSI_INIT = "agent::module::OsiInfoModule::init";
constexpr const char* OSI_BUILD = "agent::module::OsiInfoModule::buildOsiInformation";
constexpr int OSI_LABEL_WIDTH = 30;
constexpr std::chrono::milliseconds OSI_FIRST_CLOUD_TIMEOUT{1000};
constexpr std::chrono::milliseconds OSI_FOLLOW_UP_CLOUD_TIMEOUT{3000};

/// The first item with the key: its caller's value, else its hashed text; absent when empty.
std::optional<std::string> osiItemText(const PgIdItemList& list, std::uint32_t key)
{
    const std::uint64_t count = std::min<std::uint64_t>(list.count, MAX_ITEM_ENTRIES);
    for (std::uint64_t i = 0; i < count; ++i) {
        const PgIdItem& item = list.items[i];
        if (item.key != key) {
            continue;
        }
        const char* text = item.value != nullptr ? item.value : item.text;
        if (text == nullptr || *text == '\0') {
            return std::nullopt;
        }
        return std::string(text);
    }
    return std::nullopt;
}

/// A fixed-size text field of the result, up to its first NUL.
std::string osiFieldText(const char* field, std::size_t size)
{
    return std::string(field, strnlen(field, size));
}

OsiProcessBlock makeProcessBlock(const ::ProcessGroupIdResult* result)
{
    OsiProcessBlock block;
    block.result = result;
    if (result == nullptr) {
        return block;
    }
    block.processType = communication::toProtocolPlatformCode(result->processGroupType);
    block.groupInstanceName = osiFieldText(result->groupName, sizeof result->groupName);
    block.groupName = block.groupInstanceName;
    block.nodeName = osiFieldText(result->nodeName, sizeof result->nodeName);
    block.javaMainClass = osiItemText(result->groupItems, PG_ID_CALC_INPUT_KEY_JAVA_MAIN_CLASS);
    block.environmentId = osiItemText(result->groupItems, PG_ID_CALC_INPUT_KEY_ENVIRONMENT_ID);
    block.cloudFoundryAppName =
        osiItemText(result->groupItems, PG_ID_CALC_INPUT_KEY_CLOUD_FOUNDRY_APP_NAME);
    block.kubernetesFullPodName =
        osiItemText(result->nodeItems, PG_ID_CALC_INPUT_KEY_KUBERNETES_FULLPODNAME);
    return block;
}

template <typename... Args>
void osiLog(util::Log* log, int level, fmt::format_string<Args...> format, Args&&... args)
{
    if (util::Log::isLoggable(log, level)) {
        util::Log::logFormatted(log, level, format, std::forward<Args>(args)...);
    }
}

std::int64_t osiRealTimeMicros()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

/// The message builder of the module: the whole message from one build's view.
Topology__OsiInformation* osiMessage(communication::MessageAllocator& allocator,
                                     const OsiBuildInput& input)
{
    return buildOsiInformation(allocator, input).release();
}

} // namespace

const char* toString(CloudDetectionStatus status) noexcept
{
    switch (status) {
    case CloudDetectionStatus::Finished:
        return "Finished";
    case CloudDetectionStatus::Retry:
        return "Retry";
    case CloudDetectionStatus::Refresh:
        return "Refresh";
    case CloudDetectionStatus::StillRunning:
        return "StillRunning";
    }
    return "(invalid)";
}

OsiInfoModule::Detectors OsiInfoModule::Detectors::platform()
{
    Detectors detectors;
    detectors.cloud = &virtualization::cloud::get_cloud_data;
    detectors.refreshCloud = [](virtualization::cloud::CLOUD_DATA record,
                                const std::atomic_bool& abort, const util::DebugLog* debugLog,
                                virtualization::AccessToken* token,
                                std::chrono::milliseconds timeout) {
        record.refresh_metadata(abort, debugLog, token, timeout);
        return record;
    };
    detectors.hypervisor = [](const util::DebugLog* debugLog) {
        return virtualization::hypervisor::get_hypervisor_data(debugLog);
    };
    detectors.paas = &virtualization::paas::get_paas_vendor_data;
    return detectors;
}

OsiInfoModule::OsiInfoModule(const ::ProcessGroupIdResult* processGroupIdResult)
    : OsiInfoModule(processGroupIdResult, Detectors::platform())
{
}

OsiInfoModule::OsiInfoModule(const ::ProcessGroupIdResult* processGroupIdResult,
                             Detectors detectors, Builder builder)
    : m_detectors(std::move(detectors)),
      m_builder(builder ? std::move(builder) : Builder(&osiMessage)),
      m_hardware(std::make_unique<AdditionalHardwareInformationProvider>()),
      m_process(makeProcessBlock(processGroupIdResult)),
      m_accessToken(std::make_unique<virtualization::AccessToken>()),
      m_idMetadataClock(&osiRealTimeMicros)
{
}

OsiInfoModule::~OsiInfoModule()
{
    // The detections read the abort flag, the debug log and the token: they end first.
    m_abort.exchange(true);
    m_cloudFuture.reset();
    m_paasFuture.reset();
    m_hypervisorFuture.reset();
}

util::Log* OsiInfoModule::log() const
{
    return m_agent != nullptr ? m_agent->getLog() : nullptr;
}

void OsiInfoModule::init(IAgentModule* agent)
{
    std::lock_guard lock(m_mutex);
    if (m_initialized) {
        UTIL_THROW(util::AssertionErrorException("init must only be called once"));
    }
    m_initialized = true;
    if (agent == nullptr) {
        UTIL_THROW(util::IllegalArgumentException("agent != nullptr"));
    }
    agent->requireSorbanixProtocol(OSI_INIT);
    m_agent = agent;
    util::Log* agentLog = agent->getLog();
    util::RuntimeConfig& runtime = agent->getRuntimeConfig();

    try {
        m_host.osInstanceName = agent->getDetectedName();
    } catch (const std::exception& e) {
        osiLog(agentLog, util::Log::LEVEL_WARNING, "{}", e.what());
    }
    const std::shared_ptr<osapi::Info> sharedInfo = agent->getOsInfoShared();
    const osapi::Info info =
        sharedInfo != nullptr ? *sharedInfo : osapi::Info(agentLog, util::RuntimeIntegerProperty());
    osapi::info::CoreCount cores;
    (void)info.systemCoreCount(cores);
    m_host.cpuCores = static_cast<std::int32_t>(cores.real);
    m_host.logicalCpuCores = static_cast<std::int32_t>(cores.logical);
    osapi::info::SystemMemory memory;
    if (const util::Result result = info.systemMemory(memory); !result.isSuccess()) {
        osiLog(agentLog, util::Log::LEVEL_WARNING, "Cannot read system memory: '{}'",
               result.toString());
    } else {
        m_host.systemMemory = std::move(memory);
    }
    try {
        m_host.osVersion =
            osapi::getOsDescription() + " (kernel " + osapi::getKernelRelease() + ")";
    } catch (const std::exception& e) {
        osiLog(agentLog, util::Log::LEVEL_WARNING, "{}", e.what());
    }
    try {
        std::int32_t bits = 0;
        if (info.systemOsBitness(bits).isSuccess()) {
            m_host.osBitness = bits == 64   ? PROTOCOLS__GLOBAL__BITNESS__BITNESS_BITS_64
                               : bits == 32 ? PROTOCOLS__GLOBAL__BITNESS__BITNESS_BITS_32
                                            : 0;
        }
    } catch (const std::exception& e) {
        osiLog(agentLog, util::Log::LEVEL_WARNING, "{}", e.what());
    }
    if (m_process.processType == 0) {
        m_process.processType = communication::toProtocolPlatformCode(
            static_cast<std::uint32_t>(std::max(agent->getOsiTypeCode(), 0)));
    }

    m_debugLog = std::make_unique<util::DebugLog>(
        agentLog, runtime.registerBoolean("debugVirtualizationDetectionNative", false));
    m_classicCloudDetection =
        runtime.registerBoolean("debugEnableClassicCloudDetectionNative", false);
    m_stopCloudDetection = runtime.registerBoolean("debugStopCloudDataDetectionNative", false);

    // The detections start here and are never waited for: a build takes what is ready.
    const std::atomic_bool* abort = &m_abort;
    const util::DebugLog* debugLog = m_debugLog.get();
    virtualization::AccessToken* token = m_accessToken.get();
    if (m_stopCloudDetection.get()) {
        m_cloudFuture =
            std::make_shared<util::detail::PreWrittenFutureImpl<virtualization::cloud::CLOUD_DATA>>(
                virtualization::cloud::CLOUD_DATA{});
    } else if (m_classicCloudDetection.get()) {
        m_cloudFuture = util::async::startThreadFuture(
            [detect = m_detectors.cloud, abort, debugLog, agentLog, token] {
                return detect(*abort, debugLog, agentLog, token, OSI_FIRST_CLOUD_TIMEOUT);
            });
        m_cloudDetectionAttempts = 0;
    } else {
        // Starts the agent's own detection; its result is taken by a later build.
        (void)agent->tryGetCloudData();
    }
    m_hypervisorFuture = util::async::startThreadFuture(
        [detect = m_detectors.hypervisor, debugLog] { return detect(debugLog); });
    const Configuration* configuration = agent->getConfiguration();
    const std::chrono::microseconds paasTimeout(
        configuration != nullptr ? configuration->httpCheckTimeoutMs : 0);
    const PgIdItem* item = nullptr;
    const Protocols__Global__CONTAINERORCHESTRATIONTYPE orchestration =
        m_process.result != nullptr
            ? ::resourceattributes::findProcessGroupItem(*m_process.result, &item)
            : PROTOCOLS__GLOBAL__CONTAINER__ORCHESTRATION__TYPE__CONTAINER_ORCHESTRATION_TYPE_NONE;
    m_paasFuture =
        util::async::startThreadFuture([detect = m_detectors.paas, abort, paasTimeout, debugLog,
                                        info, containerState = agent->getContainerState(),
                                        pod = m_process.kubernetesFullPodName, orchestration] {
            return detect(*abort, paasTimeout, debugLog, info, containerState,
                          pod ? pod->c_str() : nullptr, orchestration);
        });

    {
        const osapi::FilterRules rules(&runtime, agentLog);
        osapi::Info interfaceReader(agentLog,
                                    runtime.registerInteger("debugAgentOsApiBitsNative", 0));
        const bool removeZeroSpeed =
            runtime.registerBoolean(osapi::Info::IGNORE_ZERO_SPEED_PROPERTY, false).get();
        if (const util::Result result = interfaceReader.systemNetworkInterfaces(
                rules, removeZeroSpeed, m_host.networkInterfaces);
            !result.isSuccess()) {
            osiLog(agentLog, util::Log::LEVEL_WARNING, "{}: Cannot read network interfaces: '{}'",
                   OSI_INIT, result.toString());
        }
    }

    const std::shared_ptr<MetricsDelayer> delayer = agent->getMetricsDelayer();
    if (delayer != nullptr) {
        delayer->markReady(false);
    }

    communication::PeriodicMessageCenter& center = agent->getPeriodicMessageCenter2();
    communication::PeriodicMessageCenter::EventOptions options;
    options.name = "sendOsiInformation";
    options.periodFactor = PERIOD_FACTOR;
    options.runImmediately = runtime.registerBoolean("optionSendOsiInfoImmediately", false).get();
    options.afterSend = [delayer] {
        if (delayer != nullptr) {
            delayer->markReady(true);
        }
    };
    center.registerPeriodicEventTask<Topology__OsiInformation, topology__osi_information__init>(
        [this](communication::MessageAllocator& allocator) {
            return buildOsiInformation(allocator);
        },
        std::move(options));

    if (util::Log::isLoggable(agentLog, util::Log::LEVEL_INFO)) {
        basics::logging::logIndented(agentLog, util::Log::LEVEL_INFO, OSI_LABEL_WIDTH,
                                     "ProcessType", "%d", m_process.processType);
    }
}

template <class R>
std::optional<R>
OsiInfoModule::takeReady(const std::shared_ptr<util::detail::FutureImpl<R>>& future,
                         std::atomic<bool>& failureLogged, const char* what)
{
    if (future == nullptr || !future->isReady()) {
        return std::nullopt;
    }
    // A failed detection found nothing; it never stops the message.
    try {
        return future->get();
    } catch (const std::exception& e) {
        if (!failureLogged.exchange(true)) {
            osiLog(log(), util::Log::LEVEL_WARNING, "{}: {} detection failed, nothing detected: {}",
                   OSI_BUILD, what, e.what());
        }
    } catch (...) {
        if (!failureLogged.exchange(true)) {
            osiLog(log(), util::Log::LEVEL_WARNING,
                   "{}: {} detection failed, nothing detected: unknown exception", OSI_BUILD, what);
        }
    }
    return R{};
}

CloudDetectionStatus OsiInfoModule::cloudDetectionStatus(bool& hasCloud,
                                                         virtualization::cloud::CLOUD_DATA& cloud)
{
    using virtualization::cloud::CLOUD_TYPE;
    hasCloud = false;
    std::optional<virtualization::cloud::CLOUD_DATA> result =
        takeReady(m_cloudFuture, m_cloudFailureLogged, "Cloud");
    if (!result) {
        return CloudDetectionStatus::StillRunning;
    }
    cloud = std::move(*result);
    hasCloud = true;
    if (m_stopCloudDetection.get() || !m_classicCloudDetection.get()) {
        return CloudDetectionStatus::Finished;
    }
    switch (cloud.type) {
    case CLOUD_TYPE::UNKNOWN:
        return m_cloudDetectionAttempts < MAX_CLOUD_RETRIES ? CloudDetectionStatus::Retry
                                                            : CloudDetectionStatus::Finished;
    case CLOUD_TYPE::EC2:
        return cloud.ec2Metadata.has_value() && !cloud.ec2Metadata->complete &&
                       m_cloudDetectionAttempts < MAX_EC2_REFRESHES
                   ? CloudDetectionStatus::Refresh
                   : CloudDetectionStatus::Finished;
    case CLOUD_TYPE::GOOGLE_COMPUTE_ENGINE:
        return !cloud.gceMetadata.has_value() && m_cloudDetectionAttempts < MAX_GCE_REFRESHES
                   ? CloudDetectionStatus::Refresh
                   : CloudDetectionStatus::Finished;
    default:
        return static_cast<std::uint8_t>(cloud.type) <= 6 ? CloudDetectionStatus::Finished
                                                          : CloudDetectionStatus::StillRunning;
    }
}

void OsiInfoModule::followUp(CloudDetectionStatus status,
                             const virtualization::cloud::CLOUD_DATA& cloud)
{
    // After shutdown a detection would end at once on the abort flag: none is started.
    if ((status != CloudDetectionStatus::Retry && status != CloudDetectionStatus::Refresh) ||
        m_abort.load()) {
        return;
    }
    const std::atomic_bool* abort = &m_abort;
    const util::DebugLog* debugLog = m_debugLog.get();
    virtualization::AccessToken* token = m_accessToken.get();
    if (status == CloudDetectionStatus::Retry) {
        m_cloudFuture = util::async::startThreadFuture(
            [detect = m_detectors.cloud, abort, debugLog, agentLog = log(), token] {
                return detect(*abort, debugLog, agentLog, token, OSI_FOLLOW_UP_CLOUD_TIMEOUT);
            });
    } else {
        m_cloudFuture = util::async::startThreadFuture(
            [refresh = m_detectors.refreshCloud, cloud, abort, debugLog, token] {
                return refresh(cloud, *abort, debugLog, token, OSI_FOLLOW_UP_CLOUD_TIMEOUT);
            });
    }
    ++m_cloudDetectionAttempts;
}

bool OsiInfoModule::passIdMetadataGate()
{
    std::uint32_t expected = 0;
    while (!m_idMetadataSpin.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
        expected = 0;
    }
    const std::int64_t now = m_idMetadataClock();
    const bool pass =
        !m_idMetadataPassed || now > m_idMetadataLastMicros + ID_METADATA_INTERVAL.count();
    if (pass) {
        m_idMetadataPassed = true;
        m_idMetadataLastMicros = now;
    }
    m_idMetadataSpin.store(0, std::memory_order_release);
    return pass;
}

OsiInfoModule::Message*
OsiInfoModule::buildOsiInformation(communication::MessageAllocator& allocator)
{
    std::lock_guard lock(m_mutex);
    if (!m_initialized || m_agent == nullptr) {
        return nullptr;
    }
    util::IClockProvider* clock = m_agent->getClockProvider();
    if (clock == nullptr || !clock->isSynchronized()) {
        osiLog(log(), util::Log::LEVEL_FINE,
               "{}: Cluster time not yet available. Discarding OsiInformation message...",
               "operator()");
        return nullptr;
    }

    if (!m_classicCloudDetection.get() && (m_cloudFuture == nullptr || !m_cloudFuture->isReady())) {
        if (const auto agentCloud = m_agent->tryGetCloudData(); agentCloud != nullptr) {
            m_cloudFuture = std::make_shared<
                util::detail::PreWrittenFutureImpl<virtualization::cloud::CLOUD_DATA>>(*agentCloud);
        }
    }
    bool hasCloud = false;
    virtualization::cloud::CLOUD_DATA cloud;
    const CloudDetectionStatus status = cloudDetectionStatus(hasCloud, cloud);
    if (status != CloudDetectionStatus::Finished) {
        osiLog(log(), util::Log::LEVEL_INFO, "Cloud detection status: {}", toString(status));
    } else {
        m_cloudTypeOnce.run([&] {
            if (util::Log::isLoggable(log(), util::Log::LEVEL_INFO)) {
                const std::string text = fmt::format("{}", cloud);
                basics::logging::logIndented(log(), util::Log::LEVEL_INFO, OSI_LABEL_WIDTH,
                                             "Cloud type", "%s", text.c_str());
            }
        });
    }
    const std::optional<virtualization::hypervisor::HYPERVISOR_DATA> hypervisor =
        takeReady(m_hypervisorFuture, m_hypervisorFailureLogged, "Hypervisor");
    if (hypervisor) {
        m_hypervisorTypeOnce.run([&] {
            if (util::Log::isLoggable(log(), util::Log::LEVEL_INFO)) {
                basics::logging::logIndented(log(), util::Log::LEVEL_INFO, OSI_LABEL_WIDTH,
                                             "Hypervisor type", "%s",
                                             virtualization::hypervisor::toString(*hypervisor));
            }
        });
    }
    const std::optional<virtualization::paas::PAAS_VENDOR_DATA> paas =
        takeReady(m_paasFuture, m_paasFailureLogged, "PaaS");
    if (paas) {
        m_paasOnce.run([&] {
            if (util::Log::isLoggable(log(), util::Log::LEVEL_INFO)) {
                basics::logging::logIndented(log(), util::Log::LEVEL_INFO, OSI_LABEL_WIDTH,
                                             "PaaS memory", "%lu",
                                             static_cast<unsigned long>(paas->memoryLimitMiB));
                basics::logging::logIndented(log(), util::Log::LEVEL_INFO, OSI_LABEL_WIDTH,
                                             "PaaS type", "%s",
                                             virtualization::paas::toString(paas->vendor));
            }
        });
    }

    OsiBuildInput input;
    input.agent = m_agent;
    input.process = &m_process;
    input.host = &m_host;
    input.cloud = status == CloudDetectionStatus::Finished && hasCloud ? &cloud : nullptr;
    input.hypervisor = hypervisor ? &*hypervisor : nullptr;
    input.paas = paas ? &*paas : nullptr;
    input.withIdMetadata = passIdMetadataGate();
    input.debugLog = m_debugLog.get();
    input.container = getContainerInfo();
    input.hardware = m_hardware.get();
    Message* message = m_builder(allocator, input);
    followUp(status, cloud);
    return message;
}

void OsiInfoModule::shutdown(IAgentModule* /*agent*/)
{
    std::lock_guard lock(m_mutex);
    m_abort.exchange(true);
    // Each detection request looks at the flag every 100 ms; one that still runs after the
    // wait ends by itself and is joined when the module goes.
    const auto deadline = std::chrono::steady_clock::now() + SHUTDOWN_WAIT;
    const auto waitFor = [&](auto& future) {
        if (future == nullptr) {
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
            deadline - std::chrono::steady_clock::now());
        return future->waitFor(std::max(left, std::chrono::microseconds::zero())) ||
               future->isReady();
    };
    try {
        if (!(waitFor(m_hypervisorFuture) && waitFor(m_paasFuture) && waitFor(m_cloudFuture))) {
            osiLog(log(), util::Log::LEVEL_WARNING,
                   "OsiInfoModule: detections still running after {} ms, not waiting longer",
                   SHUTDOWN_WAIT.count());
        }
    } catch (const std::exception& e) {
        osiLog(log(), util::Log::LEVEL_WARNING, "OsiInfoModule exception in shutdown: {}",
               e.what());
    }
    osiLog(log(), util::Log::LEVEL_INFO, "OsiInfoModule finished futures");
}

OsiContainerInfo OsiInfoModule::getContainerInfo() const
{
    OsiContainerInfo info;
    if (const char* id = pg_getContainerId(); id != nullptr) {
        info.id = id;
    }
    info.type = pg_getContainerType();
    return info;
}

std::uint32_t OsiInfoModule::getCloudDetectionAttempts() const
{
    std::lock_guard lock(m_mutex);
    return m_cloudDetectionAttempts;
}

void OsiInfoModule::setIdMetadataClock(MicrosClock clock)
{
    std::lock_guard lock(m_mutex);
    m_idMetadataClock = clock ? std::move(clock) : MicrosClock(&osiRealTimeMicros);
}

} // namespace agent::module
