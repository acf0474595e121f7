#pragma once

#include <util/RuntimeProperty.h>

#include <cstddef>
#include <memory>

namespace util {
class RuntimeConfig;
} // namespace util

// The Python technology's runtime properties in member order, the one list that names them:
// FLAG(type, member, default) for a property named like its member, NAMED_FLAG(type, member,
// name, default) for one whose name is no identifier. The descriptors, the members, their
// registration and their enumeration all expand this list, so no name or default can drift.
#define ZQ_PYTHON_AGENT_FLAGS(FLAG, NAMED_FLAG)                                                    \
    FLAG(bool, debugPythonLogAgent, false)                                                         \
    FLAG(bool, debugPythonLogMetrics, false)                                                       \
    FLAG(bool, debugPythonDisableGcMetrics, false)                                                 \
    FLAG(bool, debugPythonDisableThreadMetrics, false)                                             \
    FLAG(bool, debugPythonDisableHeapMetrics, false)                                               \
    FLAG(bool, debugPythonLogPkgInventory, false)                                                  \
    FLAG(bool, debugPythonLogPkgInventoryVerbose, false)                                           \
    FLAG(bool, debugPythonLogCorrelation, false)                                                   \
    FLAG(bool, debugPythonEnableImportHooksLogPython, false)                                       \
    FLAG(bool, debugPythonLogSdk, false)                                                           \
    FLAG(bool, debugPythonLogUrllib3, false)                                                       \
    FLAG(bool, debugPythonLogFlask, false)                                                         \
    FLAG(bool, debugPythonLogFalcon, false)                                                        \
    FLAG(bool, debugPythonLogDjango, false)                                                        \
    FLAG(bool, debugPythonLogSQLAlchemy, false)                                                    \
    FLAG(bool, debugPythonLogRequests, false)                                                      \
    FLAG(bool, debugPythonLogOpenTelemetry, false)                                                 \
    FLAG(bool, debugPythonLogOpenTelemetryVerbose, false)                                          \
    FLAG(bool, debugPythonLogStarlette, false)                                                     \
    FLAG(bool, debugPythonLogPsycopg2, false)                                                      \
    FLAG(bool, debugPythonLogFastapi, false)                                                       \
    FLAG(bool, debugPythonLogSanic, false)                                                         \
    FLAG(bool, debugPythonLogTornado, false)                                                       \
    FLAG(bool, debugPythonLogThreadPathLinking, false)                                             \
    FLAG(bool, debugPythonLogSubprocessPathLinking, false)                                         \
    FLAG(bool, debugPythonLogConcurrentFuturesPathLinking, false)                                  \
    FLAG(bool, debugPythonLogQueuePathLinking, false)                                              \
    FLAG(bool, debugPythonLogSensors, false)                                                       \
    FLAG(bool, debugPythonLogSensorsVerbose, false)                                                \
    FLAG(bool, debugPythonLogAppExceptionsAllowed, false)                                          \
    FLAG(bool, debugPythonLogCelery, false)                                                        \
    FLAG(bool, debugPythonLogGeventGreenletPathLinking, false)                                     \
    FLAG(bool, debugPythonLogLogging, false)                                                       \
    FLAG(bool, debugPythonLogOracleDb, false)                                                      \
    FLAG(bool, debugPythonLogStructlog, false)                                                     \
    FLAG(bool, debugPythonLogAiohttpClient, false)                                                 \
    FLAG(bool, debugPythonLogContextvars, false)                                                   \
    FLAG(bool, debugPythonLogMultiprocessing, false)                                               \
    FLAG(bool, debugPythonLogHttpClient, false)                                                    \
    FLAG(bool, debugPythonLogAwsBotocore, false)                                                   \
    FLAG(bool, debugPythonLogLibVersions, false)                                                   \
    FLAG(bool, debugPythonLogRedis, false)                                                         \
    FLAG(bool, debugPythonLogPatchingVerbose, false)                                               \
    FLAG(bool, debugPythonLogAwsLambda, false)                                                     \
    FLAG(bool, debugPythonLogAmbientSampling, false)                                               \
    FLAG(bool, debugPythonLogAmbientSamplingVerbose, false)                                        \
    FLAG(bool, debugPythonLogAutoSensor, false)                                                    \
    FLAG(bool, debugPythonLogAiohttpServer, false)                                                 \
    FLAG(bool, debugPythonLogConfluentKafka, false)                                                \
    FLAG(bool, debugPythonLogKafkaPython, false)                                                   \
    FLAG(bool, debugPythonLogGrpcio, false)                                                        \
    FLAG(bool, debugPythonLogHttpx, false)                                                         \
    FLAG(bool, debugPythonLogPymongo, false)                                                       \
    FLAG(bool, debugPythonLogMysqlclient, false)                                                   \
    FLAG(bool, debugPythonLogPika, false)                                                          \
    FLAG(bool, debugPythonLogOpenAi, false)                                                        \
    FLAG(bool, debugPythonLogAzureSdk, false)                                                      \
    FLAG(bool, debugPythonLogAzureSdkEventhub, false)                                              \
    FLAG(bool, debugPythonLogAzureSdkServicebus, false)                                            \
    FLAG(bool, debugPythonLogAzureSdkCosmosDb, false)                                              \
    FLAG(bool, debugPythonLogLangchain, false)                                                     \
    FLAG(bool, debugPythonLogKombu, false)                                                         \
    FLAG(bool, debugPythonLogBottle, false)                                                        \
    FLAG(bool, debugPythonLogAzureFunctions, false)                                                \
    FLAG(bool, debugPythonLogAnthropic, false)                                                     \
    FLAG(bool, debugPythonLogCohere, false)                                                        \
    FLAG(bool, debugPythonLogCrewai, false)                                                        \
    FLAG(bool, debugPythonLogGoogleGenai, false)                                                   \
    FLAG(bool, debugPythonLogGroq, false)                                                          \
    FLAG(bool, debugPythonLogHaystack, false)                                                      \
    FLAG(bool, debugPythonLogMistralai, false)                                                     \
    FLAG(bool, debugPythonLogOllama, false)                                                        \
    FLAG(bool, debugPythonLogPydanticAi, false)                                                    \
    FLAG(bool, debugPythonLogOpenaiAgents, false)                                                  \
    FLAG(bool, debugPythonLogLanggraph, false)                                                     \
    FLAG(bool, debugPythonLogAzureAiProjects, false)                                               \
    FLAG(bool, debugPythonLogAdk, false)                                                           \
    FLAG(bool, debugPythonLogClaudeAgentSdk, false)                                                \
    FLAG(bool, optionPythonSoftwareComponentExtractionEnabled, false)                              \
    FLAG(int, optionPythonThreadCompleteJoinMaxSleepMillis, 500)                                   \
    FLAG(bool, optionPythonEnablePythonSdkHooking, true)                                           \
    FLAG(bool, optionPythonEnableHttpClientHooking, true)                                          \
    FLAG(int, optionPythonIsolateModules, 0)                                                       \
    FLAG(bool, optionPythonAllowOtelParentUnrestricted, false)                                     \
    FLAG(bool, optionPythonAllowOtelApiOnlySpanOverwrite, true)                                    \
    FLAG(bool, optionPythonAwsSqsDisableExtraMessageAttributeRetrieval, false)                     \
    FLAG(bool, optionPythonAzureFunctionsDisableContextInjection, false)                           \
    FLAG(bool, optionPythonAzureFunctionsEnableHttpTrigger, true)                                  \
    FLAG(bool, optionPythonAzureFunctionsEnableServiceBusTrigger, true)                            \
    FLAG(bool, optionPythonAzureFunctionsEnableEventHubTrigger, true)                              \
    FLAG(bool, optionPythonAzureFunctionsEnableBlobTrigger, true)                                  \
    FLAG(bool, optionPythonAzureFunctionsEnableTimerTrigger, true)                                 \
    FLAG(bool, optionPythonAzureFunctionsEnableSqlTrigger, true)                                   \
    FLAG(bool, optionPythonAzureFunctionsEnableCosmosDbTrigger, true)                              \
    FLAG(bool, optionPythonAzureFunctionsEnableKafkaTrigger, true)                                 \
    FLAG(bool, optionPythonAzureFunctionsEnableEventGridTrigger, false)                            \
    FLAG(bool, optionPythonAzureFunctionsEnableQueueTrigger, true)                                 \
    FLAG(bool, debugLogSoftwareComponentExtractionNative, false)                                   \
    NAMED_FLAG(bool, dorvPythonAlwaysIncludeSoftwareComponentDetails,                              \
               "dorv.python.alwaysIncludeSoftwareComponentDetails", false)                         \
    FLAG(int, optionSoftwareComponentInventoryPeriodicTaskTickMultiplierNative, 30)                \
    FLAG(int, optionSoftwareComponentInventoryPeriodicOriginMultiplierNative, 12)                  \
    FLAG(int, optionSoftwareComponentExtractionMaximumNumberOfSupportAlertsNative, 5)              \
    NAMED_FLAG(bool, dorvPythonIncludeSoftwareComponentLocations,                                  \
               "dorv.python.includeSoftwareComponentLocations", true)                              \
    FLAG(bool, debugPythonLogStackSampling, false)                                                 \
    FLAG(bool, debugPythonLogStackSamplingVerbose, false)                                          \
    FLAG(bool, optionPythonStackSamplingManagedEnabled, false)                                     \
    FLAG(bool, optionPythonStackSamplingAmbientEnabled, false)                                     \
    FLAG(bool, optionPythonStackSamplingEnableThreadMonitoring, false)                             \
    FLAG(bool, optionPythonStackSamplingAutoSensorEnabled, false)                                  \
    FLAG(bool, optionPythonStackSamplingAmbientAllowMultiprocess, false)                           \
    FLAG(int, optionPythonStackSamplingAmbientSampleRateMillis, 1000)                              \
    FLAG(int, optionPythonStackSamplingAmbientDurationBetweenPacketSendMillis, 60000)              \
    FLAG(int, optionPythonStackSamplingAmbientTreeNodeLimit, 8000)                                 \
    FLAG(int, optionPythonStackSamplingAmbientTreeLeafLimit, 2000)                                 \
    FLAG(int, optionPythonStackSamplingAmbientStackDepthLimit, 300)                                \
    FLAG(int, optionPythonStackSamplingFrameReadLimit, 1000)                                       \
    FLAG(int, optionPythonStackSamplingThreadReadLimit, 1000)                                      \
    FLAG(bool, optionPythonStackSamplingAllowInsecureStringReading, false)                         \
    FLAG(bool, optionPythonStackSamplingAmbientSelfMonitoring, false)                              \
    FLAG(bool, optionPythonStackSamplingAmbientReportThreadNames, true)                            \
    FLAG(bool, optionEnableMultiprocessingInstrumentationByPythonPath, false)                      \
    NAMED_FLAG(int, sensorStringTruncationLimitWebrequest,                                         \
               "sensor.stringTruncationLimit.webrequest", 250)                                     \
    FLAG(bool, optionEnableVornV2ModuleNative, false)

namespace technology::python {

/// The static descriptor of each property (name and compiled default), for components that
/// register one property on their own, e.g. flags::debugPythonLogMetrics.
namespace flags {
#define ZQ_PYTHON_AGENT_FLAG_DESCRIPTOR(type, member, name, defaultValue)                          \
    inline constexpr util::RuntimePropertyDefinition<type> member{name, defaultValue};
#define ZQ_PYTHON_AGENT_FLAG_DESCRIPTOR_OWN_NAME(type, member, defaultValue)                       \
    ZQ_PYTHON_AGENT_FLAG_DESCRIPTOR(type, member, #member, defaultValue)
ZQ_PYTHON_AGENT_FLAGS(ZQ_PYTHON_AGENT_FLAG_DESCRIPTOR_OWN_NAME, ZQ_PYTHON_AGENT_FLAG_DESCRIPTOR)
#undef ZQ_PYTHON_AGENT_FLAG_DESCRIPTOR_OWN_NAME
#undef ZQ_PYTHON_AGENT_FLAG_DESCRIPTOR
} // namespace flags

namespace detail {

/// The handles as an aggregate, so that the flags' constructor fills them from the list in
/// member order (and a failed registration releases the ones made, in reverse).
struct PythonAgentFlagHandles {
#define ZQ_PYTHON_AGENT_FLAG_MEMBER(type, member, ...) const util::RuntimeProperty<type> member;
    ZQ_PYTHON_AGENT_FLAGS(ZQ_PYTHON_AGENT_FLAG_MEMBER, ZQ_PYTHON_AGENT_FLAG_MEMBER)
#undef ZQ_PYTHON_AGENT_FLAG_MEMBER
};

} // namespace detail

/// The Python technology's runtime properties, registered on the agent's runtime-property store
/// with their defaults. Each member is a handle on the store's value cell: reading it is a
/// lock-free load of the current value (the server may change it at any time), nothing is
/// cached here, and the cells outlive the store while the flags live. Shared by shared pointer.
class PythonAgentFlags : public detail::PythonAgentFlagHandles {
public:
#define ZQ_PYTHON_AGENT_FLAG_COUNT(...) +1
    static constexpr std::size_t COUNT =
        0 ZQ_PYTHON_AGENT_FLAGS(ZQ_PYTHON_AGENT_FLAG_COUNT, ZQ_PYTHON_AGENT_FLAG_COUNT);
#undef ZQ_PYTHON_AGENT_FLAG_COUNT

    /// Registers every property in member order; a property the store already has keeps its
    /// value (and its first default).
    explicit PythonAgentFlags(util::RuntimeConfig& runtimeConfig);

    /// The flags with their control block in one allocation.
    static std::shared_ptr<PythonAgentFlags> create(util::RuntimeConfig& runtimeConfig)
    {
        return std::make_shared<PythonAgentFlags>(runtimeConfig);
    }

    /// Calls visitor(descriptor, handle) for every property in member order.
    template <typename Visitor>
    void forEach(Visitor&& visitor) const
    {
#define ZQ_PYTHON_AGENT_FLAG_VISIT(type, member, ...) visitor(flags::member, member);
        ZQ_PYTHON_AGENT_FLAGS(ZQ_PYTHON_AGENT_FLAG_VISIT, ZQ_PYTHON_AGENT_FLAG_VISIT)
#undef ZQ_PYTHON_AGENT_FLAG_VISIT
    }
};

} // namespace technology::python
