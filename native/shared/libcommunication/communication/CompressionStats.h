#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace util {
class Log;
} // namespace util

namespace communication {

/// How much the request compression of the transports of one channel ("SYNC", "ASYNC",
/// "JUMBO-ASYNC") saves; with compression debugging on, one summary line a minute at debug.
/// Transports of several threads may share one instance.
class CompressionStats {
public:
    /// Monotonic nanoseconds.
    using Clock = std::function<std::int64_t()>;

    CompressionStats(util::Log* log, std::string name);
    /// With a clock of the caller's (tests).
    CompressionStats(util::Log* log, std::string name, Clock clock);

    /// One request body: its sizes before and after compression (equal when it went plain).
    void record(const char* kindName, std::uint64_t uncompressed, std::uint64_t compressed,
                bool debugCompression);

    /// "1023 B", "1.00 KiB", "2.50 MiB", "1.00 GiB".
    static std::string sizeText(std::uint64_t bytes);

private:
    util::Log* m_log;
    std::string m_name;
    Clock m_clock;
    std::mutex m_mutex;
    std::int64_t m_lastLogTime;
    std::uint64_t m_intervalUncompressed = 0;
    std::uint64_t m_intervalCompressed = 0;
    std::uint64_t m_intervalMessages = 0;
    std::uint64_t m_overallUncompressed = 0;
    std::uint64_t m_overallCompressed = 0;
    std::uint64_t m_overallMessages = 0;
};

} // namespace communication
