#include <basics/logging/LogOnce.h>

#include <util/Preconditions.h>

namespace basics::logging {

LogOnce::LogOnce(util::Log* log) : m_log(log)
{
    UTIL_REQUIRE_ARGUMENT(log != nullptr);
}

} // namespace basics::logging
