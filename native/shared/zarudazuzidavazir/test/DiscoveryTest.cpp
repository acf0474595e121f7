#include "CLogCapture.h"
#include "InProcStoreTestSupport.h"
#include "PathTestSupport.h"

#include <zarudazuzidavazir/ips2/Accessor.h>
#include <zarudazuzidavazir/ips2/Discovery.h>
#include <zarudazuzidavazir/ips2/Items.h>
#include <zarudazuzidavazir/ips2/Keys.h>
#include <zarudazuzidavazir/ips2/Snapshot.h>
#include <zarudazuzidavazir/ips2/Store.h>
#include <zarudazuzidavazir/pg/AgentPaths.h>
#include <zarudazuzidavazir/pg/PtraceHelper.h>

#include <ForkedChildren.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::uint64_t pgidOf(const ips2_accessor* accessor)
{
    std::uint64_t value = 0;
    return ips2_accessor_get_uint64(accessor, IPS2_KEY_PGID, 0, &value) == IPS2_OK ? value : ~0ull;
}

void* g_getterResult = nullptr;
void* getter()
{
    return g_getterResult;
}

class DiscoveryTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        ips2_own_store_close();
        ips2_set_base_pointer_getter_for_testing(nullptr);
        pg_setAgentProcConfPathForTesting(nullptr);
    }
};

TEST_F(DiscoveryTest, OwnStoreIsCreatedBehindAReadOnlyPageAndFoundByTheMapScan)
{
    ASSERT_EQ(IPS2_OK, ips2_store_init_0(3, 0));
    std::uint32_t size = 0;
    void* base = ips2_get_own_store(&size);
    ASSERT_NE(nullptr, base);
    EXPECT_EQ(IPS2_STORE_SIZE, size);
    EXPECT_EQ(IPS2_OK, ips2_store_init_0(3, 0)) << "once set up, nothing more happens";
    EXPECT_EQ(base, ips2_get_own_store(nullptr));

    ips2_mmap_search search{};
    ASSERT_EQ(IPS2_MMAP_FOUND, searchMMapStartAddress(getpid(), &search));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(base), search.address);
    EXPECT_EQ(IPS2_STORE_SIZE, search.size);
    EXPECT_STREQ("address found", search.message);

    // The guard page in front of it cannot be written.
    ASSERT_EQ(IPS2_OK, ips2_accessor_set_uint64(ips2_get_own_accessor(), IPS2_KEY_PGID, 0, 31));
    ips2_accessor* accessor = nullptr;
    ASSERT_EQ(IPS2_OK, ips2_accessor_create_for_current_process(&accessor, 0));
    EXPECT_EQ(31u, pgidOf(accessor));
    ips2_accessor_destroy(accessor);

    // A snapshot through the own memory file.
    ASSERT_EQ(IPS2_OK, ips2_accessor_create_with_snapshot_from_process(&accessor, getpid(), 0));
    EXPECT_EQ(31u, pgidOf(accessor));
    EXPECT_EQ(5u, accessor->kind);
    ips2_accessor_destroy(accessor);
}

TEST_F(DiscoveryTest, ExistingStoreIsConnectedToOnlyWhenAsked)
{
    storetest::OsAgentStore existing;
    ASSERT_EQ(IPS2_OK, ips2_accessor_set_uint64(existing.accessor(), IPS2_KEY_PGID, 0, 12));
    clogtest::CLogCapture log;
    EXPECT_EQ(IPS2_ERR_STORE_EXISTS, ips2_store_init_0(3, IPS2_STORE_INIT_LOOK_FOR_EXISTING));
    EXPECT_TRUE(log.contains("inproc store already exists"));
    EXPECT_EQ(nullptr, ips2_get_own_store(nullptr));

    ASSERT_EQ(IPS2_OK, ips2_store_init());
    EXPECT_TRUE(log.contains("connecting to existing inproc store..."));
    EXPECT_EQ(existing.address(), ips2_get_own_store(nullptr));
    EXPECT_EQ(12u, pgidOf(ips2_get_own_accessor()));
}

TEST_F(DiscoveryTest, PlainMagicIsLeftToTheGetter)
{
    storetest::OsAgentStore store;
    auto* magic = static_cast<std::uint8_t*>(store.address());
    for (int i = 0; i < 8; ++i) {
        magic[i] ^= 0x20; // lower case: a store the map scan does not take
    }
    ips2_mmap_search search{};
    EXPECT_EQ(IPS2_MMAP_NOT_FOUND, searchMMapStartAddress(getpid(), &search));

    g_getterResult = store.address();
    ips2_set_base_pointer_getter_for_testing(getter);
    ASSERT_EQ(IPS2_MMAP_FOUND, searchMMapStartAddress(getpid(), &search));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(store.address()), search.address);

    ips2_discovery_result* result = nullptr;
    clogtest::CLogCapture log;
    ASSERT_TRUE(tryInitReading(getpid(), &result, IPS2_DISCOVERY_FLAG_LINUX_FORCE_PTRACE));
    EXPECT_TRUE(
        log.contains("IPS2_DISCOVERY_FLAG_LINUX_FORCE_PTRACE specified for own pid -> ignoring"));
    ASSERT_NE(nullptr, result->mem_file);
    ips2_reader reader;
    ASSERT_EQ(IPS2_OK, ips2_reader_init_discovery_result_reader(&reader, result));
    std::uint64_t version = 0;
    EXPECT_EQ(IPS2_OK, ips2_get_store_version_from_reader(&reader, &version, nullptr));
    EXPECT_EQ(3u, version);
    ips2_discovery_result_free(getpid(), result);
}

// A child process with a store of its own, which it keeps until the test lets it go.
class StoreChild {
public:
    explicit StoreChild(std::uint64_t pgid)
    {
        int ready[2];
        if (pipe(ready) != 0 || pipe(m_release) != 0) {
            throw std::runtime_error("pipe failed");
        }
        std::fflush(nullptr); // nothing buffered is written twice
        m_pid = fork();
        if (m_pid == 0) {
            close(ready[0]);
            close(m_release[1]);
            prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
            char status = ips2_store_init_0(3, 0) == IPS2_OK &&
                                  ips2_accessor_set_uint64(ips2_get_own_accessor(), IPS2_KEY_PGID,
                                                           0, pgid) == IPS2_OK
                              ? 'y'
                              : 'n';
            (void)!write(ready[1], &status, 1);
            char ignored;
            while (read(m_release[0], &ignored, 1) < 0 && errno == EINTR) {
            }
            _exit(0);
        }
        close(ready[1]);
        close(m_release[0]);
        char status = 'n';
        while (read(ready[0], &status, 1) < 0 && errno == EINTR) {
        }
        close(ready[0]);
        m_ready = status == 'y';
    }
    ~StoreChild()
    {
        close(m_release[1]);
        int status = 0;
        (void)testsupport::reaped(m_pid, status);
    }
    pid_t pid() const { return m_pid; }
    bool ready() const { return m_ready; }

private:
    pid_t m_pid = -1;
    int m_release[2] = {-1, -1};
    bool m_ready = false;
};

TEST_F(DiscoveryTest, ChildStoreIsReadThroughItsMemoryFile)
{
    StoreChild child(77);
    ASSERT_TRUE(child.ready());
    ips2_accessor* accessor = nullptr;
    const int rc = ips2_accessor_create_with_snapshot_from_process(&accessor, child.pid(), 0);
    if (rc == IPS2_ERR_NO_STORE &&
        access(("/proc/" + std::to_string(child.pid()) + "/mem").c_str(), R_OK) != 0) {
        GTEST_SKIP() << "reading another process's memory is denied here";
    }
    ASSERT_EQ(IPS2_OK, rc);
    EXPECT_EQ(77u, pgidOf(accessor));
    ips2_accessor_destroy(accessor);
}

TEST_F(DiscoveryTest, ChildStoreIsReadUnderPtraceWhenEnabled)
{
    pathtest::ScratchDirectory scratch;
    const std::string conf = scratch / "zemboagentproc.conf";
    pg_setAgentProcConfPathForTesting(conf.c_str());

    StoreChild child(78);
    ASSERT_TRUE(child.ready());
    if (ptracehelper_attachAndWait(child.pid()) != PTRACEHELPER_ATTACHED) {
        GTEST_SKIP() << "ptrace is denied here";
    }
    ptracehelper_detach(child.pid());

    {
        clogtest::CLogCapture log;
        pathtest::writeFile(conf, "[general]\nenablePtrace = false\n");
        ips2_discovery_result* result = nullptr;
        EXPECT_FALSE(tryInitReading(child.pid(), &result, IPS2_DISCOVERY_FLAG_LINUX_FORCE_PTRACE));
        EXPECT_EQ(nullptr, result);
        EXPECT_TRUE(
            log.contains("ptrace is not enabled. (pid " + std::to_string(child.pid()) + ")"));
    }
    struct Case {
        const char* name;
        const char* conf;
    };
    const Case cases[] = {
        {"forked helper", "[general]\nenablePtrace = true\n"},
        {"from the calling thread", "[general]\nenablePtrace = yes\nnoForkBeforePtrace = on\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pathtest::writeFile(conf, c.conf);
        clogtest::CLogCapture log;
        ips2_discovery_result* result = nullptr;
        ASSERT_TRUE(tryInitReading(child.pid(), &result, IPS2_DISCOVERY_FLAG_LINUX_FORCE_PTRACE));
        EXPECT_TRUE(log.contains("Forcing retry with ptrace for pid"));
        ips2_reader reader;
        ASSERT_EQ(IPS2_OK, ips2_reader_init_discovery_result_reader(&reader, result));
        ips2_snapshot snapshot;
        ASSERT_EQ(IPS2_OK, ips2_snapshot_init_from_reader(&snapshot, &reader, 0));
        ips2_discovery_result_free(child.pid(), result);
        ips2_accessor accessor{};
        ASSERT_EQ(IPS2_OK, ips2_accessor_init_with_snapshot(&accessor, &snapshot));
        EXPECT_EQ(78u, pgidOf(&accessor));
        ips2_accessor_close(&accessor);
    }
}

// The helper is forked from a process whose other threads may hold any lock (here one inside a
// log listener). It must get through without taking one, and leave the logging to the parent.
TEST_F(DiscoveryTest, ForkedHelperTakesNoLockOfTheParentAndReportsThroughIt)
{
    pathtest::ScratchDirectory scratch;
    const std::string conf = scratch / "zemboagentproc.conf";
    pathtest::writeFile(conf, "[general]\nenablePtrace = true\n");
    pg_setAgentProcConfPathForTesting(conf.c_str());
    StoreChild child(79);
    ASSERT_TRUE(child.ready());
    if (ptracehelper_attachAndWait(child.pid()) != PTRACEHELPER_ATTACHED) {
        GTEST_SKIP() << "ptrace is denied here";
    }
    ptracehelper_detach(child.pid());

    struct Listener {
        std::mutex mutex;
        std::vector<std::string> lines;
        static void write(unsigned int, const char* text, void* user)
        {
            auto* self = static_cast<Listener*>(user);
            std::lock_guard lock(self->mutex);
            if (std::strncmp(text, "stall", 5) == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            self->lines.emplace_back(text);
        }
        bool contains(const std::string& part)
        {
            std::lock_guard lock(mutex);
            return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
                return line.find(part) != std::string::npos;
            });
        }
    } listener;
    const int id = zq_log_addListener(nullptr, &Listener::write, &listener);
    std::atomic<bool> done{false};
    std::thread staller([&] {
        while (!done) {
            zq_log(ZQ_LOG_INFO, "stall");
        }
    });
    const auto start = std::chrono::steady_clock::now();
    ips2_discovery_result* result = nullptr;
    const bool found = tryInitReading(child.pid(), &result, IPS2_DISCOVERY_FLAG_LINUX_FORCE_PTRACE);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ips2_discovery_result_free(child.pid(), result);

    // A process without a store: the helper's finding comes back to the parent's log.
    std::fflush(nullptr);
    const pid_t bare = fork();
    if (bare == 0) {
        prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
        sleep(30);
        _exit(0);
    }
    result = nullptr;
    EXPECT_FALSE(tryInitReading(bare, &result, IPS2_DISCOVERY_FLAG_LINUX_FORCE_PTRACE));
    EXPECT_EQ(nullptr, result);
    kill(bare, SIGKILL);
    waitpid(bare, nullptr, 0);
    done = true;
    staller.join();
    zq_log_removeListener(id);

    EXPECT_TRUE(found);
    EXPECT_LT(elapsed, std::chrono::seconds(4)) << "the helper had to be killed";
    EXPECT_TRUE(
        listener.contains("IPS2 tryInitReading: Failed to init mmap: start address not found (" +
                          std::to_string(bare) + ")"));
}

TEST(PtraceHelper, HelperThatOverrunsIsKilled)
{
    std::fflush(nullptr);
    const pid_t sleeper = fork();
    if (sleeper == 0) {
        sleep(30);
        _exit(0);
    }
    int status = 0;
    EXPECT_FALSE(
        ptracehelper_waitOrKillHelperProcess0(sleeper, &status, 50'000'000, 2'000'000'000));
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(SIGKILL, WTERMSIG(status));

    std::fflush(nullptr);
    const pid_t quick = fork();
    if (quick == 0) {
        _exit(3);
    }
    ASSERT_TRUE(
        ptracehelper_waitOrKillHelperProcess0(quick, &status, 2'000'000'000, 1'000'000'000));
    EXPECT_EQ(3, WEXITSTATUS(status));

    errno = 0;
    EXPECT_FALSE(ptracehelper_waitOrKillHelperProcess0(0, &status, 1, 1));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_FALSE(ptracehelper_waitOrKillHelperProcess0(getpid(), &status, 1, 1));
    EXPECT_EQ(EINVAL, errno);
}

} // namespace
