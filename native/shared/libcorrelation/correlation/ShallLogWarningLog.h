#pragma once

#include <util/Log.h>

namespace correlation {

class WarningLimiter;

/// A log that routes the warning lines of any component through the correlation warning
/// limiter and passes every other line, and every warning the limiter allows, to the wrapped
/// log unchanged. Its level is the wrapped log's at construction; each line is tested against
/// the wrapped log's level of the moment before it takes a slot.
class ShallLogWarningLog : public util::Log {
public:
    ShallLogWarningLog(WarningLimiter& limiter, util::Log& wrapped);
    ShallLogWarningLog(const ShallLogWarningLog& other);
    ~ShallLogWarningLog() override;

    void log(const char* message, int level, int category) override;

private:
    WarningLimiter* m_limiter;
    util::Log* m_wrapped;
};

} // namespace correlation
