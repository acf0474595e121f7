#include <util/ForkableLog.h>

#include <basics/format/Printf.h>

#include <fmt/format.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

namespace util {

static_assert(std::atomic<std::uint32_t>::is_always_lock_free &&
                  std::atomic<std::int32_t>::is_always_lock_free &&
                  std::atomic<bool>::is_always_lock_free,
              "the shared state is used by several processes: its atomics must not need locks");

namespace {

using GuardForkableLog = std::lock_guard<std::recursive_mutex>;

// A slot number read from memory that a dead process may have left half written.
int validSlot(std::int32_t index) noexcept
{
    return index >= 0 && index < ForkableLog::MAX_SLOTS ? index : 0;
}

} // namespace

ForkableLog::SharedState::SharedState()
{
    for (auto& count : writtenBytes) {
        count.store(0, std::memory_order_relaxed);
    }
    mutexValid.store(true, std::memory_order_release);
}

ForkableLog::SharedState::~SharedState()
{
    mutexValid.store(false, std::memory_order_release);
}

ForkableLog::ForkableLog(bool registerListener) : AgentLog(registerListener) {}

ForkableLog::~ForkableLog()
{
    // The file is closed here, while this class's state still exists.
    closeFile();
}

void ForkableLog::setDiagnosticLog(std::unique_ptr<Log> diagnosticLog)
{
    const GuardForkableLog guard(mutex());
    m_diagnosticLog = std::move(diagnosticLog);
}

int ForkableLog::getSharedIndex() const noexcept
{
    return validSlot(m_sharedState->currentIndex.load(std::memory_order_acquire));
}

void ForkableLog::diagnostic(const char* format, ...)
{
    if (!m_diagnosticLog) {
        return;
    }
    char buffer[512];
    va_list args;
    va_start(args, format);
    basics::format::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    m_diagnosticLog->log(buffer, LEVEL_DEBUG, CATEGORY_DEFAULT);
}

void ForkableLog::addWrittenBytes(std::uint32_t count)
{
    const int index = m_rotationIndex;
    if (index >= 0 && index < MAX_SLOTS) {
        m_sharedState->writtenBytes[index].fetch_add(count, std::memory_order_relaxed);
    }
}

bool ForkableLog::openNextLog(int sharedIndex)
{
    if (openLogFile("w+", true) == 0) {
        return true;
    }
    openFailed(slotFileName(m_rotationIndex), errno, sharedIndex);
    return false;
}

bool ForkableLog::openSlotForAppend(int slot, int sharedIndex)
{
    const int own = m_rotationIndex;
    m_rotationIndex = slot;
    if (openLogFile("a", true) == 0) {
        return true;
    }
    const int error = errno;
    // The stream of the own slot is still open: its lines, the warning below too, count there.
    m_rotationIndex = own;
    openFailed(slotFileName(slot), error, sharedIndex);
    return false;
}

void ForkableLog::openFailed(const std::string& name, int error, int sharedIndex)
{
    m_failedAtSharedIndex = sharedIndex;
    diagnostic("Unable to open next log file");
    // Once per change of slot.
    warnWritingOn(name, error);
}

void ForkableLog::rotateIfNeeded()
{
    const GuardForkableLog guard(mutex());
    if (m_filePrefix.empty()) {
        return;
    }
    SharedState& shared = *m_sharedState;
    try {
        if (m_failedAtSharedIndex >= 0) {
            // Opening failed at this slot: the current file (if any) takes the lines until
            // some process moves everyone on, then one new attempt.
            if (validSlot(shared.currentIndex.load(std::memory_order_acquire)) ==
                m_failedAtSharedIndex) {
                return;
            }
            m_failedAtSharedIndex = -1;
        }
        if (file() == nullptr) {
            // Only the very first file starts the series; a file closed since (shutdown,
            // silence) is reopened to append: truncating it would drop the lines the other
            // processes wrote there.
            const int current = validSlot(shared.currentIndex.load(std::memory_order_acquire));
            if (m_rotationIndex == 0 && current == 0 &&
                shared.writtenBytes[0].load(std::memory_order_relaxed) == 0) {
                if (!openNextLog(current)) {
                    return;
                }
                diagnostic("QQQ opening first file");
            } else {
                if (!openSlotForAppend(current, current)) {
                    return;
                }
                diagnostic("QQQ reopening file %d", current);
            }
        }
        const int own = m_rotationIndex;
        // The fast path: the slot is ours and not full.
        const std::int64_t limit = getMaxLogFileSize();
        if (own == validSlot(shared.currentIndex.load(std::memory_order_acquire)) &&
            shared.writtenBytes[own].load(std::memory_order_relaxed) < limit) {
            return;
        }
        if (!shared.mutexValid.load(std::memory_order_acquire)) {
            return;
        }
        // Robustness: a holder that died left single atomic updates behind, never a torn
        // value; the slot number is checked on reading anyway.
        (void)shared.mutex.lock();
        struct Unlock {
            InterprocessMutex& mutex;
            ~Unlock() { mutex.unlock(); }
        } unlock{shared.mutex};

        const int current = validSlot(shared.currentIndex.load(std::memory_order_acquire));
        if (own != current) {
            diagnostic("QQQ extern rotation: %d->%d", own, current);
            if (!openSlotForAppend(current, current)) {
                return;
            }
        }
        const std::uint32_t written = shared.writtenBytes[current].load(std::memory_order_relaxed);
        if (written >= limit) {
            const int next = nextRotationSlot(current);
            diagnostic("QQQ own rotation after %u B:%d->%d getMaxLogFileSize(): %ld", written,
                       current, next, static_cast<long>(limit));
            m_rotationIndex = next;
            if (openRotationSlot("w+", true) != 0) {
                // Everyone stays on the full slot; a process that may make the next file
                // moves them on.
                const int error = errno;
                m_rotationIndex = current;
                openFailed(slotFileName(next), error, current);
                return;
            }
            // Published after the file was truncated, so no process appends to the old
            // content of the slot; a slot that could not be opened was passed over.
            const int opened = m_rotationIndex;
            shared.writtenBytes[opened].exchange(0, std::memory_order_acq_rel);
            shared.currentIndex.exchange(opened, std::memory_order_acq_rel);
        }
    } catch (const std::exception& e) {
        if (!m_rotateWarningShown) {
            m_rotateWarningShown = true;
            if (FILE* out = file()) {
                std::fprintf(out,
                             "WARNING: Unable to rotate log file: %s (suppressing this warning)\n",
                             e.what());
            }
        }
    }
}

} // namespace util
