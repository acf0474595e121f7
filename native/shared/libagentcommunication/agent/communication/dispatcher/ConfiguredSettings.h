#pragma once

// The dispatcher's settings as the agent configuration gives them; shared by the agent's
// messaging and the slim messaging of the configuration bootstrap.

#include <agent/communication/dispatcher/AsyncSender.h>
#include <agent/communication/dispatcher/CoreDispatcher.h>

#include <cstdint>

namespace agent {
class Configuration;
} // namespace agent

namespace agent::communication {
class ICommunication;
} // namespace agent::communication

namespace agent::communication::dispatcher {

/// The HTTP time-outs, URL switch interval and proxies; the defaults without a configuration.
CoreDispatcher::ConnectionSettings connectionSettingsOf(const Configuration* config);
/// The peer and host checks and whether a custom certificate is configured.
detail::TlsVerificationConfig tlsSettingsOf(const Configuration* config);

/// A sender's settings: the debug switches and the signal threshold (default 20 %) registered
/// with the host's runtime properties (the first registration sets a property's default), the
/// payload
/// limit of the configuration and a wait of 30 % of the periodic task interval.
AsyncSender::Settings asyncSenderSettingsOf(ICommunication& host, const Configuration& config,
                                            std::uint64_t capacity, std::int64_t backupLimit,
                                            const char* threadName);

} // namespace agent::communication::dispatcher
