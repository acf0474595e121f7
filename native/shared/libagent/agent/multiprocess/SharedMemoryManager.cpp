/*
 * Owns the memory segment that a process group shares and hands out the named objects in it. A
 * constructor opens either an anonymous mapping or a named segment, and both paths end in
 * attachMutex, which finds or makes the "Mutex" that guards the pid and initialization entries. A
 * named segment whose recorded process is gone is replaced once. The message queue lives in a
 * shared-memory object of its own, made on the first getMessageQueue call and reached by forked
 * processes through the inherited mapping.
 */
#include <agent/multiprocess/SharedMemoryManager.h>

#include <osapi/ProcessId.h>

#include <osapi/clocks/Type.h>
#include <util/BaseException.h>
#include <util/Log.h>
#include <util/Result.h>

#include <boost/interprocess/managed_external_buffer.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

namespace agent::multiprocess {

namespace sharedmemory {

namespace bip = boost::interprocess;

// Processes find these objects by name in the segment, so a changed spelling would hide an object
// that another process stored under the old one.
constexpr const char* MUTEX_NAME = "Mutex";
constexpr const char* PID_NAME = "pid";
constexpr const char* PID_START_NAME = "pidStart";
constexpr const char* AGENT_INIT_NAME = "AgentInit";
// Serves both the conversion of timeouts and the polling pause: one millisecond.
constexpr std::int64_t NANOS_PER_MILLI = 1'000'000;

// Gives the leading slash that POSIX names carry: "seg" becomes "/seg", while "/seg" stays. The
// name must not be empty, since its first character is read.
std::string posixName(const std::string& name)
{
    return name.front() == '/' ? name : "/" + name;
}

/// Whether the open object is a regular one of this user that no one else may open.
bool isOwnPrivate(int fd)
{
    struct stat status {};
    // The mask covers the group and other bits: mode 0600 leaves 0 and passes, 0640 leaves 040 and
    // is refused.
    return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == ::geteuid() &&
           (status.st_mode & 077) == 0;
}

/// Whether the POSIX shared-memory object of that name exists, belongs to this user and no
/// one else may open it. Once that holds nobody else can replace it: the directory is sticky.
bool isOwnPrivateObject(const std::string& name)
{
    // The checks run on the opened descriptor, so they all concern one object, and O_NOFOLLOW
    // keeps a symbolic link from leading elsewhere. A missing object also gives false.
    const int fd = ::shm_open(posixName(name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const bool ok = isOwnPrivate(fd);
    ::close(fd);
    return ok;
}

bip::permissions ownerOnly()
{
    bip::permissions permissions;
    // Matches isOwnPrivate, which another process of this user applies before it opens the
    // segment.
    permissions.set_permissions(0600);
    return permissions;
}

} // namespace sharedmemory

/// The anonymous shared mapping and the segment manager built over it.
struct SharedMemoryManager::Anonymous {
    Anonymous(void* address, std::size_t size)
        : address(address), size(size), buffer(boost::interprocess::create_only, address, size)
    {
    }
    ~Anonymous()
    {
        // The segment manager lets go of the memory before it is unmapped; the member's own
        // destructor would run only after the munmap.
        buffer = AnonymousSegment();
        ::munmap(address, size);
    }
    Anonymous(const Anonymous&) = delete;
    Anonymous& operator=(const Anonymous&) = delete;

    void* address;
    std::size_t size;
    AnonymousSegment buffer;
};

SharedMemoryManager::SharedMemoryManager(std::int32_t keepNames, std::string segmentName,
                                         std::size_t extraBytes, util::Log* log, SteadyClock clock)
    : keepNames(keepNames), m_segmentName(std::move(segmentName)), m_log(log),
      m_clock(std::move(clock))
{
    // A nameless segment still needs a queue name, so the pid makes one: process 1234 gets
    // "sorbanix_1234_mq". A segment "seg" gets "segmq".
    messageQueueName = m_segmentName.empty() ? "sorbanix_" + std::to_string(::getpid()) + "_mq"
                                             : m_segmentName + "mq";
    const std::size_t size = extraBytes + BASE_SIZE;
    if (m_segmentName.empty()) {
        openAnonymous(size);
    } else {
        openNamed(size, true);
    }
}

// Sets keepNames to 1, so the destructor leaves both names in place for other processes.
SharedMemoryManager::SharedMemoryManager(std::string name, std::size_t size)
    : keepNames(1), m_segmentName(std::move(name)), messageQueueName(m_segmentName + "mq")
{
    openNamed(size, true);
}

SharedMemoryManager::~SharedMemoryManager()
{
    // Unlinking takes away only the names; processes that have the memory mapped keep using it.
    if (keepNames == 0) {
        remove();
    }
    messageQueue.reset();
}

void SharedMemoryManager::openAnonymous(std::size_t size)
{
    // MAP_SHARED makes children forked later see the same memory; a private mapping would give
    // each its own copy upon writing.
    void* address =
        ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (address == MAP_FAILED) {
        throw boost::interprocess::interprocess_exception(
            boost::interprocess::error_info(boost::interprocess::system_error_code()));
    }
    // If the Anonymous constructor throws, its destructor does not run, so the mapping is released
    // here. Afterwards m_anonymous owns it.
    try {
        m_anonymous = std::make_unique<Anonymous>(address, size);
    } catch (...) {
        ::munmap(address, size);
        throw;
    }
    // A fresh mapping holds nothing: this manager makes "Mutex".
    attachMutex();
}

void SharedMemoryManager::openNamed(std::size_t size, bool allowStaleRetry)
{
    namespace bip = boost::interprocess;
    m_named.reset();
    // Creation is tried first and is exclusive, so of several processes starting together one
    // makes the segment and the others get already_exists_error and open it.
    try {
        m_named = std::make_unique<bip::managed_shared_memory>(
            bip::create_only, m_segmentName.c_str(), size, nullptr, sharedmemory::ownerOnly());
    } catch (const bip::interprocess_exception& e) {
        if (e.get_error_code() != bip::already_exists_error) {
            throw;
        }
        // Ownership is checked before the segment is mapped, because its contents steer this
        // process from then on.
        if (!sharedmemory::isOwnPrivateObject(m_segmentName)) {
            warn("SharedMemoryManager: the shared-memory segment exists and belongs to another "
                 "user or is open to others; not using it");
            throw util::BaseException("Shared-memory segment '" + m_segmentName +
                                      "' is not this user's own");
        }
        // An existing segment keeps the size its creator gave it; the size asked for here plays no
        // part.
        m_named =
            std::make_unique<bip::managed_shared_memory>(bip::open_only, m_segmentName.c_str());
    }
    bool existed = false;
    // Under the segment manager's own lock, so that two processes cannot both make "Mutex".
    auto attach = [&] { existed = attachMutex(); };
    m_named->atomic_func(attach);
    // The owner is asked for after that lock is left: everywhere else "Mutex" is taken first
    // and the segment manager's lock inside it, and the reverse order here could deadlock
    // two processes.
    if (!existed || isPidAlive()) {
        return;
    }
    // The segment of a companion that is gone: made afresh, once, when the name is ours.
    m_mutex = nullptr;
    // The mutex lies inside the segment, so the pointer to it is dropped before the memory is
    // unmapped.
    m_named.reset();
    // The second pass comes with allowStaleRetry false, so a segment that is stale again ends in
    // an exception rather than endless recursion.
    if (!allowStaleRetry || !sharedmemory::isOwnPrivateObject(m_segmentName)) {
        warn("SharedMemoryManager: the shared-memory segment belongs to a process that is gone "
             "and cannot be replaced");
        throw util::BaseException("Stale shared-memory segment '" + m_segmentName + "'");
    }
    // The result is not needed: if the name is still there, creation in the next pass fails and
    // the segment found is judged anew.
    removeSegment(m_segmentName);
    openNamed(size, false);
}

// Returns whether the mutex was already there. For a named segment, find and construct must run
// within one atomic_func, as openNamed arranges.
bool SharedMemoryManager::attachMutex()
{
    // The lambdas take the segment as auto& because the named and the anonymous segment are
    // different types.
    util::InterprocessMutex* existing = withSegment([](auto& segment) {
        return segment.template find<util::InterprocessMutex>(sharedmemory::MUTEX_NAME).first;
    });
    if (existing == nullptr) {
        m_mutex = withSegment([](auto& segment) {
            return segment.template construct<util::InterprocessMutex>(sharedmemory::MUTEX_NAME)();
        });
        // Whoever makes the mutex counts as the creator of the segment, also after a stale one was
        // replaced.
        createdSegment = true;
        return false;
    }
    m_mutex = existing;
    return true;
}

bool SharedMemoryManager::isAgentInitialized()
{
    const util::InterprocessLockGuard guard(*m_mutex);
    return withSegment([](auto& segment) {
        return segment.template find<bool>(sharedmemory::AGENT_INIT_NAME).first != nullptr;
    });
}

// Polls about once a millisecond. The mutex is held only within each isAgentInitialized call, not
// during the sleep, so the process being waited for can get in.
bool SharedMemoryManager::waitForAgentInitialized(std::int64_t timeoutMs)
{
    const std::int64_t start = readSteadyClock(m_clock);
    while (!isAgentInitialized()) {
        // A timeout of 5 ms ends the loop once 5,000,000 ns have passed. With 0 or less it ends
        // without sleeping after the first failed check.
        if (readSteadyClock(m_clock) - start >= timeoutMs * sharedmemory::NANOS_PER_MILLI) {
            break;
        }
        timespec remaining{0, sharedmemory::NANOS_PER_MILLI};
        // A signal cuts the sleep short; nanosleep then writes the rest into remaining, and the
        // loop sleeps just that.
        while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
        }
    }
    // Asked once more, so that an initialization finished since the last check still counts.
    return isAgentInitialized();
}

void SharedMemoryManager::setAgentInitialized(bool value)
{
    const util::InterprocessLockGuard guard(*m_mutex);
    withSegment([value](auto& segment) {
        segment.template find_or_construct<bool>(sharedmemory::AGENT_INIT_NAME)(value);
    });
}

// Pid and start ticks are stored under one hold of the mutex, and getPidIdentity reads them the
// same way, so a reader does not pair one process's pid with another's ticks.
void SharedMemoryManager::setPid(std::int32_t pid, std::uint64_t startTicks)
{
    const util::InterprocessLockGuard guard(*m_mutex);
    withSegment([pid, startTicks](auto& segment) {
        auto* stored =
            segment.template find<std::atomic<std::int32_t>>(sharedmemory::PID_NAME).first;
        if (stored != nullptr) {
            stored->exchange(pid);
        } else {
            segment.template construct<std::atomic<std::int32_t>>(sharedmemory::PID_NAME)(pid);
        }
        segment
            .template find_or_construct<std::atomic<std::uint64_t>>(sharedmemory::PID_START_NAME)(
                0U)
            ->store(startTicks);
    });
}

ProcessIdentity SharedMemoryManager::getPidIdentity()
{
    const util::InterprocessLockGuard guard(*m_mutex);
    return withSegment([](auto& segment) {
        // An entry not stored yet leaves its field at the default of ProcessIdentity.
        ProcessIdentity identity;
        if (const auto* pid =
                segment.template find<std::atomic<std::int32_t>>(sharedmemory::PID_NAME).first) {
            identity.pid = pid->load();
        }
        if (const auto* start =
                segment.template find<std::atomic<std::uint64_t>>(sharedmemory::PID_START_NAME)
                    .first) {
            identity.startTicks = start->load();
        }
        return identity;
    });
}

bool SharedMemoryManager::isPidAlive()
{
    const util::InterprocessLockGuard guard(*m_mutex);
    const std::atomic<std::int32_t>* stored = withSegment([](auto& segment) {
        return segment.template find<std::atomic<std::int32_t>>(sharedmemory::PID_NAME).first;
    });
    if (stored == nullptr) {
        // No pid means its owner has not called setPid yet. Answering false would let openNamed
        // remove a segment that is still being set up.
        return true;
    }
    // The stored value comes from another process: a pid of 0 or below would make kill()
    // address a process group or every process and report them alive.
    bool running = false;
    (void)osapi::isProcessRunning(stored->load(), running);
    return running;
}

std::int32_t SharedMemoryManager::getPid()
{
    const util::InterprocessLockGuard guard(*m_mutex);
    const std::atomic<std::int32_t>* stored = withSegment([](auto& segment) {
        return segment.template find<std::atomic<std::int32_t>>(sharedmemory::PID_NAME).first;
    });
    // 0 stands for no pid stored.
    return stored != nullptr ? stored->load() : 0;
}

std::shared_ptr<MessageQueueStorage> SharedMemoryManager::openMessageQueue(const std::string& name)
{
    const std::string path = sharedmemory::posixName(name);
    // The same capacity and message size go to map() below; the object must be sized for the
    // layout that is mapped.
    const std::size_t bytes =
        MessageQueueStorage::bytesFor(MESSAGE_QUEUE_CAPACITY, MESSAGE_QUEUE_MESSAGE_SIZE);
    const auto failure = [](const char* what, int error) {
        return util::BaseException(std::string(what) + ": " + util::errorNumberText(error));
    };
    const auto create = [&path] {
        // O_EXCL makes this fail on an existing name instead of opening it, so success means a new
        // object.
        return ::shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    };
    int fd = create();
    if (fd < 0 && errno == EEXIST) {
        // Nobody opens the queue by name but its maker, before the fork: a name that exists
        // is left over (a process of this pid that died, the pid reused) or squatted. Its
        // content is no queue of ours, so it is never taken: a private object of this user is
        // removed and made anew, anything else costs the queue.
        const int stale = ::shm_open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
        // A name that cannot be opened at all counts as not ours.
        const bool ours = stale >= 0 && sharedmemory::isOwnPrivate(stale);
        if (stale >= 0) {
            ::close(stale);
        }
        if (!ours) {
            throw util::BaseException("it exists and is not this user's own");
        }
        // Only its owner may remove it from the sticky directory, and may make it again.
        (void)::shm_unlink(path.c_str());
        // Exclusive again: if the name has reappeared since the unlink, this fails and the error
        // is thrown below.
        fd = create();
    }
    if (fd < 0) {
        throw failure("cannot make it", errno);
    }
    // Exactly 0600 whatever the umask; the size makes the queue's memory, zero-filled, which
    // its first operation makes into an empty queue.
    if (::fchmod(fd, 0600) != 0 || ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
        // Saved first, since close and shm_unlink may overwrite errno before the message is built.
        const int error = errno;
        ::close(fd);
        ::shm_unlink(path.c_str());
        throw failure("cannot size it", error);
    }
    try {
        // The mapping outlives the descriptor, so the descriptor is closed on success as well. On
        // failure the name is removed too, leaving no unusable object behind.
        auto storage =
            MessageQueueStorage::map(fd, MESSAGE_QUEUE_CAPACITY, MESSAGE_QUEUE_MESSAGE_SIZE);
        ::close(fd);
        return storage;
    } catch (...) {
        ::close(fd);
        ::shm_unlink(path.c_str());
        throw;
    }
}

std::shared_ptr<SharedMemoryManager::MessageQueue> SharedMemoryManager::getMessageQueue()
{
    // The outcome is kept either way: a queue once made is returned again, and after a failure
    // each call gives null without another attempt or warning.
    if (messageQueue != nullptr || messageQueueName.empty() || m_messageQueueFailed) {
        return messageQueue;
    }
    try {
        // The guard lies in the segment while the message storage has its own object, so the queue
        // needs both to succeed.
        auto* guard =
            findOrConstruct<RecoverableMessageQueue::Guard>(RecoverableMessageQueue::GUARD_NAME);
        // Mapped here, before the server forks: every process of the family reaches the queue
        // through this mapping and never opens the name again.
        messageQueue = std::make_shared<MessageQueue>(guard, messageQueueName,
                                                      openMessageQueue(messageQueueName), m_log);
    } catch (const std::exception& e) {
        // The exception stops here because the queue is optional; callers must be ready for a null
        // pointer.
        m_messageQueueFailed = true;
        if (util::Log::isLoggable(m_log, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(m_log, util::Log::LEVEL_WARNING,
                                    "SharedMemoryManager: cannot use the message queue '{}' ({}); "
                                    "workers use the socket transport",
                                    messageQueueName, e.what());
        }
    }
    return messageQueue;
}

void SharedMemoryManager::remove() noexcept
{
    // Each name has its own try block, so that a failure to build one path does not keep the other
    // from being unlinked. An anonymous segment has an empty name and is skipped.
    for (const std::string* name : {&m_segmentName, &messageQueueName}) {
        try {
            if (!name->empty()) {
                ::shm_unlink(sharedmemory::posixName(*name).c_str());
            }
        } catch (...) {
        }
    }
}

std::size_t SharedMemoryManager::getSize() const
{
    return withSegment([](auto& segment) { return segment.get_size(); });
}

std::size_t SharedMemoryManager::getUsedBytes() const
{
    // What is not free counts as used, including the segment's own bookkeeping, so the figure is
    // above 0 even before objects are added.
    return withSegment(
        [](auto& segment) { return segment.get_size() - segment.get_free_memory(); });
}

SharedMemoryManager::AnonymousSegment& SharedMemoryManager::anonymousSegment() const
{
    // Valid only after openAnonymous; with a named segment m_anonymous is null.
    return m_anonymous->buffer;
}

SharedRuntimeConfiguration::S* SharedMemoryManager::getSharedRuntimeConfiguration()
{
    return findOrConstruct<SharedRuntimeConfiguration::S>(SharedRuntimeConfiguration::OBJECT_NAME);
}

SharedAgentMonitoringConfiguration::S* SharedMemoryManager::getSharedAgentMonitoringConfiguration()
{
    return findOrConstruct<SharedAgentMonitoringConfiguration::S>(
        SharedAgentMonitoringConfiguration::OBJECT_NAME);
}

SharedAgentPathSamplingConfiguration::S*
SharedMemoryManager::getSharedAgentPathSamplingConfiguration()
{
    return findOrConstruct<SharedAgentPathSamplingConfiguration::S>(
        SharedAgentPathSamplingConfiguration::OBJECT_NAME);
}

SharedCustomRuleset::S* SharedMemoryManager::getSharedCustomRuleset()
{
    return findOrConstruct<SharedCustomRuleset::S>(SharedCustomRuleset::OBJECT_NAME);
}

correlation::SharedRootPathCounter* SharedMemoryManager::getSharedSamplingData()
{
    // The counter starts with the current monotonic time, a clock that processes on one host can
    // compare.
    return findOrConstruct<correlation::SharedRootPathCounter>("SharedSamplingData", 0U, 0U,
                                                               basics::time::monotonicNanos());
}

std::atomic<std::uint32_t>* SharedMemoryManager::getSharedTagIdProvider()
{
    return findOrConstruct<std::atomic<std::uint32_t>>("SharedTagIdProvider", 0U);
}

sharedtypes::SharedAgentId::S* SharedMemoryManager::getSharedAgentId()
{
    return findOrConstruct<sharedtypes::SharedAgentId::S>(sharedtypes::SharedAgentId::OBJECT_NAME);
}

osapi::clocks::Type* SharedMemoryManager::getClockType(osapi::clocks::Type value)
{
    // The pointer leads to the shared object, which may hold another value than the one passed if
    // a different process made it first.
    return findOrConstruct<osapi::clocks::Type>("clockType", value);
}

correlation::StatisticsCollector::DataStore* SharedMemoryManager::getStatisticsCollectorDataStore()
{
    return findOrConstruct<correlation::StatisticsCollector::DataStore>(
        "StatisticsCollector", basics::time::monotonicNanos());
}

correlation::AutosensorStatistics::DataStore*
SharedMemoryManager::getAutosensorStatisticsDataStore()
{
    return findOrConstruct<correlation::AutosensorStatistics::DataStore>(
        "AutosensorStatistics", basics::time::monotonicNanos());
}

correlation::SharedCommonStates::Record* SharedMemoryManager::getSharedCommonStates()
{
    return findOrConstruct<correlation::SharedCommonStates::Record>("SharedCommonStates");
}

sharedtypes::SharedSubPathResourceAttributes::S*
SharedMemoryManager::getSharedSubPathResourceAttributes()
{
    return findOrConstruct<sharedtypes::SharedSubPathResourceAttributes::S>(
        sharedtypes::SharedSubPathResourceAttributes::OBJECT_NAME);
}

// False covers both a name that could not be removed and an exception, which must not leave a
// noexcept function.
bool SharedMemoryManager::removeSegment(const std::string& name) noexcept
{
    try {
        return boost::interprocess::shared_memory_object::remove(name.c_str());
    } catch (...) {
        return false;
    }
}

void SharedMemoryManager::warn(const char* text) const
{
    if (util::Log::isLoggable(m_log, util::Log::LEVEL_WARNING)) {
        // The text goes in as an argument, not as the format, so braces in it are printed as they
        // are.
        util::Log::logFormatted(m_log, util::Log::LEVEL_WARNING, "{}", text);
    }
}

} // namespace agent::multiprocess
