// The cluster time and cluster runtime information records of a forking server, shared by real
// forked processes over the agent's anonymous segment: a process killed (or stopped) inside a
// read or a write leaves the others reading and writing, and no reader ever gets a torn copy.

#include <agent/multiprocess/SharedClusterRuntimeInfoContainer.h>
#include <agent/multiprocess/SharedClusterTimeContainer.h>
#include <agent/multiprocess/SharedMemoryManager.h>

#include <ForkedChildren.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <stdexcept>
#include <string>
#include <vector>

namespace sharedclusterrecordstest {

using agent::multiprocess::RecordSection;
using agent::multiprocess::SharedClusterRuntimeInfoContainer;
using agent::multiprocess::SharedClusterTimeContainer;
using agent::multiprocess::SharedMemoryManager;
using testsupport::ChildGuard;

/// The pipe through which a child tells that it sits inside a section.
int g_insidePipe = -1;

/// The hook of the child that is to die inside its section: it reports and waits to be killed.
void stopInside(RecordSection)
{
    const char byte = 'I';
    [[maybe_unused]] auto n = ::write(g_insidePipe, &byte, 1);
    for (;;) {
        ::pause();
    }
}

/// Value k written as a cluster time reference: the cluster time follows from the local time,
/// so a pair of two writes shows.
struct ClusterTime {
    using Container = SharedClusterTimeContainer;
    static constexpr const char* NAME = "cluster time";

    static void write(Container& container, std::int32_t k)
    {
        container.setReference(std::int64_t{k} * 1'000'003, std::int64_t{k} * 3'000'009 + 17);
    }
    /// The k read, or -1 for a torn pair.
    static std::int32_t read(const Container& container)
    {
        const auto reference = container.getReference();
        const std::int64_t k = reference.localTime / 1'000'003;
        const bool whole = reference.localTime == k * 1'000'003 &&
                           reference.clusterTime == k * 3'000'009 + 17;
        return whole ? static_cast<std::int32_t>(k) : -1;
    }
};

/// Value k written as cluster runtime information: list k has 1 + k % 256 ids k * 1000 + i and
/// exponent k % 31; a reader checks the count, every id and the exponent of one read.
struct RuntimeInfo {
    using Container = SharedClusterRuntimeInfoContainer;
    static constexpr const char* NAME = "cluster runtime info";

    static std::size_t lengthOf(std::int32_t k) { return 1 + static_cast<std::size_t>(k % 256); }
    static void write(Container& container, std::int32_t k)
    {
        std::vector<std::int32_t> ids(lengthOf(k));
        for (std::size_t i = 0; i < ids.size(); ++i) {
            ids[i] = k * 1000 + static_cast<std::int32_t>(i);
        }
        container.setInfo(ids, id::ClusterId(k), k % 31);
    }
    static bool wholeList(const std::int32_t* ids, std::size_t copied, std::size_t count,
                          std::int32_t k)
    {
        if (count != lengthOf(k)) {
            return false;
        }
        for (std::size_t i = 0; i < copied; ++i) {
            if (ids[i] != k * 1000 + static_cast<std::int32_t>(i)) {
                return false;
            }
        }
        return true;
    }
    static std::int32_t read(const Container& container)
    {
        // The copy of every path start, then the whole record.
        std::array<std::int32_t, 64> prefix{};
        const std::size_t count = container.copyServerIds(prefix.data(), prefix.size());
        const std::int32_t first = count == 0 ? -1 : prefix[0] / 1000;
        if (first < 0 || !wholeList(prefix.data(), std::min(count, prefix.size()), count, first)) {
            return -1;
        }
        const auto info = container.getInfo();
        const std::int32_t k = info.serverIds.empty() ? -1 : info.serverIds[0] / 1000;
        const bool whole = k >= first &&
                           wholeList(info.serverIds.data(), info.serverIds.size(),
                                     info.serverIds.size(), k) &&
                           info.virtualServerArraySizeExponent == k % 31;
        return whole ? k : -1;
    }
};

/// Forks a child that runs `body` and leaves with its result, without the parent's exit work.
template <class F>
pid_t forkRunning(F&& body)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        int code = 9;
        try {
            code = body();
        } catch (...) {
            code = 8;
        }
        ::_exit(code);
    }
    return pid;
}

/// Forks a child that runs `body` with the hook that stops it inside its section, and returns
/// once it sits there (or -1 when it did not get there in time).
template <class F>
pid_t childInsideTheSection(F&& body)
{
    int inside[2];
    if (::pipe2(inside, O_CLOEXEC) != 0) {
        return -1;
    }
    const pid_t child = forkRunning([&] {
        g_insidePipe = inside[1];
        body();
        return 3; // never got inside
    });
    ::close(inside[1]);
    pollfd fd{inside[0], POLLIN, 0};
    const bool there = child > 0 && ::poll(&fd, 1, 20000) == 1 && (fd.revents & POLLIN) != 0;
    ::close(inside[0]);
    if (child > 0 && !there) {
        ChildGuard cleanup(child);
        return -1;
    }
    return child;
}

template <class Kind>
class SharedClusterRecordTest : public ::testing::Test {};

using Kinds = ::testing::Types<ClusterTime, RuntimeInfo>;
TYPED_TEST_SUITE(SharedClusterRecordTest, Kinds);

// A reader or a writer killed inside its section: the companion's next writes and every other
// process's reads go on, readers never get a torn copy, and the record ends with the last write.
// A reader count or a writer bit left in a plain reader/writer word froze them all for good.
TYPED_TEST(SharedClusterRecordTest, AProcessKilledInsideItsSectionFreezesNobody)
{
    using Kind = TypeParam;
    using Container = typename Kind::Container;
    constexpr std::int32_t LAST = 3000;
    for (const bool victimWrites : {false, true}) {
        SCOPED_TRACE(std::string(Kind::NAME) + (victimWrites ? ", writer killed" : ", reader killed"));
        SharedMemoryManager memory(0, "", 0);
        Container container(memory);
        Kind::write(container, 1);

        const pid_t victim = childInsideTheSection([&] {
            Container stopping(memory, &stopInside);
            if (victimWrites) {
                Kind::write(stopping, 2);
            } else {
                (void)Kind::read(stopping);
            }
        });
        ASSERT_GT(victim, 0) << "the victim never got inside its section";
        ::kill(victim, SIGKILL);
        ASSERT_EQ(-1, ChildGuard(victim).exitCode());

        // What the dead writer had begun is not seen: the reference before it is whole.
        ChildGuard first(forkRunning([&] { return Kind::read(container) == 1 ? 0 : 1; }));
        EXPECT_EQ(0, first.exitCode(std::chrono::seconds(10)));

        // Readers until they see the last write, every copy whole and none older than the one
        // before; beside them the writer.
        std::vector<std::unique_ptr<ChildGuard>> readers;
        for (int i = 0; i < 2; ++i) {
            readers.push_back(std::make_unique<ChildGuard>(forkRunning([&] {
                std::int32_t seen = 1;
                while (seen != LAST) {
                    const std::int32_t k = Kind::read(container);
                    if (k < seen || k > LAST) {
                        return 1;
                    }
                    seen = k;
                }
                return 0;
            })));
        }
        ChildGuard writer(forkRunning([&] {
            for (std::int32_t k = 3; k <= LAST; ++k) {
                Kind::write(container, k);
            }
            return 0;
        }));
        EXPECT_EQ(0, writer.exitCode(std::chrono::seconds(10))) << "the next write froze";
        for (auto& reader : readers) {
            EXPECT_EQ(0, reader->exitCode(std::chrono::seconds(10)))
                << "a reader froze or got a torn copy";
        }
        if (!this->HasFailure()) {
            EXPECT_EQ(LAST, Kind::read(container));
        }
    }
}

// A writer stopped inside its section, alive: readers go on with the reference before it, and
// another writer gives up after its bound (about a second: a live holder gets that long to
// finish) instead of waiting for good or writing beside it.
TYPED_TEST(SharedClusterRecordTest, AStoppedWriterStopsNoReaderAndBoundsTheNextWriter)
{
    using Kind = TypeParam;
    using Container = typename Kind::Container;
    SharedMemoryManager memory(0, "", 0);
    Container container(memory);
    Kind::write(container, 5);
    const pid_t stopped = childInsideTheSection([&] {
        Container stopping(memory, &stopInside);
        Kind::write(stopping, 6);
    });
    ASSERT_GT(stopped, 0);
    ChildGuard stoppedGuard(stopped);

    ChildGuard reader(forkRunning([&] {
        for (int i = 0; i < 1000; ++i) {
            if (Kind::read(container) != 5) {
                return 1;
            }
        }
        return 0;
    }));
    EXPECT_EQ(0, reader.exitCode(std::chrono::seconds(10)));
    ChildGuard writer(forkRunning([&] {
        const auto start = std::chrono::steady_clock::now();
        try {
            Kind::write(container, 7);
            return 1; // written beside the other writer
        } catch (const std::runtime_error&) {
        }
        const auto waited = std::chrono::steady_clock::now() - start;
        if (waited < std::chrono::milliseconds(900)) {
            return 3; // gave the live holder no time
        }
        return waited < std::chrono::seconds(5) ? 0 : 2;
    }));
    EXPECT_EQ(0, writer.exitCode(std::chrono::seconds(10)))
        << "1: written beside the holder, 2: waited 5 s or more, 3: gave up before 900 ms";
    EXPECT_EQ(5, Kind::read(container));

    // Once it is gone, the next writer takes over.
    ::kill(stopped, SIGKILL);
    EXPECT_EQ(-1, stoppedGuard.exitCode());
    ChildGuard next(forkRunning([&] {
        Kind::write(container, 8);
        return 0;
    }));
    ASSERT_EQ(0, next.exitCode(std::chrono::seconds(10)));
    EXPECT_EQ(8, Kind::read(container));
}

// The threads of one process over the record (also what ThreadSanitizer checks of the slots'
// ordering): every copy is whole and none older than one read before.
TYPED_TEST(SharedClusterRecordTest, ThreadsReadingBesideAWriterNeverGetATornCopy)
{
    using Kind = TypeParam;
    using Container = typename Kind::Container;
    constexpr std::int32_t LAST = 20000;
    SharedMemoryManager memory(0, "", 0);
    Container container(memory);
    Kind::write(container, 1);
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            std::int32_t seen = 1;
            while (seen != LAST) {
                const std::int32_t k = Kind::read(container);
                if (k < seen || k > LAST) {
                    ++bad;
                    return;
                }
                seen = k;
            }
        });
    }
    for (std::int32_t k = 2; k <= LAST; ++k) {
        Kind::write(container, k);
    }
    for (std::thread& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(0, bad.load());
}

} // namespace sharedclusterrecordstest
