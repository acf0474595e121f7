#include <agent/multiprocess/SharedRuntimeConfiguration.h>

#include <agent/multiprocess/RecordLock.h>

#include <util/Log.h>

#include <cstring>

namespace agent::multiprocess {

namespace sharedruntimeconfiguration {
constexpr std::int64_t WARNING_INTERVAL_NANOS = 60'000'000'000;
} // namespace sharedruntimeconfiguration

SharedRuntimeConfiguration::SharedRuntimeConfiguration(S* record, util::Log* log,
                                                       SteadyClock clock) noexcept
    : m_record(record), m_log(log), m_clock(std::move(clock)),
      m_damaged(sharedruntimeconfiguration::WARNING_INTERVAL_NANOS)
{
}

bool SharedRuntimeConfiguration::hasChanged(std::int64_t revision) const noexcept
{
    return RecordLock::hasChanged(m_record->revision, revision);
}

bool SharedRuntimeConfiguration::store(std::int64_t revision, const char* text,
                                       std::size_t length) noexcept
{
    if (text == nullptr || length == 0 || length > MAX_TEXT_LENGTH) {
        return false;
    }
    RecordLock lock(m_record->lock, m_record->writer, m_clock);
    const RecordWriteGuard guard(lock);
    if (!guard.locked()) {
        return false; // a writer stays inside: this store is dropped
    }
    // Copy-until-NUL: the rest of the given length is zero-filled, then one NUL ends it.
    std::strncpy(m_record->text, text, length);
    m_record->text[length] = '\0';
    RecordLock::storeRevision(m_record->revision, revision);
    return true;
}

bool SharedRuntimeConfiguration::read(Content& target) const
{
    std::int64_t revision = -1;
    std::size_t length = 0;
    std::string text;
    bool unavailable = false;
    const bool untorn = readUntorn([&] {
        RecordLock lock(m_record->lock, m_record->writer, m_clock);
        // A writer that died in its section leaves a half-written text: forget it, so that the
        // next companion's store counts as a change everywhere.
        RecordReadGuard guard(lock, [this] { RecordLock::storeRevision(m_record->revision, -1); });
        if (!guard.locked()) {
            unavailable = true;
            return true;
        }
        revision = RecordLock::loadRevision(m_record->revision);
        if (revision == -1) {
            return guard.release();
        }
        // The record comes from another process: its text must end inside it.
        length = ::strnlen(m_record->text, MAX_TEXT_LENGTH + 1);
        if (length <= MAX_TEXT_LENGTH) {
            text.assign(m_record->text, length);
        }
        return guard.release();
    });
    if (unavailable || !untorn || revision == -1) {
        return false;
    }
    if (length > MAX_TEXT_LENGTH) {
        if (m_damaged.shouldLog() && util::Log::isLoggable(m_log, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(m_log, util::Log::LEVEL_WARNING,
                                    "SharedRuntimeConfiguration: revision {} in shared memory "
                                    "has no terminated text; ignored",
                                    revision);
        }
        return false;
    }
    target.revision = revision;
    target.text = std::move(text);
    return true;
}

} // namespace agent::multiprocess
