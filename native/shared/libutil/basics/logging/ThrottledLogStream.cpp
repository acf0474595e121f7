#include <basics/logging/ThrottledLogStream.h>

#include <util/Log.h>

#include <cstdint>

namespace basics::logging {

namespace {

// The span as compact as the line allows: "12h", "1d", "1h30m5s"; "0s" for nothing.
void writeSpan(std::ostream& out, std::int64_t spanNanos)
{
    const std::int64_t seconds = spanNanos / 1000000000;
    const std::int64_t parts[] = {seconds / 86400, seconds / 3600 % 24, seconds / 60 % 60,
                                  seconds % 60};
    const char letters[] = {'d', 'h', 'm', 's'};
    bool any = false;
    for (int i = 0; i < 4; ++i) {
        if (parts[i] != 0) {
            out << parts[i] << letters[i];
            any = true;
        }
    }
    if (!any) {
        out << "0s";
    }
}

} // namespace

ThrottledLogStream::~ThrottledLogStream()
{
    util::Log* log = m_decision->log;
    if (log == nullptr) {
        return;
    }
    try {
        m_stream << " (occurred " << m_decision->occurrences << " times in the last ";
        writeSpan(m_stream, m_decision->spanNanos);
        m_stream << ")";
        const std::string text = m_stream.str();
        if (m_level >= log->getLevel()) {
            log->log(text.c_str(), m_level, 0);
        }
    } catch (...) {
        // A log line must never take its caller down.
    }
}

} // namespace basics::logging
