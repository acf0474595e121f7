/*
 * Checks how configuration records in shared memory are stored by one process and read by others,
 * and how their lock recovers when the process holding it dies, execs or stops. The shared memory
 * is set up before a test forks, so the children work on the same records as the test process.
 * Children report through their exit status and, where the order matters, through a byte written
 * to a pipe after locking. The later tests take the lock directly with RecordLock and then expect
 * ordinary store and read calls to finish in limited time.
 */
#include <agent/configuration/AgentMonitoringConfiguration.h>
#include <agent/configuration/AgentPathSamplingConfiguration.h>
#include <agent/multiprocess/RecordLock.h>
#include <agent/multiprocess/SharedConfigurationRecords.h>
#include <agent/multiprocess/SharedMemoryManager.h>

#include <instrumentation/core/Ruleset.h>
#include <protocols/messages/configuration/Ruleset.pb-c.h>

#include <ForkedChildren.h>
#include <LogTestSupport.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sharedrecordstest {

using agent::AgentMonitoringMode;
using agent::configuration::AgentMonitoringConfiguration;
using agent::configuration::AgentPathSamplingConfiguration;
using agent::multiprocess::SharedConfigurationRecords;
using agent::multiprocess::SharedMemoryManager;
using agent::multiprocess::SharedRuntimeConfiguration;
using testsupport::ChildGuard;

/// A rule set message of one sensor whose key has the given length.
struct RulesetMessage {
    // The protobuf-c structs hold plain pointers into this object: ruleset to sensors, sensors to
    // sensor, sensor to key and uuid. It must therefore outlive the store call that packs it.
    explicit RulesetMessage(std::int64_t revisionSum, std::size_t keyLength = 8)
        : key(keyLength, 'k')
    {
        // The init functions overwrite the whole struct, so they have to run before the fields are
        // filled in.
        protocols__messages__configuration__ruleset__init(&ruleset);
        protocols__messages__configuration__sensor__init(&sensor);
        protocols__messages__uuid__init(&uuid);
        uuid.uuidlsb = 1;
        uuid.uuidmsb = 2;
        sensor.key = key.data();
        sensor.revision = 3;
        sensor.uuid = &uuid;
        sensors[0] = &sensor;
        ruleset.sensorrevisionsum = revisionSum;
        ruleset.n_sensors = 1;
        ruleset.sensors = sensors;
    }
    // A copy would still point into the object it was copied from.
    RulesetMessage(const RulesetMessage&) = delete;

    std::size_t packedSize() const { return protobuf_c_message_get_packed_size(&ruleset.base); }

    /// Resizes the key so that the message packs into exactly `size` bytes.
    void packTo(std::size_t size)
    {
        // Twice: the length prefixes grow with the key.
        for (int round = 0; round < 2; ++round) {
            // Overhead is what the message needs besides the key text. Going from an 8-byte key to
            // 0x1ffff bytes in total, the length prefixes of the key and of the enclosing sensor
            // grow from one byte to three, so the first round ends 4 bytes too long; the second
            // measures the larger overhead and hits the size. The size must exceed the overhead,
            // as the subtraction is unsigned.
            const std::size_t overhead = packedSize() - key.size();
            key.assign(size - overhead, 'k');
            // The assignment may have moved the string's buffer, so the message gets the new
            // address.
            sensor.key = key.data();
        }
    }

    std::string key;
    Protocols__Messages__Configuration__Ruleset ruleset;
    Protocols__Messages__Configuration__Sensor sensor;
    Protocols__Messages__Uuid uuid;
    Protocols__Messages__Configuration__Sensor* sensors[1];
};

// Tests the condition before the clock, so a condition that already holds succeeds whatever the
// timeout. The steady clock keeps a change of the system time from cutting the wait short or
// stretching it.
template <class Predicate>
bool within(std::chrono::milliseconds timeout, Predicate done)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

const std::string RUNTIME_TEXT = R"({"revision":7,"switches":{"a":true}})";

/// The checks of a process that reads what the companion stored.
bool seesEverything(SharedConfigurationRecords& records)
{
    SharedRuntimeConfiguration::Content runtime;
    AgentMonitoringConfiguration monitoring;
    AgentPathSamplingConfiguration pathSampling;
    instrumentation::core::Ruleset ruleset;
    // The order within each group matters: the read fills the local object that the next terms
    // look at, and the chain ends at the first false. Runtime configuration and rule set are also
    // asked with their own revisions, 7 and 11, which must not count as a change.
    return records.hasRuntimeConfigurationChanged(0) &&
           !records.hasRuntimeConfigurationChanged(7) &&
           records.readRuntimeConfiguration(runtime) && runtime.revision == 7 &&
           runtime.text == RUNTIME_TEXT && records.hasAgentMonitoringConfigurationChanged(0) &&
           records.readAgentMonitoringConfiguration(monitoring) && monitoring.getRevision() == 3 &&
           monitoring.getAgentMonitoringMode() == AgentMonitoringMode::DISCOVERY &&
           records.hasAgentPathSamplingConfigurationChanged(0) &&
           records.readAgentPathSamplingConfiguration(pathSampling) &&
           pathSampling.getRevision() == 4 &&
           pathSampling.getAdaptiveSamplingRootPathThreshold() == 250 &&
           records.hasCustomRulesetChanged(0) && !records.hasCustomRulesetChanged(11) &&
           records.readCustomRuleset(ruleset) && ruleset.revision == 11 &&
           ruleset.sensors.size() == 1;
}

TEST(SharedConfigurationRecordsTest, ACompanionChildStoresAndTheParentAndASiblingSeeIt)
{
    SharedMemoryManager memory(0, "", 0);
    SharedConfigurationRecords records(&memory, nullptr);
    EXPECT_FALSE(records.hasRuntimeConfigurationChanged(-1));

    // The sibling is forked first and polls, as a worker does.
    const pid_t sibling = ::fork();
    ASSERT_NE(-1, sibling);
    if (sibling == 0) {
        // None of the revisions stored below is -1, so each of the four turns true once its record
        // is in place. Waiting for all of them is needed because the companion stores them one
        // after another.
        const bool stored = within(std::chrono::seconds(20), [&] {
            return records.hasRuntimeConfigurationChanged(-1) &&
                   records.hasAgentMonitoringConfigurationChanged(-1) &&
                   records.hasAgentPathSamplingConfigurationChanged(-1) &&
                   records.hasCustomRulesetChanged(-1);
        });
        ::_exit(stored && seesEverything(records) ? 0 : 1);
    }
    ChildGuard siblingGuard(sibling);
    const pid_t companion = ::fork();
    ASSERT_NE(-1, companion);
    if (companion == 0) {
        // Stores in the kinds' usual order, the runtime configuration last.
        SharedConfigurationRecords own(&memory, nullptr);
        RulesetMessage ruleset(11);
        const bool ok =
            own.storeAgentMonitoringConfiguration(
                AgentMonitoringConfiguration(3, AgentMonitoringMode::DISCOVERY)) &&
            own.storeAgentPathSamplingConfiguration(AgentPathSamplingConfiguration(4, 250)) &&
            own.storeCustomRuleset(&ruleset.ruleset) &&
            own.storeRuntimeConfiguration(7, RUNTIME_TEXT.data(), RUNTIME_TEXT.size());
        ::_exit(ok ? 0 : 1);
    }
    ChildGuard companionGuard(companion);
    // Once the companion has ended its stores are done, so the parent's own check at the end needs
    // no polling.
    EXPECT_EQ(0, companionGuard.exitCode());
    EXPECT_EQ(0, siblingGuard.exitCode());
    EXPECT_TRUE(seesEverything(records));
}

TEST(SharedConfigurationRecordsTest, RevisionRuleCapacitiesAndTheNulCut)
{
    SharedMemoryManager memory(0, "", 0);
    SharedConfigurationRecords records(&memory, nullptr);
    // With nothing stored no revision counts as changed, not even -1, so a reader is not sent to
    // an empty record.
    for (std::int64_t revision : {-1, 0, 7}) {
        EXPECT_FALSE(records.hasRuntimeConfigurationChanged(revision));
        EXPECT_FALSE(records.hasCustomRulesetChanged(revision));
    }
    SharedRuntimeConfiguration::Content content;
    EXPECT_FALSE(records.readRuntimeConfiguration(content));

    const std::string longest(SharedRuntimeConfiguration::MAX_TEXT_LENGTH, 'x');
    ASSERT_TRUE(records.storeRuntimeConfiguration(7, longest.data(), longest.size()));
    // The stored revision is compared for being different, not for being newer: with 7 stored, a
    // caller at 7 sees no change, while callers at 5 and at 9 both do.
    EXPECT_FALSE(records.hasRuntimeConfigurationChanged(7));
    EXPECT_TRUE(records.hasRuntimeConfigurationChanged(5)); // a lower one counts too
    EXPECT_TRUE(records.hasRuntimeConfigurationChanged(9));
    const std::string tooLong(SharedRuntimeConfiguration::MAX_TEXT_LENGTH + 1, 'y');
    EXPECT_FALSE(records.storeRuntimeConfiguration(8, tooLong.data(), tooLong.size()));
    EXPECT_FALSE(records.storeRuntimeConfiguration(8, "x", 0));
    EXPECT_FALSE(records.storeRuntimeConfiguration(8, nullptr, 3));
    // The three refused stores left both text and revision as they were.
    ASSERT_TRUE(records.readRuntimeConfiguration(content));
    EXPECT_EQ(7, content.revision);
    EXPECT_EQ(longest, content.text);

    const char embedded[] = {'a', 'b', '\0', 'c', 'd'};
    // The revision needs more than 32 bits, which shows that it is kept in full. Five bytes of
    // text are handed over, but what is read back ends at the first zero byte.
    ASSERT_TRUE(records.storeRuntimeConfiguration(0x123456789LL, embedded, sizeof embedded));
    ASSERT_TRUE(records.readRuntimeConfiguration(content));
    EXPECT_EQ(0x123456789LL, content.revision);
    EXPECT_EQ("ab", content.text);

    RulesetMessage fits(5);
    fits.packTo(agent::multiprocess::SharedCustomRuleset::MAX_PACKED_SIZE);
    // 131071 bytes, the largest message that is accepted; 131072 is refused below and the rule set
    // with revision 5 remains.
    ASSERT_EQ(0x1ffffU, fits.packedSize());
    EXPECT_TRUE(records.storeCustomRuleset(&fits.ruleset));
    RulesetMessage over(6);
    over.packTo(agent::multiprocess::SharedCustomRuleset::MAX_PACKED_SIZE + 1);
    ASSERT_EQ(0x20000U, over.packedSize());
    EXPECT_FALSE(records.storeCustomRuleset(&over.ruleset));
    EXPECT_FALSE(records.storeCustomRuleset(nullptr));
    instrumentation::core::Ruleset ruleset;
    ASSERT_TRUE(records.readCustomRuleset(ruleset));
    EXPECT_EQ(5, ruleset.revision);

    // Monitoring without a mode after one with a mode clears both fields.
    records.storeAgentMonitoringConfiguration(
        AgentMonitoringConfiguration(1, AgentMonitoringMode::DISCOVERY));
    records.storeAgentMonitoringConfiguration(AgentMonitoringConfiguration(2, std::nullopt));
    // Looks at the raw record, because a stale mode behind a cleared flag could go unnoticed
    // through the read call.
    EXPECT_EQ(0, memory.getSharedAgentMonitoringConfiguration()->hasMode);
    EXPECT_EQ(0, memory.getSharedAgentMonitoringConfiguration()->agentMonitoringMode);
    records.storeAgentPathSamplingConfiguration(AgentPathSamplingConfiguration(3, std::nullopt));
    // Starts with a threshold of 9, so an empty one afterwards must come from the read.
    AgentPathSamplingConfiguration pathSampling(9, 9);
    ASSERT_TRUE(records.readAgentPathSamplingConfiguration(pathSampling));
    EXPECT_EQ(std::nullopt, pathSampling.getAdaptiveSamplingRootPathThreshold());
}

// Keeps the arguments as plain integers, so that the test can compare them with the bare numbers
// it passed.
struct Sink final : agent::multiprocess::IConfigurationUpdateSink {
    void
    propagateConfigUpdates(agent::configuration::ConfigFromServerStates::Changed changed,
                           agent::configuration::ConfigFromServerStates::Source source) override
    {
        calls.emplace_back(changed, source);
    }
    std::vector<std::pair<std::uint32_t, std::int32_t>> calls;
};

TEST(SharedConfigurationRecordsTest, WithoutRecordsStoresSucceedAndNothingEverChanges)
{
    Sink sink;
    SharedConfigurationRecords records(nullptr, &sink);
    RulesetMessage ruleset(1);
    EXPECT_TRUE(records.storeRuntimeConfiguration(1, "x", 1));
    // Without shared memory the arguments do not matter either: a null text of length 0 is
    // accepted here, while an empty text is refused when a record exists.
    EXPECT_TRUE(records.storeRuntimeConfiguration(1, nullptr, 0));
    EXPECT_TRUE(records.storeAgentMonitoringConfiguration(AgentMonitoringConfiguration()));
    EXPECT_TRUE(records.storeAgentPathSamplingConfiguration(AgentPathSamplingConfiguration()));
    EXPECT_TRUE(records.storeCustomRuleset(&ruleset.ruleset));
    EXPECT_FALSE(records.hasRuntimeConfigurationChanged(0));
    EXPECT_FALSE(records.hasAgentMonitoringConfigurationChanged(0));
    EXPECT_FALSE(records.hasAgentPathSamplingConfigurationChanged(0));
    EXPECT_FALSE(records.hasCustomRulesetChanged(0));
    SharedRuntimeConfiguration::Content content;
    AgentMonitoringConfiguration monitoring;
    AgentPathSamplingConfiguration pathSampling;
    instrumentation::core::Ruleset converted;
    EXPECT_FALSE(records.readRuntimeConfiguration(content));
    EXPECT_FALSE(records.readAgentMonitoringConfiguration(monitoring));
    EXPECT_FALSE(records.readAgentPathSamplingConfiguration(pathSampling));
    EXPECT_FALSE(records.readCustomRuleset(converted));
    // Propagation does not depend on the shared memory: the two values reach the sink unchanged.
    records.propagateConfigUpdates(
        static_cast<agent::configuration::ConfigFromServerStates::Changed>(4),
        static_cast<agent::configuration::ConfigFromServerStates::Source>(2));
    ASSERT_EQ(1U, sink.calls.size());
    EXPECT_EQ(4U, sink.calls[0].first);
    EXPECT_EQ(2, sink.calls[0].second);
}

TEST(SharedConfigurationRecordsTest, DamagedLengthsReadAsNotChangedWithOneWarning)
{
    logtest::RecordingLog log(util::Log::LEVEL_WARNING);
    SharedMemoryManager memory(0, "", 0);
    SharedConfigurationRecords records(&memory, nullptr, &log);
    RulesetMessage ruleset(4);
    ASSERT_TRUE(records.storeCustomRuleset(&ruleset.ruleset));
    instrumentation::core::Ruleset converted;
    // A marker that no store here uses; it shows that failed reads leave the target alone.
    converted.revision = 99;
    // Another process wrote a length beyond the record, or a text without an end.
    memory.getSharedCustomRuleset()->packedLength = 1U << 30;
    // The length of 1U << 30 is a gigabyte, far past the 131071 bytes a packed message may have,
    // so the read has to refuse it before using it. The second read finds the same damage and must
    // not log again.
    EXPECT_FALSE(records.readCustomRuleset(converted));
    EXPECT_FALSE(records.readCustomRuleset(converted));
    EXPECT_EQ(99, converted.revision);
    ASSERT_TRUE(records.storeRuntimeConfiguration(3, "{}", 2));
    auto* runtime = memory.getSharedRuntimeConfiguration();
    // Fills the field to its last byte, leaving no terminator within it.
    std::memset(runtime->text, 'z', sizeof runtime->text);
    SharedRuntimeConfiguration::Content content;
    content.revision = 1;
    EXPECT_FALSE(records.readRuntimeConfiguration(content));
    EXPECT_FALSE(records.readRuntimeConfiguration(content));
    EXPECT_EQ(1, content.revision);
    EXPECT_EQ(1U, log.containing("SharedCustomRuleset: stored length").size());
    EXPECT_EQ(1U, log.containing("has no terminated text").size());
    // Bytes that do not decode: no rule set, the target as it was.
    memory.getSharedCustomRuleset()->packedLength = 3;
    // Each 0xff has the continuation bit of a protobuf varint set, so the first field tag does not
    // end within the three bytes. The length itself is acceptable, which takes the read past the
    // length check to the decoder.
    std::memset(memory.getSharedCustomRuleset()->packed, 0xff, 3);
    EXPECT_FALSE(records.readCustomRuleset(converted));
    EXPECT_EQ(99, converted.revision);
}

/// Forks a child that runs `body` and leaves with its result, without the parent's exit work.
template <class F>
pid_t forkRunning(F&& body)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(body());
    }
    return pid;
}

/// Forks a child that takes the record's write (or read) lock, reports, and is killed.
pid_t childDyingInsideTheSection(std::int32_t& word, util::InterprocessMutex& writer, bool writing)
{
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        return -1;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        // The lock has to be taken before the byte is sent: the parent kills on that byte and must
        // find the lock held.
        agent::multiprocess::RecordLock lock(word, writer);
        if (writing) {
            lock.lockWrite();
        } else {
            lock.lockRead({});
        }
        const char byte = 'W';
        [[maybe_unused]] auto n = ::write(ready[1], &byte, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    // The parent's copy of the write end is closed first, so the poll also returns if the child
    // ends early instead of waiting the full 20 seconds.
    pollfd fd{ready[0], POLLIN, 0};
    const bool holding = child > 0 && ::poll(&fd, 1, 20000) == 1;
    ::close(ready[0]);
    // SIGKILL cannot be caught, so the child runs no unlock and no destructor, and the record is
    // left the way a crash leaves it.
    if (child > 0 && holding) {
        ::kill(child, SIGKILL);
        testsupport::exitCodeOf(child);
    }
    return holding ? child : -1;
}

TEST(SharedConfigurationRecordsTest, AWriterKilledInsideItsSectionFreezesNoReader)
{
    SharedMemoryManager memory(0, "", 0);
    SharedConfigurationRecords records(&memory, nullptr);
    ASSERT_TRUE(records.storeRuntimeConfiguration(7, "{}", 2));
    auto* runtime = memory.getSharedRuntimeConfiguration();
    ASSERT_GT(childDyingInsideTheSection(runtime->lock, runtime->writer, true), 0);
    EXPECT_NE(0, runtime->lock);

    // A reader waits past the bound, finds the writer gone and treats the record as not
    // stored: the half-written text is never taken, and the next store counts as a change.
    SharedRuntimeConfiguration::Content content;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(records.readRuntimeConfiguration(content));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // The read did not just give up; it also cleared the dead writer's mark for those who come
    // next.
    EXPECT_EQ(0, runtime->lock);
    EXPECT_FALSE(records.hasRuntimeConfigurationChanged(7));
    ASSERT_TRUE(records.storeRuntimeConfiguration(7, "{\"a\":1}", 7));
    EXPECT_TRUE(records.hasRuntimeConfigurationChanged(6));
    ASSERT_TRUE(records.readRuntimeConfiguration(content));
    EXPECT_EQ("{\"a\":1}", content.text);

    // The next companion's store does not freeze either.
    auto* ruleset = memory.getSharedCustomRuleset();
    // This time no reader cleans up in between: the store itself meets the dead writer's lock and
    // takes over.
    ASSERT_GT(childDyingInsideTheSection(ruleset->lock, ruleset->writer, true), 0);
    RulesetMessage message(12);
    EXPECT_TRUE(records.storeCustomRuleset(&message.ruleset));
    instrumentation::core::Ruleset converted;
    ASSERT_TRUE(records.readCustomRuleset(converted));
    EXPECT_EQ(12, converted.revision);
}

TEST(SharedConfigurationRecordsTest, AWriterThatExecsOrWhosePidIsReusedFreezesNobody)
{
    // The writer's process lives on under its pid in both cases: as another program that no
    // longer maps the record, or as a later process that got the pid. Asking whether that pid
    // exists took either for the writer, and every reader and writer waited for good.
    enum class Gone { EXEC, PID_REUSED };
    struct Case {
        const char* what;
        Gone gone;
        bool nextIsWriter;
    };
    // The exec cases come first because a skip in the pid cases leaves the whole test, and by then
    // they have run.
    for (const Case& c : {Case{"exec, then a reader", Gone::EXEC, false},
                          Case{"exec, then a writer", Gone::EXEC, true},
                          Case{"pid reused, then a reader", Gone::PID_REUSED, false},
                          Case{"pid reused, then a writer", Gone::PID_REUSED, true}}) {
        SCOPED_TRACE(c.what);
        SharedMemoryManager memory(0, "", 0);
        SharedConfigurationRecords records(&memory, nullptr);
        ASSERT_TRUE(records.storeRuntimeConfiguration(7, "{}", 2));
        auto* runtime = memory.getSharedRuntimeConfiguration();

        int ready[2];
        int hold[2];
        ASSERT_EQ(0, ::pipe2(ready, O_CLOEXEC));
        // O_CLOEXEC matters here: after the exec, cat has just the read end, as its standard
        // input. Had it kept its copy of the write end, closing the pipe in the test would not end
        // it.
        ASSERT_EQ(0, ::pipe2(hold, O_CLOEXEC));
        const pid_t writer = ::fork();
        if (writer == 0) {
            agent::multiprocess::RecordLock lock(runtime->lock, runtime->writer);
            lock.lockWrite();
            const char byte = 'W';
            [[maybe_unused]] auto n = ::write(ready[1], &byte, 1);
            // Exec replaces the address space without running destructors, so the lock is left
            // taken while the pid stays in use. In the other case the child waits to be killed.
            if (c.gone == Gone::EXEC) {
                // A program that sits until the test closes the pipe.
                ::dup2(hold[0], STDIN_FILENO);
                ::execl("/bin/cat", "cat", static_cast<char*>(nullptr));
            }
            ::pause();
            ::_exit(0);
        }
        ChildGuard writerGuard(writer);
        ::close(ready[1]);
        pollfd fd{ready[0], POLLIN, 0};
        ASSERT_EQ(1, ::poll(&fd, 1, 20000));
        ::close(ready[0]);
        std::optional<ChildGuard> reuser;
        if (c.gone == Gone::PID_REUSED) {
            ::kill(writer, SIGKILL);
            (void)writerGuard.exitCode();
            // A pid can be given out again once its process has been reaped, hence the exit code
            // is fetched first.
            const pid_t again = testsupport::childWithProcessId(writer, hold[0]);
            if (again < 0) {
                ::close(hold[0]);
                ::close(hold[1]);
                // GTEST_SKIP returns from the function, so the pipe is closed by hand before it.
                GTEST_SKIP() << "cannot choose a process id here: errno " << errno;
            }
            reuser.emplace(again);
            ASSERT_EQ(writer, again);
        }
        // Signal 0 delivers nothing and just asks whether the pid exists. It confirms the setup: a
        // check by pid alone would take the writer for alive.
        ASSERT_EQ(0, ::kill(writer, 0)) << "the pid names a live process";

        // The next reader or writer, in a process of its own so that a freeze fails the test.
        ChildGuard next(forkRunning([&] {
            if (c.nextIsWriter) {
                return records.storeRuntimeConfiguration(8, "{\"c\":3}", 7) ? 0 : 1;
            }
            SharedRuntimeConfiguration::Content content;
            // The half-written record reads as never stored.
            return records.readRuntimeConfiguration(content) ? 1 : 0;
        }));
        EXPECT_EQ(0, next.exitCode());
        // The top byte is left out of the comparison; the writer bit and the reader count lie
        // below it.
        EXPECT_EQ(0, runtime->lock & 0x00ffffff) << "the writer bit is free again";
        ASSERT_TRUE(records.storeRuntimeConfiguration(9, "{\"d\":4}", 7));
        SharedRuntimeConfiguration::Content content;
        ASSERT_TRUE(records.readRuntimeConfiguration(content));
        EXPECT_EQ(9, content.revision);
        EXPECT_EQ("{\"d\":4}", content.text);
        ::close(hold[1]);
        ::close(hold[0]);
    }
}

TEST(SharedConfigurationRecordsTest, AReaderKilledInsideItsSectionFreezesNoWriter)
{
    SharedMemoryManager memory(0, "", 0);
    SharedConfigurationRecords records(&memory, nullptr);
    ASSERT_TRUE(records.storeRuntimeConfiguration(7, "{}", 2));
    auto* runtime = memory.getSharedRuntimeConfiguration();
    ASSERT_GT(childDyingInsideTheSection(runtime->lock, runtime->writer, false), 0);
    // The mask drops the writer bit at the bottom and the top byte, leaving the bits in which a
    // reader's place is counted.
    EXPECT_NE(0, runtime->lock & 0x00fffffe);

    // The writer waits out its bound, drops the dead reader's place and stores.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(records.storeRuntimeConfiguration(8, "{\"b\":2}", 7));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(0, runtime->lock & 0x00ffffff);
    SharedRuntimeConfiguration::Content content;
    ASSERT_TRUE(records.readRuntimeConfiguration(content));
    EXPECT_EQ(8, content.revision);
    EXPECT_EQ("{\"b\":2}", content.text);
    EXPECT_EQ(0, runtime->lock & 0x00ffffff);
}

TEST(SharedConfigurationRecordsTest, AStalledReaderAWriterGaveUpOnKnowsItsCopyMayBeTorn)
{
    using agent::multiprocess::RecordLock;
    // A plain local word is enough, as one thread plays each role in turn.
    std::int32_t word = 0;
    util::InterprocessMutex writerMutex;
    // A hundred looks at this clock pass for one second, so the writer's wait takes little real
    // time.
    std::int64_t now = 1;
    // Every look at the clock is 10 ms later: the writer reaches its bound quickly.
    const agent::multiprocess::SteadyClock clock = [&now] { return now += 10'000'000; };

    RecordLock reader(word, writerMutex);
    EXPECT_EQ(RecordLock::Taken::LOCKED, reader.lockRead({}));
    RecordLock other(word, writerMutex);
    EXPECT_EQ(RecordLock::Taken::LOCKED, other.lockRead({}));
    EXPECT_TRUE(other.unlockRead()); // a reader that left in time keeps its word

    // The writer alone gets the fast clock. The first reader has not left, so lockWrite() can
    // succeed just by giving up on it.
    RecordLock writer(word, writerMutex, clock);
    EXPECT_EQ(RecordLock::Taken::LOCKED, writer.lockWrite());
    writer.unlockWrite();
    // The stalled reader is told, and its late leaving takes nothing from the count.
    EXPECT_FALSE(reader.unlockRead());
    EXPECT_EQ(0, word & 0x00ffffff);

    // The lock works on as before in the new epoch.
    RecordLock again(word, writerMutex);
    // A reader that arrives after the takeover is counted normally, and the same object can then
    // take the write lock.
    EXPECT_EQ(RecordLock::Taken::LOCKED, again.lockRead({}));
    EXPECT_NE(0, word & 0x00fffffe);
    EXPECT_TRUE(again.unlockRead());
    EXPECT_EQ(RecordLock::Taken::LOCKED, again.lockWrite());
    again.unlockWrite();
    EXPECT_EQ(0, word & 0x00ffffff);
}

TEST(SharedConfigurationRecordsTest, AWriterStoppedInsideItsSectionHoldsNobodyPastTheBound)
{
    // Alive and stopped (SIGSTOP, a debugger): its mutex is held and nothing tells it from a
    // slow writer. Before, the next reader spun and the next writer blocked for as long as it
    // stayed stopped; now each gives up after its bound, and the record works again once the
    // writer goes on.
    using agent::multiprocess::RecordLock;
    SharedMemoryManager memory(0, "", 0);
    SharedConfigurationRecords records(&memory, nullptr);
    ASSERT_TRUE(records.storeRuntimeConfiguration(7, "{}", 2));
    auto* runtime = memory.getSharedRuntimeConfiguration();
    int ready[2];
    ASSERT_EQ(0, ::pipe2(ready, O_CLOEXEC));
    const pid_t writer = ::fork();
    if (writer == 0) {
        RecordLock lock(runtime->lock, runtime->writer);
        // Whether the lock was obtained is reported by the exit status at the end, since the byte
        // says just that the attempt is over.
        const bool locked = lock.lockWrite() != RecordLock::Taken::UNAVAILABLE;
        const char byte = 'W';
        [[maybe_unused]] auto n = ::write(ready[1], &byte, 1);
        ::raise(SIGSTOP);
        lock.unlockWrite();
        ::_exit(locked ? 0 : 1);
    }
    ChildGuard writerGuard(writer);
    ::close(ready[1]);
    pollfd fd{ready[0], POLLIN, 0};
    ASSERT_EQ(1, ::poll(&fd, 1, 20000));
    ::close(ready[0]);
    int status = 0;
    // The byte is written before the stop, so it does not prove that the writer has stopped.
    // WUNTRACED makes waitpid report a stopped child as well as an ended one.
    ASSERT_EQ(writer, ::waitpid(writer, &status, WUNTRACED)) << "stopped inside its section";
    ASSERT_TRUE(WIFSTOPPED(status));

    // Each in a process of its own, so that a wait without bound fails the test.
    const auto start = std::chrono::steady_clock::now();
    ChildGuard reader(forkRunning([&] {
        SharedRuntimeConfiguration::Content content;
        // A false read alone could also mean a record that was never stored; the count shows that
        // the lock was given up. It is looked at after the read, in the process that made the
        // attempt.
        return !records.readRuntimeConfiguration(content) && RecordLock::unavailableCount() > 0
                   ? 0
                   : 1;
    }));
    EXPECT_EQ(0, reader.exitCode()) << "the read gives up and reads as unchanged";
    ChildGuard storer(forkRunning([&] {
        return !records.storeRuntimeConfiguration(8, "{\"b\":2}", 7) &&
                       RecordLock::unavailableCount() > 0
                   ? 0
                   : 1;
    }));
    EXPECT_EQ(0, storer.exitCode()) << "the store gives up and is dropped";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

    ASSERT_EQ(0, ::kill(writer, SIGCONT));
    // The writer's exit means that it has unlocked, so the next store meets a free lock.
    EXPECT_EQ(0, writerGuard.exitCode());
    ASSERT_TRUE(records.storeRuntimeConfiguration(9, "{\"c\":3}", 7));
    SharedRuntimeConfiguration::Content content;
    ASSERT_TRUE(records.readRuntimeConfiguration(content));
    EXPECT_EQ(9, content.revision);
}

} // namespace sharedrecordstest
