#include <communication/detail/HttpTransport.h>

#include <communication/CompressionStats.h>
#include <communication/HttpTransportResourceContainer.h>
#include <util/AssertionErrorException.h>
#include <util/IllegalArgumentException.h>
#include <util/Log.h>
#include <util/ThrowWithLocation.h>
#include <util/http/HeaderRedaction.h>

#include <boost/throw_exception.hpp>
#include <fmt/format.h>
#include <snappy.h>
#include <zstd.h>

#include <strings.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <limits>

namespace communication::detail {

namespace {

constexpr std::chrono::milliseconds TRANSPORT_POLL_INTERVAL{500};

// Both limited to one connection: the transport talks to one server at a time.
std::unique_ptr<CurlMulti> newTransportMulti()
{
    auto multi = std::make_unique<CurlMulti>(CurlMulti::BaseCtorTag{});
    multi->setMaxConnects(1);
    return multi;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() &&
           ::strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// A header name starts with a token character: printable, not a separator.
bool isHeaderNameStart(char c)
{
    static constexpr std::string_view separators = "\"(),/:;<=>?@[\\]{}";
    const auto code = static_cast<unsigned char>(c);
    return code >= 33 && code <= 126 && separators.find(c) == std::string_view::npos;
}

std::string_view trimBlanks(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

void logCallbackFailure(util::Log* log, const char* what) noexcept
{
    if (!util::Log::isLoggable(log, util::Log::LEVEL_INFO)) {
        return;
    }
    try {
        throw;
    } catch (const std::exception& e) {
        util::Log::logFormatted(log, util::Log::LEVEL_INFO, "{}: {}", what, e.what());
    } catch (...) {
        util::Log::logFormatted(log, util::Log::LEVEL_INFO, "{} (unknown exception type)", what);
    }
}

} // namespace

CompressResult compress(const CompressionSettings& settings, const char* body, std::size_t size,
                        util::GrowingByteBuffer& buffer)
{
    const auto threshold =
        static_cast<std::size_t>(std::max<std::int32_t>(settings.upThreshold, 0));
    if (settings.up == COMPRESSION_NONE || size < threshold) {
        return {body, size, false};
    }
    buffer.clear();
    switch (settings.up) {
    case COMPRESSION_SNAPPY: {
        buffer.ensureCapacity(snappy::MaxCompressedLength(size));
        auto* out = reinterpret_cast<char*>(buffer.data());
        std::size_t length = 0;
        snappy::RawCompress(body, size, out, &length);
        return {out, length, true};
    }
    case COMPRESSION_ZSTD: {
        const std::size_t bound = ZSTD_compressBound(size);
        buffer.ensureCapacity(bound);
        auto* out = reinterpret_cast<char*>(buffer.data());
        const std::size_t length = ZSTD_compress(out, bound, body, size, 1);
        if (ZSTD_isError(length)) {
            BOOST_THROW_EXCEPTION(TransportException("zstd compression error"));
        }
        return {out, length, true};
    }
    default:
        UTIL_THROW(util::AssertionErrorException("internal error"));
    }
}

// --- settings buffer

bool HttpTransport::SettingsBuffer::store(apr_interval_time_t& stored, std::uint32_t changedBit,
                                          apr_interval_time_t timeout)
{
    if (timeout < 0) {
        UTIL_THROW(util::IllegalArgumentException("timeout >= 0"));
    }
    const std::lock_guard lock(m_mutex);
    if (timeout == stored) {
        return false;
    }
    stored = timeout;
    m_changed.fetch_or(changedBit);
    return true;
}

bool HttpTransport::SettingsBuffer::setTimeout(apr_interval_time_t timeout)
{
    return store(m_timeout, TIMEOUT_CHANGED, timeout);
}

bool HttpTransport::SettingsBuffer::setConnectTimeout(apr_interval_time_t timeout)
{
    return store(m_connectTimeout, CONNECT_TIMEOUT_CHANGED, timeout);
}

void HttpTransport::SettingsBuffer::apply(CurlEasy& easy, bool force)
{
    if (!force && m_changed.load() == 0) {
        return;
    }
    const std::lock_guard lock(m_mutex);
    const std::uint32_t changed = m_changed.exchange(0);
    if (force || (changed & TIMEOUT_CHANGED) != 0) {
        easy.retuneTimeoutMs(static_cast<long>(m_timeout / 1000));
    }
    if (force || (changed & CONNECT_TIMEOUT_CHANGED) != 0) {
        easy.retuneConnectTimeoutMs(static_cast<long>(m_connectTimeout / 1000));
    }
}

apr_interval_time_t HttpTransport::SettingsBuffer::getTimeout() const
{
    const std::lock_guard lock(m_mutex);
    return m_timeout;
}

apr_interval_time_t HttpTransport::SettingsBuffer::getConnectTimeout() const
{
    const std::lock_guard lock(m_mutex);
    return m_connectTimeout;
}

// --- transport

HttpTransport::HttpTransport(const std::shared_ptr<CurlShare>& share,
                             const TransportSettings& settings, util::Log* log)
    : m_settings(settings), m_log(log), m_multi(newTransportMulti()),
      m_easy(CurlEasy::create(share))
{
    m_headerTable.emplace("Accept", "");
    m_headerTable.emplace("Content-Type", "application/bin");
    buildHeaderLists();
    initCurlEasy();
}

HttpTransport::~HttpTransport()
{
    // The multi handle lets go of the easy handle before either is freed.
    const std::lock_guard lock(m_multiMutex);
    m_multi.reset();
}

void HttpTransport::initCurlEasy()
{
    m_easy->setFollowLocation(true);
    applyUrlOptions();
    m_easy->setProxyAuth(static_cast<long>(CURLAUTH_ANY));
    m_easy->setProxy(m_settings.proxy.c_str());
    m_easy->setNoProxy(m_settings.noProxy.c_str());
    m_easy->setResolve(nullptr);
    m_easy->setCAInfoBlobs(pemBlock(m_settings.caInfo.serverCAInfo),
                           pemBlock(m_settings.caInfo.proxyCAInfo));
    m_easy->setVerbose(m_verbose);
    m_easy->setLoggingDebugCallback(m_log);
    m_easy->setWriteCallback([this](std::string_view data) { return appendResponse(data); });
    m_easy->setHeaderCallback([this](std::string_view line) { return appendHeaderLine(line); });
    // A POST stays a POST after 301, 302 and 303.
    m_easy->setPostRedir(CURL_REDIR_POST_ALL);
    m_settingsBuffer.apply(*m_easy, true);
}

const char* redirectProtocolsFor(std::string_view url)
{
    // The requests carry the tenant's token: once on https, a redirect must not take them to
    // cleartext.
    return startsWithNoCase(url, "https:") ? "https" : "http,https";
}

void HttpTransport::applyUrlOptions()
{
    m_easy->setRedirProtocolsStr(redirectProtocolsFor(m_settings.url));
    m_easy->setUrl(m_settings.url.c_str());
    m_easy->setTlsOptions(m_settings.tlsVerification.verifyPeer != 0,
                          m_settings.tlsVerification.verifyHost != 0);
}

void HttpTransport::buildHeaderLists()
{
    if (!m_settings.compression.down.empty()) {
        m_headerTable["Accept-Encoding"] = m_settings.compression.down;
    } else {
        m_headerTable.erase("Accept-Encoding");
    }
    CurlStringListBuilder plain;
    CurlStringListBuilder compressed;
    for (const auto& [name, value] : m_headerTable) {
        const std::string line = name + ": " + value;
        plain.append(line.c_str());
        compressed.append(line.c_str());
    }
    const int up = m_settings.compression.up;
    if (up == COMPRESSION_SNAPPY || up == COMPRESSION_ZSTD) {
        compressed.append(fmt::format("Content-Encoding: {}", compressionKindName(up)).c_str());
    }
    m_plainHeaders = plain.build();
    m_compressedHeaders = compressed.build();
}

bool HttpTransport::appendResponse(std::string_view data)
{
    if (data.empty()) {
        return true;
    }
    try {
        const std::size_t position = m_response.position();
        if (data.size() > std::numeric_limits<std::size_t>::max() - position) {
            throw std::bad_alloc();
        }
        const std::size_t needed = position + data.size();
        // A plain answer is held to the same limit as a decompressed one: the server does not
        // decide how much of the host's memory an answer takes.
        const std::size_t limit = m_settings.maxResponseSize;
        if (needed > limit) {
            if (m_log != nullptr && util::Log::isLoggable(m_log, util::Log::LEVEL_WARNING)) {
                util::Log::logFormatted(m_log, util::Log::LEVEL_WARNING,
                                        "HttpTransport: response exceeds the limit of {} bytes",
                                        limit);
            }
            return false;
        }
        if (needed > m_response.capacity()) {
            // Doubling keeps a long answer from being copied once per chunk; it stops at the
            // limit, which the buffer never passes.
            const std::size_t doubled = m_response.capacity() <= needed / 2
                                            ? needed
                                            : std::max(needed, m_response.capacity() * 2);
            m_response.ensureCapacity(std::min(doubled, limit));
        }
        m_response.put(data.data(), data.size());
        return true;
    } catch (...) {
        logCallbackFailure(m_log, "HttpTransport failed to append response data");
        return false;
    }
}

bool HttpTransport::appendHeaderLine(std::string_view line)
{
    try {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
            line.remove_suffix(1);
        }
        if (line.empty()) {
            return true;
        }
        // Each response (an interim 100 or a redirect before the final one) starts with its
        // status line: only the final response's lines count.
        if (line.starts_with("HTTP/")) {
            m_headerLines.clear();
        }
        m_headerLines.emplace_back(line);
        return true;
    } catch (...) {
        logCallbackFailure(m_log, "HttpTransport failed to append response header");
        return false;
    }
}

std::pair<const char*, std::size_t> HttpTransport::send(const char* body, std::size_t size)
{
    // The answer of the last exchange is given up now: whatever it took is given back down to
    // the usual size, and so is the buffer of an exchange that fails, so that neither a large
    // answer nor a hostile one stays in the host for the transport's life.
    m_response.release(RETAINED_RESPONSE_CAPACITY);
    try {
        return exchange(body, size);
    } catch (...) {
        m_response.release(INITIAL_RESPONSE_CAPACITY);
        throw;
    }
}

std::pair<const char*, std::size_t> HttpTransport::exchange(const char* body, std::size_t size)
{
    const int generation = m_interruptGeneration.load();

    const CompressResult request = compress(m_settings.compression, body, size, m_request);
    if (m_compressionStats) {
        m_compressionStats->record(compressionKindName(m_settings.compression.up), size,
                                   request.size, m_debugCompression);
    }
    m_easy->setHttpHeaders(request.compressed ? m_compressedHeaders : m_plainHeaders);
    m_easy->setMethodPostNoCopy(request.data, request.size);
    m_headerLines.clear();
    m_responseCompression = COMPRESSION_NONE;

    // An interrupted exchange is a failure: a caller that took an empty answer for success
    // would drop a body that never reached the server.
    if (m_interrupted.load()) {
        BOOST_THROW_EXCEPTION(TransportException("transport interrupted"));
    }
    drive(generation);
    CURLcode code = CURLE_OK;
    std::exception_ptr callbackFailure;
    try {
        code = m_easy->getResult();
    } catch (...) {
        callbackFailure = std::current_exception();
    }
    recordTransfer();
    try {
        if (callbackFailure) {
            std::rethrow_exception(callbackFailure);
        }
        if (code == CURLE_ABORTED_BY_CALLBACK) {
            BOOST_THROW_EXCEPTION(TransportException("transport interrupted"));
        }
        if (code != CURLE_OK) {
            std::string error = curlErrorText(code);
            const std::string detail = m_easy->getErrorMessage();
            if (!detail.empty()) {
                error = fmt::format("{} [{}]", error, detail);
            }
            const double totalTime = m_easy->getTotalTime();
            BOOST_THROW_EXCEPTION(CurlException(
                CurlException::Verbatim{}, code,
                fmt::format("unable to perform request using {}: {}. Totaltime: {:0.4}s, "
                            "Uploadsize: {}b, Downloadsize: {}b, Connecttime: {:0.4}s",
                            util::http::redactTraceText(m_easy->getEffectiveUrl()), error,
                            totalTime, m_easy->getSizeUpload(), m_easy->getSizeDownload(),
                            m_easy->getConnectTime()),
                totalTime));
        }
    } catch (TransportException& e) {
        // A sender that resends what failed must know whether the server may have it already.
        e.setDelivery(deliveryAfterFailure(request.size));
        throw;
    }
    checkStatus();
    scanHeaders();
    return decompressResponse();
}

void HttpTransport::drive(int generation)
{
    m_settingsBuffer.apply(*m_easy, false);
    {
        const std::lock_guard lock(m_multiMutex);
        if (!m_multi->empty()) {
            m_multi = newTransportMulti();
        }
    }
    m_multi->add(m_easy);
    try {
        bool pending = true;
        while (pending && m_easy->isRunning() && !m_interrupted.load() &&
               m_interruptGeneration.load() == generation) {
            pending = m_multi->perform(TRANSPORT_POLL_INTERVAL);
            m_settingsBuffer.apply(*m_easy, false);
        }
    } catch (...) {
        m_multi->remove(m_easy);
        throw;
    }
    m_multi->remove(m_easy);
}

void HttpTransport::recordTransfer()
{
    const double totalTime = m_easy->getTotalTime();
    const auto uploaded = static_cast<double>(m_easy->getSizeUpload());
    const auto downloaded = static_cast<double>(m_easy->getSizeDownload());
    const std::lock_guard lock(m_statisticsMutex);
    m_statistics.transferTimeMs.add(
        static_cast<double>(static_cast<std::int64_t>(totalTime * 1000)));
    m_statistics.uploadedBytes.add(uploaded);
    m_statistics.downloadedBytes.add(downloaded);
}

void HttpTransport::checkStatus()
{
    const long status = m_easy->getResponseCode();
    if (m_headerLines.empty()) {
        BOOST_THROW_EXCEPTION(HttpTransportException("no status-line", 0));
    }
    // The code comes from libcurl: an HTTP/2 status line ("HTTP/2 200") has no reason phrase,
    // and neither need an HTTP/1.1 one.
    const std::string_view line = m_headerLines.front();
    if (!line.starts_with("HTTP/")) {
        BOOST_THROW_EXCEPTION(HttpTransportException("invalid status-line", 0));
    }
    std::string_view reason;
    const auto afterProtocol = line.find(' ');
    if (afterProtocol != std::string_view::npos) {
        const auto afterCode = line.find(' ', afterProtocol + 1);
        if (afterCode != std::string_view::npos) {
            reason = trimBlanks(line.substr(afterCode + 1));
        }
    }
    if (status < 200 || status > 299) {
        BOOST_THROW_EXCEPTION(HttpTransportException(
            reason.empty() ? fmt::format("non-success http response: {}", status)
                           : fmt::format("non-success http response: {} {}", status, reason),
            status));
    }
}

TransportException::Delivery HttpTransport::deliveryAfterFailure(std::size_t requestBytes)
{
    // The final response's status line, when it came: "HTTP/1.1 200 OK", "HTTP/2 204".
    if (!m_headerLines.empty() && m_headerLines.front().starts_with("HTTP/")) {
        const std::string_view line = m_headerLines.front();
        const auto space = line.find(' ');
        int status = 0;
        if (space != std::string_view::npos) {
            const char* first = line.data() + space + 1;
            std::from_chars(first, line.data() + line.size(), status);
        }
        if (status >= 200 && status <= 299) {
            return TransportException::Delivery::ACCEPTED;
        }
        // A refusal, or an interim answer only: the server did not take it.
        if (status >= 300) {
            return TransportException::Delivery::NOT_TAKEN;
        }
    }
    try {
        const curl_off_t uploaded = m_easy->getSizeUpload();
        if (uploaded >= 0 && static_cast<std::uint64_t>(uploaded) >= requestBytes) {
            return TransportException::Delivery::UNANSWERED;
        }
    } catch (const std::exception&) {
        // Not known how much went out: as if all of it did, the careful reading for a resend.
        return TransportException::Delivery::UNANSWERED;
    }
    return TransportException::Delivery::NOT_TAKEN;
}

void HttpTransport::scanHeaders()
{
    for (const std::string& line : m_headerLines) {
        if (line.empty() || !isHeaderNameStart(line.front())) {
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        const std::string_view name = std::string_view(line).substr(0, colon);
        if (name.size() == 16 && startsWithNoCase(name, "content-encoding")) {
            m_responseCompression =
                compressionKindFromText(trimBlanks(std::string_view(line).substr(colon + 1)));
        }
    }
}

namespace {

/// The declared size of every frame together: an answer may be several frames in a row
/// (skippable ones count 0). The walk stops once the sum passes the limit, which the caller
/// then refuses.
std::size_t zstdContentSize(const char* in, std::size_t received, std::size_t limit)
{
    if (in == nullptr || received == 0) {
        BOOST_THROW_EXCEPTION(TransportException("zstd parsing error"));
    }
    std::size_t total = 0;
    std::size_t offset = 0;
    while (offset < received && total <= limit) {
        const std::size_t frame = ZSTD_findFrameCompressedSize(in + offset, received - offset);
        const unsigned long long size = ZSTD_isError(frame)
                                            ? ZSTD_CONTENTSIZE_ERROR
                                            : ZSTD_getFrameContentSize(in + offset, frame);
        if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) {
            BOOST_THROW_EXCEPTION(TransportException("zstd parsing error"));
        }
        if (size > std::numeric_limits<std::size_t>::max() - total) {
            BOOST_THROW_EXCEPTION(TransportException("Integer overflow"));
        }
        total += static_cast<std::size_t>(size);
        offset += frame;
    }
    return total;
}

} // namespace

std::pair<const char*, std::size_t> HttpTransport::decompressResponse()
{
    m_response.flip();
    const std::size_t received = m_response.limit();
    const auto* in = reinterpret_cast<const char*>(m_response.data());
    std::size_t uncompressed = 0;
    const char* parsingError = nullptr;
    switch (m_responseCompression) {
    case COMPRESSION_NONE:
        return {in, received};
    case COMPRESSION_SNAPPY:
        parsingError = "snappy parsing error";
        if (in == nullptr || !snappy::GetUncompressedLength(in, received, &uncompressed)) {
            BOOST_THROW_EXCEPTION(TransportException(parsingError));
        }
        break;
    case COMPRESSION_ZSTD:
        parsingError = "zstd parsing error";
        uncompressed = zstdContentSize(in, received, m_settings.maxResponseSize);
        break;
    default:
        BOOST_THROW_EXCEPTION(TransportException("invalid compression"));
    }
    // The size is the server's claim: the compressed bytes and their expansion share the
    // buffer, and what would take it past the limit is refused before anything is allocated.
    const std::size_t limit = m_settings.maxResponseSize;
    if (uncompressed > limit) {
        BOOST_THROW_EXCEPTION(TransportException(
            fmt::format("declared uncompressed response size {} exceeds the limit of {} bytes",
                        uncompressed, limit)));
    }
    if (received > limit - uncompressed) {
        BOOST_THROW_EXCEPTION(TransportException(
            fmt::format("declared uncompressed response size {} and the {} compressed bytes "
                        "exceed the limit of {} bytes",
                        uncompressed, received, limit)));
    }
    m_response.ensureCapacity(received + uncompressed);
    in = reinterpret_cast<const char*>(m_response.data());
    char* out = reinterpret_cast<char*>(m_response.data()) + received;
    if (m_responseCompression == COMPRESSION_SNAPPY) {
        if (!snappy::RawUncompress(in, received, out)) {
            BOOST_THROW_EXCEPTION(TransportException(parsingError));
        }
    } else {
        const std::size_t written = ZSTD_decompress(out, uncompressed, in, received);
        if (ZSTD_isError(written) || written != uncompressed) {
            BOOST_THROW_EXCEPTION(TransportException(parsingError));
        }
    }
    return {out, uncompressed};
}

int HttpTransport::interrupt()
{
    m_interrupted.store(true);
    m_interruptGeneration.fetch_add(1);
    const std::lock_guard lock(m_multiMutex);
    return static_cast<int>(m_multi->wakeup());
}

void HttpTransport::resetInterrupt()
{
    m_interrupted.store(false);
}

void HttpTransport::wakeMulti()
{
    const std::lock_guard lock(m_multiMutex);
    m_multi->wakeup();
}

void HttpTransport::setVerbose(bool verbose)
{
    m_easy->setVerbose(verbose);
    m_verbose = verbose;
}

void HttpTransport::setCompressionStats(std::shared_ptr<CompressionStats> stats)
{
    m_compressionStats = std::move(stats);
}

void HttpTransport::setTimeout(apr_interval_time_t timeout)
{
    if (m_settingsBuffer.setTimeout(timeout)) {
        wakeMulti();
    }
}

void HttpTransport::setConnectTimeout(apr_interval_time_t timeout)
{
    if (m_settingsBuffer.setConnectTimeout(timeout)) {
        wakeMulti();
    }
}

void HttpTransport::setTimeouts(apr_interval_time_t connectTimeout, apr_interval_time_t timeout)
{
    if (connectTimeout < 0 || timeout < 0) {
        UTIL_THROW(util::IllegalArgumentException("timeout >= 0"));
    }
    const bool connectChanged = m_settingsBuffer.setConnectTimeout(connectTimeout);
    const bool timeoutChanged = m_settingsBuffer.setTimeout(timeout);
    if (connectChanged || timeoutChanged) {
        wakeMulti();
    }
}

void HttpTransport::setUrl(const std::string& url, const TlsVerification& tlsVerification,
                           const CompressionSettings& compression,
                           const std::shared_ptr<TransportResourceContainer>& resources)
{
    m_settings.url = url;
    m_settings.tlsVerification = tlsVerification;
    m_settings.compression = compression;
    if (auto* container = dynamic_cast<HttpTransportResourceContainer*>(resources.get())) {
        if (std::unique_ptr<CurlMulti> multi = container->takeMulti()) {
            multi->reset();
            multi->setMaxConnects(1);
            const std::lock_guard lock(m_multiMutex);
            m_multi = std::move(multi);
        }
    }
    buildHeaderLists();
    applyUrlOptions();
}

void HttpTransport::setCAInfo(const CAInfoBundle& caInfo)
{
    m_settings.caInfo = caInfo;
    m_easy->setCAInfoBlobs(pemBlock(caInfo.serverCAInfo), pemBlock(caInfo.proxyCAInfo));
}

void HttpTransport::setCompression(const CompressionSettings& compression)
{
    m_settings.compression = compression;
    buildHeaderLists();
}

void HttpTransport::setUserAgent(const std::string& userAgent)
{
    m_userAgent = userAgent;
    m_easy->setUserAgent(m_userAgent.c_str());
}

void HttpTransport::setHeaders(const std::vector<std::pair<std::string, std::string>>& headers)
{
    for (const auto& [name, value] : headers) {
        m_headerTable[name] = value;
    }
    buildHeaderLists();
}

TransferStatistics HttpTransport::takeTransferStatistics()
{
    const std::lock_guard lock(m_statisticsMutex);
    TransferStatistics taken = m_statistics;
    m_statistics = TransferStatistics{};
    return taken;
}

} // namespace communication::detail
