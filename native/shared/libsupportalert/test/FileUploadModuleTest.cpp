// The file upload module between the dispatcher and the upload handlers: requests reach the
// handler of their file type through the real dispatcher, failures are answered with the
// right code and target, cancellations reach every handler, and a cancellation stops a
// running upload.

#include <agent/communication/Dispatcher.h>
#include <agent/communication/FileUploadJob.h>
#include <agent/communication/FileUploadMessages.h>
#include <agent/module/FileUploadModule.h>

#include "ReportTestSupport.h"

#include <monitoringserver/FileUploadStandIn.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace fileuploadmoduletest {

using agent::communication::FileUploadJob;
using agent::communication::FileUploadRequestContext;
using agent::communication::MessageAllocator;
using agent::module::FileUploadModule;
using testserver::fileupload::FileUploadStandIn;
using testserver::fileupload::ReceivedResponse;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;

constexpr auto WAIT = std::chrono::seconds(30);
constexpr std::int64_t SENDER = 31;

// An empty optional leaves the field out of the message, which is different from sending 0: a
// requesting server of 0 has its own meaning. The tests fill the struct by position, so the order
// of the members matters.
struct RequestFields {
    std::int32_t fileType = PROTOCOLS__MESSAGES__FILETYPEID__SUPPORTARCHIVE;
    std::optional<std::int64_t> handleId;
    std::optional<std::int32_t> requestingServer;
};

std::string packedRequest(const RequestFields& fields)
{
    // The INIT macro sets the message descriptor and the defaults. Packing needs the descriptor,
    // so the struct cannot simply be zeroed.
    Protocols__Messages__FileUploadRequest request = PROTOCOLS__MESSAGES__FILE_UPLOAD_REQUEST__INIT;
    request.filetypeid = static_cast<Protocols__Messages__FILETYPEID>(fields.fileType);
    if (fields.handleId) {
        // protobuf-c writes an optional number only if its has_ flag is set; without the flag the
        // value would silently be missing.
        request.has_handleid = 1;
        request.handleid = *fields.handleId;
    }
    if (fields.requestingServer) {
        request.has_requestingserver = 1;
        request.requestingserver = *fields.requestingServer;
    }
    // The pack function gets no buffer length and writes as many bytes as the size function
    // reported, so the string must have that size first and the fields must not change in between.
    std::string packed(protocols__messages__file_upload_request__get_packed_size(&request), '\0');
    protocols__messages__file_upload_request__pack(&request,
                                                   reinterpret_cast<std::uint8_t*>(packed.data()));
    return packed;
}

std::string packedCancel(std::int64_t handleId)
{
    Protocols__Messages__FileTransferCancelEvent event =
        PROTOCOLS__MESSAGES__FILE_TRANSFER_CANCEL_EVENT__INIT;
    // Unlike in the request, the handle id is always sent, as it is the only thing that names the
    // upload to cancel.
    event.handleid = handleId;
    std::string packed(protocols__messages__file_transfer_cancel_event__get_packed_size(&event),
                       '\0');
    protocols__messages__file_transfer_cancel_event__pack(
        &event, reinterpret_cast<std::uint8_t*>(packed.data()));
    return packed;
}

// The module is declared last and therefore destroyed first, while the agent it was initialised
// with still exists. init runs in the constructor body, when all members are complete.
class FileUploadModuleTest : public ::testing::Test {
protected:
    FileUploadModuleTest() : m_standIn(m_harness.server)
    {
        m_module.init(m_harness.agentObject.get());
    }

    agent::communication::Dispatcher& dispatcher() { return m_harness.agentObject->getDispatcher2(); }

    /// Hands the server's requests to the agent with the answer to a one-way message.
    void deliver(std::vector<testserver::ServerRequest> requests)
    {
        // The requests must be queued before the message goes out, because they travel in the
        // answer to it.
        m_standIn.deliver(std::move(requests), SENDER);
        // The message serves only to get an answer from the server. It is a cancel event itself,
        // but it goes to the server and does not reach the module's cancel handlers.
        auto* poke = agent::communication::FileTransferCancelEventMessage::create(
            dispatcher().getMessageAllocator());
        dispatcher().sendSyncEvent(&poke->base,
                                   PROTOCOLS__DISPATCHING__CONTENT__TYPE__FILE_TRANSFER_CANCEL, {},
                                   nullptr);
    }
    void deliverRequest(std::uint32_t messageId, const RequestFields& fields)
    {
        deliver({{messageId, PROTOCOLS__DISPATCHING__CONTENT__TYPE__FILE_UPLOAD,
                  packedRequest(fields)}});
    }

    /// The error answers the server received.
    std::vector<ReceivedResponse> waitForErrors(std::size_t count)
    {
        // Acceptances and alive messages carry no error code and are filtered out.
        const auto errors = [](const std::vector<ReceivedResponse>& responses) {
            std::vector<ReceivedResponse> found;
            for (const ReceivedResponse& r : responses) {
                if (r.errorCode) {
                    found.push_back(r);
                }
            }
            return found;
        };
        // The result of the wait is ignored on purpose of the return value: after a timeout the
        // method returns what has arrived, and the callers check the number.
        m_standIn.waitUntil([&](const auto&, const auto& r) { return errors(r).size() >= count; },
                            WAIT);
        return errors(m_standIn.responses());
    }

    // The condition is tested before the first pause, so one that already holds costs no time. It
    // runs on the test's thread and has to take the lock itself for data that handlers write.
    bool waitFor(const std::function<bool()>& condition)
    {
        const auto deadline = std::chrono::steady_clock::now() + WAIT;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    pathtest::ScratchDirectory m_scratch;
    reporttest::ReportHarness m_harness{m_scratch.path()};
    FileUploadStandIn m_standIn;
    FileUploadModule m_module;
};

TEST_F(FileUploadModuleTest, RequestsReachTheHandlerOfTheirFileType)
{
    std::mutex mutex;
    std::vector<std::string> calls;
    const auto recorder = [&](const char* name) {
        // name is a parameter of recorder and gone when the handler runs, so it is captured by
        // value. The mutex and the list belong to the test and are captured by reference.
        return [&, name](const FileUploadRequestContext& request, MessageAllocator&) {
            std::lock_guard lock(mutex);
            calls.push_back(std::string(name) + " " + std::to_string(request->handleid) + " " +
                            std::to_string(request.getMessageId()));
        };
    };
    m_module.registerHandler(PROTOCOLS__MESSAGES__FILETYPEID__SUPPORTARCHIVE, recorder("archive"));
    m_module.registerHandler(PROTOCOLS__MESSAGES__FILETYPEID__SUPPORTARCHIVE_ARTIFACTS,
                             recorder("artifacts"));
    // The artifacts handler was registered second but is asked first, so the expected order
    // follows the requests and not the registration.
    deliverRequest(501, {PROTOCOLS__MESSAGES__FILETYPEID__SUPPORTARCHIVE_ARTIFACTS, 8, {}});
    deliverRequest(502, {PROTOCOLS__MESSAGES__FILETYPEID__SUPPORTARCHIVE, 9, {}});
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(mutex);
        return calls.size() == 2;
    }));
    EXPECT_THAT(calls, ElementsAre("artifacts 8 501", "archive 9 502"));
    // A handler that returns has answered: the module sends nothing of its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_THAT(m_standIn.responses(), SizeIs(0));
}

// The requesting server decides the target: 12 gives SERVER with id 12, none gives SERVER with the
// sender's id 31, -1 gives ALL_SERVERS and 0 gives ANY_SERVER. A type without a handler is
// answered with UNSUPPORTED, an exception from a handler with INTERNAL.
TEST_F(FileUploadModuleTest, FailuresAreAnsweredWithTheirCodeTowardsTheRequestingServer)
{
    m_module.registerHandler(PROTOCOLS__MESSAGES__FILETYPEID__SUPPORTARCHIVE,
                             [](const FileUploadRequestContext&, MessageAllocator&) {
                                 throw std::runtime_error("archive broke");
                             });
    struct Case {
        RequestFields fields;
        std::int32_t errorCode;
        int targetType;
        std::int64_t targetId;
        std::optional<std::int64_t> handleId;
    };
    constexpr int SERVER = PROTOCOLS__DISPATCHING__ENTITY__TYPE__SERVER;
    constexpr std::int32_t UNSUPPORTED = 4;
    constexpr std::int32_t INTERNAL = 7;
    const std::vector<Case> cases{
        // Nobody registered for log files.
        {{PROTOCOLS__MESSAGES__FILETYPEID__LOG_FILE, 5, 12}, UNSUPPORTED, SERVER, 12, 5},
        // Without a requesting server the request's sender hears it; no handle id, none back.
        {{PROTOCOLS__MESSAGES__FILETYPEID__SUPPORTARCHIVE, {}, {}}, INTERNAL, SERVER, SENDER, {}},
        {{PROTOCOLS__MESSAGES__FILETYPEID__SUPPORTARCHIVE, 6, -1},
         INTERNAL,
         PROTOCOLS__DISPATCHING__ENTITY__TYPE__ALL_SERVERS,
         -1,
         6},
        {{PROTOCOLS__MESSAGES__FILETYPEID__LOG_FILE, 7, 0},
         UNSUPPORTED,
         PROTOCOLS__DISPATCHING__ENTITY__TYPE__ANY_SERVER,
         0,
         7},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        m_standIn.clear();
        // Each case has its own message id, 600 to 603, so an answer can be matched to its
        // request.
        const std::uint32_t messageId = 600 + static_cast<std::uint32_t>(i);
        deliverRequest(messageId, cases[i].fields);
        const std::vector<ReceivedResponse> errors = waitForErrors(1);
        ASSERT_THAT(errors, SizeIs(1));
        EXPECT_EQ(errors[0].errorCode, cases[i].errorCode);
        EXPECT_EQ(errors[0].mepType, PROTOCOLS__DISPATCHING__MEP__TYPE__RESPONSE);
        EXPECT_EQ(errors[0].messageId, messageId);
        EXPECT_EQ(errors[0].target, cases[i].targetType);
        // The id is compared only for a single server; the -1 and 0 in the other two rows are not
        // checked.
        if (cases[i].targetType == SERVER) {
            EXPECT_EQ(errors[0].targetId, cases[i].targetId);
        }
        // Both sides are optional, so an empty expectation demands that the answer has no handle
        // id. The number the module makes up for such a request appears in the log but is not sent
        // back.
        EXPECT_EQ(errors[0].handleId, cases[i].handleId);
    }
    // Two cases ask for log files, with handle ids 5 and 7; the text with HandleId=5 can match
    // only the first.
    EXPECT_THAT(m_harness.log->containing("No handler for FileUploadRequest of type LOG_FILE (8) "
                                          "received, HandleId=5"),
                SizeIs(1));
    // Requests without a handle id are numbered from the smallest 64-bit value on.
    const auto failed = m_harness.log->containing("Exception in FileUploadRequest handler");
    ASSERT_THAT(failed, SizeIs(2));
    // The smallest value is -9223372036854775808. The last two digits are left out of the check,
    // so the exact count of numbers handed out before does not matter.
    EXPECT_THAT(failed[0], HasSubstr("HandleId=-92233720368547758"));
    EXPECT_THAT(failed[0], HasSubstr(": archive broke"));
    EXPECT_THAT(failed[1], HasSubstr("HandleId=6: archive broke"));
}

// The warning appears once: the first registration replaces nothing. Waiting for the second
// handler's call before looking at the first counter makes sure that the request has been handled.
TEST_F(FileUploadModuleTest, ASecondHandlerForATypeReplacesTheFirstWithAWarning)
{
    std::atomic<int> first{0};
    std::atomic<int> second{0};
    m_module.registerHandler(PROTOCOLS__MESSAGES__FILETYPEID__SUPPORTARCHIVE,
                             [&](const FileUploadRequestContext&, MessageAllocator&) { ++first; });
    m_module.registerHandler(PROTOCOLS__MESSAGES__FILETYPEID__SUPPORTARCHIVE,
                             [&](const FileUploadRequestContext&, MessageAllocator&) { ++second; });
    EXPECT_THAT(m_harness.log->containing(
                    "FileUploadModule: replacing handler for fileTypeId SUPPORTARCHIVE (2)"),
                SizeIs(1));
    deliverRequest(700, {PROTOCOLS__MESSAGES__FILETYPEID__SUPPORTARCHIVE, 1, {}});
    ASSERT_TRUE(waitFor([&] { return second.load() == 1; }));
    EXPECT_EQ(first.load(), 0);
}

TEST_F(FileUploadModuleTest, EveryCancelHandlerHearsTheCancellationEvenAfterOneThrows)
{
    std::mutex mutex;
    std::vector<std::string> calls;
    m_module.addCancelHandler([&](const agent::communication::FileTransferCancelContext& event) {
        std::lock_guard lock(mutex);
        calls.push_back("first " + std::to_string(event->handleid));
        // The call is recorded before the throw, and unwinding releases the lock, so the second
        // handler can take it. The module has to catch the exception for each handler separately,
        // or the second would never be called.
        throw std::runtime_error("not mine");
    });
    m_module.addCancelHandler([&](const agent::communication::FileTransferCancelContext& event) {
        std::lock_guard lock(mutex);
        calls.push_back("second " + std::to_string(event->handleid));
    });
    deliver({{801, PROTOCOLS__DISPATCHING__CONTENT__TYPE__FILE_TRANSFER_CANCEL, packedCancel(5)}});
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(mutex);
        return calls.size() == 2;
    }));
    // The handlers run in the order in which they were added.
    EXPECT_THAT(calls, ElementsAre("first 5", "second 5"));
    EXPECT_THAT(m_harness.log->containing(
                    "Exception in FileUploadCancel handler, handleId=5: not mine"),
                SizeIs(1));
}

// The archive is never closed and its few bytes are held back, so only the cancellation can end
// this upload.
TEST_F(FileUploadModuleTest, ACancellationFromTheServerStopsARunningUpload)
{
    // What an upload handler does: a job per request, cancelled by handle id.
    std::mutex mutex;
    std::map<std::int64_t, std::unique_ptr<FileUploadJob>> jobs;
    m_module.registerHandler(
        PROTOCOLS__MESSAGES__FILETYPEID__SUPPORTARCHIVE,
        [&](const FileUploadRequestContext& request, MessageAllocator&) {
            auto job = std::make_unique<FileUploadJob>(
                m_harness.agentObject.get(), request.getMessageId(), request->handleid,
                PROTOCOLS__DISPATCHING__ENTITY__TYPE__SERVER, request.getSenderId(),
                request->chunksize);
            job->start(true);
            job->addStream("first.txt", std::make_unique<std::stringstream>("partial"), 0);
            std::lock_guard lock(mutex);
            jobs[request->handleid] = std::move(job);
        });
    m_module.addCancelHandler([&](const agent::communication::FileTransferCancelContext& event) {
        std::lock_guard lock(mutex);
        // A cancellation reaches every handler, including those that do not own the upload, so an
        // unknown handle id is simply ignored.
        if (auto found = jobs.find(event->handleid); found != jobs.end()) {
            found->second->cancel(agent::communication::fileupload::CANCELED);
        }
    });
    deliverRequest(900, {PROTOCOLS__MESSAGES__FILETYPEID__SUPPORTARCHIVE, 44, {}});
    ASSERT_TRUE(m_standIn.waitUntil([](const auto&, const auto& r) { return !r.empty(); }, WAIT));
    const ReceivedResponse acceptance = m_standIn.responses().front();
    EXPECT_EQ(acceptance.messageId, 900u);
    EXPECT_EQ(acceptance.handleId, 44);

    // The cancellation has a message id of its own, 901. Only the handle id 44 ties it to the
    // upload.
    deliver({{901, PROTOCOLS__DISPATCHING__CONTENT__TYPE__FILE_TRANSFER_CANCEL, packedCancel(44)}});
    const std::vector<ReceivedResponse> errors = waitForErrors(1);
    ASSERT_THAT(errors, SizeIs(1));
    EXPECT_EQ(errors[0].errorCode, PROTOCOLS__MESSAGES__FILEHANDLING__ERROR__CODE__CANCELED);
    EXPECT_EQ(errors[0].handleId, 44);
    std::lock_guard lock(mutex);
    // The error can reach the server a little before the worker ends, so the test waits for the
    // job before it asks for the result.
    ASSERT_TRUE(jobs.at(44)->waitFinished(WAIT));
    EXPECT_FALSE(jobs.at(44)->succeeded());
    EXPECT_THAT(m_standIn.chunks(), SizeIs(0)) << "the partial chunk never went out";
}

} // namespace fileuploadmoduletest
