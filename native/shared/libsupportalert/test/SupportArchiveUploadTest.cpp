// The support archive upload end to end: requests go through the agent's file upload module to
// the support archive module, whose job sends the archive to the test monitoring server's upload
// stand-in. The reassembled archive is checked with unzip and Python's zipfile, extracted and
// searched for the fixture's secrets; the window, its clock adjustment, the crash-report window
// boundaries, artifact names, cancel and the bounded shutdown.

#include <agent/communication/FileUploadMessages.h>
#include <agent/communication/Message.h>
#include <agent/module/FileUploadModule.h>
#include <agent/module/SupportArchiveUploadModule.h>

#include "ReportTestSupport.h"

#include <WaitUntil.h>
#include <monitoringserver/FileUploadStandIn.h>
#include <util/TaskExecutor.h>
#include <util/ZipFile.h>

#include <protocols/dispatching/String.pb-c.h>
#include <protocols/messages/FileTransferCancelEvent.pb-c.h>
#include <protocols/messages/FileUploadRequest.pb-c.h>
#include <protocols/messages/SupportArchiveDescriptor.pb-c.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <future>
#include <limits>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace supportarchiveuploadtest {

namespace fs = std::filesystem;
using agent::module::SupportArchiveUploadModule;
using agent::module::detail::UploadWindow;
using ::testing::IsEmpty;
using ::testing::IsSupersetOf;
using testserver::fileupload::FileUploadStandIn;
using testserver::fileupload::ReceivedResponse;

constexpr std::int64_t SERVER_ID = 1;
constexpr auto WAIT = std::chrono::seconds(30);

std::int64_t nowMillis()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

/// A file with its folders and a modification time in seconds (0: now).
void put(const fs::path& path, const std::string& content, std::int64_t seconds = 0)
{
    fs::create_directories(path.parent_path());
    pathtest::writeFile(path.string(), content);
    if (seconds != 0) {
        struct utimbuf times {
            seconds, seconds
        };
        ::utime(path.c_str(), &times);
    }
}

/// The 20-digit UTC name of a support alert directory at the time (microseconds).
std::string alertDirectoryName(std::int64_t micros)
{
    const std::time_t seconds = micros / 1'000'000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &utc);
    return fmt::format("{}{:06}_4711", text, micros % 1'000'000);
}

int run(const std::string& command)
{
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Request {
    std::int32_t fileType = PROTOCOLS__MESSAGES__FILETYPEID__SUPPORTARCHIVE;
    std::uint64_t from = 0;
    std::optional<std::uint64_t> to;
    std::vector<std::string> names;
    std::int64_t handle = 42;
    std::string rawDescriptor; // used instead of the descriptor when set

    Request& type(std::int32_t value)
    {
        fileType = value;
        return *this;
    }
    Request& window(std::uint64_t start, std::optional<std::uint64_t> end = std::nullopt)
    {
        from = start;
        to = end;
        return *this;
    }
    Request& artifacts(std::vector<std::string> value)
    {
        names = std::move(value);
        return *this;
    }
    Request& handleId(std::int64_t value)
    {
        handle = value;
        return *this;
    }
    Request& raw(std::string value)
    {
        rawDescriptor = std::move(value);
        return *this;
    }
};

class SupportArchiveUploadTest : public ::testing::Test {
protected:
    SupportArchiveUploadTest() : m_standIn(m_harness.server)
    {
        agent::Configuration& configuration = *m_harness.agentObject->getConfiguration();
        configuration.detectedPaths.logPath = m_scratch / "logs";
        configuration.baseValues.basePaths.homePath = m_scratch / "home";
        configuration.detectedPaths.runtimeConfigPath = m_scratch / "rt";
        agent::IAgentModule* agent = m_harness.agentObject.get();
        agent->getFileUploadModule()->init(agent);
        agent::communication::FileUploadJob::Timing timing;
        timing.retryPause = std::chrono::milliseconds(10);
        m_module->setTiming(timing);
        m_module->init(agent);
        m_prefix = fmt::format("AGENT/{:016x}/", agent->getAgentId().get());
    }

    ~SupportArchiveUploadTest() override
    {
        releaseExecutor();
        m_module->shutdown(m_harness.agentObject.get());
    }

    void send(const Request& request)
    {
        std::string descriptor = request.rawDescriptor;
        std::vector<Protocols__Dispatching__String> strings(request.names.size());
        std::vector<Protocols__Dispatching__String*> pointers;
        if (descriptor.empty()) {
            Protocols__Messages__SupportArchiveDescriptor message =
                PROTOCOLS__MESSAGES__SUPPORT_ARCHIVE_DESCRIPTOR__INIT;
            message.timestampfrom = request.from;
            if (request.to) {
                message.has_timestampto = 1;
                message.timestampto = *request.to;
            }
            for (std::size_t i = 0; i < request.names.size(); ++i) {
                protocols__dispatching__string__init(&strings[i]);
                strings[i].has_value = 1;
                strings[i].value.data =
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(request.names[i].data()));
                strings[i].value.len = request.names[i].size();
                pointers.push_back(&strings[i]);
            }
            message.n_artifactnames = pointers.size();
            message.artifactnames = pointers.data();
            descriptor.resize(
                protocols__messages__support_archive_descriptor__get_packed_size(&message));
            protocols__messages__support_archive_descriptor__pack(
                &message, reinterpret_cast<std::uint8_t*>(descriptor.data()));
        }
        Protocols__Messages__FileUploadRequest message =
            PROTOCOLS__MESSAGES__FILE_UPLOAD_REQUEST__INIT;
        message.filetypeid = static_cast<Protocols__Messages__FILETYPEID>(request.fileType);
        message.filedescriptor.data = reinterpret_cast<std::uint8_t*>(descriptor.data());
        message.filedescriptor.len = descriptor.size();
        message.has_chunksize = 1;
        message.chunksize = 64 * 1024;
        message.has_requestingserver = 1;
        message.requestingserver = SERVER_ID;
        message.has_handleid = 1;
        message.handleid = request.handle;
        auto* copy = agent::communication::MessageBase::copy(message, m_harness.allocator);
        Protocols__Dispatching__Message header = PROTOCOLS__DISPATCHING__MESSAGE__INIT;
        header.has_messageid = 1;
        header.messageid = 900 + static_cast<std::uint32_t>(request.handle);
        m_harness.agentObject->getFileUploadModule()->onFileUploadRequest(
            agent::communication::FileUploadRequestContext(agent::communication::BaseMessageContext(
                &copy->base, &m_harness.allocator, &header)),
            m_harness.allocator);
    }

    void cancel(std::int64_t handle)
    {
        Protocols__Messages__FileTransferCancelEvent message =
            PROTOCOLS__MESSAGES__FILE_TRANSFER_CANCEL_EVENT__INIT;
        message.handleid = handle;
        auto* copy = agent::communication::MessageBase::copy(message, m_harness.allocator);
        Protocols__Dispatching__Message header = PROTOCOLS__DISPATCHING__MESSAGE__INIT;
        m_harness.agentObject->getFileUploadModule()->onFileTransferCancel(
            agent::communication::FileTransferCancelContext(
                agent::communication::BaseMessageContext(&copy->base, &m_harness.allocator,
                                                         &header)));
    }

    bool waitForUploadsToEnd()
    {
        const auto deadline = std::chrono::steady_clock::now() + WAIT;
        while (m_module->runningUploads() > 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    /// Holds the agent's task executor until releaseExecutor: collections and the ends of
    /// uploads wait.
    void blockExecutor()
    {
        m_harness.agentObject->getTaskExecutor()->addTask(
            [gate = m_gate.get_future().share()] { gate.wait(); });
    }
    void releaseExecutor()
    {
        if (!m_released) {
            m_released = true;
            m_gate.set_value();
        }
    }

    /// The archive the server received, written to disk and checked by unzip and zipfile.
    std::string receivedArchive()
    {
        const std::string archive = m_standIn.reassembled();
        const std::string path = m_scratch / "received.zip";
        pathtest::writeFile(path, archive);
        EXPECT_EQ(run("unzip -tq '" + path + "' >/dev/null"), 0) << "unzip -t";
        const std::string script =
            "import sys, zipfile\n"
            "z = zipfile.ZipFile(sys.argv[1])\n"
            "assert z.testzip() is None\n"
            "for n in z.namelist():\n"
            "    assert n.startswith(sys.argv[2]), n\n"
            "    assert not n.startswith('/') and '..' not in n.split('/'), n\n";
        pathtest::writeFile(m_scratch / "check.py", script);
        EXPECT_EQ(
            run("python3 '" + (m_scratch / "check.py") + "' '" + path + "' '" + m_prefix + "'"), 0)
            << "zipfile";
        return archive;
    }

    std::set<std::string> entryNames(const std::string& archive)
    {
        util::ZipFile zip =
            util::openZipInMemory(std::vector<char>(archive.begin(), archive.end()));
        const std::vector<std::string> names = util::listZipEntries(zip);
        return {names.begin(), names.end()};
    }

    pathtest::ScratchDirectory m_scratch;
    reporttest::ReportHarness m_harness{m_scratch.path() / "data"};
    FileUploadStandIn m_standIn;
    std::shared_ptr<SupportArchiveUploadModule> m_module =
        std::make_shared<SupportArchiveUploadModule>();
    std::string m_prefix;
    std::promise<void> m_gate;
    bool m_released = false;
};

TEST_F(SupportArchiveUploadTest, SupportArchiveReachesTheServerAsAZipWithoutItsSecrets)
{
    const std::vector<std::string> secrets = {"SECRETTOKEN0123456789", "SECRETPROXYPW",
                                              "SECRETCLIENT", "SECRETAPIVALUE", "SECRETLOGPW"};
    constexpr char dumpBytes[] = "MDMP\0\x01tenanttoken=SECRETINBINARY";
    const std::string dump(dumpBytes, sizeof dumpBytes - 1);
    put(m_scratch.path() / "logs/python/zemboagent_app.log",
        "2026-12-15 info started\n"
        "2026-12-15 config tenanttoken=SECRETTOKEN0123456789\n"
        "2026-12-15 connecting through proxy http://bob:SECRETLOGPW@proxy.example:3128\r\n"
        "2026-12-15 done");
    put(m_scratch.path() / "home/agent/conf/agent.conf",
        "server=https://example.invalid/communication\n"
        "tenanttoken = SECRETTOKEN0123456789\n"
        "proxy-password=SECRETPROXYPW\n");
    put(m_scratch.path() / "rt/runtime/extra.CONF", "client_secret = SECRETCLIENT\n");
    put(m_scratch.path() / "data/loganalytics/state.json",
        R"({"apiToken": "SECRETAPIVALUE", "count": 3})");
    put(m_scratch.path() / "data/loganalytics/dump.bin", dump);

    send(Request().window(static_cast<std::uint64_t>(nowMillis() - 3'600'000)));
    ASSERT_TRUE(waitForUploadsToEnd());
    EXPECT_THAT(m_standIn.errorResponses(), IsEmpty());

    const std::string archive = receivedArchive();
    EXPECT_THAT(entryNames(archive),
                IsSupersetOf({m_prefix + "logs/python/zemboagent_app.log",
                              m_prefix + "conf/agent.conf", m_prefix + "runtime_conf/extra.CONF",
                              m_prefix + "datastorage_loganalytics/state.json",
                              m_prefix + "datastorage_loganalytics/dump.bin"}));

    const std::string extracted = m_scratch / "extracted";
    ASSERT_EQ(run("unzip -q '" + (m_scratch / "received.zip") + "' -d '" + extracted + "'"), 0);
    for (const std::string& secret : secrets) {
        EXPECT_EQ(run("grep -rqF '" + secret + "' '" + extracted + "'"), 1) << secret;
    }
    // Masking keeps the rest: the log's other lines, its CRLF, its last line without a break.
    std::ifstream log(extracted + "/" + m_prefix + "logs/python/zemboagent_app.log",
                      std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>()};
    EXPECT_EQ(text, "2026-12-15 info started\n"
                    "2026-12-15 config tenanttoken=SE*****************89\n"
                    "2026-12-15 connecting through proxy ht" +
                        std::string(37, '*') +
                        "28\r\n"
                        "2026-12-15 done");
    // Binary files go as they are.
    std::ifstream binary(extracted + "/" + m_prefix + "datastorage_loganalytics/dump.bin",
                         std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(binary), std::istreambuf_iterator<char>()),
              dump);
}

TEST_F(SupportArchiveUploadTest, CrashReportsAreTakenByTheirDirectoryTimeWithinTheWindow)
{
    const std::int64_t fromMs = nowMillis() - 7'200'000;
    const std::int64_t toMs = fromMs + 3'600'000;
    // The window is (fromMs - 1, toMs + 1] in milliseconds.
    const std::int64_t start = (fromMs - 1) * 1000;
    const std::int64_t end = (toMs + 1) * 1000;
    const fs::path base = m_scratch.path() / "data/crashreports";
    const std::string atStart = alertDirectoryName(start);
    const std::string inside = alertDirectoryName(start + 1);
    const std::string atEnd = alertDirectoryName(end);
    const std::string after = alertDirectoryName(end + 1);
    for (const std::string& name : {atStart, inside, atEnd, after}) {
        put(base / name / "summary.txt", "crash " + name);
    }
    put(base / "not-a-time/summary.txt", "x");
    put(m_scratch.path() / "outside/summary.txt", "outside");
    fs::create_directory_symlink(m_scratch.path() / "outside",
                                 base / alertDirectoryName(start + 2));

    send(Request()
             .type(PROTOCOLS__MESSAGES__FILETYPEID__CRASH_ALERT)
             .window(static_cast<std::uint64_t>(fromMs), static_cast<std::uint64_t>(toMs)));
    ASSERT_TRUE(waitForUploadsToEnd());
    EXPECT_EQ(entryNames(receivedArchive()),
              (std::set<std::string>{m_prefix + "crashalerts/" + inside + "/summary.txt",
                                     m_prefix + "crashalerts/" + atEnd + "/summary.txt"}));
}

TEST_F(SupportArchiveUploadTest, ArtifactNamesSelectDirectoriesAndNeverClimbOut)
{
    const fs::path base = m_scratch.path() / "data/supportalerts";
    const std::string recent = alertDirectoryName(nowMillis() * 1000 - 1'000'000);
    put(base / recent / "summary.txt", "recent");
    put(base / "named/summary.txt", "named");
    put(m_scratch.path() / "data/secret/summary.txt", "outside");

    send(Request()
             .type(PROTOCOLS__MESSAGES__FILETYPEID__SUPPORTARCHIVE_ARTIFACTS)
             .window(static_cast<std::uint64_t>(nowMillis() - 60'000))
             .artifacts({"named", "../secret", ""})
             .handleId(1));
    ASSERT_TRUE(waitForUploadsToEnd());
    EXPECT_EQ(entryNames(receivedArchive()),
              (std::set<std::string>{m_prefix + "supportalerts/named/summary.txt"}));

    // Only a climbing name: none is left, and the window chooses.
    m_standIn.clear();
    send(Request()
             .type(PROTOCOLS__MESSAGES__FILETYPEID__SUPPORTARCHIVE_ARTIFACTS)
             .window(static_cast<std::uint64_t>(nowMillis() - 60'000))
             .artifacts({"../secret"})
             .handleId(2));
    ASSERT_TRUE(waitForUploadsToEnd());
    EXPECT_EQ(entryNames(receivedArchive()),
              (std::set<std::string>{m_prefix + "supportalerts/" + recent + "/summary.txt"}));
}

TEST_F(SupportArchiveUploadTest, RefusedRequestsAreAnsweredWithAnInternalError)
{
    // An inverted window and a descriptor that does not unpack: no upload, one error each.
    send(Request().window(10'000, 9'997).handleId(5));
    send(Request().handleId(6).raw(std::string("\xff\xff\xff", 3)));
    ASSERT_TRUE(m_standIn.waitUntil(
        [](const auto&, const auto& responses) { return responses.size() >= 2; }, WAIT));
    EXPECT_EQ(m_module->runningUploads(), 0u);
    const std::vector<ReceivedResponse> found = m_standIn.errorResponses();
    ASSERT_EQ(found.size(), 2u);
    std::set<std::int64_t> handles;
    for (const ReceivedResponse& response : found) {
        EXPECT_EQ(response.errorCode, agent::communication::fileupload::INTERNAL_ERROR);
        EXPECT_EQ(response.target, PROTOCOLS__DISPATCHING__ENTITY__TYPE__SERVER);
        handles.insert(response.handleId.value_or(0));
    }
    EXPECT_EQ(handles, (std::set<std::int64_t>{5, 6}));
    EXPECT_THAT(m_harness.log->containing("SupportArchiveUpload: timestamp mismatch from=10000, "
                                          "has_to=1, to=9997"),
                ::testing::SizeIs(1));
}

TEST_F(SupportArchiveUploadTest, CancelEndsARunningUploadWithCanceled)
{
    blockExecutor(); // the collection waits: the job is accepted and waits for data
    send(Request().window(0).handleId(31));
    ASSERT_TRUE(m_standIn.waitUntil(
        [](const auto&, const auto& responses) { return !responses.empty(); }, WAIT));
    ASSERT_EQ(m_module->runningUploads(), 1u);

    cancel(999); // unknown: nothing changes
    cancel(31);
    ASSERT_TRUE(m_standIn.waitUntil(
        [](const auto&, const auto& responses) {
            return responses.size() >= 2 && responses.back().errorCode.has_value();
        },
        WAIT));
    releaseExecutor();
    ASSERT_TRUE(waitForUploadsToEnd());
    const std::vector<ReceivedResponse> found = m_standIn.errorResponses();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].errorCode, agent::communication::fileupload::CANCELED);
    EXPECT_EQ(found[0].handleId, 31);
    EXPECT_TRUE(m_standIn.chunks().empty()) << "nothing was sent after the cancel";
}

TEST_F(SupportArchiveUploadTest, ShutdownReturnsWithinItsBoundAndTakesNoFurtherRequests)
{
    blockExecutor(); // the upload's end can never be handled
    send(Request().window(0).handleId(41));
    ASSERT_EQ(m_module->runningUploads(), 1u);

    m_module->setShutdownWait(std::chrono::milliseconds(200));
    auto shutdown =
        std::async(std::launch::async, [this] { m_module->shutdown(m_harness.agentObject.get()); });
    testsupport::readyOrAbort(shutdown, WAIT, "the module's shutdown to return");
    EXPECT_EQ(m_module->runningUploads(), 1u) << "returned with the upload still there";

    // Requests after the shutdown get no answer at all.
    m_standIn.clear();
    send(Request().window(0).handleId(42));
    EXPECT_EQ(m_module->runningUploads(), 1u);
    releaseExecutor();
    ASSERT_TRUE(waitForUploadsToEnd());
    EXPECT_THAT(m_standIn.responses(),
                ::testing::Each(::testing::Field(&ReceivedResponse::handleId, ::testing::Ne(42))));
}

// ---------------------------------------------------------------------------------------------
// The window

TEST(SupportArchiveUploadWindow, OneMillisecondWiderAndSaturatedAtTheRangesEnds)
{
    constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
    const struct {
        std::uint64_t from;
        std::optional<std::uint64_t> to;
        std::int64_t now;
        std::optional<UploadWindow> window; // none: refused
    } cases[] = {
        {1000, 2000, 0, UploadWindow{999'000, 2'001'000}},
        {1000, 1000, 0, UploadWindow{999'000, 1'001'000}}, // equal: 2 ms
        {1000, 998, 0, UploadWindow{999'000, 999'000}},    // 2 ms before: accepted
        {1000, 999, 0, UploadWindow{999'000, 1'000'000}},
        {1000, 997, 0, std::nullopt}, // 3 ms before: refused
        {1000, std::nullopt, 5'000'000, UploadWindow{999'000, 5'000'000}},
        {1000, std::nullopt, -1, UploadWindow{999'000, MAX}}, // a clock before the epoch
        {0, 0, 0, UploadWindow{-1000, 1000}},
        // Server values beyond the microsecond range saturate instead of wrapping.
        {1000, std::numeric_limits<std::uint64_t>::max(), 0, UploadWindow{999'000, MAX}},
        {1000, 9'223'372'036'854'775, 0, UploadWindow{999'000, MAX}},
        {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max(), 0,
         UploadWindow{MAX, MAX}},
        {std::numeric_limits<std::uint64_t>::max(), std::nullopt, 5'000'000, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.from << " " << c.to.value_or(0) << " " << c.now);
        if (!c.window) {
            EXPECT_THROW(agent::module::detail::requestWindow(c.from, c.to, c.now),
                         std::runtime_error);
            continue;
        }
        const UploadWindow window = agent::module::detail::requestWindow(c.from, c.to, c.now);
        EXPECT_EQ(window.from, c.window->from);
        EXPECT_EQ(window.to, c.window->to);
    }
}

TEST(SupportArchiveUploadWindow, ClocksMoreThanADayApartWidenOneSide)
{
    constexpr std::int64_t HOUR = 3'600'000'000;
    const std::int64_t host = 1'765'000'000'000'000;
    const UploadWindow base{host - HOUR, host};

    UploadWindow window = base;
    EXPECT_TRUE(agent::module::detail::adjustWindow(window, host, host + 25 * HOUR));
    EXPECT_EQ(window.from, base.from - 25 * HOUR) << "host behind: the start moves back";
    EXPECT_EQ(window.to, base.to);

    window = base;
    EXPECT_TRUE(agent::module::detail::adjustWindow(window, host, host - 25 * HOUR));
    EXPECT_EQ(window.from, base.from);
    EXPECT_EQ(window.to, base.to + 25 * HOUR) << "host ahead: the end moves forward";

    window = base;
    EXPECT_FALSE(agent::module::detail::adjustWindow(window, host, host + 24 * HOUR));
    EXPECT_EQ(window.from, base.from);

    window = {std::numeric_limits<std::int64_t>::min() + 1,
              std::numeric_limits<std::int64_t>::max()};
    EXPECT_TRUE(
        agent::module::detail::adjustWindow(window, 0, std::numeric_limits<std::int64_t>::max()));
    EXPECT_EQ(window.from, std::numeric_limits<std::int64_t>::min());
}

} // namespace supportarchiveuploadtest
