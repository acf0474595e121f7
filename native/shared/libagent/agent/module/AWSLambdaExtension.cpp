#include <agent/module/AWSLambdaExtension.h>

#include <agent/Configuration.h>
#include <communication/LibraryInitialization.h>
#include <communication/detail/CurlWrappers.h>
#include <rapidjsonutil/Extractor.h>
#include <rapidjsonutil/Parse.h>
#include <util/IllegalArgumentException.h>
#include <util/Log.h>
#include <util/StringFunctions.h>
#include <util/ThrowWithLocation.h>
#include <util/detail/PrettyFunction.h>
#include <util/http/HeaderRedaction.h>

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

// The short name of the writing function, the first field of every line and exception text.
#define ZQ_LAMBDA_EXTENSION_FUNCTION ::util::detail::shortFunctionName(__PRETTY_FUNCTION__)

namespace agent::module {

namespace {

using ::communication::detail::CurlEasy;
using ::communication::detail::CurlMulti;
using ::communication::detail::CurlStringListBuilder;

constexpr std::string_view EXTENSION_NAME = "VostrelanLambdaExtension";
constexpr std::string_view IDENTIFIER_HEADER = "lambda-extension-identifier:";
// {"events":["INVOKE"]}, sent without a copy: it must live as long as the process.
constexpr std::string_view REGISTER_BODY = R"({"events":["INVOKE"]})";
constexpr long REGISTER_STEP_MS = 500;
constexpr long NEXT_EVENT_STEP_MS = 100;

void check(const Configuration* configuration)
{
    if (configuration == nullptr) {
        UTIL_THROW(util::IllegalArgumentException("configuration != nullptr"));
    }
}

/// The identifier carried by a response header line, if the line is that header.
std::optional<std::string> identifierOf(std::string_view line)
{
    if (line.size() < IDENTIFIER_HEADER.size()) {
        return std::nullopt;
    }
    std::string name(line.substr(0, IDENTIFIER_HEADER.size()));
    util::toLowerAsciiInPlace(name);
    if (name != IDENTIFIER_HEADER) {
        return std::nullopt;
    }
    return std::string(util::trim(line.substr(IDENTIFIER_HEADER.size()), " \t\n\r\f\v"));
}

/// The header line as a debug line may show it: the identifier header, like every header that
/// may carry a credential, without its value.
std::string loggableHeaderLine(std::string_view line)
{
    return util::http::redactSecretHeaders(util::trim(line, "\r\n"));
}

/// The address comes from the environment: the handle speaks plain http to it only, follows
/// no redirect and never goes through a proxy.
void restrictToLocalHttp(CurlEasy& easy)
{
    easy.setProtocolsStr("http");
    easy.setFollowLocation(false);
    easy.setNoProxy("*");
}

/// Collects the body into the text, failing the transfer beyond the bound.
CurlEasy::DataCallback bodyCollector(std::string& body)
{
    return [&body](std::string_view chunk) {
        if (body.size() + chunk.size() > AWSLambdaExtension::MAX_BODY_BYTES) {
            return false;
        }
        body.append(chunk);
        return true;
    };
}

} // namespace

AWSLambdaExtension::AWSLambdaExtension(const Configuration* configuration,
                                       const LambdaDebugLogger& debugLogger)
    : m_libraryGuard(::communication::initializeLibrary()), m_debugLogger(debugLogger)
{
    check(configuration);
    const configuration::ServerlessInfo& serverless = configuration->baseValues.serverless;
    if (serverless.kind != configuration::ServerlessKind::AWS_LAMBDA) {
        throw std::runtime_error("faasType not aws lambda");
    }
    if (serverless.awsLambda.runtimeApi.empty()) {
        throw std::runtime_error("aws lambda runtime api not available");
    }
    m_runtimeApi = serverless.awsLambda.runtimeApi;
    // The configuration keeps the time-outs in microseconds.
    m_connectTimeoutMs = configuration->httpConnectTimeoutMs / 1000;
    m_timeoutMs = configuration->httpTimeoutMs / 1000;
    m_multi = std::make_unique<CurlMulti>(CurlMulti::BaseCtorTag{});
    m_nextEvent = CurlEasy::create(nullptr);

    const std::string nextUrl =
        fmt::format("http://{}/2020-01-01/extension/event/next", m_runtimeApi);
    m_nextEvent->setUrl(nextUrl.c_str());
    restrictToLocalHttp(*m_nextEvent);
    m_nextEvent->setMethodGet();
    // The request waits as long as the function stays idle: no overall limit, the library's
    // own connect limit. abort() ends it.
    m_nextEvent->setConnectTimeoutMs(0);
    m_nextEvent->setTimeoutMs(0);

    registerExtension();

    const std::string header = fmt::format("Lambda-Extension-Identifier: {}", m_extensionId);
    m_nextEvent->setHttpHeaders(CurlStringListBuilder().append(header.c_str()).build());
    util::Log::logFormatted(m_debugLogger.getLog(), util::Log::LEVEL_DEBUG, "{}: Success",
                            ZQ_LAMBDA_EXTENSION_FUNCTION);
}

AWSLambdaExtension::~AWSLambdaExtension()
{
    // The handles go before the library guard.
    if (m_multi != nullptr) {
        m_multi->removeAll();
    }
    m_nextEvent.reset();
    m_multi.reset();
}

bool AWSLambdaExtension::drive(const std::shared_ptr<CurlEasy>& easy, long stepMs, bool abortable)
{
    m_multi->add(easy);
    while (m_multi->perform(std::chrono::milliseconds(stepMs))) {
        if (!easy->isRunning()) {
            break;
        }
        if (abortable && m_aborted.load()) {
            m_multi->removeAll();
            return false;
        }
    }
    m_multi->removeAll();
    return true;
}

void AWSLambdaExtension::registerExtension()
{
    const auto function = ZQ_LAMBDA_EXTENSION_FUNCTION;
    const std::string url = fmt::format("http://{}/2020-01-01/extension/register", m_runtimeApi);
    std::shared_ptr<CurlEasy> easy = CurlEasy::create(nullptr);
    easy->setUrl(url.c_str());
    restrictToLocalHttp(*easy);
    const std::string nameHeader = fmt::format("Lambda-Extension-Name: {}", EXTENSION_NAME);
    easy->setHttpHeaders(CurlStringListBuilder()
                             .append(nameHeader.c_str())
                             .append("Lambda-Extension-Accept-Feature: accountId")
                             .build());
    easy->setMethodPostNoCopy(REGISTER_BODY.data(), REGISTER_BODY.size());
    easy->setConnectTimeoutMs(static_cast<long>(m_connectTimeoutMs));
    easy->setTimeoutMs(static_cast<long>(m_timeoutMs));

    std::string body;
    easy->setWriteCallback(bodyCollector(body));
    easy->setHeaderCallback([this, function](std::string_view line) {
        util::Log::logFormatted(m_debugLogger.getLog(), util::Log::LEVEL_DEBUG, "{}: header: {}",
                                function, loggableHeaderLine(line));
        if (std::optional<std::string> identifier = identifierOf(line)) {
            m_extensionId = std::move(*identifier);
        }
        return true;
    });
    util::Log::logFormatted(m_debugLogger.getLog(), util::Log::LEVEL_DEBUG,
                            "{}: Registering at '{}'", function, url);

    drive(easy, REGISTER_STEP_MS, false);
    const CURLcode code = easy->getResult();
    if (code != CURLE_OK) {
        throw std::runtime_error(fmt::format("{}: POST /extension/register failed: {}", function,
                                             curl_easy_strerror(code)));
    }
    const long status = easy->getResponseCode();
    util::Log::logFormatted(m_debugLogger.getLog(), util::Log::LEVEL_DEBUG,
                            "{}: response status {}: {}", function, status, body);
    if (status != 200) {
        throw std::runtime_error(
            fmt::format("{}: POST /extension/register returned status {}", function, status));
    }
    if (m_extensionId.empty()) {
        throw std::runtime_error(
            fmt::format("{}: POST /extension/register didn't return UUID", function));
    }
    parseRegisterResponseBody(body);
}

void AWSLambdaExtension::parseRegisterResponseBody(const std::string& body)
{
    const auto function = ZQ_LAMBDA_EXTENSION_FUNCTION;
    util::Log::logFormatted(m_debugLogger.getLog(), util::Log::LEVEL_DEBUG, "{}: Parsing '{}'",
                            function, body);
    rapidjson::Document document;
    if (!rapidjsonutil::parse(document, body)) {
        util::Log::logFormatted(m_debugLogger.getUngatedLog(), util::Log::LEVEL_WARNING,
                                "{}: Failed to parse json response ('{}')", function, body);
        return;
    }
    std::string accountId;
    if (!rapidjsonutil::tryGetString(document, "accountId", accountId) || accountId.empty()) {
        util::Log::logFormatted(m_debugLogger.getUngatedLog(), util::Log::LEVEL_WARNING,
                                "{}: accountId is empty or not present ('{}')", function, body);
        return;
    }
    m_accountId = std::move(accountId);
}

AWSLambdaEventMetadataResult AWSLambdaExtension::callNext()
{
    const auto function = ZQ_LAMBDA_EXTENSION_FUNCTION;
    util::Log::logFormatted(m_debugLogger.getLog(), util::Log::LEVEL_DEBUG, "{}", function);
    m_multi->removeAll();
    AWSLambdaEventMetadataResult result;
    if (m_aborted.load()) {
        result.status = AWSLambdaEventMetadataResult::STATUS_ABORTED;
        return result;
    }
    m_body.clear();
    m_nextEvent->setWriteCallback(bodyCollector(m_body));
    if (m_debugLogger.getLog() != nullptr) {
        m_nextEvent->setHeaderCallback([this, function](std::string_view line) {
            util::Log::logFormatted(m_debugLogger.getLog(), util::Log::LEVEL_DEBUG,
                                    "{}: header: {}", function, loggableHeaderLine(line));
            return true;
        });
    } else {
        m_nextEvent->setHeaderCallback({});
    }
    if (!drive(m_nextEvent, NEXT_EVENT_STEP_MS, true)) {
        result.status = AWSLambdaEventMetadataResult::STATUS_ABORTED;
        return result;
    }
    const CURLcode code = m_nextEvent->getResult();
    if (code != CURLE_OK) {
        util::Log::logFormatted(m_debugLogger.getUngatedLog(), util::Log::LEVEL_WARNING,
                                "{}: GET /extension/event/next failed: {}", function,
                                curl_easy_strerror(code));
        result.status = AWSLambdaEventMetadataResult::STATUS_TRANSFER_FAILED;
        return result;
    }
    const long status = m_nextEvent->getResponseCode();
    util::Log::logFormatted(m_debugLogger.getLog(), util::Log::LEVEL_DEBUG,
                            "{}: response status {}, body: {}", function, status, m_body);
    result.status = status > 999 ? AWSLambdaEventMetadataResult::STATUS_OUT_OF_RANGE
                                 : static_cast<std::int32_t>(status);
    if (status != 200) {
        util::Log::logFormatted(m_debugLogger.getUngatedLog(), util::Log::LEVEL_WARNING,
                                "{}: GET /extension/event/next status {}", function, status);
        return result;
    }
    rapidjson::Document document;
    if (!rapidjsonutil::parse(document, m_body)) {
        util::Log::logFormatted(m_debugLogger.getUngatedLog(), util::Log::LEVEL_WARNING,
                                "{}: failed to parse json response: {}", function, m_body);
        return result;
    }
    const std::int64_t deadlineMs = rapidjsonutil::getNumber64(document, -1, "deadlineMs");
    // Beyond this the nanoseconds would not fit; no real deadline comes near it.
    constexpr std::int64_t maxDeadlineMs = std::numeric_limits<std::int64_t>::max() / 1000000;
    if (deadlineMs > 0 && deadlineMs <= maxDeadlineMs) {
        util::Log::logFormatted(m_debugLogger.getLog(), util::Log::LEVEL_DEBUG,
                                "{}: deadlineMs = {}", function, deadlineMs);
        result.deadline = deadlineMs * 1000000;
        result.hasDeadline = true;
    } else {
        util::Log::logFormatted(m_debugLogger.getUngatedLog(), util::Log::LEVEL_WARNING,
                                "{}: missing/invalid deadlineMs field: {}", function, m_body);
    }
    return result;
}

void AWSLambdaExtension::abort() noexcept
{
    m_aborted.store(true);
    if (m_multi != nullptr) {
        (void)m_multi->wakeup();
    }
}

} // namespace agent::module

#undef ZQ_LAMBDA_EXTENSION_FUNCTION
