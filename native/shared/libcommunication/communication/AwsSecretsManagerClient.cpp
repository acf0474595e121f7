/*
 * Fetches the text of a secret from AWS Secrets Manager with a signed HTTPS POST. The one-argument
 * getSecretValue gathers keys and region from the environment, the secret's ARN or a container
 * credentials endpoint, and hands them to the five-argument overload, which builds the JSON body,
 * has it signed and sends it. Both kinds of request go through executeRequest, and both answers
 * through parseAnswer and stringMember. Signing and sending must use the same time and the same
 * body bytes, because the signature covers both. The connection settings are shared by the whole
 * process behind one mutex and are copied out before use.
 */
#include <communication/AwsSecretsManagerClient.h>

#include <communication/detail/CurlWrappers.h>
#include <communication/detail/HttpTransportException.h>

#include <rapidjsonutil/Parse.h>
#include <rapidjsonutil/RapidJson.h>

#include <util/BaseException.h>
#include <util/Environment.h>
#include <util/Log.h>
#include <util/Masking.h>
#include <util/ThrowWithLocation.h>
#include <util/openssl/CryptoProviders.h>
#include <zq/utctime.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <mutex>
#include <stdexcept>
#include <vector>

namespace communication {

namespace {

// Guards the object behind settings(). As a function-local static it is built on first use, and
// the language makes that construction thread-safe.
std::mutex& settingsMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Hands out a reference to the shared object, so a caller must hold settingsMutex() for as long as
// it uses the reference.
AwsSecretsManagerClient::ConnectionSettings& settings()
{
    // Never destroyed (no exit handler registered from an agent thread).
    static auto* const value = new AwsSecretsManagerClient::ConnectionSettings();
    return *value;
}

// Picks the OpenSSL library context for both digest functions. A context from the settings wins,
// and only an empty optional falls back to the library's own.
OSSL_LIB_CTX* cryptoContext()
{
    std::optional<OSSL_LIB_CTX*> chosen;
    {
        // The inner scope ends the lock after the copy, so getLibraryContext() is called without
        // it. value_or evaluates its argument first, so that call happens even when a context was
        // chosen.
        std::lock_guard lock(settingsMutex());
        chosen = settings().cryptoContext;
    }
    // In FIPS mode the approved implementations; never the application's default context.
    return chosen.value_or(util::openssl::getLibraryContext());
}

// Splits a time into UTC fields, as request signing needs, whatever the local time zone. A time
// that cannot be converted throws here, so no half-filled fields reach the formatter.
std::tm utcTime(std::time_t now)
{
    std::tm tm{};
    if (!zq_time_utcFields(now, &tm)) {
        throw fmt::format_error("time_t value out of range");
    }
    return tm;
}

// Gives the time stamp of the x-amz-date header: 1440938160 becomes 20150830T123600Z. It must stay
// identical to the date that sign() builds for the same time, or the server computes another
// signature.
std::string amzDate(std::time_t now)
{
    const std::tm tm = utcTime(now);
    return fmt::format("{0:%Y%m%d}T{0:%H%M%S}Z", tm);
}

// Shows a digest as raw bytes, not as hex, so that it can serve as the key of the next HMAC. The
// view owns nothing and is valid only while the digest lives.
std::string_view viewOf(const AwsSecretsManagerClient::Digest& digest)
{
    return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

// One deleter for four OpenSSL types: the pointer type held by the unique_ptr selects the
// overload. The objects are thus also released when a digest step throws.
struct MacDeleter {
    void operator()(EVP_MAC* mac) const noexcept { EVP_MAC_free(mac); }
    void operator()(EVP_MAC_CTX* context) const noexcept { EVP_MAC_CTX_free(context); }
    void operator()(EVP_MD* md) const noexcept { EVP_MD_free(md); }
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};

/// Parses an answer that must be a JSON object. The text never goes into the message: it may
/// hold credentials or a secret.
void parseAnswer(rapidjson::Document& document, const std::string& text, const char* operation)
{
    rapidjsonutil::parseOrThrow(document, text);
    // Valid JSON need not be an object: `[]` parses but stops here. stringMember relies on this
    // check, as FindMember may only be called on an object.
    if (!document.IsObject()) {
        UTIL_THROW(util::BaseException(
            fmt::format("{}: Failed to parse json response ({} bytes, not an object)", operation,
                        text.size())));
    }
}

// Returns null both for a missing member and for one that is not a string, so callers need a
// single test. The pointer leads into the document and must not outlive it.
const rapidjson::Value* stringMember(const rapidjson::Document& document, const char* name)
{
    const auto it = document.FindMember(name);
    if (it == document.MemberEnd() || !it->value.IsString()) {
        return nullptr;
    }
    return &it->value;
}

// Sends one request and returns the answer's text, for status 200 only. The credentials lookup
// passes no target, token or body and becomes a GET; the secret request passes a body and becomes
// a POST. `now` must be the time used for signing when `authorization` is a signature.
std::string executeRequest(const std::string& url, boost::optional<std::string_view> target,
                           boost::optional<std::string_view> securityToken,
                           std::string_view authorization, boost::optional<std::string_view> body,
                           std::time_t now)
{
    // Works on a copy, so the settings lock is not held during the transfer and a concurrent
    // change cannot mix two sets of settings within one request.
    const AwsSecretsManagerClient::ConnectionSettings connection =
        AwsSecretsManagerClient::getConnectionSettings();
    auto easy = detail::CurlEasy::create(nullptr);
    // Has to come before the trust settings below, because it clears them.
    easy->setTlsOptions(true, true);
    if (connection.caInfo) {
        easy->setCAInfoBlobs(pemBlock(connection.caInfo), nullptr);
    } else {
        // No bundle configured: the system's trust store, as libcurl was built to find it
        // (setTlsOptions cleared it, and with nothing to trust every peer would be refused).
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        easy->setCAInfo(info->cainfo);
        easy->setCAPath(info->capath);
    }
    const bool debug = util::Log::isLoggable(connection.log, util::Log::LEVEL_DEBUG);
    if (debug) {
        easy->setLoggingDebugCallback(connection.log);
        easy->setVerbose(true);
    }
    easy->setUrl(url.c_str());
    detail::CurlStringListBuilder headers;
    headers.append(fmt::format("x-amz-date: {}", amzDate(now)).c_str());
    if (target) {
        headers.append(fmt::format("x-amz-target: {}", *target).c_str());
    }
    // Content-Type, Accept-Encoding and x-amz-target are not among the headers sign() lists, so
    // they do not affect the signature. The date and the security token are signed and must be
    // sent exactly as signed.
    headers.append(fmt::format("Content-Type: {}", AwsSecretsManagerClient::CONTENT_TYPE).c_str());
    headers.append("Accept-Encoding: identity");
    headers.append(fmt::format("Authorization: {}", authorization).c_str());
    if (securityToken) {
        headers.append(fmt::format("x-amz-security-token: {}", *securityToken).c_str());
    }
    easy->setHttpHeaders(headers.build());
    if (body) {
        // The body is handed over without a copy, so the caller's bytes must stay alive and
        // unchanged until perform() returns. The buffer in getSecretValue does.
        easy->setMethodPostNoCopy(body->data(), body->size());
    } else {
        easy->setMethodGet();
    }
    easy->setTimeoutMs(connection.timeoutMs);
    std::string response;
    easy->setWriteCallback(detail::boundedTextSink(response,
                                                   AwsSecretsManagerClient::MAX_ANSWER_BYTES,
                                                   connection.log, "AwsSecretsManagerClient"));
    const CURLcode code = easy->perform();
    // A URL may carry user information; the texts show it hidden.
    const std::string shownUrl = util::maskUrlCredentials(url, true);
    // Without a completed transfer there is no status to report, so this failure is a plain
    // BaseException. An HTTP refusal below carries its status in the exception, which lets a
    // caller tell the two apart.
    if (code != CURLE_OK) {
        UTIL_THROW(util::BaseException(fmt::format("{}: CurlEasy returned {}", __PRETTY_FUNCTION__,
                                                   curl_easy_strerror(code))));
    }
    const long status = easy->getResponseCode();
    if (debug) {
        util::Log::logFormatted(connection.log, util::Log::LEVEL_DEBUG,
                                "AwsSecretsManagerClient: {} {} returned {} ({} bytes)",
                                body ? "POST" : "GET", shownUrl, status, response.size());
    }
    // Anything but 200 is a failure, other 2xx codes and redirects included.
    if (status != 200) {
        // The body stays out: an error answer may repeat what was asked for.
        throw detail::HttpTransportException(fmt::format("{}: request to {} returned {} ({} bytes)",
                                                         __PRETTY_FUNCTION__, shownUrl, status,
                                                         response.size()),
                                             status);
    }
    return response;
}

} // namespace

// Replaces the whole set at once. Requests already running keep the copy they took.
void AwsSecretsManagerClient::setConnectionSettings(ConnectionSettings value)
{
    std::lock_guard lock(settingsMutex());
    settings() = std::move(value);
}

// Returns a copy, since a reference would be used after the lock is released.
AwsSecretsManagerClient::ConnectionSettings AwsSecretsManagerClient::getConnectionSettings()
{
    std::lock_guard lock(settingsMutex());
    return settings();
}

// An override is used as it stands and the region is then ignored for the address. It changes only
// where the request goes: createAuthorizationHeader still signs the regional host.
std::string AwsSecretsManagerClient::endpointFor(std::string_view region)
{
    std::string override = getConnectionSettings().endpointOverride;
    if (!override.empty()) {
        return override;
    }
    return fmt::format("https://{}.{}.{}/", SERVICE, region, DOMAIN_SUFFIX);
}

// Takes the region from the fourth field of an ARN:
// "arn:aws:secretsmanager:eu-west-1:123456789012:secret:db" has seven fields and gives
// "eu-west-1". An id with fewer than six fields, such as the plain name "db", falls back to
// AWS_REGION, and the result is empty when that is unset.
std::optional<std::string> AwsSecretsManagerClient::regionFromArn(std::string_view secretId)
{
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t colon = secretId.find(':', start);
        // For the last field `colon` is npos, and substr cuts the oversized length at the end of
        // the text. After a trailing colon `start` equals the size, which substr allows and which
        // yields an empty field.
        fields.push_back(secretId.substr(start, colon - start));
        if (colon == std::string_view::npos) {
            break;
        }
        start = colon + 1;
    }
    if (fields.size() > 5) {
        return std::string(fields[3]);
    }
    return util::environment::get("AWS_REGION");
}

// Resolves the credentials, then delegates. Keys from the environment come first; the container
// endpoint is asked only when one of them is unset and both its URI and its token are set.
// Whatever is still lacking is named in one exception.
std::string AwsSecretsManagerClient::getSecretValue(std::string_view secretId)
{
    std::optional<std::string> accessKeyId = util::environment::get("AWS_ACCESS_KEY_ID");
    std::optional<std::string> secretAccessKey = util::environment::get("AWS_SECRET_ACCESS_KEY");
    const std::optional<std::string> region = regionFromArn(secretId);
    std::optional<std::string> sessionToken = util::environment::get("AWS_SESSION_TOKEN");
    std::vector<std::string_view> missing;
    // One absent key is enough to ask the endpoint, whose answer then replaces both, so that id
    // and secret form a pair.
    if (!accessKeyId || !secretAccessKey) {
        const auto uri = util::environment::get("AWS_CONTAINER_CREDENTIALS_FULL_URI");
        const auto token = util::environment::get("AWS_CONTAINER_AUTHORIZATION_TOKEN");
        if (uri && token) {
            // This GET is not signed: the container token itself is the whole Authorization value.
            const std::string answer = executeRequest(*uri, boost::none, boost::none, *token,
                                                      boost::none, std::time(nullptr));
            rapidjson::Document document;
            parseAnswer(document, answer, __PRETTY_FUNCTION__);
            const rapidjson::Value* id = stringMember(document, "AccessKeyId");
            const rapidjson::Value* key = stringMember(document, "SecretAccessKey");
            if (id == nullptr || key == nullptr) {
                UTIL_THROW(util::BaseException(
                    fmt::format("{}: Failed to parse json response ({} bytes, no credentials)",
                                __PRETTY_FUNCTION__, answer.size())));
            }
            accessKeyId.emplace(id->GetString(), id->GetStringLength());
            secretAccessKey.emplace(key->GetString(), key->GetStringLength());
            if (const rapidjson::Value* sessionValue = stringMember(document, "Token")) {
                sessionToken.emplace(sessionValue->GetString(), sessionValue->GetStringLength());
            }
        }
        if (!uri) {
            missing.push_back("AWS_CONTAINER_CREDENTIALS_FULL_URI");
        }
        if (!token) {
            missing.push_back("AWS_CONTAINER_AUTHORIZATION_TOKEN");
        }
        if (!accessKeyId) {
            missing.push_back("AWS_ACCESS_KEY_ID");
        }
    }
    if (secretAccessKey && accessKeyId && region) {
        boost::optional<std::string_view> token;
        if (sessionToken) {
            token = *sessionToken;
        }
        // The arguments are all string views, so the compiler does not notice two of them swapped;
        // the secret key comes before the token and the key id. The views point into locals that
        // live until the call returns.
        return getSecretValue(*region, *secretAccessKey, token, *accessKeyId, secretId);
    }
    if (!secretAccessKey) {
        missing.push_back("AWS_SECRET_ACCESS_KEY");
    }
    if (!region) {
        missing.push_back("AWS_REGION");
    }
    // With only AWS_ACCESS_KEY_ID set and a plain secret name, the text lists both container
    // variables, AWS_SECRET_ACCESS_KEY and AWS_REGION. Only names are shown, not values.
    UTIL_THROW(util::BaseException(
        fmt::format("Needed environment variables not set: {}", fmt::join(missing, ", "))));
}

std::string AwsSecretsManagerClient::getSecretValue(std::string_view region,
                                                    std::string_view secretAccessKey,
                                                    boost::optional<std::string_view> sessionToken,
                                                    std::string_view accessKeyId,
                                                    std::string_view secretId)
{
    // The clock is read once. Signature and x-amz-date header both derive from this value, and a
    // second reading could differ from it.
    const std::time_t now = std::time(nullptr);
    // Built by the JSON writer: the id is escaped, whatever it holds.
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("SecretId");
    writer.String(secretId.data(), static_cast<rapidjson::SizeType>(secretId.size()));
    writer.EndObject();
    // A view into `buffer`, which must not be written to from here on: the signature holds for
    // exactly these bytes.
    const std::string_view body(buffer.GetString(), buffer.GetSize());
    const std::string authorization = createAuthorizationHeader(
        region, SERVICE, sessionToken, accessKeyId, secretAccessKey, body, "POST", now);
    const std::string answer = sendGetSecretValue(region, sessionToken, authorization, body, now);
    rapidjson::Document document;
    parseAnswer(document, answer, __PRETTY_FUNCTION__);
    const rapidjson::Value* secret = stringMember(document, "SecretString");
    // A secret stored as binary data has no SecretString and ends here as well.
    if (secret == nullptr) {
        UTIL_THROW(util::BaseException(
            fmt::format("{}: Failed to parse json response ({} bytes, no SecretString)",
                        __PRETTY_FUNCTION__, answer.size())));
    }
    // Copies by length, so embedded null characters survive and the result does not depend on the
    // document.
    return {secret->GetString(), secret->GetStringLength()};
}

// Adds the endpoint and the target operation. The body is always passed on, which makes the
// request a POST, the method that was signed.
std::string AwsSecretsManagerClient::sendGetSecretValue(
    std::string_view region, boost::optional<std::string_view> sessionToken,
    std::string_view authorization, std::string_view body, std::time_t now)
{
    return executeRequest(endpointFor(region), std::string_view(TARGET), sessionToken,
                          authorization, body, now);
}

std::string AwsSecretsManagerClient::createAuthorizationHeader(
    std::string_view region, std::string_view service,
    boost::optional<std::string_view> sessionToken, std::string_view accessKeyId,
    std::string_view secretAccessKey, std::string_view body, std::string_view method,
    std::time_t now)
{
    // The host of the regional endpoint, also when a test sends elsewhere.
    const std::string host = fmt::format("{}.{}.{}", service, region, DOMAIN_SUFFIX);
    // The fields are filled by position, so their order must follow SigningRequest. `host` is a
    // local that sign() only needs during the call.
    return sign(
        {method, host, service, region, accessKeyId, secretAccessKey, sessionToken, body, now});
}

// Derives the Signature Version 4 key by chaining HMACs, each result being the key of the next
// step. The order of date, region, service and closing word is fixed by the scheme. The key is
// valid only for that day, region and service, so the arguments must equal those in the credential
// scope.
AwsSecretsManagerClient::Digest
AwsSecretsManagerClient::deriveSigningKey(std::string_view secretAccessKey,
                                          std::string_view dateStamp, std::string_view region,
                                          std::string_view service)
{
    const std::string secret = fmt::format("AWS4{}", secretAccessKey);
    const Digest kDate = hmacSha256(secret, dateStamp);
    const Digest kRegion = hmacSha256(viewOf(kDate), region);
    const Digest kService = hmacSha256(viewOf(kRegion), service);
    return hmacSha256(viewOf(kService), "aws4_request");
}

// Builds the Authorization value in three steps: a canonical text of the request, a text to sign
// that contains its hash, and the HMAC of that text under the derived key. The server repeats
// these steps, so a single differing byte makes it refuse the request.
std::string AwsSecretsManagerClient::sign(const SigningRequest& request)
{
    // Time stamp and day come from the same fields, so they cannot disagree around midnight.
    const std::tm tm = utcTime(request.now);
    const std::string date = fmt::format("{0:%Y%m%d}T{0:%H%M%S}Z", tm);
    const std::string dateStamp = fmt::format("{0:%Y%m%d}", tm);
    // Signature Version 4 wants lower-case names in sorted order, each header ending in a newline.
    // The token sorts after the date, so appending it keeps the order, and `signedHeaders` must
    // name the same headers in the same sequence.
    std::string canonicalHeaders =
        fmt::format("host:{}\n{}:{}\n", request.host, "x-amz-date", date);
    std::string signedHeaders = fmt::format("host;{}", "x-amz-date");
    if (request.sessionToken) {
        canonicalHeaders += fmt::format("{}:{}\n", "x-amz-security-token", *request.sessionToken);
        signedHeaders += fmt::format(";{}", "x-amz-security-token");
    }
    const std::string payloadHash = toHex(sha256(request.body));
    // The path is fixed to "/" and the query to nothing, so the signature fits only a request to
    // the root without parameters. The newline ending the headers and the one in the format
    // together make the required blank line.
    const std::string canonicalRequest =
        fmt::format("{}\n{}\n{}\n{}\n{}\n{}", request.method, "/", "", canonicalHeaders,
                    signedHeaders, payloadHash);
    // For example 20150830/eu-west-1/, then the service, then /aws4_request. The same text goes
    // into the signed string and, after the key id, into the header.
    const std::string credentialScope =
        fmt::format("{}/{}/{}/{}", dateStamp, request.region, request.service, "aws4_request");
    const std::string stringToSign = fmt::format("{}\n{}\n{}\n{}", "AWS4-HMAC-SHA256", date,
                                                 credentialScope, toHex(sha256(canonicalRequest)));
    const Digest signingKey =
        deriveSigningKey(request.secretAccessKey, dateStamp, request.region, request.service);
    const std::string signature = toHex(hmacSha256(viewOf(signingKey), stringToSign));
    return fmt::format("{} Credential={}/{}, SignedHeaders={}, Signature={}", "AWS4-HMAC-SHA256",
                       request.accessKeyId, credentialScope, signedHeaders, signature);
}

// Returns the 32 raw bytes of the HMAC. The algorithm is fetched from cryptoContext() on each
// call, so a changed context setting applies to the next digest.
AwsSecretsManagerClient::Digest AwsSecretsManagerClient::hmacSha256(std::string_view key,
                                                                    std::string_view data)
{
    std::unique_ptr<EVP_MAC, MacDeleter> mac(EVP_MAC_fetch(cryptoContext(), "HMAC", nullptr));
    // A failed fetch leaves `context` null too, so the one check below covers both steps.
    std::unique_ptr<EVP_MAC_CTX, MacDeleter> context(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
    if (!context) {
        throw std::runtime_error("HMAC_CTX_new failed");
    }
    // A writable array, because the OpenSSL parameter takes a non-const pointer. The parameter
    // refers to it without copying, so it must live until EVP_MAC_init returns; size 0 tells
    // OpenSSL to measure the string.
    char digestName[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
        OSSL_PARAM_construct_end()};
    if (EVP_MAC_init(context.get(), reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                     params) != 1) {
        throw std::runtime_error("HMAC_Init_ex failed");
    }
    if (EVP_MAC_update(context.get(), reinterpret_cast<const unsigned char*>(data.data()),
                       data.size()) != 1) {
        throw std::runtime_error("HMAC_Update failed");
    }
    Digest digest{};
    std::size_t length = 0;
    // The length is checked as well, so that a result shorter than the digest is not returned
    // padded with zeros.
    if (EVP_MAC_final(context.get(), digest.data(), &length, digest.size()) != 1 ||
        length != digest.size()) {
        throw std::runtime_error("HMAC_Final failed");
    }
    return digest;
}

// Hashes the data in one pass. Empty data is valid and gives the digest of zero bytes.
AwsSecretsManagerClient::Digest AwsSecretsManagerClient::sha256(std::string_view data)
{
    std::unique_ptr<EVP_MD, MacDeleter> md(EVP_MD_fetch(cryptoContext(), "SHA256", nullptr));
    std::unique_ptr<EVP_MD_CTX, MacDeleter> context(EVP_MD_CTX_new());
    // The order matters: initialisation is reached only when both objects exist.
    if (!md || !context || EVP_DigestInit_ex2(context.get(), md.get(), nullptr) != 1) {
        throw std::runtime_error("SHA256_Init failed");
    }
    if (EVP_DigestUpdate(context.get(), data.data(), data.size()) != 1) {
        throw std::runtime_error("SHA256_Update failed");
    }
    Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != digest.size()) {
        throw std::runtime_error("SHA256_Final failed");
    }
    return digest;
}

// Gives two digits per byte, high half first: 0xaf becomes "af" and a digest 64 characters. The
// digits must stay lower-case, since the hashes are part of the signed text.
std::string AwsSecretsManagerClient::toHex(const Digest& digest)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(digest.size() * 2);
    for (const std::uint8_t byte : digest) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0f]);
    }
    return text;
}

} // namespace communication
