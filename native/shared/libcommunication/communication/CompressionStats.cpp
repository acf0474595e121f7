#include <communication/CompressionStats.h>

#include <basics/time/Clocks.h>
#include <util/Log.h>

#include <fmt/format.h>

namespace communication {

namespace {

constexpr std::int64_t ONE_MINUTE_NANOS = 59999999999;

double compressionRatio(std::uint64_t compressed, std::uint64_t uncompressed)
{
    return uncompressed == 0 ? 1.0
                             : static_cast<double>(compressed) / static_cast<double>(uncompressed);
}

} // namespace

CompressionStats::CompressionStats(util::Log* log, std::string name)
    : CompressionStats(log, std::move(name), &basics::time::monotonicNanos)
{
}

CompressionStats::CompressionStats(util::Log* log, std::string name, Clock clock)
    : m_log(log), m_name(std::move(name)), m_clock(std::move(clock)), m_lastLogTime(m_clock())
{
}

std::string CompressionStats::sizeText(std::uint64_t bytes)
{
    const auto n = static_cast<double>(bytes);
    if (n >= 1073741824.0) {
        return fmt::format("{:.2f} GiB", n / 1073741824.0);
    }
    if (n >= 1048576.0) {
        return fmt::format("{:.2f} MiB", n / 1048576.0);
    }
    if (n >= 1024.0) {
        return fmt::format("{:.2f} KiB", n / 1024.0);
    }
    return fmt::format("{} B", bytes);
}

void CompressionStats::record(const char* kindName, std::uint64_t uncompressed,
                              std::uint64_t compressed, bool debugCompression)
{
    const std::lock_guard lock(m_mutex);
    m_intervalUncompressed += uncompressed;
    m_overallUncompressed += uncompressed;
    m_intervalCompressed += compressed;
    m_overallCompressed += compressed;
    ++m_intervalMessages;
    ++m_overallMessages;
    if (!debugCompression) {
        return;
    }
    const std::int64_t now = m_clock();
    if (now - m_lastLogTime <= ONE_MINUTE_NANOS ||
        !util::Log::isLoggable(m_log, util::Log::LEVEL_DEBUG)) {
        return;
    }
    util::Log::logFormatted(
        m_log, util::Log::LEVEL_DEBUG,
        "[compression] {:5}: '{}', Interval[Msgs({}), Size({} => {}), Ratio({:.3f})], "
        "Overall[Msgs({}), Size({} => {}), Ratio={:.3f}]",
        m_name, kindName != nullptr ? kindName : "", m_intervalMessages,
        sizeText(m_intervalUncompressed), sizeText(m_intervalCompressed),
        compressionRatio(m_intervalCompressed, m_intervalUncompressed), m_overallMessages,
        sizeText(m_overallUncompressed), sizeText(m_overallCompressed),
        compressionRatio(m_overallCompressed, m_overallUncompressed));
    m_intervalUncompressed = 0;
    m_intervalCompressed = 0;
    m_intervalMessages = 0;
    m_lastLogTime = now;
}

} // namespace communication
