#pragma once

// The agent's client of the Lambda extensions interface: the local HTTP interface through
// which the Lambda service lets an extension register and then wait for each invocation. Only
// what the Lambda module needs is read from the answers: the extension identifier, the account
// id and each event's deadline.

#include <basics/logging/DebugLogger.h>
#include <util/RuntimeProperty.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace agent {
class Configuration;
} // namespace agent

namespace communication {
class LibraryInitialization;
} // namespace communication

namespace communication::detail {
class CurlEasy;
class CurlMulti;
} // namespace communication::detail

namespace agent::module {

using LambdaDebugLogger = basics::logging::DebugLogger<util::RuntimeProperty<bool>>;

/// What one next-event request returned.
struct AWSLambdaEventMetadataResult {
    static constexpr std::int32_t STATUS_ABORTED = -2;
    static constexpr std::int32_t STATUS_TRANSFER_FAILED = -3;
    static constexpr std::int32_t STATUS_OUT_OF_RANGE = -4;

    /// The HTTP status (0 to 999), or one of the negative statuses above.
    std::int32_t status = 0;
    /// The invocation's deadline in nanoseconds since the Unix epoch, valid with hasDeadline.
    std::int64_t deadline = 0;
    bool hasDeadline = false;
};

class AWSLambdaExtension {
public:
    /// The longest answer body kept; a longer answer fails the transfer.
    static constexpr std::size_t MAX_BODY_BYTES = 1024 * 1024;

    /// Registers the extension at the runtime API address of the configuration. Throws
    /// util::IllegalArgumentException without a configuration, std::runtime_error outside AWS
    /// Lambda, without a runtime API address, and for a failed or refused registration.
    AWSLambdaExtension(const Configuration* configuration, const LambdaDebugLogger& debugLogger);
    AWSLambdaExtension(const AWSLambdaExtension&) = delete;
    AWSLambdaExtension& operator=(const AWSLambdaExtension&) = delete;
    ~AWSLambdaExtension();

    /// Waits for the next event without a time limit. A failed transfer or a bad answer is
    /// reported in the status (with a warning); only a failure of the multi handle throws.
    AWSLambdaEventMetadataResult callNext();

    /// Ends a waiting callNext within one polling step (100 ms) and every later one at once.
    /// Callable from any thread.
    void abort() noexcept;

    const std::string& getAccountId() const noexcept { return m_accountId; }
    /// A credential of the runtime: never log it.
    const std::string& getExtensionId() const noexcept { return m_extensionId; }

private:
    void registerExtension();
    void parseRegisterResponseBody(const std::string& body);
    /// Drives the multi handle until the transfer of the handle has finished, in steps of
    /// `stepMs`; with `abortable`, gives up as soon as the abort flag is seen (false).
    bool drive(const std::shared_ptr<::communication::detail::CurlEasy>& easy, long stepMs,
               bool abortable);

    std::unique_ptr<::communication::LibraryInitialization> m_libraryGuard;
    LambdaDebugLogger m_debugLogger;
    std::string m_runtimeApi;
    std::int64_t m_connectTimeoutMs = 0;
    std::int64_t m_timeoutMs = 0;
    std::unique_ptr<::communication::detail::CurlMulti> m_multi;
    std::shared_ptr<::communication::detail::CurlEasy> m_nextEvent;
    /// The body of the running next-event request.
    std::string m_body;
    std::string m_extensionId;
    std::string m_accountId;
    std::atomic<bool> m_aborted{false};
};

} // namespace agent::module
