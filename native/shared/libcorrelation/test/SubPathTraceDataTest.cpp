// The trace data of a sub-path: TraceIds (also across a fork), sub-path sampling, tracestate,
// the server id derived from the TraceId and the capture reason of a path without a link.

#include "CorrelationFixture.h"

#include <correlation/linking/TraceId.h>
#include <correlation/subpath/ExternalPathData.h>
#include <correlation/subpath/OptionalPathData.h>

#include <ForkedChildren.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace correlation;
using correlationtest::CorrelationFixture;
using testing::HasSubstr;

// Draws 100 ids and checks each one's form. The set then shows that no two were equal, since a
// repeated text would leave it with fewer than 100 entries.
TEST(TraceIdTest, RandomIdsAreValidDistinctAndPrintedAs32HexDigits)
{
    EXPECT_FALSE(TraceId().isValid());
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const TraceId id = TraceId::random();
        EXPECT_TRUE(id.isValid());
        const std::string text = id.toString();
        EXPECT_EQ(text.size(), 32u);
        EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 100u);
    // Only the last byte is set, so the result pins the print order: byte 0 comes first, byte 15
    // gives the final "ab", and leading zeros are kept. One nonzero byte is enough for a valid id.
    TraceId::Bytes bytes{};
    bytes[15] = 0xAB;
    EXPECT_EQ(TraceId(bytes).toString(), "000000000000000000000000000000ab");
    EXPECT_TRUE(TraceId(bytes).isValid());
}

// Each test calls build() itself, because settings such as startup.nodeAggregation have to be in
// place before it. started() uses core, so it comes after build().
class SubPathTraceDataTest : public ::testing::Test, public CorrelationFixture {
protected:
    // StartData takes the addresses of external and optional. The default arguments are
    // temporaries that live until the end of the caller's full expression, which is long enough
    // for start() to read them.
    SubPathUniquePtr started(const ExternalPathData& external = {},
                             const OptionalPathData& optional = {}, bool incomingLink = false,
                             std::optional<std::string_view> tracestate = std::nullopt)
    {
        SubPathUniquePtr p = core->allocateSubPath();
        p->setTagId(1);
        SubPath::StartData data;
        data.externalData = &external;
        data.optionalData = &optional;
        data.hasIncomingLink = incomingLink;
        data.incomingTracestate = tracestate;
        // This is 1.5 seconds in nanoseconds, which the debug text test expects to see as
        // startTime(1.500).
        data.startNanos = 1'500'000'000;
        p->start(*core, SubPath::Type::PATH, data);
        return p;
    }
};

TEST_F(SubPathTraceDataTest, AForkedChildDrawsOtherTraceIdsThanItsParent)
{
    build();
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        close(pipeFds[0]);
        // The child has inherited a copy of the parent's memory, including any generator state, so
        // it resets the core before it draws its first id.
        core->resetAfterFork();
        const std::string text = TraceId::random().toString();
        const bool written = write(pipeFds[1], text.data(), text.size()) == 32;
        // _exit ends the child without running exit handlers or returning into the test runner,
        // which would otherwise carry on with the remaining tests in a second process.
        _exit(written ? 0 : 1);
    }
    // With its own write end closed, the parent's read returns 0 if the child dies before writing,
    // instead of blocking forever.
    close(pipeFds[1]);
    const std::string parent = TraceId::random().toString();
    char buffer[32];
    // The 32 bytes arrive in one piece because a pipe write this small is atomic. No terminator is
    // sent, so the string below is built with an explicit length.
    ASSERT_EQ(::read(pipeFds[0], buffer, sizeof buffer), 32);
    close(pipeFds[0]);
    int status = 0;
    ASSERT_TRUE(testsupport::reaped(child, status)) << "the child hung";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(std::string(buffer, 32), parent);
}

// Ids of `threads` fresh threads started together, `count` each, as text.
std::vector<std::string> freshThreadTraceIds(std::size_t threads, std::size_t count)
{
    // Every thread appends to its own inner vector, and the outer one is sized up front and never
    // grows, so no lock is needed.
    std::vector<std::vector<std::string>> ids(threads);
    std::vector<std::thread> started;
    for (std::size_t i = 0; i < threads; ++i) {
        started.emplace_back([&ids, i, count] {
            for (std::size_t j = 0; j < count; ++j) {
                ids[i].push_back(TraceId::random().toString());
            }
        });
    }
    // The ids may be read only after all joins. Destroying a std::thread that is still joinable
    // would also terminate the process.
    for (auto& thread : started) {
        thread.join();
    }
    std::vector<std::string> all;
    for (auto& some : ids) {
        all.insert(all.end(), some.begin(), some.end());
    }
    return all;
}

// A server that runs each request on a new thread draws each path's TraceId on a fresh
// thread: fresh threads of a process and of its forked child never repeat an id.
TEST(TraceIdTest, FreshThreadsOfAProcessAndOfItsForkedChildDrawDistinctIds)
{
    // These 128 ids are drawn before the fork, so they also catch a child that replays what its
    // parent has already handed out.
    std::vector<std::string> ids = freshThreadTraceIds(8, 16);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        close(fds[0]);
        bool ok = true;
        // There is no resetAfterFork() here: threads started in the child must draw new ids
        // without it.
        for (const std::string& id : freshThreadTraceIds(8, 16)) {
            ok = ok && write(fds[1], id.data(), id.size()) == 32;
        }
        _exit(ok ? 0 : 1);
    }
    close(fds[1]);
    const std::vector<std::string> parentAfter = freshThreadTraceIds(8, 16);
    ids.insert(ids.end(), parentAfter.begin(), parentAfter.end());
    std::string fromChild;
    char buffer[512];
    // A read may return fewer bytes than asked for and may end in the middle of an id, so the
    // bytes are gathered first and cut into 32-character ids afterwards. The loop ends once the
    // child has closed its write end.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
        fromChild.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    ASSERT_TRUE(testsupport::reaped(child, status)) << "the child hung";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(fromChild.size(), 8u * 16u * 32u);
    for (std::size_t at = 0; at < fromChild.size(); at += 32) {
        ids.push_back(fromChild.substr(at, 32));
    }
    // Three groups of 8 threads with 16 ids each make 384. A smaller set means an id was repeated
    // within a group or between two of them.
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 3u * 8u * 16u);
}

TEST_F(SubPathTraceDataTest, SubPathSamplingIsForcedOffForSomeSensors)
{
    build();
    // Sensors 3, 51, 52 and 59 end up false even where sensor 7's rule would give true. For sensor
    // 7 a given value wins over the configured one, so {7, true, false} yields true, and the
    // configured value counts only when none was given.
    const struct {
        std::int32_t sensorId;
        std::optional<bool> given;
        bool configured;
        std::optional<bool> expected;
    } cases[] = {
        {3, std::nullopt, true, false},  {51, true, true, false},
        {52, std::nullopt, true, false}, {59, true, false, false},
        {7, std::nullopt, true, true},   {7, false, true, false},
        {7, true, false, true},          {7, std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sensorId);
        OptionalPathData optional;
        optional.subPathSampling = c.given;
        SubPathUniquePtr p = started({}, optional);
        p->setSubPathSampling(c.configured, c.sensorId);
        EXPECT_EQ(p->optionalPathData().subPathSampling, c.expected);
    }
}

TEST_F(SubPathTraceDataTest, OptionalDataIsCopiedWithoutItsParameterBitsWhenNotAggregating)
{
    startup.nodeAggregation = false;
    build();
    OptionalPathData optional;
    optional.parameterBits = 15;
    optional.threadId = 12;
    optional.threadName = util::HashableString("worker-1");
    optional.taggingMode = TaggingMode::TC_ONLY;
    optional.textTag = IncomingTag{"tag", true};
    SubPathUniquePtr p = started({}, optional);
    EXPECT_EQ(p->optionalPathData().parameterBits, 0);
    EXPECT_EQ(p->optionalPathData().threadId, 12u);
    EXPECT_EQ(std::string_view(p->optionalPathData().threadName.data(),
                               p->optionalPathData().threadName.length()),
              "worker-1");
    EXPECT_FALSE(p->optionalPathData().textTag.has_value()) << "tags are not kept";
    p->ensureTraceId(*core);
    EXPECT_TRUE(p->isTraceContextInUse()) << "TC_ONLY tagging";
}

TEST_F(SubPathTraceDataTest, TracestateByWriteMode)
{
    build();
    // Mode 0 yields nothing, mode 2 the whole incoming text, and mode 1 the text without its a@zq
    // entry.
    SubPathUniquePtr linked = started({}, {}, true, "a@zq=1,vendor=x,other=y");
    EXPECT_EQ(linked->getTracestate(0), std::nullopt);
    EXPECT_EQ(linked->getTracestate(2), "a@zq=1,vendor=x,other=y");
    EXPECT_EQ(linked->getTracestate(1), "vendor=x,other=y");
    // When removing that entry leaves nothing, the result is nullopt and not an empty string.
    SubPathUniquePtr ownOnly = started({}, {}, true, "a@zq=1");
    EXPECT_EQ(ownOnly->getTracestate(1), std::nullopt);
    // Without an incoming link the tracestate is not passed on, even in mode 2.
    SubPathUniquePtr unlinked = started({}, {}, false, "vendor=x");
    EXPECT_EQ(unlinked->getTracestate(2), std::nullopt);
}

TEST_F(SubPathTraceDataTest, ServerIdDerivedFromTheTraceId)
{
    // Each path starts with server id 1. A derived 42 replaces it, while a derived 0 does so only
    // if specific ids are not required. With REQUESTED as the source the derived id is ignored.
    const struct {
        std::int32_t derived;
        bool requireSpecific;
        ServerIdSource source;
        std::int32_t expected;
    } cases[] = {
        {42, true, ServerIdSource::TRACE_ID, 42},
        {0, true, ServerIdSource::TRACE_ID, 1},
        {0, false, ServerIdSource::TRACE_ID, 0},
        {42, true, ServerIdSource::REQUESTED, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.derived);
        // Every case needs its own fixture, since the derived id and the setting are put in place
        // before build().
        CorrelationFixture f;
        f.serverIdLogic.derivedServerId = c.derived;
        f.config.setBoolean("correlation.requireSpecificServerIds", c.requireSpecific, 100, false);
        f.build();
        SubPathUniquePtr p = f.core->allocateSubPath();
        p->setTagId(1);
        p->setServerId(1);
        SubPath::StartData data;
        data.serverIdSource = static_cast<std::uint8_t>(c.source);
        p->start(*f.core, SubPath::Type::PATH, data);
        p->ensureTraceId(*f.core);
        p->applyServerIdSource(*f.core);
        EXPECT_EQ(p->serverId(), c.expected);
    }
}

TEST_F(SubPathTraceDataTest, CaptureReasonOfAPathWithoutALink)
{
    build();
    ExternalPathData external;
    EXPECT_FALSE(started(external)->traceCaptureReason().isValid())
        << "no traffic management, no reason";
    external.traceCaptureReason = MinimalBytes::fromUint64(4);
    EXPECT_EQ(started(external)->traceCaptureReason().toUint64(), 4u);

    // A second fixture is needed because the protocol is set before build(), and the test's own
    // core is already built. The same external data, still carrying reason 4, now leads to 18.
    CorrelationFixture span;
    span.startup.protocol = 1;
    span.build();
    SubPathUniquePtr p = span.core->allocateSubPath();
    p->setTagId(1);
    SubPath::StartData data;
    data.externalData = &external;
    p->start(*span.core, SubPath::Type::PATH, data);
    EXPECT_EQ(p->traceCaptureReason().toUint64(), 18u);
}

TEST_F(SubPathTraceDataTest, DetailedDebugTextAddsStateAndTimes)
{
    build();
    SubPathUniquePtr p = started();
    p->ensureTraceId(*core);
    const std::string text = p->getDetailedDebugString(core.get());
    // rfind with position 0 can match only at the start, so this checks that the detailed text
    // begins with the plain debug string.
    EXPECT_EQ(text.rfind(p->getDebugString(), 0), 0u);
    EXPECT_THAT(text, HasSubstr(" ended(FALSE) nodeLimitReached(FALSE) "));
    EXPECT_THAT(text, HasSubstr("startTime(1.500) "));
    EXPECT_THAT(text, HasSubstr("inactivity("));
}

} // namespace
