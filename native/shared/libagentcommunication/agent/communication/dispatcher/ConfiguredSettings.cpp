#include <agent/communication/dispatcher/ConfiguredSettings.h>

#include <agent/Configuration.h>
#include <agent/communication/ICommunication.h>
#include <basics/time/Duration.h>
#include <util/RuntimeConfig.h>

#include <algorithm>

namespace agent::communication::dispatcher {

CoreDispatcher::ConnectionSettings connectionSettingsOf(const Configuration* config)
{
    CoreDispatcher::ConnectionSettings settings;
    if (config != nullptr) {
        // The configuration keeps the HTTP time-outs in microseconds.
        settings.httpConnectTimeoutMs = config->httpConnectTimeoutMs / 1000;
        settings.httpShortTimeoutMs = config->httpShortTimeoutMs / 1000;
        settings.httpTimeoutMs = config->httpTimeoutMs / 1000;
        settings.httpCheckTimeoutMs = config->httpCheckTimeoutMs / 1000;
        settings.switchUrlIntervalMs = config->switchUrlIntervalMs.count();
        settings.shutdownTimeoutMs = config->shutdownTimeoutMs.count();
        settings.proxy = config->proxy.c_str();
        settings.noProxy = config->noProxy.c_str();
    }
    return settings;
}

detail::TlsVerificationConfig tlsSettingsOf(const Configuration* config)
{
    detail::TlsVerificationConfig tls;
    if (config != nullptr) {
        tls.customPemAvailable = !config->getServerCertificatePaths().customServerCAInfo.empty();
        tls.peerMode = config->getSslVerifyPeer();
        tls.hostMode = config->getSslVerifyHost();
    }
    return tls;
}

AsyncSender::Settings asyncSenderSettingsOf(ICommunication& host, const Configuration& config,
                                            std::uint64_t capacity, std::int64_t backupLimit,
                                            const char* threadName)
{
    util::RuntimeConfig& runtime = host.getRuntimeConfig();
    AsyncSender::Settings s;
    s.log = host.getLog();
    s.debugCommunication = runtime.registerBoolean("debugCommunicationNative", false);
    s.debugHttp = runtime.registerBoolean("debugHttpNative", false);
    s.debugCompression = runtime.registerBoolean("debugCompressionNative", false);
    s.debugProtobufForContentType = runtime.registerInteger("debugProtobufForContentTypeNative", 0);
    s.clusterClock = host.getClockProvider();
    s.agentId = host.getAgentId();
    s.capacity = capacity;
    s.backupQueueLimit = backupLimit;
    s.payloadLimit = config.maxAsyncPayloadSize;
    s.signalThresholdPercent =
        runtime.registerInteger("communication.dispatcher.asyncSenderSignalThresholdPercent", 20);
    // 30 % of the task interval, truncated in milliseconds before it becomes microseconds.
    const std::int64_t shareMs =
        basics::time::saturatingProduct(config.periodicTaskIntervalMs.count(), 30) / 100;
    s.waitIntervalUs = static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, basics::time::saturatingProduct(shareMs, 1000)));
    s.threadName = threadName;
    return s;
}

} // namespace agent::communication::dispatcher
