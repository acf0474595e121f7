#include <agent/Configuration.h>

#include <agent/Options.h>

namespace agent {

Configuration::~Configuration() = default;

void Configuration::registerOptions(Options& options)
{
    using T = OptionType;
    using Alias = Option::AliasNameArgument;
    using Env = Option::EnvironmentVariableNameArgument;
    using Multiplier = Option::MultiplierArgument;
    auto& o = options;

    o.add<T::UINT64>(&watchdogTimeout, "-dcom.brantexor.apm.watchdogtimeout",
                     Env{"WATCHDOG_TIMEOUT"});
    o.add<T::SIZE>(&watchdogPort, "-dcom.brantexor.apm.watchdogport", Env{"WATCHDOG_PORT"});
    o.add<T::STD_STRING>(&watchdogPipe, "-dcom.brantexor.apm.watchdogpipe",
                         Env{"WATCHDOG_PIPENAME"});
    o.add<T::STRING>(&agentName, "agentName", Env{"AGENTNAME"});
    o.add<T::STRING>(&environmentName, "environmentName");
    o.add<T::STRING>(&tenant, "tenant", Env{"TENANT"}, IPS2_KEY_TENANT);
    o.add<T::STRING>(&tenantToken, "tenantToken", Env{"TENANTTOKEN"}, IPS2_KEY_TENANTTOKEN);
    o.add<T::LONG>(&clusterId, "[internal]clusterId", Env{"CLUSTER"});
    o.add<T::STD_STRING>(&groupingClusterId, "[internal]groupingClusterId", Env{"CLUSTER_ID"});
    o.add<T::STD_STRING>(&connectionBaseUrl, "[internal]connectionBaseUrl",
                         Env{"CONNECTION_BASE_URL"});
    o.add<T::STD_STRING>(&brevAuthToken, "[internal]brevAuthToken", Env{"CONNECTION_AUTH_TOKEN"});
    o.add<T::STRING>(&networkZone, "networkZone", Alias{"location"}, Env{"NETWORK_ZONE"},
                     Env{"LOCATION"}, IPS2_KEY_NETWORK_ZONE);
    o.add<T::STRING>(&caInfo, "caInfo", Env{"CAINFO"});
    o.add<T::STRING>(&proxyCAInfo, "proxyCAInfo", Env{"PROXY_CAINFO"});
    o.add<T::BOOLEAN>(&restrictCAsToCustomPem, "restrictCAsToCustomPem",
                      Env{"RESTRICT_CA_BUNDLE_TO_CUSTOM_PEM"});
    o.add<T::THREESTATE>(&sslVerifyPeer, "sslVerifyPeer", Env{"SSLVERIFYPEER"});
    o.add<T::THREESTATE>(&sslVerifyHost, "sslVerifyHost", Env{"SSLVERIFYHOST"});
    o.add<T::STRING>(&server, "server", Alias{"serverAddress"}, Env{"CONNECTION_POINT"},
                     IPS2_KEY_CONNECTION_POINT);
    o.add<T::STRING>(&proxy, "proxy", Env{"PROXY"}, IPS2_KEY_PROXY);
    o.add<T::STRING>(&noProxy, "noProxy", Env{"NO_PROXY"}, IPS2_KEY_NO_PROXY);
    o.add<T::SIZE>(&bufferSize, "bufferSize", Env{"BUFFERSIZE"});
    o.add<T::SIZE>(&backupQueueSize, "backupQueueSize", Env{"BACKUP_QUEUE_SIZE"});
    o.add<T::SIZE>(&asyncMessageQueueSize, "asyncMessageQueueSize",
                   Env{"ASYNC_MESSAGE_QUEUE_SIZE"});
    o.add<T::STD_CHRONO_MILLISECONDS>(&initialConnectRetryMs, "initialConnectRetryMs",
                                      Env{"INITIAL_CONNECT_RETRY_MS"});
    o.add<T::STD_CHRONO_MILLISECONDS>(&periodicTaskIntervalMs, "periodicTaskIntervalMs",
                                      Env{"PERIODICTASKINTERVALMS"});
    o.add<T::STD_CHRONO_MILLISECONDS>(&switchUrlIntervalMs, "switchUrlIntervalMs",
                                      Env{"SWITCHURLINTERVALMS"});
    o.add<T::SIZE>(&limitInitialEndpoints, "limitInitialEndpoints", Env{"LIMITINITIALENDPOINTS"});
    o.add<T::BOOLEAN>(&onlyUseInitialEndpoints, "onlyUseInitialEndpoints",
                      Env{"ONLY_USE_INITIAL_ENDPOINTS"});
    o.add<T::LONG>(&httpConnectTimeoutMs, "httpConnectTimeoutMs", Env{"HTTPCONNECTTIMEOUTMS"},
                   Multiplier{1000});
    o.add<T::LONG>(&httpShortTimeoutMs, "httpShortTimeoutMs", Env{"HTTPSHORTTIMEOUTMS"},
                   Multiplier{1000});
    o.add<T::LONG>(&httpTimeoutMs, "httpTimeoutMs", Env{"HTTPTIMEOUTMS"}, Multiplier{1000});
    o.add<T::LONG>(&httpCheckTimeoutMs, "httpCheckTimeoutMs", Env{"HTTPCHECKTIMEOUTMS"},
                   Multiplier{1000});
    o.add<T::SIZE>(&jumboBufferSize, "jumboBufferSize", Env{"JUMBOBUFFERSIZE"});
    o.add<T::SIZE>(&jumboBackupQueueSize, "jumboBackupQueueSize", Env{"JUMBO_BACKUP_QUEUE_SIZE"});
    o.add<T::SIZE>(&jumboAsyncMessageQueueSize, "jumboAsyncMessageQueueSize",
                   Env{"JUMBO_ASYNC_MESSAGE_QUEUE_SIZE"});
    o.add<T::BOOLEAN>(&internalForceSpanProtocol, "internalForceSpanProtocol",
                      Env{"INTERNAL_FORCE_SPAN_PROTOCOL"});
    o.add<T::BOOLEAN>(&internalForceSubPathProtocol, "internalForceSubPathProtocol",
                      Env{"INTERNAL_FORCE_SUBPATH_PROTOCOL"});
    o.add<T::THREESTATE>(&volatileProcessGroup, "volatileProcessGroup",
                         Env{"VOLATILEPROCESSGROUP"});
    o.add<T::LOGLEVEL>(&logLevelFile, "logLevelFile", Alias{"logLevel"}, Env{"LOGLEVELFILE"});
    o.add<T::LOGLEVEL>(&logLevelCon, "logLevelCon", Alias{"consoleLogLevel"}, Alias{"logStdout"},
                       Env{"LOGLEVELCON"}, Env{"CONSOLELOGLEVEL"}, IPS2_KEY_LOGLEVELCON);
    o.add<T::STRING>(&logStream, "logStream", Env{"LOGSTREAM"});
    o.add<T::STRING>(&logDir, "logDir", Env{"LOGDIR"}, IPS2_KEY_LOGDIR);
    o.add<T::STRING>(&logFile, "logFile", Env{"LOGFILE"});
    o.add<T::LONG>(&logFileSize, "logFileSize", Env{"LOGFILESIZE"});
    o.add<T::STRING>(&debugFlagsOption, "debugFlags", Env{"DEBUGFLAGS"});
    o.add<T::STD_STRING>(&hiresTimer, "hiresTimer", Env{"HIRESTIMER"});
    o.add<T::BOOLEAN>(&useSystemTime, "useSystemTime", Env{"USE_SYSTEM_TIME"});
    o.add<T::STRING>(&storage, "storage", Env{"STORAGE"}, IPS2_KEY_STORAGE);
    o.add<T::STRING>(&dataStorage, "dataStorage", Alias{"dataStorageDir"}, Env{"DATASTORAGE"},
                     IPS2_KEY_DATASTORAGE);
    o.add<T::BOOLEAN>(&disableWifiAdapterMonitoring, "disableWifiAdapterMonitoring");
    o.add<T::SIZE>(&cachedStringMinimumLength, "cachedStringMinimumLength",
                   Env{"CACHEDSTRINGMINIMUMLENGTH"});
    o.add<T::SIZE>(&stringTruncationLimit, "stringTruncationLimit", Env{"STRINGTRUNCATIONLIMIT"});
    o.add<T::SIZE>(&stringCacheSize, "stringCacheSize", Env{"STRINGCACHESIZE"});
    o.add<T::SIZE>(&brokerBasedStringCacheSize, "brokerBasedStringCacheSize",
                   Env{"BROKERBASEDSTRINGCACHESIZE"});
    o.add<T::UINT64>(&uncachedThresholdMs, "uncachedThresholdMs", Env{"UNCACHEDTHRESHOLDMS"});
    o.add<T::SIZE>(&absoluteSubPathLimit, "absoluteSubPathLimit", Env{"ABSOLUTESUBPATHLIMIT"});
    o.add<T::SIZE>(&subPathAccessorSize, "subPathAccessorSize", Env{"SUBPATHACCESSORSIZE"});
    o.add<T::SIZE>(&absoluteNodeLimit, "absoluteNodeLimit", Env{"ABSOLUTENODELIMIT"});
    o.add<T::SIZE>(&absoluteAttachmentLimit, "absoluteAttachmentLimit",
                   Env{"ABSOLUTEATTACHMENTLIMIT"});
    o.add<T::SIZE>(&subPathNodeCallstackLimit, "subPathNodeCallstackLimit",
                   Env{"SUBPATHNODECALLSTACKLIMIT"});
    o.add<T::STRING>(&applicationId, "applicationId", Env{"APPLICATIONID"});
    o.add<T::STRING>(&localToVirtualHostName, "localToVirtualHostName",
                     Env{"LOCALTOVIRTUALHOSTNAME"});
    o.add<T::BOOLEAN>(&ignoreDynamicPort, "ignoreDynamicPort", Env{"IGNOREDYNAMICPORT"});
    o.add<T::SIZE>(&aggregationIgnoreCount, "aggregationIgnoreCount",
                   Env{"AGGREGATIONIGNORECOUNT"});
    o.add<T::BOOLEAN>(&treatJdbcNodeExceptionsUnique, "treatJdbcNodeExceptionsUnique",
                      Env{"TREATJDBCNODEEXCEPTIONSUNIQUE"});
    o.add<T::BOOLEAN>(&enableUseMsgStrExceptionAggregation, "enableUseMsgStrExceptionAggregation",
                      Env{"ENABLEUSEMSGSTREXCEPTIONAGGREGATION"});
    o.add<T::BOOLEAN>(&enableHostnameResolution, "enableHostnameResolution",
                      Env{"ENABLEHOSTNAMERESOLUTION"});
    o.add<T::UINT64>(&hostnameResolutionRefreshPeriod, "hostnameResolutionRefreshPeriod",
                     Env{"HOSTNAMERESOLUTIONREFRESHPERIOD"});
    o.add<T::UINT64>(&shutdownDelayMs, "shutdownDelayMs", Env{"SHUTDOWNDELAYMS"});
    o.add<T::STRING>(&overrideHostname, "overrideHostname");
    o.add<T::STRING>(&limitMonitoringMode, "limitMonitoringMode");
    o.add<T::STD_STRING>(&customPropertiesOption, "customProperties", Env{"CUSTOM_PROP"});
    o.add<T::LONG>(&eventHubVerboseOutputBitfield, "eventHubVerboseOutputBitfield");
    o.add<T::BOOLEAN>(&acceptUnsignedJavascriptAgent, "acceptUnsignedJavascriptAgent",
                      Env{"ACCEPT_UNSIGNED_JAVASCRIPT_AGENT"});
    o.add<T::BOOLEAN>(&trustedTimestampVerificationJavascriptAgent,
                      "trustedTimestampVerificationJavascriptAgent",
                      Env{"TRUSTED_TIMESTAMP_VERIFICATION_JAVASCRIPT_AGENT"});
    o.add<T::THREESTATE>(&enableOpenTelemetryIntegration,
                         "[internal]enableOpenTelemetryIntegration",
                         Env{"OPEN_TELEMETRY_ENABLE_INTEGRATION"});
    SpanExportSettings& span = spanExportSettings;
    o.add<T::STD_CHRONO_MILLISECONDS>(&span.connectionFlushConnectTimeoutMs,
                                      "[internal]connectionFlushConnectTimeoutMs",
                                      Env{"CONNECTION_FLUSH_CONNECT_TIMEOUT_MS"});
    o.add<T::STD_CHRONO_MILLISECONDS>(&span.connectionFlushDataTimeoutMs,
                                      "[internal]connectionFlushDataTimeoutMs",
                                      Env{"CONNECTION_FLUSH_DATA_TIMEOUT_MS"});
    o.add<T::SIZE>(&span.connectionBackoffFailureThreshold,
                   "[internal]connectionBackoffFailureThreshold",
                   Env{"CONNECTION_BACKOFF_FAILURE_THRESHOLD"});
    o.add<T::STD_CHRONO_MILLISECONDS>(&span.connectionBackoffDurationMs,
                                      "[internal]connectionBackoffDurationMs",
                                      Env{"CONNECTION_BACKOFF_DURATION_MS"});
    o.add<T::BOOLEAN>(&temporaryAddAllTagsAndPropertiesAsAttributes,
                      "temporaryAddAllTagsAndPropertiesAsAttributes");
}

} // namespace agent
