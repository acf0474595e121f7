// The end-to-end harness of the tracing core: scripted requests drive the Correlation through
// its API (path start with incoming tags, method enter and exit, attachments, local links and
// local paths, path end), sending cycles hand the sub-path messages to a recording visitor,
// and their bytes are compared field by field with the golden texts in test/golden/
// (SubPathMessageText.h gives the text form). Time comes from a scripted clock and the ids are
// fixed, so every value is deterministic; the only volatile field, a node's random span id,
// shows as its length.
//
// To rewrite the golden texts from what the core writes now, run the test binary with
// ZQ_UPDATE_GOLDEN=1; the note at the top of each file stays. Review the new text against the
// message layout before committing it.

#include "CorrelationFixture.h"
#include "SubPathMessageText.h"

#include <correlation/AttachmentValue.h>
#include <correlation/ISubPathMessageVisitor.h>
#include <correlation/MethodNodeParameter.h>
#include <correlation/SendState.h>
#include <correlation/attachments/AttachmentKinds.h>
#include <correlation/attachments/WebRequestAttachment.h>
#include <correlation/linking/Link.h>
#include <correlation/subpath/ExternalPathData.h>
#include <correlation/subpath/LocalLinkInfo.h>
#include <correlation/subpath/OptionalPathData.h>

#include <agent/communication/MessageAllocator.h>
#include <agent/communication/SendContext.h>
#include <osapi/IClock.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef ZQ_HARNESS_GOLDEN_DIR
#error "ZQ_HARNESS_GOLDEN_DIR names the folder of the golden texts"
#endif

namespace correlationtest {
namespace {

using correlation::Correlation;
using correlation::HTrelline;

/// A clock that shows what the script sets, so that every time on the wire is known.
class ScriptedClock final : public osapi::IClock {
public:
    time_point now() const override { return time_point(duration(m_nanos.load())); }
    bool isSteady() const override { return true; }
    bool isMonotonic() const override { return true; }
    osapi::clocks::Type type() const override { return osapi::clocks::Type::STD_CHRONO_STEADY; }
    void set(std::int64_t nanos) { m_nanos.store(nanos); }

private:
    std::atomic<std::int64_t> m_nanos{0};
};

class RecordingVisitor final : public correlation::ISubPathMessageVisitor {
public:
    std::vector<std::string> messages;
    void visit(const agent::communication::SendContext&,
                      correlation::SubPathMessage& message) override
    {
        messages.emplace_back(static_cast<const char*>(message.data()), message.size());
    }
    void onMessagesNotSent(std::uint32_t) override {}
    void wakeUp() override {}
};

std::vector<std::string> readLines(const std::string& path, std::vector<std::string>* note)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            if (note != nullptr && lines.empty()) {
                note->push_back(line);
            }
            continue;
        }
        lines.push_back(line);
    }
    return lines;
}

class CorrelationHarness : public ::testing::Test, public CorrelationFixture {
protected:
    // 2023-11-14 22:13:20 UTC: the path's start time on the wire is this in milliseconds.
    static constexpr std::int64_t T0 = 1'700'000'000'000'000'000LL;
    static constexpr std::int64_t MS = 1'000'000;
    static constexpr std::uint64_t SUB_AGENT_ID = 0x1122334455667788ULL;
    static constexpr std::int32_t PATH_INFO = 0x0207;

    void SetUp() override
    {
        clockPtr = &scriptedClock;
        // Statements are normalised on the sending side.
        config.setBoolean("debugEnableSqlNormalizationNative", true, 100, false);
        clockProvider.setNanos(T0);
        scriptedClock.set(T0);
        build();
        Correlation::InitializeArgs args;
        args.clusterId = 43;
        args.localPathsEnabled = localPaths;
        core->initialize(args);
    }

    /// Moves the scripted time to T0 + ms milliseconds.
    /// Moves the scripted time (the tracing clock and the sending cycle's clock) to T0 + ms
    /// milliseconds.
    void at(double ms)
    {
        const std::int64_t nanos = T0 + static_cast<std::int64_t>(ms * MS);
        scriptedClock.set(nanos);
        clockProvider.setNanos(nanos);
    }

    HTrelline start(std::int32_t sensorId, const correlation::OptionalPathData& optional = {})
    {
        correlation::ExternalPathData external;
        external.subAgentId = SUB_AGENT_ID;
        external.traceId = traceId;
        // A path info of its own would carry random bits: maxExp 1, rnd 7.
        external.pathInfo = PATH_INFO;
        return core->startPath(sensorId, -1, correlation::INVALID_LINK, external, optional);
    }
    std::uint32_t enter(HTrelline h, correlation::MethodId method)
    {
        correlation::MethodNodeParameter p;
        p.serialNo = core->nextNodeSerialNo();
        p.methodId = method;
        p.cpuTime = -1000;
        return core->methodEnter(h, p, false) ? p.serialNo : 0;
    }
    bool exit(HTrelline h, std::uint32_t serial)
    {
        correlation::MethodNodeParameter p;
        p.serialNo = serial;
        p.cpuTime = -1000;
        return core->methodExitInternal(h, p, false);
    }
    void send(std::uint32_t state)
    {
        core->sendPaths(allocator, visitor, correlation::SendState{state});
    }

    /// The text of every message received so far.
    std::vector<std::string> actualText() const
    {
        std::vector<std::string> lines;
        for (std::size_t i = 0; i < visitor.messages.size(); ++i) {
            lines.push_back("message " + std::to_string(i + 1));
            for (std::string& line : messagetext::describeSubPathMessage(visitor.messages[i])) {
                lines.push_back(std::move(line));
            }
        }
        return lines;
    }

    /// Every message received so far as its exact bytes in hex, the random ones zeroed.
    std::vector<std::string> actualHex() const
    {
        std::vector<std::string> lines;
        for (std::size_t i = 0; i < visitor.messages.size(); ++i) {
            lines.push_back("message " + std::to_string(i + 1));
            for (std::string& line : messagetext::hexOfSubPathMessage(visitor.messages[i])) {
                lines.push_back(std::move(line));
            }
        }
        return lines;
    }

    /// Compares the messages with the golden text of the scenario (or rewrites it).
    void expectGolden(const std::string& scenario)
    {
        expectGolden(scenario + ".txt", actualText());
    }

    /// Compares the lines with the golden file (or rewrites it).
    void expectGolden(const std::string& file, const std::vector<std::string>& actual)
    {
        const std::string path = std::string(ZQ_HARNESS_GOLDEN_DIR) + "/" + file;
        const std::string scenario = file;
        const char* update = std::getenv("ZQ_UPDATE_GOLDEN");
        if (update != nullptr && std::string(update) == "1") {
            std::vector<std::string> note;
            readLines(path, &note);
            std::ofstream out(path, std::ios::trunc);
            for (const std::string& line : note) {
                out << line << '\n';
            }
            for (const std::string& line : actual) {
                out << line << '\n';
            }
            ADD_FAILURE() << "rewrote " << path << ": review it against the message layout";
            return;
        }
        const std::vector<std::string> expected = readLines(path, nullptr);
        ASSERT_FALSE(expected.empty()) << "no golden text in " << path;
        const std::string difference = messagetext::firstDifference(expected, actual);
        EXPECT_TRUE(difference.empty()) << scenario << ": " << difference;
    }

    /// Whether work handed to other threads is traced as local paths of the main path.
    bool localPaths = false;
    ScriptedClock scriptedClock;
    agent::communication::MessageAllocator allocator{1 << 20};
    RecordingVisitor visitor;
    std::array<std::uint8_t, 16> traceId{0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11,
                                         0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19};
};

struct DifferenceCase {
    const char* name;
    std::string bytes;
    const char* difference;
};

/// Each case's bytes, in text form, differ from the expected text as the case says.
template <std::size_t N>
void expectDifferences(const std::vector<std::string>& expected, const DifferenceCase (&cases)[N])
{
    for (const DifferenceCase& c : cases) {
        EXPECT_EQ(
            messagetext::firstDifference(expected, messagetext::describeSubPathMessage(c.bytes)),
            c.difference)
            << c.name;
    }
}

// The harness's failure text names the first field that differs, for a changed order, a
// changed value and a changed encoding alike.
TEST(SubPathMessageText, NamesTheFirstDifferingField)
{
    using messagetext::describeSubPathMessage;
    using messagetext::firstDifference;
    // tagId(2) = 5, sequence(3) = 0, agentId64(12) = 1 as fixed64.
    const std::string written("\x10\x05\x18\x00\x61\x01\0\0\0\0\0\0\0", 13);
    const std::vector<std::string> expected = describeSubPathMessage(written);
    ASSERT_EQ(expected.size(), 3u);
    EXPECT_EQ(expected[2], "agentId64(12): fixed64 0x0000000000000001");
    EXPECT_EQ(firstDifference(expected, expected), "");

    const DifferenceCase cases[] = {
        {"order", std::string("\x18\x00\x10\x05\x61\x01\0\0\0\0\0\0\0", 13),
         "first difference at line 1 (field tagId(2)):\n  expected: tagId(2): varint 5\n"
         "  actual:   sequence(3): varint 0"},
        {"value", std::string("\x10\x06\x18\x00\x61\x01\0\0\0\0\0\0\0", 13),
         "first difference at line 1 (field tagId(2)):\n  expected: tagId(2): varint 5\n"
         "  actual:   tagId(2): varint 6"},
        {"encoding", std::string("\x10\x05\x18\x00\x60\x01", 6),
         "first difference at line 3 (field agentId64(12)):\n"
         "  expected: agentId64(12): fixed64 0x0000000000000001\n"
         "  actual:   agentId64(12): varint <wire type varint where fixed64 belongs>"},
        {"missing", std::string("\x10\x05\x18\x00", 4),
         "first difference at line 3 (field agentId64(12)):\n"
         "  expected: agentId64(12): fixed64 0x0000000000000001\n"
         "  actual:   <nothing more>"},
    };
    expectDifferences(expected, cases);
}

// Inside a LocalPath entry a changed field order is named by the nested field's path.
TEST(SubPathMessageText, NamesTheFirstDifferingFieldOfALocalPathEntry)
{
    using messagetext::describeSubPathMessage;
    // localPath(11) { localPathId(1) = 1, finished(5) = true, parentNode(2) { nodeIndex(2) =
    // 0, pathId(1) = 0 }, linkType(4) = 2 }
    const std::string written("\x5a\x0c\x08\x01\x28\x01\x12\x04\x10\x00\x08\x00\x20\x02", 14);
    const std::vector<std::string> expected = describeSubPathMessage(written);
    ASSERT_EQ(expected.size(), 7u);
    EXPECT_EQ(expected[4], "localPath[0](11).parentNode(2).nodeIndex(2): varint 0");

    const DifferenceCase cases[] = {
        {"entry order", std::string("\x5a\x0c\x08\x01\x12\x04\x10\x00\x08\x00\x28\x01\x20\x02", 14),
         "first difference at line 3 (field localPath[0](11).finished(5)):\n"
         "  expected: localPath[0](11).finished(5): varint true\n"
         "  actual:   localPath[0](11).parentNode(2): message"},
        {"parent node order",
         std::string("\x5a\x0c\x08\x01\x28\x01\x12\x04\x08\x00\x10\x00\x20\x02", 14),
         "first difference at line 5 (field localPath[0](11).parentNode(2).nodeIndex(2)):\n"
         "  expected: localPath[0](11).parentNode(2).nodeIndex(2): varint 0\n"
         "  actual:   localPath[0](11).parentNode(2).pathId(1): varint 0"},
    };
    expectDifferences(expected, cases);
}

// A request served by a handler that calls two helpers, the first of which calls a third.
TEST_F(CorrelationHarness, WebRequestWithNestedMethods)
{
    correlation::OptionalPathData optional;
    optional.threadId = 4242;
    optional.threadName = util::HashableString("MainThread");
    at(0);
    const HTrelline h = start(1, optional);
    ASSERT_NE(h, 0u);
    // The request's attachment is staged for the handler node, as the request sensor does it.
    using correlation::WebRequestAttachment;
    const correlation::HAttachment request = core->getAttachment(
        h, 0, correlation::attachmenttype::WEB_REQUEST, Correlation::ATTACHMENT_OF_NEXT_NODE, 0);
    ASSERT_GT(request, 0);
    const auto text = [](const char* value) {
        return correlation::AttachmentValue::string(util::HashableString(value));
    };
    for (const auto& [field, value] : std::vector<std::pair<int, const char*>>{
             {WebRequestAttachment::REQUEST_METHOD, "GET"},
             {WebRequestAttachment::URI, "/shop/cart"},
             {WebRequestAttachment::QUERY_STRING, "item=5"},
             {WebRequestAttachment::SERVERNAME, "shop.example:8080"},
             {WebRequestAttachment::REMOTE_ADDRESS, "10.0.0.3:51000"},
             {WebRequestAttachment::FORWARDED_FOR, "203.0.113.7"}}) {
        ASSERT_TRUE(core->setAttachmentField(h, request, field, text(value))) << field;
    }
    ASSERT_TRUE(core->setAttachmentField(
        h, request, WebRequestAttachment::REQUEST_HEADERS,
        correlation::AttachmentValue::mapEntry(util::HashableString("Accept"),
                                               util::HashableString("text/html"))));
    at(1);
    const std::uint32_t handler = enter(h, 100);
    at(2);
    const std::uint32_t helper = enter(h, 101);
    at(2.5);
    const std::uint32_t inner = enter(h, 102);
    at(3.25);
    ASSERT_TRUE(exit(h, inner));
    at(4);
    ASSERT_TRUE(exit(h, helper));
    at(5);
    const std::uint32_t second = enter(h, 103);
    at(7);
    ASSERT_TRUE(exit(h, second));
    ASSERT_TRUE(core->setAttachmentField(h, request, WebRequestAttachment::RESPONSE_STATUS,
                                         correlation::AttachmentValue::integer(200)));
    at(8);
    ASSERT_TRUE(exit(h, handler));
    at(9);
    ASSERT_TRUE(core->endPath(h, -1));
    send(correlation::SendState::FINISHED);
    ASSERT_EQ(visitor.messages.size(), 1u);
    expectGolden("web_request_nested_methods");
}

// Two requests served in one sending cycle, each with a whole request record (texts, request
// and response header lists, a header with two values, credential headers) on the first of
// four method nodes: the messages are compared byte for byte, the random span ids zeroed, so
// that any change of what the writer emits shows.
TEST_F(CorrelationHarness, WebRequestRecordsWithHeaderListsByteForByte)
{
    using correlation::AttachmentValue;
    using correlation::WebRequestAttachment;
    struct Request {
        const char* uri;
        std::vector<std::pair<const char*, const char*>> requestHeaders;
        std::int64_t status;
        std::vector<std::pair<const char*, const char*>> responseHeaders;
    };
    const Request requests[] = {
        {"http://127.0.0.1:41234/nested",
         {{"Host", "127.0.0.1:41234"},
          {"User-Agent", "Python-urllib/3.11"},
          {"Accept-Encoding", "identity"},
          {"Connection", "close"},
          {"X-Request-Id", "req-000123"}},
         200,
         {{"Content-Type", "text/plain"}, {"Content-Length", "2"}}},
        {"http://127.0.0.1:41234/login",
         {{"Host", "127.0.0.1:41234"},
          {"Accept", "text/html"},
          {"Authorization", "Basic dXNlcjpwdw=="},
          {"Accept", "application/json"},
          {"X-Api-Key", "k-42"},
          {"Cookie", ""}},
         302,
         {{"Set-Cookie", "sid=1"}, {"Location", "/home"}}},
    };
    double now = 0;
    for (const Request& request : requests) {
        correlation::OptionalPathData optional;
        optional.threadId = 4242;
        optional.threadName = util::HashableString("MainThread");
        at(now);
        const HTrelline h = start(1, optional);
        ASSERT_NE(h, 0u);
        const correlation::HAttachment a =
            core->getAttachment(h, 0, correlation::attachmenttype::WEB_REQUEST,
                                Correlation::ATTACHMENT_OF_NEXT_NODE, 0);
        ASSERT_GT(a, 0);
        for (const auto& [field, value] : std::vector<std::pair<int, const char*>>{
                 {WebRequestAttachment::CLIENT_IP, "127.0.0.1"},
                 {WebRequestAttachment::REQUEST_METHOD, "GET"},
                 {WebRequestAttachment::URI, request.uri},
                 {WebRequestAttachment::REQUESTED_HOSTNAME, "127.0.0.1:41234"},
                 {WebRequestAttachment::SERVERNAME, "127.0.0.1"},
                 {WebRequestAttachment::CONTEXTROOT, "/"},
                 {WebRequestAttachment::REMOTE_ADDRESS, "127.0.0.1"}}) {
            ASSERT_TRUE(core->setAttachmentField(
                h, a, field, AttachmentValue::string(util::HashableString(value))))
                << field;
        }
        const auto headers = [&](int field, const auto& list) {
            for (const auto& [key, value] : list) {
                ASSERT_TRUE(core->setAttachmentField(
                    h, a, field,
                    AttachmentValue::mapEntry(util::HashableString(key),
                                              util::HashableString(value))))
                    << key;
            }
        };
        headers(WebRequestAttachment::REQUEST_HEADERS, request.requestHeaders);
        at(now + 1);
        const std::uint32_t handler = enter(h, 100);
        for (int i = 0; i < 3; ++i) {
            at(now + 2 + i);
            const std::uint32_t child = enter(h, static_cast<correlation::MethodId>(101 + i));
            at(now + 2.5 + i);
            ASSERT_TRUE(exit(h, child));
        }
        ASSERT_TRUE(core->setAttachmentField(h, a, WebRequestAttachment::RESPONSE_STATUS,
                                             AttachmentValue::integer(request.status)));
        headers(WebRequestAttachment::RESPONSE_HEADERS, request.responseHeaders);
        at(now + 6);
        ASSERT_TRUE(exit(h, handler));
        at(now + 7);
        ASSERT_TRUE(core->endPath(h, -1));
        now += 10;
    }
    send(correlation::SendState::FINISHED);
    ASSERT_EQ(visitor.messages.size(), 2u);
    expectGolden("web_request_header_lists.txt", actualText());
    expectGolden("web_request_header_lists.hex", actualHex());
}

// A request whose incoming tag says "not traced" passes its trace on but writes no message;
// the next request on the thread, with a traced tag of the same caller, writes the parent
// fields of that tag.
TEST_F(CorrelationHarness, IgnoredTagThenTracedTag)
{
    const auto tag = [](bool ignored) {
        // FW2;<cluster>;<server id>;<agent id>;<tag id>;<link id word>;<tenant>
        return "FW2;43;9;2748;5;" +
               std::to_string(correlation::Link::makeLinkIdWord(17, ignored, 0)) + ";7";
    };
    const std::string ignoredTag = tag(true);
    correlation::OptionalPathData ignoredStart;
    ignoredStart.textTag = correlation::IncomingTag{ignoredTag, false};
    at(0);
    const HTrelline ignored = start(1, ignoredStart);
    ASSERT_NE(ignored, 0u);
    EXPECT_TRUE(core->isIgnoredPath(ignored));
    // Every call on the path succeeds and records nothing.
    const std::uint32_t skipped = enter(ignored, 200);
    EXPECT_TRUE(exit(ignored, skipped));
    EXPECT_TRUE(core->endPath(ignored, -1));

    const std::string tracedTag = tag(false);
    correlation::OptionalPathData tracedStart;
    tracedStart.textTag = correlation::IncomingTag{tracedTag, false};
    at(10);
    const HTrelline traced = start(1, tracedStart);
    ASSERT_NE(traced, 0u);
    ASSERT_FALSE(core->isIgnoredPath(traced));
    at(11);
    const std::uint32_t handler = enter(traced, 300);
    at(12.5);
    ASSERT_TRUE(exit(traced, handler));
    at(13);
    ASSERT_TRUE(core->endPath(traced, -1));
    send(correlation::SendState::FINISHED);
    ASSERT_EQ(visitor.messages.size(), 1u);
    expectGolden("ignored_tag_then_traced_tag");
}

// A request that runs a query: the path is sent once as an update while the handler still
// runs (a running path is sent at least once a minute), then finished. The statement is
// normalised on the sending side.
TEST_F(CorrelationHarness, SqlAttachmentInUpdateAndFinalMessage)
{
    at(0);
    const HTrelline h = start(1);
    ASSERT_NE(h, 0u);
    at(1);
    const std::uint32_t handler = enter(h, 100);
    at(2);
    const std::uint32_t query = enter(h, 110);
    const correlation::HAttachment sql = core->getAttachment(
        h, query, correlation::attachmenttype::SQL, Correlation::ATTACHMENT_OF_CURRENT_NODE, 0);
    ASSERT_GT(sql, 0);
    const std::string statement = "SELECT name FROM users WHERE id = 42";
    ASSERT_TRUE(core->setSqlAttachmentField(h, sql, correlation::SQLAttachment::STATEMENT_FIELD,
                                            1209, statement.data(), statement.size(), 0,
                                            correlation::SQLAttachment::METHOD_TYPE_FIELD, 4096,
                                            true));
    ASSERT_TRUE(core->setAttachmentField(h, sql, correlation::SQLAttachment::METHOD_TYPE_FIELD,
                                         correlation::AttachmentValue::integer(6)));
    ASSERT_TRUE(core->setAttachmentField(h, sql, 2, correlation::AttachmentValue::integer(1)));
    at(4);
    ASSERT_TRUE(exit(h, query));
    at(61'000);
    send(correlation::SendState::UPDATED);
    ASSERT_EQ(visitor.messages.size(), 1u);

    at(61'500);
    ASSERT_TRUE(exit(h, handler));
    at(62'000);
    ASSERT_TRUE(core->endPath(h, -1));
    send(correlation::SendState::FINISHED);
    ASSERT_EQ(visitor.messages.size(), 2u);
    expectGolden("sql_attachment_update_and_final");
}

// A request that hands work to another thread: the handler creates a local link, the worker
// continues the trace as a local path of the request's main path, and the main path's message
// carries its own nodes and the local path as LocalPath entries. The worker is joined before
// the cycle runs, so the message is the same on every run.
/// The harness with local paths on. The finalising time-out of a main path is measured on the
/// process's coarse clock, not on the scripted one, so it is 0 here: a main path that has ended
/// and has no local path running is finalised by the first update cycle after it ended.
class CorrelationHarnessLocalPaths : public CorrelationHarness {
protected:
    CorrelationHarnessLocalPaths()
    {
        localPaths = true;
        config.setInteger("correlation.finalizingMainPathTimeoutMs", 0, 100, false);
    }
};

// A request that hands work to another thread: the handler creates an asynchronous local link,
// a worker thread continues the trace as a local path of the request's main path, and the main
// path's one message carries its own nodes and the worker's as LocalPath entries. The worker
// is joined before any cycle runs, so the message is the same on every run.
TEST_F(CorrelationHarnessLocalPaths, AsynchronousLocalPath)
{
    at(0);
    const HTrelline h = start(1);
    ASSERT_NE(h, 0u);
    at(1);
    const std::uint32_t handler = enter(h, 100);
    at(2);
    correlation::LocalLinkBehaviour behaviour;
    behaviour.linkSensorId = 12;
    // What the tracing interface always passes: the main path's own limit applies.
    behaviour.maxLocalPath = 100000;
    behaviour.sync = false;
    const correlation::HLink link = core->createLocalLink(h, -1, behaviour);
    ASSERT_NE(link, 0);
    std::thread worker([&] {
        correlation::OptionalPathData workerThread;
        workerThread.threadId = 4343;
        workerThread.threadName = util::HashableString("Worker-1");
        at(3);
        const HTrelline local = core->startLocalPath(51, -1, link, workerThread);
        ASSERT_NE(local, 0u);
        at(4);
        // The local path lasts longer than 1 ms: a finished one of sensor 51 with a single
        // node is written as a dropped entry when it lasted at most 1 ms.
        const std::uint32_t task = enter(local, 400);
        ASSERT_NE(task, 0u);
        at(6);
        ASSERT_TRUE(exit(local, task));
        at(6.5);
        ASSERT_TRUE(core->endPath(local, -1));
    });
    worker.join();
    at(8);
    ASSERT_TRUE(exit(h, handler));
    at(9);
    ASSERT_TRUE(core->endPath(h, -1));

    // The ended main path keeps its slot while its link may still start local paths, so a
    // finished cycle does not see it; the update cycle finalises it and writes its last message.
    send(correlation::SendState::FINISHED);
    EXPECT_TRUE(visitor.messages.empty());
    send(correlation::SendState::UPDATED);
    ASSERT_EQ(visitor.messages.size(), 1u);
    // Nothing further is written, and both paths go back to the pool.
    at(10);
    send(correlation::SendState::FINISHED);
    send(correlation::SendState::UPDATED);
    EXPECT_EQ(visitor.messages.size(), 1u);
    EXPECT_EQ(core->pathsInUse(), 0u);
    expectGolden("asynchronous_local_path");
}

}  // namespace
}  // namespace correlationtest
