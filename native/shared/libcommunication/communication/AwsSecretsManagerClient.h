#pragma once

#include <communication/CAInfoBlob.h>

#include <boost/optional.hpp>

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace util {
class Log;
} // namespace util

namespace communication {

/// Fetches a secret from AWS Secrets Manager: credentials and region from the environment (or
/// the container credentials endpoint), a GetSecretValue request signed with AWS Signature
/// Version 4, sent over HTTPS. Keeps no state between calls and stores no credential; every
/// call asks again.
///
/// Neither credentials, tokens, signatures nor any answer body ever appear in a log line or an
/// exception text: a credential answer or a SecretBinary answer would otherwise leak there.
class AwsSecretsManagerClient {
public:
    using Digest = std::array<std::uint8_t, 32>;

    static constexpr long TIMEOUT_MS = 2000;

    /// Where requests go and whom they trust. The endpoint override is for tests (the regional
    /// endpoint otherwise); without a CA bundle the system's trust store decides.
    struct ConnectionSettings {
        std::string endpointOverride;
        std::shared_ptr<const CAInfoBlob> caInfo;
        /// libcurl's trace (headers redacted, never bodies) at debug level, when set.
        util::Log* log = nullptr;
        /// The OpenSSL library context of the digests; absent: the agent's own
        /// (util::openssl::getLibraryContext), never the application's default.
        std::optional<OSSL_LIB_CTX*> cryptoContext;
        /// The time-out of each request (a slow test host may need more).
        long timeoutMs = TIMEOUT_MS;
    };

    /// The input of one Signature Version 4 signature of a request to path "/" without query.
    struct SigningRequest {
        std::string_view method;
        std::string_view host;
        std::string_view service;
        std::string_view region;
        std::string_view accessKeyId;
        std::string_view secretAccessKey;
        boost::optional<std::string_view> sessionToken;
        std::string_view body;
        std::time_t now = 0;
    };

    static constexpr const char* SERVICE = "secretsmanager";
    static constexpr const char* TARGET = "secretsmanager.GetSecretValue";
    static constexpr const char* DOMAIN_SUFFIX = "amazonaws.com";
    static constexpr const char* CONTENT_TYPE = "application/x-amz-json-1.1";
    /// The largest answer taken: a secret holds at most 64 KiB, escaped in JSON at most six
    /// times as long; a longer answer fails the request.
    static constexpr std::size_t MAX_ANSWER_BYTES = 1024 * 1024;

    /// The secret's SecretString. Credentials: AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY (with
    /// AWS_SESSION_TOKEN), else the container credentials endpoint
    /// (AWS_CONTAINER_CREDENTIALS_FULL_URI with AWS_CONTAINER_AUTHORIZATION_TOKEN); region from
    /// the ARN, else AWS_REGION. Throws util::BaseException "Needed environment variables not
    /// set: ..." when something is missing, and what the requests throw.
    static std::string getSecretValue(std::string_view secretId);
    static std::string getSecretValue(std::string_view region, std::string_view secretAccessKey,
                                      boost::optional<std::string_view> sessionToken,
                                      std::string_view accessKeyId, std::string_view secretId);

    /// Field 4 of an ARN with more than five ":"-separated fields, else AWS_REGION.
    static std::optional<std::string> regionFromArn(std::string_view secretId);

    /// The Authorization value of a request to the regional endpoint of the service.
    static std::string createAuthorizationHeader(std::string_view region, std::string_view service,
                                                 boost::optional<std::string_view> sessionToken,
                                                 std::string_view accessKeyId,
                                                 std::string_view secretAccessKey,
                                                 std::string_view body, std::string_view method,
                                                 std::time_t now);
    static std::string sign(const SigningRequest& request);
    /// kSigning of the date ("YYYYMMDD"), region and service.
    static Digest deriveSigningKey(std::string_view secretAccessKey, std::string_view dateStamp,
                                   std::string_view region, std::string_view service);
    static std::string sendGetSecretValue(std::string_view region,
                                          boost::optional<std::string_view> sessionToken,
                                          std::string_view authorization, std::string_view body,
                                          std::time_t now);

    /// HMAC-SHA256 and SHA-256 from the agent's own OpenSSL library context (or the one the
    /// settings name). Throw std::runtime_error when OpenSSL fails or the context lacks them.
    static Digest hmacSha256(std::string_view key, std::string_view data);
    static Digest sha256(std::string_view data);
    static std::string toHex(const Digest& digest);

    /// "https://secretsmanager.<region>.amazonaws.com/", or the override.
    static std::string endpointFor(std::string_view region);
    static void setConnectionSettings(ConnectionSettings settings);
    static ConnectionSettings getConnectionSettings();
};

} // namespace communication
