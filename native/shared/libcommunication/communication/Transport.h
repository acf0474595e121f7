#pragma once

#include <communication/CAInfoBundle.h>
#include <communication/CompressionSettings.h>
#include <util/SummaryStatistics.h>

#include <apr_time.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace communication {

class CompressionStats;
class TransportResourceContainer;

/// Whether the server's certificate and its host name are verified (1) or not (0).
struct TlsVerification {
    std::uint8_t verifyPeer = 1;
    std::uint8_t verifyHost = 1;

    bool operator==(const TlsVerification&) const = default;
};

/// The largest answer body a transport takes by default: the largest message buffer of the
/// dispatcher's default allocator, into which an answer is unpacked.
inline constexpr std::size_t DEFAULT_MAX_RESPONSE_SIZE = 25165824;

/// What a transport is built from and reports back.
struct TransportSettings {
    std::string url;
    /// Empty: no proxy (also none from the environment).
    std::string proxy;
    std::string noProxy;
    CAInfoBundle caInfo;
    TlsVerification tlsVerification;
    CompressionSettings compression;
    /// The most memory an answer may take, received and decompressed bytes together; a larger
    /// one fails its exchange.
    std::size_t maxResponseSize = DEFAULT_MAX_RESPONSE_SIZE;
};

/// Transfer time (ms), uploaded and downloaded bytes of the transfers since the last taking.
struct TransferStatistics {
    util::SummaryStatistics transferTimeMs;
    util::SummaryStatistics uploadedBytes;
    util::SummaryStatistics downloadedBytes;
};

/// Carries request bodies to the monitoring server and brings back its answers. `send` is
/// called by one thread at a time (the owner serialises it, with the other setters);
/// `interrupt`, `resetInterrupt` and `setTimeout` may be called from any thread.
class Transport {
public:
    virtual ~Transport() = default;

    /// Posts the body and returns the answer's bytes, valid until the next operation on the
    /// transport. Throws TransportException (or a subclass) on every failure, an interrupt
    /// included.
    virtual std::pair<const char*, std::size_t> send(const char* body, std::size_t size) = 0;
    /// Ends a running exchange and makes later sends fail at once; returns the wake-up's code.
    virtual int interrupt() = 0;
    virtual void resetInterrupt() = 0;
    virtual std::string getUrl() const = 0;
    virtual const char* getProxy() const = 0;
    virtual const char* getNoProxy() const = 0;
    virtual CAInfoBundle getCAInfo() const = 0;
    virtual TransportSettings getSettings() const = 0;
    virtual void setVerbose(bool verbose) = 0;
    virtual void setDebugCompression(bool debug) = 0;
    virtual void setCompressionStats(std::shared_ptr<CompressionStats> stats) = 0;
    /// Microseconds; IllegalArgumentException "timeout >= 0" for a negative value.
    virtual void setTimeout(apr_interval_time_t timeout) = 0;
    virtual void setUrl(const std::string& url, const TlsVerification& tlsVerification,
                        const CompressionSettings& compression,
                        const std::shared_ptr<TransportResourceContainer>& resources) = 0;
    virtual void setCAInfo(const CAInfoBundle& caInfo) = 0;
    virtual void setCompression(const CompressionSettings& compression) = 0;
    /// The summaries since the last call; they start empty again.
    virtual TransferStatistics takeTransferStatistics() = 0;
};

} // namespace communication
