#pragma once

#include <agent/multiprocess/ProcessIdentity.h>
#include <agent/multiprocess/SteadyClock.h>

#include <util/InterprocessMutex.h>

#include <boost/interprocess/interprocess_fwd.hpp>
#include <boost/interprocess/managed_external_buffer.hpp>
#include <boost/interprocess/managed_shared_memory.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace util {
class Log;
} // namespace util

namespace osapi::clocks {
enum class Type : int;
} // namespace osapi::clocks

#include <agent/multiprocess/RecoverableMessageQueue.h>
#include <agent/multiprocess/SharedAgentMonitoringConfiguration.h>
#include <agent/multiprocess/SharedAgentPathSamplingConfiguration.h>
#include <agent/multiprocess/SharedCustomRuleset.h>
#include <agent/multiprocess/SharedRuntimeConfiguration.h>
#include <agent/multiprocess/sharedtypes/SharedAgentId.h>
#include <agent/multiprocess/sharedtypes/SharedChecksumBuffer.h>

#include <correlation/SamplingRefresher.h>
#include <correlation/core/SharedCommonStates.h>
#include <correlation/statistics/AutosensorStatistics.h>
#include <correlation/statistics/StatisticsCollector.h>

namespace agent::multiprocess {

/// The one shared-memory segment of a forking server's processes, with the named objects they
/// share, and the message queue through which workers may reach the companion.
///
/// The agent makes the anonymous form (empty segment name) before the server forks: a shared
/// anonymous mapping that every process forked afterwards inherits at the same address, which
/// no other process can open. The named form opens a POSIX shared-memory object of the name.
///
/// Names that other local users could reach (the named segment, the message queue) are created
/// exclusively with mode 0600, and an existing one is opened only when it belongs to this user
/// and nobody else may use it; a name taken by someone else never gives them our data.
class SharedMemoryManager {
public:
    /// Every segment has room for the objects of the processes plus the bytes asked for.
    static constexpr std::size_t BASE_SIZE = 540672;
    static constexpr std::size_t MESSAGE_QUEUE_CAPACITY = 100;
    static constexpr std::size_t MESSAGE_QUEUE_MESSAGE_SIZE = 4096;

    /// The anonymous form's segment: every lookup already runs under "Mutex", which survives a
    /// holder's death; a second, non-robust lock inside would not.
    using AnonymousSegment = boost::interprocess::basic_managed_external_buffer<
        char, boost::interprocess::rbtree_best_fit<boost::interprocess::null_mutex_family>,
        boost::interprocess::iset_index>;
    using MessageQueue = RecoverableMessageQueue;

    /// `keepNames` 0 makes the destructor call remove(). An empty name makes the anonymous
    /// segment, of BASE_SIZE + `extraBytes`. A named segment whose companion ("pid") is gone is
    /// unlinked (when it is ours) and made afresh once. Throws boost::interprocess's exceptions
    /// or util::BaseException when the segment cannot be made or opened. `log` (may be null)
    /// takes the warnings, `clock` measures waitForAgentInitialized.
    SharedMemoryManager(std::int32_t keepNames, std::string segmentName, std::size_t extraBytes,
                        util::Log* log = nullptr, SteadyClock clock = {});
    /// The named segment of that name with exactly `size` bytes; the names are kept.
    SharedMemoryManager(std::string name, std::size_t size);
    ~SharedMemoryManager();

    SharedMemoryManager(const SharedMemoryManager&) = delete;
    SharedMemoryManager& operator=(const SharedMemoryManager&) = delete;

    /// The object of that name in the segment; when this call creates it, it is constructed
    /// from the arguments (value-initialised without any). Finding and creating happen under
    /// "Mutex", so that concurrent callers in several processes end up with the same object;
    /// the mutex is released before the object is used. Throws boost::interprocess::bad_alloc
    /// when the segment has no room for it.
    template <class T, class... Args>
    T* findOrConstruct(const char* name, Args&&... args)
    {
        const util::InterprocessLockGuard guard(*m_mutex);
        return withSegment([&](auto& segment) {
            return segment.template find_or_construct<T>(name)(std::forward<Args>(args)...);
        });
    }

    /// True when this manager constructed "Mutex", that is, made the segment's contents.
    bool isSegmentCreator() const noexcept { return createdSegment; }

    /// Whether "AgentInit" exists, that is, the companion finished its initialisation.
    bool isAgentInitialized();
    /// Polls isAgentInitialized every millisecond until it is true or the time has passed.
    bool waitForAgentInitialized(std::int64_t timeoutMs);
    /// Creates "AgentInit" holding the value; an existing one keeps its value.
    void setAgentInitialized(bool value);
    /// Stores the companion's process id in "pid" and, with it under the same lock, its start
    /// time in "pidStart" (0: not known).
    void setPid(std::int32_t pid, std::uint64_t startTicks = 0);
    /// "pid" and "pidStart" as the last setPid left them; pid 0 without one.
    ProcessIdentity getPidIdentity();
    /// True without "pid", otherwise whether kill(pid, 0) succeeds.
    bool isPidAlive();
    /// The pid in "pid"; 0 without one.
    std::int32_t getPid();

    /// The message queue, made at the first call; every call gives the same queue.
    /// Empty without a queue name, or when the queue could not be made safely (one warning):
    /// callers then use the socket transport. Its guard lives in the segment.
    std::shared_ptr<MessageQueue> getMessageQueue();
    /// Makes the memory of the queue of the name exclusively (mode 0600) and maps it. An object
    /// of that name is never taken as it is: a private one of this user (left by a process of
    /// the same pid) is removed and made anew; any other throws.
    static std::shared_ptr<MessageQueueStorage> openMessageQueue(const std::string& name);

    /// Unlinks the names of the segment and of the message queue; never fails.
    void remove() noexcept;

    std::size_t getSize() const;
    std::size_t getUsedBytes() const;

    const std::string& getName() const noexcept { return m_segmentName; }
    const std::string& getMessageQueueName() const noexcept { return messageQueueName; }

    /// Removes a named segment's name from the system (shm_unlink); processes that mapped it
    /// keep their mapping. False when there was no such segment.
    static bool removeSegment(const std::string& name) noexcept;

    // The named objects that the processes of a forking server share, made at the first call
    // of any process with their initial values (see findOrConstruct).
    SharedRuntimeConfiguration::S* getSharedRuntimeConfiguration();
    SharedAgentMonitoringConfiguration::S* getSharedAgentMonitoringConfiguration();
    SharedAgentPathSamplingConfiguration::S* getSharedAgentPathSamplingConfiguration();
    SharedCustomRuleset::S* getSharedCustomRuleset();
    /// The sampling counts of the process group ("SharedSamplingData"), its period starting now.
    correlation::SharedRootPathCounter* getSharedSamplingData();
    /// The counter of correlation::SharedTagIdProvider ("SharedTagIdProvider").
    std::atomic<std::uint32_t>* getSharedTagIdProvider();
    sharedtypes::SharedAgentId::S* getSharedAgentId();
    /// The first value asked for stays.
    osapi::clocks::Type* getClockType(osapi::clocks::Type value);
    correlation::StatisticsCollector::DataStore* getStatisticsCollectorDataStore();
    correlation::AutosensorStatistics::DataStore* getAutosensorStatisticsDataStore();
    correlation::SharedCommonStates::Record* getSharedCommonStates();
    sharedtypes::SharedSubPathResourceAttributes::S* getSharedSubPathResourceAttributes();

private:
    struct Anonymous;
    /// Calls f with the segment in use (either form).
    template <class F>
    decltype(auto) withSegment(F&& f) const
    {
        return m_named != nullptr ? f(*m_named) : f(anonymousSegment());
    }
    AnonymousSegment& anonymousSegment() const;
    void openNamed(std::size_t size, bool allowStaleRetry);
    void openAnonymous(std::size_t size);
    /// Finds or makes "Mutex"; true when it was there already.
    bool attachMutex();
    void warn(const char* text) const;

    std::int32_t keepNames;
    std::string m_segmentName;
    std::string messageQueueName;
    std::unique_ptr<boost::interprocess::managed_shared_memory> m_named;
    std::unique_ptr<Anonymous> m_anonymous;
    std::shared_ptr<MessageQueue> messageQueue;
    bool m_messageQueueFailed = false;
    util::InterprocessMutex* m_mutex = nullptr;
    bool createdSegment = false;
    util::Log* m_log = nullptr;
    SteadyClock m_clock;
};

} // namespace agent::multiprocess
