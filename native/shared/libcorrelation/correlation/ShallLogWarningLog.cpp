#include <correlation/ShallLogWarningLog.h>

#include <correlation/WarningLimiter.h>

namespace correlation {

ShallLogWarningLog::ShallLogWarningLog(WarningLimiter& limiter, util::Log& wrapped)
    : util::Log(wrapped.getLevel()), m_limiter(&limiter), m_wrapped(&wrapped)
{
}

ShallLogWarningLog::ShallLogWarningLog(const ShallLogWarningLog& other)
    : util::Log(other.getLevel()), m_limiter(other.m_limiter), m_wrapped(other.m_wrapped)
{
}

ShallLogWarningLog::~ShallLogWarningLog() = default;

void ShallLogWarningLog::log(const char* message, int level, int category)
{
    // The wrapped log's level can change at any time: a line it drops, above all a warning,
    // must not use up one of the limiter's slots.
    if (!isLoggable(m_wrapped, level)) {
        return;
    }
    if (level == LEVEL_WARNING && !m_limiter->shallLog()) {
        return;
    }
    m_wrapped->log(message, level, category);
}

} // namespace correlation
