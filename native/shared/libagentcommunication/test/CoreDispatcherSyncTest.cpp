/*
 * Drives a dispatcher's synchronous sending against a local HTTP server and checks results,
 * exceptions, recorded requests and log lines. A test installs a script that turns a received
 * request into a reply, using the message ids found in it, and then sends, so the script has to be
 * in place before the send. Later tests reverse the direction: the reply to a send carries server
 * requests, registered handlers run on the dispatcher's threads, and their responses are looked up
 * among the requests recorded afterwards. Handler results are shared with the test thread under a
 * mutex or as an atomic. The last tests use dispatcher subclasses whose thread attachment fails or
 * which send once more while stopping.
 */
#include "CoreDispatcherTestSupport.h"

#include <agent/communication/DispatcherException.h>
#include <communication/TransportException.h>
#include <util/IllegalStateException.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace coredispatchertest {

using agent::communication::BaseMessageContext;
using agent::communication::IllegalResponseException;
using agent::communication::IllegalStateException;
using agent::communication::NoResponseException;
using agent::communication::ResponseErrorException;
using agent::communication::SendContext;
using testserver::Envelope;
using testserver::RecordedRequest;
using testserver::Reply;
using testserver::TestMonitoringServer;
using namespace std::chrono_literals;

// The cast holds only for a context whose content was decoded with the String descriptor, which
// the senders and handler registrations here pass; nothing checks the type or a null content. The
// length comes from the field, so a zero byte inside the value does not cut the text short.
std::string valueOf(const BaseMessageContext& context)
{
    const auto* s =
        reinterpret_cast<const Protocols__Dispatching__String*>(context.getContent().get());
    return std::string(reinterpret_cast<const char*>(s->value.data), s->value.len);
}

// The server is declared before the harness, so it is destroyed after it: the dispatcher and its
// sender are torn down while the server they talk to still exists.
class CoreDispatcherSyncTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        harness.build();
        // A fatal failure in SetUp makes the test framework skip the test body, so no test runs on
        // a dispatcher that has no connection.
        ASSERT_EQ(harness.initialize({{server.url(testserver::COMMUNICATION_PATH)}}).status, 0);
    }

    /// The next POST is answered by the function of its request.
    void answerWith(std::function<Reply(const RecordedRequest&)> reply)
    {
        // The function is captured by value because the server calls it after answerWith has
        // returned. It stays in place for later POSTs until another route replaces it. Other
        // methods get a default reply, so scripts that take the first request id with at(0) do not
        // throw on a request without messages.
        server.route(testserver::COMMUNICATION_PATH, [reply](const RecordedRequest& request) {
            return request.method == "POST" ? reply(request) : Reply{};
        });
    }

    // The type sets the content type of the request and so the one expected in the answer, while
    // the descriptor stays that of String. An empty result stands for a heartbeat without an
    // answer; a PING without one throws instead.
    std::optional<BaseMessageContext> ping(const std::string& value = "ping",
                                           agent::communication::ContentType type = PING)
    {
        SendContext context;
        return harness.dispatcher->sendSync0(text(harness.allocator, value), type,
                                             &protocols__dispatching__string__descriptor, context,
                                             nullptr);
    }

    std::size_t posts() const
    {
        // Counting just POSTs keeps requests with other methods out of the before and after
        // comparisons that tests make to prove that something was or was not sent.
        std::size_t count = 0;
        for (const auto& request : server.requests()) {
            count += request.method == "POST" ? 1 : 0;
        }
        return count;
    }

    TestMonitoringServer server;
    DispatcherHarness harness;
};

TEST_F(CoreDispatcherSyncTest, RequestIsAnsweredByItsMessageId)
{
    answerWith([](const RecordedRequest& request) {
        const std::uint32_t id = requestIds(request).at(0);
        Envelope envelope{TENANT, "", {}};
        // The stranger comes first on purpose: a dispatcher that took the first message instead of
        // matching ids would return "stranger". With request id 5, for example, the reply holds
        // ids 105 and 5, and the second is the one returned.
        envelope.messages.push_back(answer(id + 100, PING, packedText("stranger")));
        envelope.messages.push_back(answer(id, PING, packedText("pong")));
        return envelopeReply({envelope});
    });
    const std::optional<BaseMessageContext> got = ping();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(valueOf(*got), "pong");
    // The counter already stands one past the id the ping took, hence the subtraction.
    EXPECT_EQ(got->getMessageId(), harness.ids.current() - 1);
    EXPECT_EQ(harness.log.containing("Received a response with unknown message ID").size(), 1u);

    // This is a copy, so the reference taken into it below stays valid while the second ping is
    // recorded.
    const RecordedRequest sent = server.requests().back();
    ASSERT_TRUE(sent.envelopes.has_value());
    const auto& message = sent.envelopes->at(0).messages.at(0);
    EXPECT_EQ(sent.envelopes->at(0).tenantUUID, TENANT);
    EXPECT_EQ(message.mepType, PROTOCOLS__DISPATCHING__MEP__TYPE__REQUEST);
    EXPECT_EQ(message.contentType, PING);
    EXPECT_EQ(message.senderId64, static_cast<std::int64_t>(AGENT_ID));
    EXPECT_TRUE(message.timestamp.has_value());
    // The connection is ready again: a second exchange carries only its own message.
    ping();
    EXPECT_EQ(server.requests().back().envelopes->at(0).messages.size(), 1u);
}

// Each row is sent as its own ping. Both the exception type and its full text are compared, so a
// right text in the wrong type of exception still fails, and the row's name tells which one it
// was.
TEST_F(CoreDispatcherSyncTest, EveryCaseOfTheAnswerTableGivesItsException)
{
    enum class Kind { ILLEGAL, ERROR, NONE };
    struct Case {
        const char* name;
        std::function<Reply(std::uint32_t id)> reply;
        // Names the catch block the row must end in: ILLEGAL for IllegalResponseException, ERROR
        // for ResponseErrorException, NONE for NoResponseException.
        Kind kind;
        std::string text;
    };
    // Puts one message into one envelope; passing another tenant changes the envelope alone and
    // leaves the message a valid answer.
    auto one = [](testserver::EnvelopeMessage m, std::string tenant = TENANT) {
        return envelopeReply({Envelope{std::move(tenant), "", {std::move(m)}}});
    };
    // Starts from a normal answer with the right id and sets just the error code, so the error
    // rows differ from a good answer in code and content and nowhere else.
    auto failed = [](std::uint32_t id, std::int32_t code, std::string content) {
        testserver::EnvelopeMessage m = answer(id, PING, std::move(content));
        m.errorCode = code;
        return m;
    };
    // The content "\xff\xff\xff" cannot be decoded because each byte says that another one
    // follows, so the first field tag never ends. It gives an ERROR when the message also has an
    // error code, and ILLEGAL when it has none: the code decides before the content does. The row
    // with "tenant-b" has the right id, but its envelope is skipped, so it ends with the same text
    // as a reply without any answer.
    const std::vector<Case> cases = {
        {"error code with a text",
         [&](std::uint32_t id) { return one(failed(id, 9, packedText("x", 1209))); }, Kind::ERROR,
         "received message with error code: ERROR_SHUTDOWN - sender's message: x"},
        {"error text in another CCSID",
         [&](std::uint32_t id) { return one(failed(id, 8, packedText("x", 37))); }, Kind::ERROR,
         "received message with error code: REQUEST_REJECTED - sender's message has "
         "unsupported CCSID"},
        {"error text that does not decode",
         [&](std::uint32_t id) { return one(failed(id, 1, "\xff\xff\xff")); }, Kind::ERROR,
         "received message with error code: UNKNOWN_ERROR - unable to parse error message from "
         "sender"},
        {"error without text", [&](std::uint32_t id) { return one(failed(id, 2, "")); },
         Kind::ERROR,
         "received message with error code: PARSING_ERROR - no error message provided by sender"},
        {"another tenant",
         [&](std::uint32_t id) { return one(answer(id, PING, packedText("x")), "tenant-b"); },
         Kind::NONE, "received no response for request"},
        {"another content type",
         [&](std::uint32_t id) { return one(answer(id, HEARTBEAT, packedText("x"))); },
         Kind::ILLEGAL,
         "Response message has unexpected content type. Expected: PING, received: HEARTBEAT"},
        {"content that does not decode",
         [&](std::uint32_t id) { return one(answer(id, PING, "\xff\xff\xff")); }, Kind::ILLEGAL,
         "Failed to unpack content message: malformed protocols.dispatching.String (error code "
         "1)"},
        {"no envelope container", [](std::uint32_t) { return Reply::text("abc"); }, Kind::ILLEGAL,
         "Could not parse response from server: 3 bytes beginning with 0x61,62,63 ('abc')"},
        {"no answer at all", [](std::uint32_t) { return Reply{}; }, Kind::NONE,
         "received no response for request"},
    };
    for (const Case& c : cases) {
        // The script refers to the row inside the table, which outlives the loop, and reads the id
        // from the request because every ping takes a new one.
        answerWith(
            [&](const RecordedRequest& request) { return c.reply(requestIds(request).at(0)); });
        try {
            ping();
            // Reached only if ping returned normally; without it a row that threw nothing would
            // pass unnoticed.
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const ResponseErrorException& e) {
            EXPECT_EQ(c.kind, Kind::ERROR) << c.name;
            EXPECT_EQ(e.what(), c.text) << c.name;
        } catch (const IllegalResponseException& e) {
            EXPECT_EQ(c.kind, Kind::ILLEGAL) << c.name;
            EXPECT_EQ(e.what(), c.text) << c.name;
        } catch (const NoResponseException& e) {
            EXPECT_EQ(c.kind, Kind::NONE) << c.name;
            EXPECT_EQ(e.what(), c.text) << c.name;
        }
    }
    // The exception text for the foreign tenant equals that for a missing answer, so this log line
    // is what shows that the envelope was seen and skipped.
    EXPECT_TRUE(
        harness.log.contains("Message for unexpected tenantUUID 'tenant-b' received, skipping.",
                             util::Log::LEVEL_WARNING));
    // The allocator got everything back: no answer or payload was left behind.
    EXPECT_LT(harness.allocator.getAllocatedSize(), 64u << 10);
}

// Sending several requests does not throw for a missing or rejected answer, as a single send does.
// A request without an answer has no entry in the result, and a rejected one has an entry with
// code and text but no context.
TEST_F(CoreDispatcherSyncTest, SeveralRequestsShareOneExchangeAndEachAnswerKeepsItsCode)
{
    answerWith([](const RecordedRequest& request) {
        // The script picks ids by position, so it relies on the requests standing in the message
        // in the order in which they were passed.
        const std::vector<std::uint32_t> ids = requestIds(request);
        // The first request gets no answer, the second a good one, the third a rejection.
        testserver::EnvelopeMessage rejected = answer(ids.at(2), PING, packedText("go away"));
        rejected.errorCode = PROTOCOLS__DISPATCHING__ERROR__CODE__REQUEST_REJECTED;
        return envelopeReply(
            {Envelope{TENANT, "", {answer(ids.at(1), PING, packedText("b")), rejected}}});
    });
    // The first two keep their default message id and get one from the dispatcher; the third is
    // given its own below.
    std::vector<agent::communication::dispatcher::DispatcherEasy::SyncRequest> requests(3);
    for (auto& r : requests) {
        r.message = text(harness.allocator, "q");
        r.contentType = PING;
        r.responseDescriptor = &protocols__dispatching__string__descriptor;
    }
    // A caller may choose the id of a request, so that it finds its answer.
    requests[2].messageId = 7777;
    const std::size_t before = posts();
    const auto result = harness.dispatcher->sendSyncMulti(std::move(requests));
    // One POST for three requests proves that they travelled together.
    EXPECT_EQ(posts(), before + 1);
    EXPECT_EQ(requestIds(server.requests().back()).at(2), 7777u);
    // Three requests went out and two were answered, so two entries remain.
    ASSERT_EQ(result.size(), 2u);
    // The first entry has to be that of the second request, so its generated id must come before
    // 7777 in the map.
    const auto& good = result.begin()->second;
    EXPECT_EQ(good.errorCode, PROTOCOLS__DISPATCHING__ERROR__CODE__NO_ERROR);
    EXPECT_FALSE(good.failed);
    ASSERT_TRUE(good.context.has_value());
    EXPECT_EQ(valueOf(*good.context), "b");
    ASSERT_TRUE(result.contains(7777));
    const auto& refused = result.at(7777);
    EXPECT_EQ(refused.errorCode, PROTOCOLS__DISPATCHING__ERROR__CODE__REQUEST_REJECTED);
    EXPECT_EQ(refused.errorText, "sender's message: go away");
    EXPECT_FALSE(refused.context.has_value());
}

TEST_F(CoreDispatcherSyncTest, DuplicateAnswersKeepTheFirst)
{
    // Both messages carry the same valid id, so nothing but their order tells them apart. The
    // second one changes neither the result nor the outcome of the call; it leaves a log line.
    answerWith([](const RecordedRequest& request) {
        const std::uint32_t id = requestIds(request).at(0);
        return envelopeReply({Envelope{
            TENANT,
            "",
            {answer(id, PING, packedText("first")), answer(id, PING, packedText("second"))}}});
    });
    const auto got = ping();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(valueOf(*got), "first");
    EXPECT_EQ(harness.log.containing("Received duplicate response for message ID").size(), 1u);
}

TEST_F(CoreDispatcherSyncTest, OnlyHeartbeatsGoOutAfterAFailedHeartbeat)
{
    // This flag alone blocks the ping: the connection set up by the fixture is still there.
    harness.dispatcher->setHeartbeatSucceeded(false);
    const std::size_t before = posts();
    try {
        ping();
        ADD_FAILURE() << "sent";
    } catch (const communication::TransportException& e) {
        EXPECT_STREQ(e.what(), "Not sent because last heartbeat failed.");
    }
    // An unchanged count shows that the refusal came before anything reached the server, not from
    // a failed exchange.
    EXPECT_EQ(posts(), before);
    // A heartbeat goes out; a missing answer to it is no error.
    answerWith([](const RecordedRequest&) { return Reply{}; });
    // The same empty reply makes a PING throw NoResponseException, so the content type is what
    // decides here.
    EXPECT_FALSE(ping("hb", HEARTBEAT).has_value());
    EXPECT_EQ(posts(), before + 1);
}

TEST_F(CoreDispatcherSyncTest, EventsAndResponsesCarryTheirPatternAndAfterStopNothingIsSent)
{
    SendContext context;
    harness.dispatcher->sendSyncEvent(text(harness.allocator, "e"), PING, context, nullptr);
    harness.dispatcher->sendSyncResponse(text(harness.allocator, "r"), PING, context, 777, nullptr);
    const auto requests = server.requests();
    // The list may also hold requests made during setup, so the size is a lower bound and the two
    // messages are taken from the end: the event second to last, the response last.
    ASSERT_GE(requests.size(), 2u);
    const auto& event = requests[requests.size() - 2].envelopes->at(0).messages.at(0);
    const auto& response = requests.back().envelopes->at(0).messages.at(0);
    EXPECT_EQ(event.mepType, PROTOCOLS__DISPATCHING__MEP__TYPE__ONEWAY);
    EXPECT_EQ(response.mepType, PROTOCOLS__DISPATCHING__MEP__TYPE__RESPONSE);
    // A response keeps the id its caller passes, here 777, because it must name the request it
    // belongs to; it does not take one from the counter.
    EXPECT_EQ(response.messageId, 777u);

    harness.dispatcher->stop();
    EXPECT_FALSE(harness.dispatcher->getCurrentUrl().has_value());
    // After the stop the exception is IllegalStateException and not a transport error, so a caller
    // can tell a stopped dispatcher from a failed connection.
    EXPECT_THROW(ping(), IllegalStateException);
    EXPECT_THROW(
        harness.dispatcher->sendSyncEvent(text(harness.allocator, "e"), PING, context, nullptr),
        IllegalStateException);
}

TEST_F(CoreDispatcherSyncTest, RequestWithoutPayloadGoesOutEmptyAndIsNotAnswered)
{
    SendContext context;
    // A null message still leads to an exchange: an envelope without messages is sent, and since
    // it carries no request id, no answer can match and the call ends as unanswered.
    EXPECT_THROW(harness.dispatcher->sendSync0(
                     nullptr, PING, &protocols__dispatching__string__descriptor, context, nullptr),
                 NoResponseException);
    const RecordedRequest sent = server.requests().back();
    ASSERT_TRUE(sent.envelopes.has_value());
    EXPECT_TRUE(sent.envelopes->at(0).messages.empty());
}

TEST_F(CoreDispatcherSyncTest, ShortTimeoutReachesAnExchangeThatIsRunning)
{
    // A silent server keeps the ping waiting, so that a timeout is what ends it.
    server.setSilent(true);
    std::thread shortener([this] {
        // The pause lets the ping on the main thread get into its exchange first; shortening the
        // timeout before that would not show that a running exchange is reached.
        std::this_thread::sleep_for(300ms);
        harness.dispatcher->applyShortTimeout();
    });
    const auto start = std::chrono::steady_clock::now();
    // This must not be a fatal assertion: leaving the test here would destroy a thread that has
    // not been joined, which terminates the process.
    EXPECT_THROW(ping(), communication::TransportException);
    const auto took = std::chrono::steady_clock::now() - start;
    shortener.join();
    server.setSilent(false);
    // Without it the exchange would run its full 5 s.
#if !defined(__SANITIZE_THREAD__)
    EXPECT_LT(took, 3s);
#else
    (void)took;
#endif
}

// ---------------------------------------------------------------------------------------------
// Server requests inside answers

class CoreDispatcherRequestTest : public CoreDispatcherSyncTest {
protected:
    /// The requests go out inside the answer to the next ping.
    void deliver(std::vector<testserver::EnvelopeMessage> requests)
    {
        // The requests are captured by value because the server runs the script later. The ping's
        // own id is answered as well; otherwise ping would throw NoResponseException and end the
        // test before its checks.
        answerWith([requests](const RecordedRequest& request) {
            Envelope envelope{TENANT, "", requests};
            for (std::uint32_t id : requestIds(request)) {
                envelope.messages.push_back(answer(id, PING, packedText("pong")));
            }
            return envelopeReply({envelope});
        });
        ping();
    }

    /// The RESPONSE messages the server received, by message id.
    std::map<std::uint32_t, testserver::EnvelopeMessage> responses()
    {
        // Walks through everything recorded so far on each call, so a caller can poll it. A later
        // response with the same id replaces the earlier one, and requests whose body held no
        // envelopes are passed over.
        std::map<std::uint32_t, testserver::EnvelopeMessage> found;
        for (const auto& request : server.requests()) {
            if (!request.envelopes) {
                continue;
            }
            for (const auto& envelope : *request.envelopes) {
                for (const auto& m : envelope.messages) {
                    if (m.mepType == PROTOCOLS__DISPATCHING__MEP__TYPE__RESPONSE && m.messageId) {
                        found[*m.messageId] = m;
                    }
                }
            }
        }
        return found;
    }

    // Guards the list and the flag below, which the handler thread and the test thread both use;
    // the condition variable is notified after either of them changes.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> handled;
    // While false, the handler in the priority test blocks after recording its request.
    bool released = false;
};

// The first request occupies the handler thread while the rest are queued, so the order in which
// they then run shows the effect of priority and not of arrival.
TEST_F(CoreDispatcherRequestTest, HighRequestsRunFirstOnTheHandlerThreadAndAreAnswered)
{
    constexpr auto IDENTIFICATION = PROTOCOLS__DISPATCHING__CONTENT__TYPE__IDENTIFICATION;
    harness.dispatcher->registerRequestHandler(
        IDENTIFICATION,
        [this](const BaseMessageContext& request, agent::communication::MessageAllocator& a) {
            // The wait below gives up the mutex, so the test thread can read the list and set the
            // flag while the handler is held. Once the flag is true, later requests pass the wait
            // at once.
            std::unique_lock lock(mutex);
            handled.push_back(valueOf(request));
            changed.notify_all();
            // The first request holds the thread until the others are queued.
            changed.wait(lock, [this] { return released; });
            return text(a, "re:" + valueOf(request));
        },
        false, &protocols__dispatching__string__descriptor);
    // The table of immediate handlers wins over the later-answering one.
    harness.dispatcher->registerRequestHandlerAsync(
        IDENTIFICATION,
        [this](const BaseMessageContext&, agent::communication::MessageAllocator&) {
            std::lock_guard lock(mutex);
            // Would show up as "async" in the list compared below if this handler were chosen for
            // a request.
            handled.push_back("async");
        },
        false, &protocols__dispatching__string__descriptor);

    deliver({serverRequest(1, IDENTIFICATION, packedText("a"))});
    {
        std::unique_lock lock(mutex);
        // The others may be sent only once "a" is being handled. Were the thread still free, "b"
        // could start before "d" was queued, and the expected order would no longer hold.
        ASSERT_TRUE(changed.wait_for(lock, 5s, [this] { return handled.size() == 1; }));
    }
    // Ids 2, 3 and 4 have a handler, and 4 has high priority though it stands third. Id 5 has a
    // type without a handler and id 6 is meant for another entity type; neither reaches the
    // handler, which leaves four handled requests together with "a".
    deliver(
        {serverRequest(2, IDENTIFICATION, packedText("b")),
         serverRequest(3, IDENTIFICATION, packedText("c")),
         serverRequest(4, IDENTIFICATION, packedText("d"), PROTOCOLS__DISPATCHING__PRIORITY__HIGH),
         serverRequest(5, 9999, packedText("unknown")),
         serverRequest(6, IDENTIFICATION, packedText("e"), 2,
                       PROTOCOLS__DISPATCHING__ENTITY__TYPE__COLLECTOR)});
    // Counted before the handlers answer: the sender may carry their answers out before this
    // thread, on a busy machine, looks again, and nothing would follow them.
    const std::size_t requestsBefore = server.requestCount();
    {
        std::unique_lock lock(mutex);
        // Set under the mutex, so the handler cannot check the flag and fall asleep between the
        // change and the notification.
        released = true;
        changed.notify_all();
        ASSERT_TRUE(changed.wait_for(lock, 5s, [this] { return handled.size() == 4; }));
        // "d" overtakes "b" and "c", which keep their order of arrival; "a" stays first because it
        // was already running.
        EXPECT_EQ(handled, (std::vector<std::string>{"a", "d", "b", "c"}));
    }
    ASSERT_TRUE(server.waitForRequests(requestsBefore + 1, 5s));
    // The answers may leave in several POSTs, so the sender is woken and the record read again, up
    // to 50 times with 100 ms between, about 5 seconds.
    for (int i = 0; i < 50 && responses().size() < 4; ++i) {
        harness.sender->wake();
        std::this_thread::sleep_for(100ms);
    }
    const auto answers = responses();
    ASSERT_EQ(answers.size(), 4u);
    const testserver::EnvelopeMessage& d = answers.at(4);
    EXPECT_EQ(d.contentType, IDENTIFICATION);
    EXPECT_EQ(d.sender, PROTOCOLS__DISPATCHING__ENTITY__TYPE__AGENT);
    // The content is a packed String message, so the text is searched for among its bytes and not
    // compared as a whole.
    EXPECT_NE(d.content.find("re:d"), std::string::npos);
    EXPECT_TRUE(harness.log.contains("Could not find a handler for type <unknown> (9999), skipped.",
                                     util::Log::LEVEL_WARNING));
    EXPECT_TRUE(harness.log.contains("Received a request with non-agent entity type COLLECTOR (1)",
                                     util::Log::LEVEL_WARNING));
}

TEST_F(CoreDispatcherRequestTest, ManagedRequestsAreDroppedWithoutManagedThreads)
{
    // The fixture builds the harness without managed threads, and the third argument marks this
    // handler as needing one, so the request is refused when it is dispatched. The ping that
    // carried it still gets its own answer.
    harness.dispatcher->registerRequestHandler(
        PING,
        [this](const BaseMessageContext&, agent::communication::MessageAllocator&) {
            std::lock_guard lock(mutex);
            handled.push_back("managed");
            return nullptr;
        },
        true, &protocols__dispatching__string__descriptor);
    deliver({serverRequest(1, PING, packedText("a"))});
    EXPECT_TRUE(harness.log.contains(
        "Could not dispatch message with type PING (9), because it needs a managed thread, "
        "skipped.",
        util::Log::LEVEL_WARNING));
    harness.dispatcher->stop();
    // Read without the mutex, which relies on the stop before it having ended the handler work.
    EXPECT_TRUE(handled.empty());
}

/// A dispatcher whose threads cannot join the monitored runtime.
class AttachFailingDispatcher final : public agent::communication::dispatcher::CoreDispatcher {
public:
    using CoreDispatcher::CoreDispatcher;

protected:
    // The text of this exception is what the dispatcher appends to its log line about the failed
    // attach.
    void attachThread(const char* /*name*/) override { throw std::runtime_error("no runtime"); }
};

// The first request is accepted, since nobody knows yet that the thread will fail; the second
// comes after the failure and is refused at once. The handler runs for neither.
TEST(CoreDispatcherManagedThreadTest, AFailedAttachLeavesTheRequestAndDropsLaterOnes)
{
    TestMonitoringServer server;
    DispatcherHarness harness;
    harness.build<AttachFailingDispatcher>({}, true);
    ASSERT_EQ(harness.initialize({{server.url(testserver::COMMUNICATION_PATH)}}).status, 0);
    // Atomic because a handler would run on another thread than the check.
    std::atomic<int> calls{0};
    harness.dispatcher->registerRequestHandler(
        PING,
        [&](const BaseMessageContext&, agent::communication::MessageAllocator&) {
            ++calls;
            return nullptr;
        },
        true, &protocols__dispatching__string__descriptor);
    std::uint32_t next = 1;
    // Every POST gets a fresh server request, even though the events sent below expect no answer,
    // so each event delivers exactly one request.
    server.route(testserver::COMMUNICATION_PATH, [&next](const RecordedRequest& request) {
        if (request.method != "POST") {
            return Reply{};
        }
        return envelopeReply(
            {Envelope{TENANT, "", {serverRequest(next++, PING, packedText("r"))}}});
    });
    SendContext context;
    harness.dispatcher->sendSyncEvent(text(harness.allocator, "e"), HEARTBEAT, context, nullptr);
    // The failure happens on the managed thread, so it is awaited, for up to about 2 seconds (100
    // times 20 ms). Sending the second event earlier could find the thread still starting and
    // queue its request too.
    for (int i = 0; i < 100 && harness.log.containing("Could not attach thread").empty(); ++i) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(harness.log.contains("Could not attach thread to runtime: no runtime",
                                     util::Log::LEVEL_SEVERE));
    harness.dispatcher->sendSyncEvent(text(harness.allocator, "e"), HEARTBEAT, context, nullptr);
    // One line for two requests: the first had been accepted and so left no such line.
    EXPECT_EQ(harness.log.containing("because it needs a managed thread, skipped.").size(), 1u);
    harness.dispatcher->stop();
    EXPECT_EQ(calls.load(), 0);
}

/// A dispatcher that, as the agent's does, makes one exchange of its own while it stops; its
/// managed thread may fail to join the monitored runtime.
class ExchangeOnStopDispatcher final : public agent::communication::dispatcher::CoreDispatcher {
public:
    using CoreDispatcher::CoreDispatcher;
    // Has to be set before the first managed request arrives, because the managed thread started
    // by that request reads it without a lock.
    bool failAttach = false;

protected:
    void onStop() override
    {
        try {
            // Ordinary sends throw once the dispatcher is stopped, so the exchange made during the
            // stop goes through a call of its own.
            sendRequestWhileStopping(text(getMessageAllocator(), "bye"),
                                     PROTOCOLS__DISPATCHING__CONTENT__TYPE__SHUTDOWN, {});
        } catch (const std::exception&) {
            // The stop goes on whatever the answer.
        }
    }
    void attachThread(const char* /*name*/) override
    {
        if (failAttach) {
            throw std::runtime_error("no runtime");
        }
    }
};

bool holdsContentType(const RecordedRequest& request, int contentType)
{
    // A request without envelopes is treated as an empty list and gives false.
    for (const auto& envelope : request.envelopes.value_or(std::vector<Envelope>{})) {
        for (const auto& message : envelope.messages) {
            if (message.contentType == contentType) {
                return true;
            }
        }
    }
    return false;
}

// Requests the server puts into the answer to the stop's own exchange: a normal one is handled
// on the stopping thread, a managed one by the managed thread, which serves until then. One that
// no thread can run any more (its thread could not attach) is dropped, counted and logged.
TEST(CoreDispatcherStopTest, RequestsInTheStopsOwnAnswerAreHandledOrCountedAndLogged)
{
    constexpr auto IDENTIFICATION = PROTOCOLS__DISPATCHING__CONTENT__TYPE__IDENTIFICATION;
    constexpr auto SHUTDOWN = PROTOCOLS__DISPATCHING__CONTENT__TYPE__SHUTDOWN;
    struct Case {
        const char* what;
        bool failAttach;
        // What the managed handler is expected to have recorded by the end, in order, followed by
        // the number of requests the dispatcher must report as dropped.
        std::vector<std::string> managedHandled;
        std::uint64_t dropped;
    };
    // With a working thread, "before" is handled ahead of the stop and "at stop" during it, so
    // nothing is dropped. With a failed attach, neither reaches the handler, yet the count is 1:
    // it covers the request that came with the stop's answer, not the one accepted earlier.
    const Case cases[] = {
        {"the managed thread runs", false, {"before", "at stop"}, 0},
        {"the managed thread could not attach", true, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestMonitoringServer server;
        std::atomic<std::uint32_t> nextId{100};
        server.route(testserver::COMMUNICATION_PATH, [&nextId](const RecordedRequest& request) {
            // A POST without REQUEST messages gets an empty reply, so the number of server
            // requests depends only on the ping and the stop's exchange.
            if (request.method != "POST" || requestIds(request).empty()) {
                return Reply{};
            }
            const bool stopping = holdsContentType(request, SHUTDOWN);
            Envelope envelope{TENANT, "", {}};
            for (std::uint32_t id : requestIds(request)) {
                // The answer has to repeat the content type of its request, or the dispatcher
                // would reject it as unexpected.
                envelope.messages.push_back(
                    answer(id, stopping ? SHUTDOWN : PING, packedText("pong")));
            }
            envelope.messages.push_back(
                serverRequest(nextId++, PING, packedText(stopping ? "at stop" : "before")));
            // The request for the normal handler comes only with the stop's answer, so its single
            // record proves that it was handled during the stop.
            if (stopping) {
                envelope.messages.push_back(
                    serverRequest(nextId++, IDENTIFICATION, packedText("at stop")));
            }
            return envelopeReply({envelope});
        });
        DispatcherHarness harness;
        harness.build<ExchangeOnStopDispatcher>({}, true);
        // The cast is valid because build was given this very type, and it comes before any
        // request could start the managed thread.
        static_cast<ExchangeOnStopDispatcher&>(*harness.dispatcher).failAttach = c.failAttach;
        ASSERT_EQ(harness.initialize({{server.url(testserver::COMMUNICATION_PATH)}}).status, 0);
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> managed;
        std::vector<std::string> normal;
        // Makes a handler that appends to the given list. It keeps a reference, so both lists have
        // to live until the dispatcher has stopped.
        const auto recordInto = [&](std::vector<std::string>& list) {
            return [&](const BaseMessageContext& request,
                       agent::communication::MessageAllocator&) -> ProtobufCMessage* {
                std::lock_guard lock(mutex);
                list.push_back(valueOf(request));
                changed.notify_all();
                return nullptr;
            };
        };
        harness.dispatcher->registerRequestHandler(PING, recordInto(managed), true,
                                                   &protocols__dispatching__string__descriptor);
        harness.dispatcher->registerRequestHandler(IDENTIFICATION, recordInto(normal), false,
                                                   &protocols__dispatching__string__descriptor);

        // One managed request before the stop starts the managed thread.
        SendContext context;
        (void)harness.dispatcher->sendSync0(text(harness.allocator, "ping"), PING,
                                            &protocols__dispatching__string__descriptor, context,
                                            nullptr);
        // The stop may begin only when the managed thread has reached a known state: its failure
        // is logged, waited for up to about 5 seconds, or it has handled "before". Stopping
        // earlier would mix the two requests in the expected results.
        if (c.failAttach) {
            for (int i = 0; i < 250 && harness.log.containing("Could not attach thread").empty();
                 ++i) {
                std::this_thread::sleep_for(20ms);
            }
        } else {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return managed.size() == 1; }));
        }
        harness.dispatcher->stop();

        std::lock_guard lock(mutex);
        EXPECT_EQ(c.managedHandled, managed);
        // The same in both cases, because the normal request needs no managed thread.
        EXPECT_EQ(std::vector<std::string>{"at stop"}, normal);
        EXPECT_EQ(c.dropped, harness.dispatcher->getRequestsDroppedWhileStopping());
        // The summary line is written once when something was dropped and not at all when the
        // count is zero.
        EXPECT_EQ(c.dropped == 0 ? 0U : 1U,
                  harness.log.containing("could not be handled any more and were dropped").size());
        if (c.dropped != 0) {
            EXPECT_TRUE(harness.log.contains(
                "Dispatcher stopped: 1 server requests carried in answers could not be handled "
                "any more and were dropped",
                util::Log::LEVEL_WARNING));
        }
    }
}

} // namespace coredispatchertest
