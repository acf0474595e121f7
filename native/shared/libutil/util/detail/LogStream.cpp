#include <util/detail/LogStream.h>

namespace util::detail {

LogStream::~LogStream()
{
    if (m_log == nullptr) {
        return;
    }
    try {
        const std::string text = std::move(m_stream).str();
        if (m_level >= m_log->getLevel()) {
            m_log->log(text.c_str(), m_level, 0);
        }
    } catch (...) {
    }
}

} // namespace util::detail
