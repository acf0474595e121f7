#pragma once

#include <basics/logging/ThrottledLog.h>

#include <ostream>
#include <sstream>

namespace basics::logging {

/// Collects the text of a throttled line and, when it ends, writes it with the note
/// " (occurred <n> times in the last <span>)" if the decision let it through. Never throws
/// out of its destructor.
class ThrottledLogStream {
public:
    ThrottledLogStream(ThrottledLog* decision, int level) : m_decision(decision), m_level(level) {}
    ThrottledLogStream(const ThrottledLogStream&) = delete;
    ThrottledLogStream& operator=(const ThrottledLogStream&) = delete;
    ~ThrottledLogStream();

    std::ostream& stream() noexcept { return m_stream; }

private:
    std::ostringstream m_stream;
    ThrottledLog* m_decision;
    int m_level;
};

} // namespace basics::logging

/// ZQ_LOG_THROTTLED(log, level, intervalNanos) << "text " << value;
/// Writes the line at most once per interval per thread at this call site, with the number
/// of times it occurred since the last one. The operands are evaluated only when the line is
/// written.
#define ZQ_LOG_THROTTLED(log, level, intervalNanos)                                                \
    for (::basics::logging::ThrottledLog zqThrottledDecision =                                     \
             [&] {                                                                                 \
                 static thread_local ::basics::logging::ThrottledLogState zqThrottledState;        \
                 return ::basics::logging::throttleLog(&zqThrottledState, (log), (level),          \
                                                       (intervalNanos));                           \
             }();                                                                                  \
         zqThrottledDecision.log != nullptr; zqThrottledDecision.log = nullptr)                    \
    ::basics::logging::ThrottledLogStream(&zqThrottledDecision, (level)).stream()
