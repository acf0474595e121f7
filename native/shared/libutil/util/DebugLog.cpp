#include <util/DebugLog.h>

namespace util {

void DebugLog::log(int level, int category, const char* message) const
{
    if (Log::isLoggable(m_log, level)) {
        m_log->log(message, level, category);
    }
}

void DebugLog::writeTo(void* log, const char* text, int level)
{
    static_cast<const DebugLog*>(log)->log(level, 0, text);
}

} // namespace util
