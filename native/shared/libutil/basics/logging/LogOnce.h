#pragma once

namespace util {
class Log;
} // namespace util

namespace basics::logging {

/// Logs the failures of only the first failing operation of a component: the component keeps
/// one flag, and each operation asks getLog with it before it logs a failure. The operation
/// that first finds the flag clear sets it and gets the log for all its lines; later ones get
/// null.
class LogOnce {
public:
    /// Throws util::IllegalArgumentException for a null log.
    explicit LogOnce(util::Log* log);

    util::Log* getLog(bool& alreadyLogged) noexcept
    {
        if (m_active == nullptr && !alreadyLogged) {
            alreadyLogged = true;
            m_active = m_log;
        }
        return m_active;
    }

private:
    util::Log* m_log;
    util::Log* m_active = nullptr;
};

} // namespace basics::logging
