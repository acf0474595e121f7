#pragma once

// The transport over HTTP: each body goes by POST to the server URL and the answer's body comes
// back. One easy handle and one multi handle (at most one connection) live as long as the
// transport, so the TCP and TLS connection is reused between requests.

#include <communication/Transport.h>
#include <communication/detail/CurlWrappers.h>
#include <util/GrowingByteBuffer.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace util {
class Log;
} // namespace util

namespace communication::detail {

/// A request body after compression: where its bytes are and whether they were compressed.
struct CompressResult {
    const char* data = nullptr;
    std::size_t size = 0;
    bool compressed = false;
};

/// Compresses the body as the settings say into buffer (cleared first), or hands it back as
/// it is when it is below the threshold or the kind is none. TransportException "zstd
/// compression error"; util::AssertionErrorException "internal error" for an unknown kind.
CompressResult compress(const CompressionSettings& settings, const char* body, std::size_t size,
                        util::GrowingByteBuffer& buffer);

/// The protocols a transfer to the URL may be redirected to: from https only https.
const char* redirectProtocolsFor(std::string_view url);

class HttpTransport : public Transport {
public:
    /// What the response buffer keeps between exchanges; a larger allocation is given back.
    static constexpr std::size_t RETAINED_RESPONSE_CAPACITY = 65536;

    /// The time-outs that any thread may change and the sending thread applies.
    class SettingsBuffer {
    public:
        /// Microseconds; both throw util::IllegalArgumentException "timeout >= 0" for a
        /// negative value. True when the value changed.
        bool setTimeout(apr_interval_time_t timeout);
        bool setConnectTimeout(apr_interval_time_t timeout);
        /// Sets the changed (or, with force, both) time-outs on the handle, also while a multi
        /// handle drives it (from the driving thread).
        void apply(CurlEasy& easy, bool force);
        apr_interval_time_t getTimeout() const;
        apr_interval_time_t getConnectTimeout() const;

    private:
        bool store(apr_interval_time_t& stored, std::uint32_t changedBit,
                   apr_interval_time_t timeout);

        static constexpr std::uint32_t TIMEOUT_CHANGED = 1;
        static constexpr std::uint32_t CONNECT_TIMEOUT_CHANGED = 2;

        std::atomic<std::uint32_t> m_changed{0};
        mutable std::mutex m_mutex;
        apr_interval_time_t m_connectTimeout = 3000000;
        apr_interval_time_t m_timeout = 20000000;
    };

    HttpTransport(const std::shared_ptr<CurlShare>& share, const TransportSettings& settings,
                  util::Log* log);
    ~HttpTransport() override;
    HttpTransport(const HttpTransport&) = delete;
    HttpTransport& operator=(const HttpTransport&) = delete;

    std::pair<const char*, std::size_t> send(const char* body, std::size_t size) override;
    int interrupt() override;
    void resetInterrupt() override;
    std::string getUrl() const override { return m_settings.url; }
    const char* getProxy() const override { return m_settings.proxy.c_str(); }
    const char* getNoProxy() const override { return m_settings.noProxy.c_str(); }
    CAInfoBundle getCAInfo() const override { return m_settings.caInfo; }
    TransportSettings getSettings() const override { return m_settings; }
    void setVerbose(bool verbose) override;
    void setDebugCompression(bool debug) override { m_debugCompression = debug; }
    void setCompressionStats(std::shared_ptr<CompressionStats> stats) override;
    void setTimeout(apr_interval_time_t timeout) override;
    void setUrl(const std::string& url, const TlsVerification& tlsVerification,
                const CompressionSettings& compression,
                const std::shared_ptr<TransportResourceContainer>& resources) override;
    void setCAInfo(const CAInfoBundle& caInfo) override;
    void setCompression(const CompressionSettings& compression) override;
    TransferStatistics takeTransferStatistics() override;

    void setConnectTimeout(apr_interval_time_t timeout);
    /// The time-outs the next exchange applies (microseconds).
    apr_interval_time_t getConnectTimeout() const { return m_settingsBuffer.getConnectTimeout(); }
    apr_interval_time_t getTimeout() const { return m_settingsBuffer.getTimeout(); }
    /// Stores both; wakes a running exchange when either changed.
    void setTimeouts(apr_interval_time_t connectTimeout, apr_interval_time_t timeout);
    void setUserAgent(const std::string& userAgent);
    /// Each pair creates or overwrites the header of that name.
    void setHeaders(const std::vector<std::pair<std::string, std::string>>& headers);
    /// The most memory an answer may take (TransportSettings::maxResponseSize).
    void setMaxResponseSize(std::size_t bytes) { m_settings.maxResponseSize = bytes; }
    /// The response buffer's allocation now: never above the limit, and small again after a
    /// failed exchange.
    std::size_t responseCapacity() const { return m_response.capacity(); }

private:
    static constexpr std::size_t INITIAL_RESPONSE_CAPACITY = 1024;

    void initCurlEasy();
    void buildHeaderLists();
    void applyUrlOptions();
    void wakeMulti();
    void drive(int generation);
    void recordTransfer();
    void checkStatus();
    /// What the server may hold of a request of requestBytes whose exchange failed.
    TransportException::Delivery deliveryAfterFailure(std::size_t requestBytes);
    void scanHeaders();
    std::pair<const char*, std::size_t> exchange(const char* body, std::size_t size);
    std::pair<const char*, std::size_t> decompressResponse();
    bool appendResponse(std::string_view data);
    bool appendHeaderLine(std::string_view line);

    TransportSettings m_settings;
    util::Log* m_log;
    std::atomic<bool> m_interrupted{false};
    std::atomic<int> m_interruptGeneration{0};
    std::mutex m_multiMutex;
    std::unique_ptr<CurlMulti> m_multi;
    std::shared_ptr<CurlEasy> m_easy;
    CurlStringList m_plainHeaders;
    CurlStringList m_compressedHeaders;
    std::map<std::string, std::string> m_headerTable;
    std::vector<std::string> m_headerLines;
    int m_responseCompression = COMPRESSION_NONE;
    util::GrowingByteBuffer m_response{INITIAL_RESPONSE_CAPACITY};
    util::GrowingByteBuffer m_request;
    std::string m_userAgent;
    bool m_verbose = false;
    bool m_debugCompression = false;
    std::shared_ptr<CompressionStats> m_compressionStats;
    std::mutex m_statisticsMutex;
    TransferStatistics m_statistics;
    SettingsBuffer m_settingsBuffer;
};

} // namespace communication::detail
