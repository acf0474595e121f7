#include <agent/MetricsDelayerImpl.h>

#include <util/Log.h>

#include <string_view>
#include <utility>

namespace agent {

namespace {

/// The last component of the caller's file name.
std::string_view fileNameOf(const std::source_location& location)
{
    const std::string_view path = location.file_name();
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

} // namespace

MetricsDelayerImpl::MetricsDelayerImpl(util::Log* log, util::RuntimeBooleanProperty logFlag,
                                       util::RuntimeBooleanProperty disableFlag)
    : m_log(log), m_logFlag(std::move(logFlag)), m_disableFlag(std::move(disableFlag))
{
    m_isReady.exchange(true);
    if (logging()) {
        util::Log::logMessage(m_log, util::Log::LEVEL_INFO, "MetricsDelayer created");
    }
}

bool MetricsDelayerImpl::logging() const
{
    return m_logFlag.get() && util::Log::isLoggable(m_log, util::Log::LEVEL_INFO);
}

void MetricsDelayerImpl::markReady(bool ready, std::source_location location)
{
    if (logging()) {
        util::Log::logFormatted(
            m_log, util::Log::LEVEL_INFO,
            "MetricsDelayer: Marking metrics collection as {}ready (from {}:{})",
            ready ? "" : "not ", fileNameOf(location), location.line());
    }
    m_isReady.store(ready);
}

bool MetricsDelayerImpl::isReady(std::source_location location)
{
    const bool isReady = m_isReady.load();
    const bool disabled = m_disableFlag.get();
    const bool result = isReady || disabled;
    if (logging()) {
        util::Log::logFormatted(
            m_log, util::Log::LEVEL_INFO,
            "MetricsDelayer: debugDisableMetricsDelayerNative={}, m_isReady={}, metrics "
            "collection {} (from {}:{})",
            disabled, isReady, result ? "ENABLED" : "DELAYED", fileNameOf(location),
            location.line());
    }
    return result;
}

} // namespace agent
