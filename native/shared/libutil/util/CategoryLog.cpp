#include <util/CategoryLog.h>

namespace util {

void CategoryLog::write(const char* message, int level) const
{
    if (m_log != nullptr) {
        m_log->log(message, level, m_category);
    }
}

namespace detail {

void writeToCategoryLog(void* log, const char* text, int level)
{
    static_cast<const CategoryLog*>(log)->write(text, level);
}

} // namespace detail

} // namespace util
