#pragma once

#include <util/AprInitializer.h>
#include <util/AprPool.h>
#include <util/LocalClockProvider.h>
#include <util/Log.h>
#include <util/LogSettings.h>
#include <util/RuntimeProperty.h>
#include <util/SpinLock.h>

#include <apr_errno.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace util {

/// The one log of the agent process. Every message becomes one line
///   "<time> [<pid>/<tid>] <level> [<category>] <message>"
/// (which parts appear is chosen by the flags), written to the console and to the log file.
/// Runs of identical messages are folded into a summary line; lines that arrive before the
/// file is open are held in memory (a bounded number) and written when it opens; before
/// the settings are applied the console can be held back too. Messages of the plain-C layers
/// (`zq_log`) arrive through a listener under the "pgid" category.
///
/// Every operation takes one recursive mutex, so lines of different threads never mix and a
/// step of the pipeline may log again. Callers test Log::isLoggable first: a disabled level
/// costs one integer comparison and no formatting.
class AgentLog : public Log, private AprInitializer {
public:
    // Bits of the flags: which parts of the time stamp and ids a line carries.
    static constexpr int FLAG_MILLISECONDS = 1;
    static constexpr int FLAG_MICROSECONDS = 2;
    static constexpr int FLAG_PROCESS_ID = 4;
    static constexpr int FLAG_THREAD_ID = 8;
    static constexpr int DEFAULT_FLAGS = FLAG_MILLISECONDS | FLAG_THREAD_ID;

    // Categories (the third argument of log); 0 stands for the log's default, native.
    static constexpr int CATEGORY_DEFAULT = 0;
    static constexpr int CATEGORY_NATIVE = 1;
    static constexpr int CATEGORY_COMM = 5;
    static constexpr int CATEGORY_CLOUDEVENTS = 7;
    static constexpr int CATEGORY_PGID = 8;
    static constexpr int CATEGORY_PYTHON = 9;
    static constexpr int CATEGORY_INVALID = 11;

    /// Held lines beyond this many are dropped (a vector takes at most one more).
    static constexpr std::size_t MAX_HELD_MESSAGES = 1000;
    /// Identical messages dropped before the summary is written and the run starts over.
    static constexpr int MAX_REPEATS = 100;

    /// Reads the ZQ_INITIALLOGGING, ZQ_ENABLE_LOG_PREFIX and ZQ_LOG_REPEATED_MESSAGES switches
    /// (or their ZEMBO_ forms); with registerListener, bridges the `zq_log` messages.
    /// Throws AprException when APR cannot be set up.
    explicit AgentLog(bool registerListener);
    ~AgentLog() override;
    AgentLog(const AgentLog&) = delete;
    AgentLog& operator=(const AgentLog&) = delete;

    // The pipeline of util::Log. log() does not test the threshold; it holds the mutex while
    // filter, format and write run. filter folds repeats; format builds the line (without a
    // line feed); write sends it to console and file.
    void log(const char* message, int level, int category) override;
    void handleLogFailure(const char* reason, const char* message, int level,
                          int category) override;
    bool filter(const char* message, int level, int category) override;
    std::string format(const char* message, int level, int category) override;
    void write(const std::string& line, int level) override;

    /// Counts bytes written into the current file.
    virtual void addWrittenBytes(std::uint32_t count);
    /// Called before every file line: opens the file when one is configured and none is
    /// open, and moves to the next slot when the current file is full (after the last slot
    /// comes slot 1: slot 0 keeps the beginning of the log).
    virtual void rotateIfNeeded();

    /// Applies console stream and levels, the file and its limits, releases the held console
    /// lines and marks the log configured. May be applied again. Throws what initConsole
    /// throws.
    void applySettings(const LogSettings& settings);
    bool isConfigured() const noexcept { return m_configured.load(std::memory_order_acquire); }
    void markConfigured() noexcept { m_configured.exchange(true, std::memory_order_acq_rel); }
    /// While the console is off (level none), holds every line back until applySettings.
    void holdMessagesUntilConfigured();

    /// Throws IllegalArgumentException for a null stream, IllegalStateException once the
    /// console was disabled.
    void initConsole(FILE* stream);
    /// The effective level becomes the smaller of the two thresholds.
    void setFileLogLevel(int level);
    void setConsoleLogLevel(int level);
    int getFileLogLevel() const noexcept { return m_fileLevel.load(std::memory_order_relaxed); }
    int getConsoleLogLevel() const noexcept
    {
        return m_consoleLevel.load(std::memory_order_relaxed);
    }
    void setFlags(int flags);
    int getFlags() const;
    /// For good: drops the held console lines; nothing reaches the console any more.
    void disableConsole();
    /// Without the mutex: all thresholds to none, the console off, the file forgotten. The
    /// file stays open, as a thread may be writing into it at this moment.
    void silence() noexcept;

    /// The clock of the time stamps; throws IllegalArgumentException for null. The clock must
    /// outlive its use (resetClockProvider before it goes).
    void setClockProvider(IClockProvider* clockProvider);
    void resetClockProvider();

    /// Registers (or re-binds) the `zq_log` listener; false when its table is full.
    bool registerProcessGroupIdLogListener();
    void detachProcessGroupIdLogListener();
    /// Whether the `zq_log` listener is registered.
    bool isProcessGroupIdLogEnabled() const;
    /// The switch of the plain-C layers' debug messages (read at every message).
    void setProcessGroupIdDebugFlag(const RuntimeBooleanProperty& debugFlag);

    // The file. The configured path /d/name.ext gives /d/name_<pid>.<n>.ext; the file opens
    // at the first line that reaches it.

    /// Configures the file (closing an open one) and creates its directory; returns the APR
    /// status of the directory creation (0 on success).
    apr_status_t setLogFile(const std::string& path, std::int64_t maxFileSize,
                            std::optional<RuntimeIntegerProperty> maxFileSizeMiB, bool shouldAge,
                            bool restrictFilePermissions);
    /// Sets the count of file slots (validated) and logs the result.
    void setLogFileCount(int requested);
    /// The count to use for a requested one: never below the current count, at most 100.
    int validateLogFileCount(int requested);
    int getLogFileCount() const;
    /// The size limit: the MiB property when it is above 0, else the byte limit.
    std::int64_t getMaxLogFileSize() const;
    void closeFile();
    void flushFile();
    std::string getCurrentFileName() const;

    /// Taken by the fork handlers around a fork, so that the child gets the mutex free and its
    /// state whole.
    void lockForFork();
    void unlockAfterFork() noexcept;
    void resetAfterForkInChild() noexcept;

    /// The name a category has in lines; "invalid" for unknown numbers.
    static const char* getCategoryName(int category) noexcept;

    /// Age past which a series of log files is deleted, and the limits of what aging keeps.
    static constexpr std::int64_t MAX_LOG_AGE_SECONDS = 14 * 24 * 3600;
    static constexpr std::int64_t MAX_KEPT_LOG_BYTES = 300LL * 1024 * 1024;
    static constexpr std::size_t MAX_KEPT_LOG_FILES = 1000;
    /// Files one aging pass deletes at most.
    static constexpr int AGING_DELETE_BUDGET = 50;

protected:
    /// Opens the current slot's file with a C mode ("w+e", "w+", "a"); 0 or APR_EGENERAL
    /// (errno tells why). A stream still open is closed only once the new one is open; on
    /// failure it stays the log's, with its name.
    /// The first file of a process ("w" at slot 0) gets a collision suffix when its name is
    /// taken. With sharedByProcesses the descriptor appends and the stream is unbuffered, so
    /// that every line is one write(2) landing whole at the end of a file that other
    /// processes write too.
    apr_status_t openLogFile(const char* mode, bool sharedByProcesses = false);
    /// The file name of a slot of this log's series.
    std::string slotFileName(int slot) const;
    /// Opens the rotation slot m_rotationIndex, or when it cannot be opened the slots after
    /// it (wrapping to slot 1), until one opens; m_rotationIndex is then the opened slot. An
    /// entry left where a slot goes (a link, a FIFO, a directory, a file we may not take)
    /// costs that slot, not the rest of the log. 0 or APR_EGENERAL when no slot opens.
    apr_status_t openRotationSlot(const char* mode, bool sharedByProcesses = false);
    /// The slot after the given one in the round of rotation: slot 0 keeps the beginning of the
    /// log and is never one of the round.
    int nextRotationSlot(int slot) const { return slot + 1 < m_logFileCount ? slot + 1 : 1; }
    /// Deletes old logs of this agent from the log directory: a series (the slots of one
    /// process) once its newest file is older than MAX_LOG_AGE_SECONDS, then the oldest files
    /// while more than MAX_KEPT_LOG_BYTES or MAX_KEPT_LOG_FILES remain; at most
    /// AGING_DELETE_BUDGET files per pass. Only names this log generates count: the configured
    /// stem (or "zemboagent...", the default name) followed by "_<pid>", an optional "(k)",
    /// ".<slot>" and the configured extension (".log" for the default name). Never throws.
    void ageLogDirectory();
    /// A slot's file could not be opened (errno `error`): one warning line into the file still
    /// open, which goes on taking the lines.
    void warnWritingOn(const std::string& name, int error);
    /// One warning on the console per process (for files and directories that cannot be
    /// made), printf-style, without time stamp.
    void printConsoleWarning(const char* format, ...) __attribute__((format(printf, 2, 3)));

    std::recursive_mutex& mutex() noexcept { return m_mutex; }
    FILE* file() const noexcept { return m_file.load(std::memory_order_acquire); }

    // The file's state, guarded by the mutex.
    std::int64_t m_maxLogFileSize = 10485760;
    std::optional<RuntimeIntegerProperty> m_maxLogFileSizeMiB;
    std::int64_t m_writtenBytes = 0;
    std::string m_directory;
    std::string m_basePath;
    std::string m_filePrefix;
    std::string m_currentFileName;
    int m_rotationIndex = 0;
    bool m_shouldAge = true;
    bool m_restrictFilePermissions = false;
    bool m_debugLogAging = false;
    int m_logFileCount = 5;
    /// The plain log's byte count before which a rotation that could not open the next slot
    /// is not tried again.
    std::int64_t m_rotationRetryAt = 0;

private:
    struct HeldMessage {
        int level;
        std::string line;
    };
    struct ListenerHolder;

    void updateEffectiveLevel();
    /// The time stamp and ids texts of the moment, as lines carry them.
    void appendTimestamp(std::string& out) const;
    void appendIds(std::string& out, int flags) const;
    void appendMessage(std::string& out, const char* message) const;
    void writeHeldFileMessages(FILE* file);
    void releaseHeldConsoleMessages();
    void writeToConsole(const std::string& line);
    void hold(std::vector<HeldMessage>& held, int level, const std::string& line);

    AprPool m_pool;
    LocalClockProvider m_ownClock;
    IClockProvider* m_clockProvider;
    mutable SpinLock m_clockLock;
    int m_defaultCategory = CATEGORY_NATIVE;
    int m_flags = DEFAULT_FLAGS;
    std::string m_lastMessage;
    int m_repeatCount = 0;
    int m_lastLevel = 0;
    int m_lastCategory = 0;
    std::atomic<FILE*> m_file{nullptr};
    mutable std::recursive_mutex m_mutex;
    std::atomic<int> m_consoleLevel;
    std::atomic<int> m_fileLevel{LEVEL_INFO};
    bool m_holdingMessages = false;
    FILE* m_console;
    std::atomic<bool> m_consoleValid{true};
    std::vector<HeldMessage> m_heldConsoleMessages;
    std::vector<HeldMessage> m_heldFileMessages;
    /// The highest level among the held file lines (-1: none), so that a line need not scan
    /// them to learn whether one of them reaches the file.
    int m_heldFileMaxLevel = -1;
    bool m_prefixEnabled = false;
    bool m_logRepeatedMessages = false;
    std::atomic<bool> m_configured{false};
    std::unique_ptr<ListenerHolder> m_listener;
    /// Line plus line feed, so that the console receives a line in one fwrite.
    std::string m_scratch;
};

/// The process's agent log, with its control block in one allocation: a util::ForkableLog,
/// whose forked children follow its rotation, when forkable, else a plain AgentLog.
std::shared_ptr<AgentLog> createAgentLog(bool forkable, bool registerListener);

} // namespace util
