/*
 * Drives memory dump reporting from a dump folder on disk to support alert requests arriving at an
 * in-process server. A scan turns new dump folders into alerts, the alerts wait in a pending list,
 * a sender tries the configured addresses in order, and a handler ties these steps together under
 * a lock file and saves what was reported. The fixture tests first take the steps singly and then
 * as whole cycles, reading results from the server's record, the log and the folder. The last test
 * forks processes to show that one holder of the lock at a time runs cycles.
 */
#include <agent/supportalert/MemoryDumpMessageSender.h>
#include <agent/supportalert/SingleProcessMemoryDumpHandler.h>
#include <agent/supportalert/SupportAlertManager.h>
#include <agent/supportalert/checkMemoryDumpAlerts.h>

#include "DumpFolderTestSupport.h"
#include "ReportTestSupport.h"

#include <util/ProcessThreadMutex.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace memorydumpreporttest {

namespace fs = std::filesystem;
using namespace agent::supportalert;
using dumpfoldertest::makeDump;
using dumpfoldertest::nowSeconds;
using dumpfoldertest::setModificationTime;
using dumpfoldertest::stampOf;
using dumpfoldertest::summaryOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class MemoryDumpReportTest : public ::testing::Test {
protected:
    // The harness gets the scratch path as its data storage, so this is the folder the code under
    // test works on. The fixture does not create it; each test that needs it does so itself.
    fs::path dumps() const { return m_scratch.path() / "memorydump"; }

    void setCollectors(std::map<std::int32_t, agent::configuration::DumpSupportingCollector> c)
    {
        m_harness.agentObject->setCollectors(std::move(c));
    }

    // Runs one scan against the caller's manager, which remembers the names it has seen, so a
    // second call with the same manager returns only dumps that are new since the first. With
    // false as the last argument no store file appears, as the first test checks.
    agent::supportalert::Alerts check(ISupportAlertManager& manager)
    {
        Alerts alerts;
        checkMemoryDumpAlerts(*m_harness.agentObject, manager, alerts, false);
        return alerts;
    }

    // The sender gets a pointer to m_pending, so a test appends the scanned alerts there before it
    // calls send(). The harness must outlive the sender, which works with its agent and
    // dispatcher.
    std::unique_ptr<MemoryDumpMessageSender> makeSender()
    {
        return std::make_unique<MemoryDumpMessageSender>(
            *m_harness.agentObject, &m_pending, "debugSingleProcessMemoryDumpHandler",
            m_harness.agentObject->getDispatcher2(), 60000000, "SingleProcessMemoryDumpHandler");
    }

    std::vector<std::string> logLines(const std::string& part) const
    {
        return m_harness.log->containing(part);
    }

    // Declaration order matters: m_harness is initialised from the path of m_scratch, so the
    // scratch folder has to come first. It also goes last on destruction, after the agent working
    // in it.
    pathtest::ScratchDirectory m_scratch;
    reporttest::ReportHarness m_harness{m_scratch.path()};
    PendingAlerts m_pending;
};

// Protocol strings carry a length and need not end in a zero byte, so the text is built from both
// fields. A missing field gives "<absent>" and a present one of length 0 gives "", which keeps the
// two apart in assertions.
std::string stringOf(const Protocols__Dispatching__String* text)
{
    return text == nullptr
               ? "<absent>"
               : std::string(reinterpret_cast<const char*>(text->value.data), text->value.len);
}

TEST_F(MemoryDumpReportTest, OneRequestPerNewDumpWithConsecutiveIds)
{
    fs::create_directories(dumps());
    const std::int64_t now = nowSeconds();
    // A dump folder's name is a time stamp, an underscore and the process id. The alert's
    // timestamp and pid expected below both come from it: "_41" becomes pid 41.
    const std::string first = stampOf(now - 10) + "_41";
    const std::string second = stampOf(now - 20) + "_42";
    makeDump(dumps(), first, summaryOf("java"), 100);
    makeDump(dumps(), second, summaryOf("go"), 10);
    SupportAlertManager manager(m_harness.log.get(), {}, dumps().string(), dumps().string());
    Alerts alerts = check(manager);
    ASSERT_EQ(alerts.size(), 2U);
    // The scan promises no order here, so sorting by pid makes alerts[0] the dump of process 41.
    std::sort(alerts.begin(), alerts.end(),
              [](const auto& a, const auto& b) { return a->pid < b->pid; });
    const auto& a = *alerts[0];
    EXPECT_EQ(a.contenttype, PROTOCOLS__DISPATCHING__CONTENT__TYPE__SUPPORT_ALERT);
    EXPECT_TRUE(a.has_contenttype);
    EXPECT_EQ(a.alerttype, 22);
    EXPECT_EQ(a.entitytype, 1);
    // The stamp has a resolution of seconds while the alert counts milliseconds: a stamp for
    // second 990 is expected as 990000.
    EXPECT_EQ(a.timestamp, static_cast<std::uint64_t>((now - 10) * 1000));
    EXPECT_EQ(stringOf(a.description), summaryOf("java"));
    // The problem code has to be present but empty, which is not the same message as one without
    // the field.
    ASSERT_NE(a.problemcode, nullptr);
    EXPECT_EQ(a.problemcode->value.len, 0U);
    EXPECT_EQ(a.pid, 41U);
    EXPECT_EQ(a.osiid, m_harness.agentObject->getOsiId());
    EXPECT_EQ(stringOf(a.version), "1.2.3");
    EXPECT_EQ(stringOf(a.hostname), m_harness.agentObject->getHostName());
    EXPECT_EQ(stringOf(a.processname), "shop");
    EXPECT_EQ(stringOf(a.commandline), "app --run");
    ASSERT_EQ(a.n_artifacts, 1U);
    EXPECT_EQ(stringOf(a.artifacts[0]->name), first);
    // The size covers the whole dump folder: the 100 passed to makeDump plus the length of the
    // summary text.
    EXPECT_EQ(a.artifacts[0]->size, 100U + summaryOf("java").size());
    EXPECT_TRUE(a.artifacts[0]->sensitive);
    EXPECT_FALSE(a.description->has_ccsid) << "UTF-8 is the default";
    // Either dump may have been scanned first and got the lower id, so only the distance between
    // the ids is fixed.
    EXPECT_EQ(std::abs(alerts[1]->alertid - alerts[0]->alertid), 1);
    // The mask 07777 keeps the special bits along with the permissions. 01777 lets every user
    // create entries, while the sticky bit stops users from removing each other's dumps.
    EXPECT_EQ(pathtest::modeOf(dumps().string()) & 07777, 01777);
    EXPECT_EQ(manager.artifactCount(), 2U);
    EXPECT_TRUE(check(manager).empty()) << "reported once";
    EXPECT_FALSE(fs::exists(dumps() / "supportalertstore")) << "the handler saves, not the check";
}

TEST_F(MemoryDumpReportTest, AFolderThatCannotBeMadeIsWarnedAboutAndNothingIsScanned)
{
    // The data-storage path is a file: nothing can be made below it.
    const fs::path blocked = m_scratch.path() / "blocked";
    pathtest::writeFile(blocked.string(), "a file where a folder belongs");
    // Needs a harness of its own, because the fixture's data storage is a usable folder.
    reporttest::ReportHarness harness(blocked);
    SupportAlertManager manager(harness.log.get(), {}, dumps().string(), dumps().string());
    // An added name marks the manager as changed. Had the check saved its state, the mark would be
    // gone, which is what the last assertion looks at.
    manager.addArtifact("x");
    Alerts alerts;
    checkMemoryDumpAlerts(*harness.agentObject, manager, alerts, true);
    EXPECT_TRUE(alerts.empty());
    // The match ends at the colon, since the reason that follows comes from the operating system
    // and may differ between platforms.
    EXPECT_EQ(harness.log
                  ->containing("MemoryDumpMessageSender cannot create or change permissions of "
                               "directory " +
                               (blocked / "memorydump").string() + ": ")
                  .size(),
              1U);
    EXPECT_TRUE(manager.isChanged()) << "not saved";
}

TEST_F(MemoryDumpReportTest, EntriesAreTriedByPriorityThenIdAndPosition)
{
    // Each entry maps a server id to its priority and its list of addresses.
    setCollectors({{7, {5, {"http://low-a", "http://low-b"}}},
                   {3, {10, {"http://high-3"}}},
                   {2, {10, {"http://high-2a", "http://high-2b"}}}});
    std::vector<std::string> uris;
    for (const CollectorUriEntry& entry : collectorUriEntries(*m_harness.agentObject)) {
        uris.push_back(entry.uri);
    }
    // Priority 10 goes before 5, although id 7 is given first above. Within priority 10, id 2 goes
    // before id 3, and the addresses of one server keep their listed order.
    EXPECT_THAT(uris, ElementsAre("http://high-2a", "http://high-2b", "http://high-3",
                                  "http://low-a", "http://low-b"));
    // uriIdx counts from 0, so 1 stands for a server's second address.
    EXPECT_EQ((CollectorUriEntry{2, 10, 1, "u"}.toString()),
              "(id=2, priority=10, uriIdx=1, uri='u')");
}

TEST_F(MemoryDumpReportTest, TheSenderMovesOnFromAFailingAddressAndConfirmsWhatWasAnswered)
{
    m_harness.agentObject->getRuntimeConfig().setBoolean("debugLogMemoryDumpMessageSenderNative",
                                                         true, 1, false);
    // Three entries share this working address. When ids 0 and -1 fail with it, the cause must be
    // the id and not the connection.
    const std::string good = m_harness.server.url("/communication");
    // A refused address with the higher priority, and server ids 0 and -1, which name no
    // single collector.
    setCollectors({{5, {10, {reporttest::deadUrl()}}},
                   {0, {9, {good}}},
                   {-1, {8, {good}}},
                   {6, {1, {good}}}});
    fs::create_directories(dumps());
    makeDump(dumps(), stampOf(nowSeconds()) + "_1", summaryOf("java"));
    makeDump(dumps(), stampOf(nowSeconds()) + "_2", summaryOf("java"));
    SupportAlertManager manager(m_harness.log.get(), {}, dumps().string(), dumps().string());
    m_pending.append(check(manager));
    auto sender = makeSender();
    sender->send();

    EXPECT_TRUE(sender->failedArtifacts.empty());
    const auto received = m_harness.received();
    ASSERT_EQ(received.size(), 2U);
    // Two requests are pending but the failure is logged once, so the second request does not
    // start again at the refused entry. The tries run by priority: 5, 0, -1 and then 6, which
    // takes both.
    EXPECT_EQ(logLines("MemoryDumpMessageSender: sendSync failed with collector (id=5").size(), 1U);
    EXPECT_THAT(logLines("MemoryDumpMessageSender: sendSync failed with collector (id=0")[0],
                HasSubstr(": id != ANY_SERVER"));
    EXPECT_THAT(logLines("MemoryDumpMessageSender: sendSync failed with collector (id=-1")[0],
                HasSubstr(": id != ALL_SERVERS"));
    EXPECT_EQ(logLines("MemoryDumpMessageSender: resetting to connection").size(), 4U)
        << "both requests went to the one entry that answered";
    EXPECT_EQ(logLines("MemoryDumpMessageSender: response: (contenttype=8, alertid=").size(), 2U);
    EXPECT_EQ(logLines("MemoryDumpMessageSender: finished processing").size(), 1U);
}

TEST_F(MemoryDumpReportTest, WhenEveryAddressFailsTheNamesStayFailed)
{
    m_harness.agentObject->getRuntimeConfig().setBoolean("debugLogMemoryDumpMessageSenderNative",
                                                         true, 1, false);
    // The same dead address is listed twice on purpose: each position in the list counts as a try
    // of its own.
    setCollectors({{5, {10, {reporttest::deadUrl(), reporttest::deadUrl()}}}});
    fs::create_directories(dumps());
    const std::string name = stampOf(nowSeconds()) + "_1";
    makeDump(dumps(), name, summaryOf("java"));
    SupportAlertManager manager(m_harness.log.get(), {}, dumps().string(), dumps().string());
    m_pending.append(check(manager));
    auto sender = makeSender();
    sender->send();
    // The sender hands back the dump's folder name, which the handler needs to drop it from the
    // reported names and try again later.
    EXPECT_THAT(
        std::vector<std::string>(sender->failedArtifacts.begin(), sender->failedArtifacts.end()),
        ElementsAre(name));
    // A refused connection may surface as a failed send or as a missing response. Only the sum is
    // fixed: one line for each of the two addresses.
    EXPECT_EQ(logLines("MemoryDumpMessageSender: sendSync failed with collector").size() +
                  logLines("did not receive any response").size(),
              2U);
    EXPECT_EQ(logLines("MemoryDumpMessageSender: tried all URI's").size(), 1U);
    EXPECT_TRUE(m_harness.received().empty());
}

TEST_F(MemoryDumpReportTest, TheHandlerRegistersAndReportsAFailedDumpInTheNextCycle)
{
    setCollectors({{5, {10, {reporttest::deadUrl()}}}});
    auto& runtime = m_harness.agentObject->getRuntimeConfig();
    runtime.setBoolean("debugSingleProcessMemoryDumpHandler", true, 1, false);
    // In this mode the constructor registers an event with the message center. The double just
    // records it, so the test decides when a cycle runs by calling the recorded handler.
    SingleProcessMemoryDumpHandler handler(*m_harness.agentObject,
                                           SingleProcessMemoryDumpHandler::Mode::DISPATCHER);
    const auto events = m_harness.center->events();
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].options.name, "SingleProcessMemoryDumpHandler");
    EXPECT_EQ(events[0].options.periodFactor, 6);
    EXPECT_TRUE(events[0].options.runWhenInactive);
    EXPECT_EQ(events[0].contentType, PROTOCOLS__DISPATCHING__CONTENT__TYPE__AGENT_TIMESERIES_V3);

    fs::create_directories(dumps());
    const std::string name = stampOf(nowSeconds()) + "_1";
    makeDump(dumps(), name, summaryOf("java"));
    makeDump(dumps(), "old_1", "");
    // Puts the modification time 8 * 86400 = 691200 seconds, or eight days, into the past, which
    // is old enough for the cycle to delete the dump.
    setModificationTime(dumps() / "old_1", nowSeconds() - 8 * 86400);
    // The handler returns no message for the center to send, because alerts leave through the
    // sender instead.
    EXPECT_EQ(events[0].handler(m_harness.agentObject->getDispatcher2().getMessageAllocator()),
              nullptr);
    EXPECT_FALSE(fs::exists(dumps() / "old_1")) << "aged";
    EXPECT_TRUE(m_harness.received().empty());
    EXPECT_EQ(logLines("lock acquired, loading state").size(), 1U);
    // The failed name must not be in the saved state. If it stayed there, later cycles would take
    // the dump for reported and never send it.
    EXPECT_EQ(logLines("saved state of supportAlertManager: (storedDir=" + dumps().string() +
                       ", supportAlertLogDir=" + dumps().string() + ", changed=0, artifacts={})")
                  .size(),
              1U)
        << "the failed dump is forgotten again";

    // The same handler now finds a working address, so the retry depends on the collectors being
    // read again in each cycle.
    setCollectors({{5, {10, {m_harness.server.url("/communication")}}}});
    handler.runCycle();
    ASSERT_EQ(m_harness.received().size(), 1U);
    EXPECT_EQ(m_harness.received()[0].artifact, name);
    EXPECT_EQ(logLines("lock acquired, loading state").size(), 1U) << "loaded once per lock";
    EXPECT_EQ(logLines("removing previously failed artifacts: {\"" + name + "\"}").size(), 1U);
    handler.runCycle();
    EXPECT_EQ(m_harness.received().size(), 1U) << "reported once";

    // The store kept what was reported.
    SupportAlertManager loaded(m_harness.log.get(), {}, dumps().string(), dumps().string());
    agent::communication::MessageAllocator allocator(1 << 16);
    // A new manager knows no names until it loads the store, so finding the name shows that it
    // reached the disk and not just the handler's memory.
    loaded.loadState(allocator);
    EXPECT_TRUE(loaded.containsArtifact(name));
    handler.shutdown();
}

TEST_F(MemoryDumpReportTest, WithTheDebugSwitchOffACycleLogsNothing)
{
    SingleProcessMemoryDumpHandler handler(*m_harness.agentObject,
                                           SingleProcessMemoryDumpHandler::Mode::DISPATCHER);
    // Clearing after construction leaves only the lines of the cycle itself to be judged.
    m_harness.log->clear();
    handler.runCycle();
    EXPECT_TRUE(logLines("SingleProcessMemoryDumpHandler").empty());
    handler.shutdown();
}

TEST_F(MemoryDumpReportTest, APlantedLinkAtTheLockFileIsNotFollowed)
{
    pathtest::ScratchDirectory elsewhere;
    const fs::path victim = elsewhere.path() / "victim";
    pathtest::writeFile(victim.string(), "precious");
    fs::create_directories(dumps());
    // The link carries the lock file's name, which is the mutex name plus ".lock", and has to
    // exist before the first cycle tries to open it. A cycle that followed it would open the file
    // in the other folder.
    fs::create_symlink(victim, dumps() / "ZQ_SingleProcessMemoryDumpHandlerMutex.lock");
    SingleProcessMemoryDumpHandler handler(*m_harness.agentObject,
                                           SingleProcessMemoryDumpHandler::Mode::DISPATCHER);
    handler.runCycle();
    std::ifstream in(victim);
    std::string content;
    std::getline(in, content);
    EXPECT_EQ(content, "precious");
    handler.shutdown();
}

TEST_F(MemoryDumpReportTest, TheThreadModeRunsCyclesAndReleasesTheLockWhenDestroyed)
{
    fs::create_directories(dumps());
    makeDump(dumps(), "old_1", "");
    setModificationTime(dumps() / "old_1", nowSeconds() - 8 * 86400);
    auto handler = std::make_unique<SingleProcessMemoryDumpHandler>(
        *m_harness.agentObject, SingleProcessMemoryDumpHandler::Mode::THREAD, 20000);
    // The cycle runs on the handler's own thread, so the test polls for its effect and gives up
    // after 10 seconds. The steady clock keeps that limit unaffected by changes to the system
    // time.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (fs::exists(dumps() / "old_1") && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(fs::exists(dumps() / "old_1"));
    // A second mutex object for the same folder and name competes with the handler's, even though
    // both are in one process.
    util::ProcessThreadMutex other(dumps().string(), "ZQ_SingleProcessMemoryDumpHandlerMutex");
    EXPECT_FALSE(other.tryLock()) << "the timer thread holds it";
    const auto before = std::chrono::steady_clock::now();
    // Destruction has to end the timer thread and free the lock before it returns, since tryLock()
    // follows at once. The limit of 5 seconds catches a destructor that sits out a long wait.
    handler.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    EXPECT_TRUE(other.tryLock()) << "released on the timer thread";
    other.unlock();
}

TEST_F(MemoryDumpReportTest, AnUnknownModeNeverRunsACycle)
{
    SingleProcessMemoryDumpHandler handler(
        *m_harness.agentObject, static_cast<SingleProcessMemoryDumpHandler::Mode>(7), 1000);
    // Gives a thread, had one been started, time to create the lock file before its absence is
    // checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(m_harness.center->events().empty());
    EXPECT_FALSE(fs::exists(dumps() / "ZQ_SingleProcessMemoryDumpHandlerMutex.lock"));
}

/// Waits at most 30 s for the child; kills it when it does not end. Its exit status, or -1.
int waitBounded(pid_t child)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
        // WNOHANG makes waitpid return 0 while the child still runs, so the loop can keep to its
        // time limit.
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) {
            // A child ended by a signal has no exit status and gives -1, like one that ran out of
            // time.
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return -1;
}

/// A process that waits for a byte on the pipe, runs one cycle of a handler of its own over
/// the folder and exits 0 when the old dump is still there, 1 when its cycle aged it.
pid_t forkCycleProcess(const fs::path& dataStorage, int (&go)[2])
{
    if (::pipe(go) != 0) {
        return -1;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        char byte = 0;
        ::close(go[1]);
        // Blocks until the parent writes its byte, which lets the test choose when the cycle runs.
        // End of file or an error ends the child with 3, so it can't pass for a result of 0 or 1.
        if (::read(go[0], &byte, 1) != 1) {
            ::_exit(3);
        }
        // Stays 2 when an exception comes before the folder is looked at. The catch-all and the
        // _exit below keep the child from returning into the test body, where it would run the
        // parent's assertions a second time.
        int result = 2;
        try {
            // Built after the fork and in the child, so the threads it starts belong to this
            // process.
            reporttest::ReportHarness harness(dataStorage);
            SingleProcessMemoryDumpHandler handler(
                *harness.agentObject, SingleProcessMemoryDumpHandler::Mode::DISPATCHER);
            handler.runCycle();
            result = fs::exists(dataStorage / "memorydump" / "old_1") ? 0 : 1;
            handler.shutdown();
        } catch (...) {
        }
        ::_exit(result);
    }
    ::close(go[0]);
    return child;
}

TEST(MemoryDumpLockTest, OnlyTheProcessHoldingTheLockRunsACycle)
{
    pathtest::ScratchDirectory scratch;
    // Both children are forked before this process starts any thread of its own.
    int firstGo[2];
    int secondGo[2];
    // fork() copies only the calling thread. A mutex held by another thread at that moment would
    // stay locked in the child for good, hence the forks before any harness exists.
    const pid_t first = forkCycleProcess(scratch.path(), firstGo);
    const pid_t second = forkCycleProcess(scratch.path(), secondGo);
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    // The lock file lives in the dump folder, which the dump writers make.
    fs::create_directories(scratch.path() / "memorydump");
    {
        // The inner block destroys this handler and its harness before the second child gets its
        // byte.
        reporttest::ReportHarness harness(scratch.path());
        SingleProcessMemoryDumpHandler handler(*harness.agentObject,
                                               SingleProcessMemoryDumpHandler::Mode::DISPATCHER);
        handler.runCycle(); // takes the lock
        // Created after the parent's cycle, which would otherwise delete it before the child could
        // show whether it ran one.
        makeDump(scratch.path() / "memorydump", "old_1", "");
        setModificationTime(scratch.path() / "memorydump" / "old_1", nowSeconds() - 8 * 86400);

        EXPECT_EQ(::write(firstGo[1], "g", 1), 1);
        EXPECT_EQ(waitBounded(first), 0) << "the other process skipped its cycle";
        handler.shutdown();
    }
    EXPECT_EQ(::write(secondGo[1], "g", 1), 1);
    // The folder and the old dump are the same as for the first child. Only the lock has changed,
    // so exit status 1 can be put down to its release.
    EXPECT_EQ(waitBounded(second), 1) << "once released, the other process takes over";
    ::close(firstGo[1]);
    ::close(secondGo[1]);
}

} // namespace memorydumpreporttest
