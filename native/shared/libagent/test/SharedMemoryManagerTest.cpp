#include <agent/multiprocess/SharedAgentState.h>
#include <agent/multiprocess/SharedClusterRuntimeInfoContainer.h>
#include <agent/multiprocess/SharedClusterTimeContainer.h>
#include <agent/multiprocess/SharedMemoryManager.h>
#include <osapi/ProcessId.h>
#include <osapi/clocks/Type.h>

#include <ForkedChildren.h>
#include <LogTestSupport.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace sharedmemorymanagertest {

using agent::multiprocess::SharedMemoryManager;
using testsupport::ChildGuard;

bool shmNameExists(const std::string& name)
{
    const int fd = ::shm_open(("/" + name).c_str(), O_RDONLY, 0);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

/// Unlinks the test's queue name whatever happens to the test.
struct QueueNameGuard {
    explicit QueueNameGuard(std::string name) : name(std::move(name)) {}
    ~QueueNameGuard() { ::shm_unlink(("/" + name).c_str()); }
    std::string name;
};

TEST(SharedMemoryManagerTest, AnonymousSegmentSizesNamesAndUse)
{
    SharedMemoryManager plain(0, "", 0);
    EXPECT_TRUE(plain.isSegmentCreator());
    EXPECT_EQ(540672U, plain.getSize());
    EXPECT_EQ("sorbanix_" + std::to_string(::getpid()) + "_mq", plain.getMessageQueueName());
    const std::size_t before = plain.getUsedBytes();
    EXPECT_GT(before, 0U);
    EXPECT_LT(before, plain.getSize());
    plain.findOrConstruct<std::uint64_t>("some object", 7U);
    EXPECT_GT(plain.getUsedBytes(), before);

    SharedMemoryManager larger(0, "", 4096);
    EXPECT_EQ(540672U + 4096U, larger.getSize());
}

TEST(SharedMemoryManagerTest, EveryNamedObjectFitsWithRoomToSpare)
{
    SharedMemoryManager memory(0, "", 0);
    memory.getSharedRuntimeConfiguration();
    memory.getSharedAgentMonitoringConfiguration();
    memory.getSharedAgentPathSamplingConfiguration();
    memory.getSharedCustomRuleset();
    memory.getSharedTagIdProvider();
    const std::int64_t before = basics::time::monotonicNanos();
    EXPECT_LE(before, memory.getSharedSamplingData()->lastRefreshNanos.load());
    memory.getSharedAgentId();
    memory.getClockType(osapi::clocks::Type::STD_CHRONO_STEADY);
    memory.getStatisticsCollectorDataStore();
    memory.getAutosensorStatisticsDataStore();
    memory.getSharedCommonStates();
    memory.getSharedSubPathResourceAttributes();
    memory.setPid(::getpid());
    memory.setAgentInitialized(true);
    // The agent core places its own few records beside them, and room is left.
    const agent::multiprocess::SharedAgentState agentState(memory);
    const agent::multiprocess::SharedClusterRuntimeInfoContainer runtimeInfo(memory);
    const agent::multiprocess::SharedClusterTimeContainer clusterTime(memory);
    EXPECT_LT(memory.getUsedBytes() + 8 * 1024, memory.getSize()) << memory.getUsedBytes();
    // Asking again gives the same objects, with their first values.
    EXPECT_EQ(memory.getSharedRuntimeConfiguration(), memory.getSharedRuntimeConfiguration());
    EXPECT_EQ(-1, memory.getSharedRuntimeConfiguration()->revision);
    EXPECT_EQ(-1, memory.getSharedCustomRuleset()->revision);
    EXPECT_EQ(0U, memory.getSharedCustomRuleset()->packedLength);
    EXPECT_EQ(1, memory.getSharedCommonStates()->settingsNotYetPrinted.load());
    EXPECT_EQ(osapi::clocks::Type::STD_CHRONO_STEADY,
              *memory.getClockType(osapi::clocks::Type::GETTIMEOFDAY));
}

TEST(SharedMemoryManagerTest, AgentInitKeepsItsFirstValueAndTheWaitIsBounded)
{
    std::int64_t now = 0;
    SharedMemoryManager memory(0, "", 0, nullptr, [&now] { return now += 1'000'000; });
    EXPECT_FALSE(memory.isAgentInitialized());
    EXPECT_FALSE(memory.waitForAgentInitialized(0));
    EXPECT_FALSE(memory.waitForAgentInitialized(5)); // five clock steps, no more
    memory.setAgentInitialized(false);
    EXPECT_TRUE(memory.isAgentInitialized());
    memory.setAgentInitialized(true);
    EXPECT_FALSE(*memory.findOrConstruct<bool>("AgentInit", true));
}

TEST(SharedMemoryManagerTest, AChildMarksTheAgentInitializedForTheParent)
{
    SharedMemoryManager memory(0, "", 0);
    const pid_t child = ::fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        memory.setPid(::getpid());
        memory.setAgentInitialized(true);
        ::_exit(0);
    }
    ChildGuard guard(child);
    EXPECT_TRUE(memory.waitForAgentInitialized(20000));
    EXPECT_EQ(0, guard.exitCode());
    // The child was the companion; it is gone now.
    EXPECT_FALSE(memory.isPidAlive());
    memory.setPid(::getpid());
    EXPECT_TRUE(memory.isPidAlive());
}

// The companion records itself by pid and start time together: a reader never pairs one
// companion's pid with another's start, and a pid stored without a start keeps none.
TEST(SharedMemoryManagerTest, TheCompanionsPidAndStartTimeAreRecordedTogether)
{
    SharedMemoryManager memory(0, "", 0);
    EXPECT_EQ((agent::multiprocess::ProcessIdentity{0, 0}), memory.getPidIdentity());
    const pid_t child = ::fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
        std::uint64_t start = 0;
        (void)osapi::getProcessStartTicks(::getpid(), start);
        memory.setPid(::getpid(), start);
        ::_exit(start != 0 ? 0 : 1);
    }
    ChildGuard guard(child);
    EXPECT_EQ(0, guard.exitCode());
    const agent::multiprocess::ProcessIdentity recorded = memory.getPidIdentity();
    EXPECT_EQ(child, recorded.pid);
    EXPECT_NE(0U, recorded.startTicks);
    memory.setPid(::getpid(), 7);
    EXPECT_EQ((agent::multiprocess::ProcessIdentity{::getpid(), 7}), memory.getPidIdentity());
    memory.setPid(::getpid());
    EXPECT_EQ((agent::multiprocess::ProcessIdentity{::getpid(), 0}), memory.getPidIdentity());
}

TEST(SharedMemoryManagerTest, PidIsAliveUntilSetToAProcessThatIsGone)
{
    SharedMemoryManager memory(0, "", 0);
    EXPECT_TRUE(memory.isPidAlive());
    const pid_t child = ::fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
        ::_exit(0);
    }
    EXPECT_EQ(0, testsupport::exitCodeOf(child));
    memory.setPid(child);
    EXPECT_FALSE(memory.isPidAlive());
    // No process group and no "every process" behind a damaged value.
    for (const std::int32_t damaged : {0, -1}) {
        memory.setPid(damaged);
        EXPECT_FALSE(memory.isPidAlive()) << damaged;
    }
}

/// Signals through the pipe, then blocks: its construction holds "Mutex" when it is killed.
struct BlockingObject {
    explicit BlockingObject(int readyFd)
    {
        const char byte = 'R';
        [[maybe_unused]] auto n = ::write(readyFd, &byte, 1);
        ::pause();
    }
};

TEST(SharedMemoryManagerTest, AChildKilledWhileHoldingMutexDoesNotStopTheNextLookup)
{
    SharedMemoryManager memory(0, "", 0);
    int ready[2];
    ASSERT_EQ(0, ::pipe2(ready, O_CLOEXEC));
    const pid_t child = ::fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
        memory.findOrConstruct<BlockingObject>("blocking", ready[1]);
        ::_exit(0);
    }
    ChildGuard guard(child);
    ::close(ready[1]);
    pollfd fd{ready[0], POLLIN, 0};
    ASSERT_EQ(1, ::poll(&fd, 1, 20000));
    ::close(ready[0]);
    ASSERT_EQ(0, ::kill(child, SIGKILL));
    EXPECT_EQ(-1, guard.exitCode());
    // Robust recovery: the lookups of this process go on.
    std::atomic<bool> done{false};
    std::thread lookup([&] {
        memory.setPid(::getpid());
        memory.getSharedAgentId()->value = 5;
        done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(done) << "lookup blocked after the holder died";
    lookup.join();
    EXPECT_TRUE(memory.isPidAlive());
}

TEST(SharedMemoryManagerTest, MessageQueueIsMadeOnceOwnerOnlyAndRemoved)
{
    logtest::RecordingLog log(util::Log::LEVEL_WARNING);
    auto memory = std::make_unique<SharedMemoryManager>(0, "", 0, &log);
    QueueNameGuard name(memory->getMessageQueueName());
    auto first = memory->getMessageQueue();
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(first, memory->getMessageQueue());
    EXPECT_EQ(100U, first->capacity());
    EXPECT_EQ(4096U, first->maxMessageSize());
    struct stat status {};
    const int fd = ::shm_open(("/" + name.name).c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ::fstat(fd, &status));
    ::close(fd);
    EXPECT_EQ(0600U, status.st_mode & 0777);

    // A process forked afterwards reaches the same queue through the mapping it inherited: a
    // message crosses.
    const pid_t child = ::fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
        ::_exit(first->send("hi", 2, 0, 5000) ? 0 : 1);
    }
    EXPECT_EQ(0, testsupport::exitCodeOf(child));
    char buffer[4096];
    std::size_t received = 0;
    unsigned int priority = 0;
    EXPECT_TRUE(first->receive(buffer, sizeof buffer, received, priority, 0));
    EXPECT_EQ(2U, received);
    EXPECT_TRUE(log.lines().empty());

    // The destructor of a manager that keeps no names removes it; twice is harmless.
    memory->remove();
    EXPECT_FALSE(shmNameExists(name.name));
    memory->remove();
    memory.reset();
    EXPECT_FALSE(shmNameExists(name.name));
}

// The queue keeps the order its users rely on: higher priorities first, arrival order within
// one priority, at most 100 messages of at most 4096 bytes; a slot freed is used again.
TEST(SharedMemoryManagerTest, MessageQueueTakesHigherPrioritiesFirstAndEqualOnesInTheirOrder)
{
    SharedMemoryManager memory(0, "", 0);
    QueueNameGuard name(memory.getMessageQueueName());
    const auto queue = memory.getMessageQueue();
    ASSERT_NE(nullptr, queue);
    const std::vector<std::pair<std::string, unsigned int>> sent = {{"a", 0}, {"b", 1}, {"c", 0},
                                                                    {"d", 2}, {"e", 1}, {"", 1}};
    for (const auto& [text, priority] : sent) {
        ASSERT_TRUE(queue->send(text.data(), text.size(), priority, 0));
    }
    EXPECT_EQ(sent.size(), queue->messageCount());
    std::vector<char> buffer(4096);
    const auto take = [&] {
        std::size_t size = 0;
        unsigned int priority = 0;
        EXPECT_TRUE(queue->receive(buffer.data(), buffer.size(), size, priority, 0));
        return std::to_string(priority) + ":" + std::string(buffer.data(), size);
    };
    for (const char* expected : {"2:d", "1:b", "1:e", "1:", "0:a", "0:c"}) {
        EXPECT_EQ(expected, take());
    }
    std::size_t size = 0;
    unsigned int priority = 0;
    EXPECT_FALSE(queue->receive(buffer.data(), buffer.size(), size, priority, 0));

    // Full at 100, every slot in use once more after it was freed; whole messages only.
    const std::string big(4096, 'x');
    for (int i = 0; i < 100; ++i) {
        const std::string text = std::to_string(i) + big.substr(0, 4096 - 3);
        ASSERT_TRUE(queue->send(text.data(), text.size(), 0, 0)) << i;
    }
    EXPECT_FALSE(queue->send("z", 1, 5, 0));
    EXPECT_EQ("0:0", take().substr(0, 3));
    EXPECT_TRUE(queue->send("z", 1, 5, 0));
    EXPECT_EQ("5:z", take());
    EXPECT_EQ("0:1", take().substr(0, 3));
    EXPECT_THROW(queue->send(big.data(), big.size() + 1, 0, 0), std::length_error);
    EXPECT_THROW(queue->receive(buffer.data(), 4095, size, priority, 0), std::length_error);
    EXPECT_EQ(0U, queue->renewals());
}

/// The storage of a small queue at the start of a page, the rest of the page a known pattern
/// and the next page inaccessible: an access past the storage breaks the pattern or faults.
/// The layout (32-bit words): magic, capacity, message size, count; the order of the slots;
/// from word 16 the slots of 18 words each: a size, a priority, then 64 bytes.
class FencedQueueStorage {
public:
    static constexpr std::size_t kCapacity = 4;
    static constexpr std::size_t kMessageSize = 64;
    static constexpr std::size_t kCountWord = 3;
    static constexpr std::size_t kOrderWord = 4;
    static constexpr std::size_t kSlotWord = 16;
    static constexpr std::size_t kSlotWords = 18;
    static constexpr unsigned char kPattern = 0xa5;

    FencedQueueStorage()
        : m_page(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))),
          m_bytes(agent::multiprocess::MessageQueueStorage::bytesFor(kCapacity, kMessageSize)),
          m_base(static_cast<unsigned char*>(::mmap(nullptr, 2 * m_page, PROT_READ | PROT_WRITE,
                                                    MAP_SHARED | MAP_ANONYMOUS, -1, 0)))
    {
        if (m_base == MAP_FAILED || m_bytes > m_page ||
            ::mprotect(m_base + m_page, m_page, PROT_NONE) != 0) {
            throw std::runtime_error("no fenced mapping");
        }
        std::memset(m_base + m_bytes, kPattern, m_page - m_bytes);
        // The storage unmaps its own page.
        m_storage = std::make_shared<agent::multiprocess::MessageQueueStorage>(m_base, kCapacity,
                                                                               kMessageSize);
    }
    ~FencedQueueStorage()
    {
        m_storage.reset();
        ::munmap(m_base + m_page, m_page);
    }
    FencedQueueStorage(const FencedQueueStorage&) = delete;
    FencedQueueStorage& operator=(const FencedQueueStorage&) = delete;

    const std::shared_ptr<agent::multiprocess::MessageQueueStorage>& storage() const
    {
        return m_storage;
    }
    std::uint32_t* words() const { return reinterpret_cast<std::uint32_t*>(m_base); }
    std::size_t wordCount() const { return m_bytes / sizeof(std::uint32_t); }
    /// Writes a word as a process of the family would without the guard.
    void write(std::size_t word, std::uint32_t value) const
    {
        std::atomic_ref<std::uint32_t>(words()[word]).store(value, std::memory_order_relaxed);
    }
    bool fenceIntact() const
    {
        for (std::size_t i = m_bytes; i < m_page; ++i) {
            if (m_base[i] != kPattern) {
                return false;
            }
        }
        return true;
    }

private:
    std::size_t m_page;
    std::size_t m_bytes;
    unsigned char* m_base;
    std::shared_ptr<agent::multiprocess::MessageQueueStorage> m_storage;
};

struct DamagedWord {
    std::size_t word;
    std::uint32_t value;
};

/// The words the queue's inside hook writes once: after the guard's check of the header, before
/// the operation reads it again.
const FencedQueueStorage* g_hookStorage = nullptr;
std::vector<DamagedWord> g_hookDamage;

void damageOnceInside()
{
    if (g_hookStorage != nullptr) {
        for (const DamagedWord& damage : g_hookDamage) {
            g_hookStorage->write(damage.word, damage.value);
        }
        g_hookStorage = nullptr;
    }
}

// Bookkeeping of the queue that points outside it (memory of the family written by something
// gone wrong, or written while another process checks it) is never followed: every bound is
// the process's own capacity and message size, never the header's, and each word is read once.
// The queue is made anew with one warning and goes on; nothing outside it is read or written.
TEST(SharedMemoryManagerTest, ADamagedMessageQueueIsMadeAnewNotFollowed)
{
    using agent::multiprocess::RecoverableMessageQueue;
    using Q = FencedQueueStorage;
    constexpr std::size_t kCapacityWord = 1;
    constexpr std::size_t kMessageSizeWord = 2;
    enum class Op { Send, Receive, Count };
    struct Damage {
        const char* name;
        std::vector<DamagedWord> words;
        bool betweenCheckAndUse; // written by a process of the family while the guard is held
        Op op;
    };
    const std::uint32_t everything = 0xffffffff;
    const std::vector<Damage> damages = {
        {"another layout mark", {{0, 0x12345678}}, false, Op::Receive},
        {"a count above the capacity", {{Q::kCountWord, 5}}, false, Op::Receive},
        {"a slot number outside the queue", {{Q::kOrderWord, 4}}, false, Op::Receive},
        {"a message size above the slot's", {{Q::kSlotWord, 65}}, false, Op::Receive},
        {"a damaged free-slot entry right after the live messages",
         {{Q::kOrderWord + 1, 4}},
         false,
         Op::Send},
        {"count and capacity raised together",
         {{Q::kCountWord, 1000}, {kCapacityWord, everything}},
         true,
         Op::Send},
        {"a count far above the capacity", {{Q::kCountWord, 0x40000000}}, true, Op::Receive},
        {"a count above the capacity, counted", {{Q::kCountWord, 5}}, true, Op::Count},
        {"a free slot past the last, the header's capacity raised",
         {{kCapacityWord, everything}, {Q::kOrderWord + 1, 4}},
         true,
         Op::Send},
        {"a message size above ours, the header's raised",
         {{Q::kSlotWord, 4096}, {kMessageSizeWord, everything}},
         true,
         Op::Receive},
    };
    struct HookReset {
        ~HookReset()
        {
            RecoverableMessageQueue::setInsideHook(nullptr);
            g_hookStorage = nullptr;
        }
    } hookReset;
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.name);
        FencedQueueStorage fenced;
        RecoverableMessageQueue::Guard guard;
        logtest::RecordingLog log(util::Log::LEVEL_WARNING);
        RecoverableMessageQueue queue(&guard, "scratch", fenced.storage(), &log);
        ASSERT_TRUE(queue.send("one", 3, 0, 0));
        if (damage.betweenCheckAndUse) {
            g_hookDamage = damage.words;
            g_hookStorage = &fenced;
            RecoverableMessageQueue::setInsideHook(&damageOnceInside);
        } else {
            for (const DamagedWord& word : damage.words) {
                fenced.write(word.word, word.value);
            }
        }
        // Exactly the message size: a copy of more overflows it.
        std::vector<char> buffer(Q::kMessageSize);
        std::size_t size = 0;
        unsigned int priority = 0;
        switch (damage.op) {
        case Op::Send:
            EXPECT_TRUE(queue.send("three", 5, 0, 0)); // into the queue made anew
            break;
        case Op::Receive:
            EXPECT_FALSE(queue.receive(buffer.data(), buffer.size(), size, priority, 0));
            break;
        case Op::Count:
            EXPECT_EQ(0U, queue.messageCount());
            break;
        }
        RecoverableMessageQueue::setInsideHook(nullptr);
        EXPECT_TRUE(fenced.fenceIntact()) << "written past the queue's storage";
        EXPECT_EQ(1U, queue.renewals());
        EXPECT_EQ(1U, log.containing("found damaged the message queue 'scratch'").size());
        ASSERT_TRUE(queue.send("two", 3, 0, 0));
        if (damage.op == Op::Send) {
            ASSERT_TRUE(queue.receive(buffer.data(), buffer.size(), size, priority, 0));
            EXPECT_EQ("three", std::string(buffer.data(), size));
        }
        ASSERT_TRUE(queue.receive(buffer.data(), buffer.size(), size, priority, 0));
        EXPECT_EQ("two", std::string(buffer.data(), size));
        EXPECT_FALSE(queue.receive(buffer.data(), buffer.size(), size, priority, 0));
    }
}

// A process of the family that writes the queue's bookkeeping all the time, without the guard:
// every send and receive of ours stays inside the storage and the receive buffer, whatever the
// words say from one read to the next, and each message taken fits the message size.
TEST(SharedMemoryManagerTest, BookkeepingWrittenBesideTheQueueNeverLeadsOutsideIt)
{
    using agent::multiprocess::RecoverableMessageQueue;
    using Q = FencedQueueStorage;
    FencedQueueStorage fenced;
    RecoverableMessageQueue::Guard guard;
    RecoverableMessageQueue queue(&guard, "scratch", fenced.storage(), nullptr);
    // The bookkeeping: the header, the order, and each slot's size and priority.
    std::vector<std::size_t> words = {1, 2, Q::kCountWord};
    for (std::size_t i = 0; i < Q::kCapacity; ++i) {
        words.push_back(Q::kOrderWord + i);
        words.push_back(Q::kSlotWord + i * Q::kSlotWords);
        words.push_back(Q::kSlotWord + i * Q::kSlotWords + 1);
    }
    const std::uint32_t values[] = {0, 1, 3, 4, 5, 63, 64, 65, 1000, 4096, 0x40000000, 0xffffffff};
    std::atomic<bool> stop{false};
    std::thread scribbler([&] {
        std::uint32_t n = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            n = n * 1103515245U + 12345U;
            fenced.write(words[(n >> 8) % words.size()], values[(n >> 20) % std::size(values)]);
        }
    });
    std::vector<char> buffer(Q::kMessageSize);
    const std::string text(Q::kMessageSize, 'm');
    std::size_t oversized = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (int i = 0; i < 20000 && std::chrono::steady_clock::now() < deadline; ++i) {
        (void)queue.send(text.data(), 1 + static_cast<std::size_t>(i) % text.size(), 0, 0);
        std::size_t size = 0;
        unsigned int priority = 0;
        if (queue.receive(buffer.data(), buffer.size(), size, priority, 0) &&
            size > Q::kMessageSize) {
            ++oversized;
        }
        (void)queue.messageCount();
    }
    stop = true;
    scribbler.join();
    EXPECT_EQ(0U, oversized);
    EXPECT_TRUE(fenced.fenceIntact()) << "written past the queue's storage";
    EXPECT_GT(queue.renewals(), 0U);
}

TEST(SharedMemoryManagerTest, ASquattedQueueNameCostsOnlyTheQueue)
{
    struct Squat {
        mode_t mode;
        uid_t owner;
    };
    for (const Squat squat : {Squat{0666, ::geteuid()}, Squat{0600, 65534}}) {
        logtest::RecordingLog log(util::Log::LEVEL_WARNING);
        SharedMemoryManager memory(1, "", 0, &log);
        QueueNameGuard name(memory.getMessageQueueName());
        // Someone made the name first: open to all, or another user's.
        const int fd = ::shm_open(("/" + name.name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(0, ::ftruncate(fd, 65536));
        ASSERT_EQ(0, ::fchmod(fd, squat.mode));
        ASSERT_EQ(0, ::fchown(fd, squat.owner, static_cast<gid_t>(-1)));
        ::close(fd);
        EXPECT_EQ(nullptr, memory.getMessageQueue());
        EXPECT_EQ(nullptr, memory.getMessageQueue());
        EXPECT_EQ(1U, log.containing("workers use the socket transport").size());
    }
}

// A queue object of this user and of the queue's size already under the name (a process of
// the same pid left it, with messages in it): its content is never taken as the queue's. The
// name is made anew, and the old object, still mapped by whoever has it, is no longer it.
TEST(SharedMemoryManagerTest, AStaleQueueObjectOfOurOwnIsMadeAnewNotAdopted)
{
    using agent::multiprocess::RecoverableMessageQueue;
    logtest::RecordingLog log(util::Log::LEVEL_WARNING);
    SharedMemoryManager memory(0, "", 0, &log);
    QueueNameGuard name(memory.getMessageQueueName());
    RecoverableMessageQueue::Guard staleGuard;
    RecoverableMessageQueue staleQueue(&staleGuard, name.name,
                                       SharedMemoryManager::openMessageQueue(name.name), nullptr);
    ASSERT_TRUE(staleQueue.send("stale", 5, 3, 0));
    const auto inode = [&] {
        struct stat status {};
        const int fd = ::shm_open(("/" + name.name).c_str(), O_RDONLY, 0);
        const bool read = fd >= 0 && ::fstat(fd, &status) == 0;
        if (fd >= 0) {
            ::close(fd);
        }
        return read ? status.st_ino : 0;
    };
    const ino_t staleInode = inode();
    ASSERT_NE(0U, staleInode);

    const auto queue = memory.getMessageQueue();
    ASSERT_NE(nullptr, queue);
    EXPECT_NE(staleInode, inode());
    EXPECT_EQ(0U, queue->messageCount());
    std::vector<char> buffer(queue->maxMessageSize());
    std::size_t size = 0;
    unsigned int priority = 0;
    EXPECT_FALSE(queue->receive(buffer.data(), buffer.size(), size, priority, 0));
    ASSERT_TRUE(queue->send("new", 3, 0, 0));
    // The two are apart: the stale one keeps its message, the new one has its own.
    EXPECT_EQ(1U, staleQueue.messageCount());
    ASSERT_TRUE(queue->receive(buffer.data(), buffer.size(), size, priority, 0));
    EXPECT_EQ("new", std::string(buffer.data(), size));
    EXPECT_TRUE(log.lines().empty());
}

TEST(SharedMemoryManagerTest, NamedSegmentIsOwnerOnlyAndAStaleOneIsMadeAfresh)
{
    const std::string name = "zq_test_named_" + std::to_string(::getpid());
    QueueNameGuard segmentName(name);
    {
        SharedMemoryManager first(1, name, 0);
        EXPECT_TRUE(first.isSegmentCreator());
        EXPECT_EQ(name + "mq", first.getMessageQueueName());
        EXPECT_EQ(540672U, first.getSize());
        first.findOrConstruct<int>("marker", 1);
        // Another manager of a live group opens the same contents.
        SharedMemoryManager second(1, name, 0);
        EXPECT_FALSE(second.isSegmentCreator());
        EXPECT_EQ(1, *second.findOrConstruct<int>("marker", 2));

        // Its companion exits: the next opener starts afresh instead of looping.
        const pid_t child = ::fork();
        ASSERT_NE(-1, child);
        if (child == 0) {
            ::_exit(0);
        }
        EXPECT_EQ(0, testsupport::exitCodeOf(child));
        first.setPid(child);
    }
    SharedMemoryManager fresh(1, name, 0);
    EXPECT_TRUE(fresh.isSegmentCreator());
    EXPECT_EQ(3, *fresh.findOrConstruct<int>("marker", 3));
    fresh.remove();
    EXPECT_FALSE(shmNameExists(name));
}

TEST(SharedMemoryManagerTest, AnotherUsersNamedSegmentIsRefused)
{
    const std::string name = "zq_test_foreign_" + std::to_string(::getpid());
    QueueNameGuard segmentName(name);
    const int fd = ::shm_open(("/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ::ftruncate(fd, 600000));
    ASSERT_EQ(0, ::fchown(fd, 65534, static_cast<gid_t>(-1)));
    ::close(fd);
    logtest::RecordingLog log(util::Log::LEVEL_WARNING);
    EXPECT_ANY_THROW(SharedMemoryManager(1, name, 0, &log));
    EXPECT_EQ(1U, log.containing("belongs to another user").size());
}

} // namespace sharedmemorymanagertest
