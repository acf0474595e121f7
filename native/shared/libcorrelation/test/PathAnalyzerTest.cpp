// The path analyzer: which task and service kind each attachment type gets, the names it passes
// (only while adaptive sampling is logged), failures that end in a warning, the order in which
// the first node's contexts are asked, and, end to end, a root path whose web request gives the
// key under which a seeded controller's entry decides it.

#include "AttachmentRecord.h"
#include "CorrelationFixture.h"
#include "SamplingTestSupport.h"

#include <correlation/AttachmentValue.h>
#include <correlation/attachments/AttachmentKindTable.h>
#include <correlation/attachments/CallAttachments.h>
#include <correlation/attachments/MessagingAttachment.h>
#include <correlation/attachments/RemoteCallAttachment.h>
#include <correlation/attachments/RmiAndThriftAttachments.h>
#include <correlation/attachments/WebRequestAttachment.h>
#include <correlation/attachments/WebserviceAttachments.h>
#include <correlation/sampling/FirstNodeSampler.h>
#include <correlation/sampling/PathAnalyzer.h>
#include <correlation/sampling/SamplingController.h>
#include <correlation/sampling/SharedGenerator.h>
#include <correlation/sampling/WebRequestKeyBuilder.h>
#include <correlation/subpath/TraceCaptureReason.h>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace pathanalyzertest {

using attachmentrecord::number;
using attachmentrecord::text;
using namespace correlation;
using namespace correlation::sampling;

// Both the switches set in SetUp and the later override in the naming test use this one priority,
// so a later value replaces the earlier one.
constexpr int PRIORITY_PATH_ANALYZER = util::RuntimeConfig::PRIORITY_OPTION;
// Must not be 0: an RMI context entered with method id 0 gets no decision, which two tests below
// rely on as a special case.
constexpr std::uint64_t METHOD = 7;

/// A kind the tests steer: its key, whether getting it throws, and how often its text is made.
class ProbeAttachment final : public Attachment {
public:
    // The type is fixed to THRIFT_SERVER, so a context made by contextOf() is routed to the Thrift
    // task and counted as "Thrift(ProbeAttachment probe)".
    explicit ProbeAttachment(std::uint64_t hash, bool throws = false)
        : Attachment(attachmenttype::THRIFT_SERVER), m_hash(hash), m_throws(throws)
    {
    }
    const char* getName() const noexcept override { return "ProbeAttachment"; }
    std::int32_t getType() const noexcept override { return attachmenttype::THRIFT_SERVER; }
    // The probe has no fields, so every field id is rejected; its whole behaviour is settled in
    // the constructor.
    void setField(Correlation&, ATTACHMENT_FIELD_ID field, const AttachmentValue&) override
    {
        throwInvalidFieldId(field);
    }
    std::string toString() const override
    {
        // Counting here shows whether the analyzer asked for a name at all, which the result of
        // analyze() does not tell.
        ++texts;
        return "probe";
    }
    sampling::SamplingKey getSamplingKey() const override
    {
        // The throw comes before any key exists. Its message must stay as it is, because the
        // failure test looks for " with probe key failed" in the log.
        if (m_throws) {
            throw std::runtime_error("probe key failed");
        }
        SamplingKey key;
        // The hash is passed on unchecked, so a test can hand in SamplingKey::INVALID_HASH to act
        // as an attachment that has no key.
        key.hash = m_hash;
        return key;
    }

    // Mutable because toString() is const but still has to count its calls.
    mutable int texts = 0;

private:
    std::uint64_t m_hash;
    bool m_throws;
};

class PathAnalyzerTest : public ::testing::Test, public correlationtest::CorrelationFixture {
protected:
    void SetUp() override
    {
        // The settings go in before build(), so the core is created with them. A test that changes
        // one afterwards has to announce it through onRuntimeConfigUpdate().
        config.setInteger("subPathSamplingExponent", -1, PRIORITY_PATH_ANALYZER, false);
        config.setBoolean("debugLogAdaptiveSamplingNative", true, PRIORITY_PATH_ANALYZER, false);
        config.setInteger("debugLogAdaptiveSamplingMaxRootPathsNative", 10, PRIORITY_PATH_ANALYZER,
                          false);
        build();
    }

    /// "<Type>(<name>)" under which a fresh controller counted the context; "<empty>" when the
    /// analyzer gave no result.
    std::string analysedAs(PathAnalyzerContext context)
    {
        // A new controller for each call keeps earlier contexts out of the snapshot, so the one
        // listed entry belongs to this context. The context is taken by value, so the pointer to
        // this local controller ends with the call.
        SamplingController controller(std::make_shared<SamplingControllerKey>(3));
        controller.applySettings(*core);
        context.controller = &controller;
        if (!core->pathAnalyzer().analyze(*core, context)) {
            return "<empty>";
        }
        // Drops what analyze() logged, leaving the snapshot's own lines to be searched.
        log.clear();
        controller.snapshot(*core, 1000);
        for (const std::string& line : log.texts()) {
            const std::size_t of = line.find(" of ");
            if (line.find(" : Smp") != std::string::npos && of != std::string::npos) {
                // Skips the four characters of " of ", so a line ending in " of MethodOnly(run)"
                // returns "MethodOnly(run)". The first matching line wins.
                return line.substr(of + 4);
            }
        }
        // Kept apart from "<empty>": here the analyzer did decide, but the snapshot showed no
        // entry for it.
        return "<not listed>";
    }

    // Stores a plain pointer, so the attachment must outlive the context. The id is copied from
    // the attachment's type, and a test may overwrite it afterwards to steer the routing.
    PathAnalyzerContext contextOf(Attachment& attachment, std::uint64_t methodId = METHOD)
    {
        PathAnalyzerContext context;
        context.attachment = &attachment;
        context.attachmentId = attachment.getType();
        context.methodId = methodId;
        return context;
    }

    // Sets the two fields that the key checks below depend on: "/orders/17" with GET must hash
    // like buildKey() with that path, an empty query and "GET".
    std::shared_ptr<WebRequestAttachment> webRequest(const char* uri)
    {
        auto request = std::make_shared<WebRequestAttachment>();
        request->applyCorrelationSettings(*core);
        request->setField(*core, WebRequestAttachment::URI, text(uri));
        request->setField(*core, WebRequestAttachment::REQUEST_METHOD, text("GET"));
        return request;
    }

    // Takes a HashableString rather than plain characters so that a test can pass a URI in another
    // character set, such as UTF-16.
    std::shared_ptr<ClientWebRequestAttachment> clientRequest(const util::HashableString& uri,
                                                              const char* query = "")
    {
        auto request = std::make_shared<ClientWebRequestAttachment>();
        request->applyCorrelationSettings(*core);
        using Fields = ClientWebRequestAttachment;
        request->setField(*core, Fields::URI, AttachmentValue::string(uri));
        request->setField(*core, Fields::QUERY, text(query));
        // Fields::METHOD is the attachment's field id; the unqualified METHOD is this file's
        // method id 7.
        request->setField(*core, Fields::METHOD, text("GET"));
        return request;
    }

    // Expected texts ask the core for the method's name, so they hold whatever name it gives to id
    // 7.
    std::string method(std::uint64_t id = METHOD) const { return core->getMethodNameString(id); }
};

TEST_F(PathAnalyzerTest, EachAttachmentTypeHasItsTaskAndServiceKind)
{
    auto request = webRequest("/orders/17");
    // Both static files, this one and the font below, must be counted under the single name
    // "Resource" and not under their own URLs.
    auto resource = webRequest("/img/logo.png");
    auto outgoing = clientRequest(util::HashableString("/orders/17"));
    auto outgoingResource = clientRequest(util::HashableString("/font.woff2"));
    auto wsClient = attachmentrecord::make<WebserviceClientAttachment>(*core);
    wsClient->setField(*core, 0, text("http://shop.example/ws"));
    auto wsServer = attachmentrecord::make<WebserviceServerAttachment>(*core);
    wsServer->setField(*core, 1, text("getOrder"));
    auto thrift = attachmentrecord::make<ThriftClientAttachment>(*core);
    thrift->setField(*core, 0, text("Orders"));
    auto rmi = attachmentrecord::make<RmiServerAttachment>(*core);
    rmi->setField(*core, 1, number(1));
    rmi->setField(*core, 2, number(2));
    // The service method is set, yet the expected result is MethodOnly: with no rpc rules
    // configured, the remote call's own data does not name the entry.
    auto rpc = attachmentrecord::make<RemoteCallServerAttachment>(*core);
    rpc->setField(*core, RemoteCallAttachment::SERVICE_METHOD, text("GetOrder"));
    ProbeAttachment probe(42);

    // The attachment is still the Thrift probe and only the id in the context differs. Getting
    // "<empty>" shows that the context's id picks the task, not the type the attachment reports.
    PathAnalyzerContext spanKind = contextOf(probe);
    spanKind.attachmentId = attachmenttype::SPAN;
    // A custom service has no attachment; the reserved id and the service id string take its
    // place, and the method name is added to the counted text.
    PathAnalyzerContext service;
    service.attachmentId = PathAnalyzerContext::ATTACHMENT_CUSTOMSERVICE_ID;
    service.customServiceId = util::HashableString("billing");
    service.methodId = METHOD;

    // With neither attachment nor attachment id set, the method id is all that is left to decide
    // by.
    PathAnalyzerContext methodOnly;
    methodOnly.methodId = METHOD;

    // The expected names are built from the attachments' own toString(), so the table pins the
    // service kind, the class name in front and the method behind, not how each attachment words
    // itself.
    const struct {
        const char* what;
        PathAnalyzerContext context;
        std::string expected;
    } cases[] = {
        {"web request", contextOf(*request), "WebRequest(" + request->toUriMethodString() + ")"},
        {"static resource", contextOf(*resource), "WebRequest(Resource)"},
        {"outgoing web request", contextOf(*outgoing),
         "ClientWebRequest(" + outgoing->toUriMethodString() + ")"},
        {"outgoing static resource", contextOf(*outgoingResource), "ClientWebRequest(Resource)"},
        {"web-service client", contextOf(*wsClient),
         "WebService(WebserviceClientAttachment " + wsClient->toString() + ")"},
        {"web-service server", contextOf(*wsServer),
         "WebService(WebserviceServerAttachment " + wsServer->toString() + ")"},
        {"thrift", contextOf(*thrift), "Thrift(ThriftClientAttachment " + thrift->toString() + ")"},
        {"rmi", contextOf(*rmi),
         "Rmi(RmiServerAttachment " + rmi->toString() + " " + method() + ")"},
        {"remote call without rpc rules", contextOf(*rpc), "MethodOnly(" + method() + ")"},
        {"custom service id", service,
         "CustomService(CustomService(serviceid='billing') " + method() + ")"},
        {"method only", methodOnly, "MethodOnly(" + method() + ")"},
        {"kind without task", spanKind, "<empty>"},
        {"rmi entered with method id 0", contextOf(*rmi, 0), "<empty>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(analysedAs(c.context), c.expected) << c.what;
    }
}

TEST_F(PathAnalyzerTest, NamesAreMadeOnlyWhileAdaptiveSamplingIsLogged)
{
    ProbeAttachment probe(42);
    EXPECT_EQ(analysedAs(contextOf(probe)), "Thrift(ProbeAttachment probe)");
    // One text for the whole round, although analysedAs() also takes a snapshot: the listing uses
    // the name stored at analysis and does not ask the attachment again.
    EXPECT_EQ(probe.texts, 1);

    config.setBoolean("debugLogAdaptiveSamplingNative", false, PRIORITY_PATH_ANALYZER, false);
    // The core was already built with the switch on, so the change has to be announced to it.
    core->onRuntimeConfigUpdate(std::nullopt);
    SamplingController controller(std::make_shared<SamplingControllerKey>(3));
    PathAnalyzerContext context = contextOf(probe);
    context.controller = &controller;
    EXPECT_TRUE(core->pathAnalyzer().analyze(*core, context));
    // The count carries over from the first half, so 1 means that this second analysis added
    // nothing.
    EXPECT_EQ(probe.texts, 1) << "no name built";

    // Getting this key succeeds without a throw, but the hash marks it as invalid, and the
    // analyzer must then return no result instead of counting it.
    ProbeAttachment keyless(SamplingKey::INVALID_HASH);
    context = contextOf(keyless);
    context.controller = &controller;
    EXPECT_FALSE(core->pathAnalyzer().analyze(*core, context)) << "no key, no decision";
}

TEST_F(PathAnalyzerTest, AFailingTaskIsAWarningAndNoDecision)
{
    SubPath* path = nullptr;
    startPath(0, false, &path);
    ASSERT_NE(path, nullptr);
    SamplingController controller(std::make_shared<SamplingControllerKey>(3));
    ProbeAttachment failing(1, true);
    PathAnalyzerContext context = contextOf(failing);
    context.subPath = path;
    context.controller = &controller;
    log.clear();
    // The exception must not leave analyze(); it has to come back as an empty result, with its
    // message in the warning.
    EXPECT_FALSE(core->pathAnalyzer().analyze(*core, context));
    EXPECT_TRUE(log.contains("PathAnalyzer failed in "));
    EXPECT_TRUE(log.contains(" with probe key failed"));
    // The key is fetched before the controller counts, so a failed analysis leaves no trace in the
    // totals.
    EXPECT_EQ(controller.overallCount(), 0u);

    // A web-request context without its attachment fails the same way.
    context.attachment = nullptr;
    // The context keeps its path and controller, so the missing attachment is the one thing wrong.
    // The logged text contains the failed condition itself.
    context.attachmentId = attachmenttype::WEB_REQUEST;
    log.clear();
    EXPECT_FALSE(core->pathAnalyzer().analyze(*core, context));
    EXPECT_TRUE(log.contains("context.attachment!=nullptr"));
}

TEST_F(PathAnalyzerTest, FirstNodeAsksTheEntryKindsFirstThenTheRestThenTheMethod)
{
    SubPath* path = nullptr;
    startPath(0, false, &path);
    ASSERT_NE(path, nullptr);
    SamplingController controller(std::make_shared<SamplingControllerKey>(3));
    controller.applySettings(*core);

    auto messaging = std::make_shared<MessagingServerAttachment>();
    messaging->applyCorrelationSettings(*core);
    auto request = webRequest("/orders/17");
    // Messaging is staged first on purpose: if staging order decided, it would be asked before the
    // web request.
    ASSERT_TRUE(path->setNextEventAttachment(messaging, attachmenttype::MESSAGING_SERVER, false));
    ASSERT_TRUE(path->setNextEventAttachment(request, attachmenttype::WEB_REQUEST, false));
    const NotifyResult first = FirstNodeSampler::analyzeFirstNode(*core, *path, METHOD, controller);
    ASSERT_TRUE(first);
    // The result does not say which context decided, so its hash is compared with the key of the
    // attachment that should have won.
    EXPECT_EQ(first.hash, request->getSamplingKey(*core).hash)
        << "the web request, although staged second";

    // A root path that starts with an outgoing call: its URL decides, not the other kinds.
    SubPath* outgoingPath = nullptr;
    // A new path, so that the web request staged above cannot decide this one. The controller can
    // be shared because just the hashes are compared.
    startPath(0, false, &outgoingPath);
    ASSERT_NE(outgoingPath, nullptr);
    auto otherMessaging = std::make_shared<MessagingServerAttachment>();
    otherMessaging->applyCorrelationSettings(*core);
    auto outgoing = clientRequest(util::HashableString("/api/stock"));
    ASSERT_TRUE(outgoingPath->setNextEventAttachment(otherMessaging,
                                                     attachmenttype::MESSAGING_SERVER, false));
    ASSERT_TRUE(
        outgoingPath->setNextEventAttachment(outgoing, attachmenttype::CLIENT_WEB_REQUEST, false));
    const NotifyResult byUrl =
        FirstNodeSampler::analyzeFirstNode(*core, *outgoingPath, METHOD, controller);
    ASSERT_TRUE(byUrl);
    EXPECT_EQ(byUrl.hash, outgoing->getSamplingKey(*core).hash);

    // An RMI server entered as method 0 decides nothing; the method alone does.
    SubPath* rmiPath = nullptr;
    startPath(0, false, &rmiPath);
    auto rmi = attachmentrecord::make<RmiServerAttachment>(*core);
    rmi->setField(*core, 1, number(1));
    // Ownership moves to the path here, so rmi must not be used after this line.
    ASSERT_TRUE(rmiPath->setNextEventAttachment(std::shared_ptr<Attachment>(std::move(rmi)),
                                                attachmenttype::RMI_SERVER, false));
    const NotifyResult fallback =
        FirstNodeSampler::analyzeFirstNode(*core, *rmiPath, 0, controller);
    ASSERT_TRUE(fallback);
    // Hash 0 is a valid key here, equal to method id 0. Whether there was a decision is told by
    // the truth of the result, not by a nonzero hash.
    EXPECT_EQ(fallback.hash, 0u) << "keyed by the method id alone";
    // The same path is asked again and its RMI attachment is still there, so analyzing does not
    // use up what was staged. A method-only decision would have given 7.
    const NotifyResult byRmi =
        FirstNodeSampler::analyzeFirstNode(*core, *rmiPath, METHOD, controller);
    EXPECT_NE(byRmi.hash, METHOD) << "the RMI key combined with the method";
}

// An outgoing web request is keyed like an incoming one, under its own service kind: by its
// path in UTF-8 whatever character set the sensor gave, with or without the query's "?".
TEST_F(PathAnalyzerTest, OutgoingWebRequestsAreKeyedByTheirUrl)
{
    const SamplingKey plain =
        clientRequest(util::HashableString("/users/7/cart"))->getSamplingKey(*core);
    EXPECT_EQ(plain.hash,
              buildKey(AnalyzerType::ClientWebRequest, nullptr, "/users/7/cart", "", "GET").hash);
    EXPECT_NE(plain.hash,
              buildKey(AnalyzerType::WebRequest, nullptr, "/users/7/cart", "", "GET").hash)
        << "the service kind is part of the key";

    // The literal is split after "/\0" because "\07" would be read as one octal escape. The length
    // is given since the text contains zero bytes: 13 characters of 2 bytes, low byte first, make
    // 26.
    const std::string utf16("/\0u\0s\0e\0r\0s\0/\0"
                            "7\0/\0c\0a\0r\0t\0",
                            26);
    const util::HashableString wide(basics::string::EncodedString(utf16, util::ccsid::UTF16LE));
    // Equal hashes mean the URI is converted before it is hashed; hashing the raw 26 bytes would
    // give a different key from the 13 bytes above.
    EXPECT_EQ(clientRequest(wide)->getSamplingKey(*core).hash, plain.hash);

    const SamplingKey queried =
        clientRequest(util::HashableString("/find"), "?q=1")->getSamplingKey(*core);
    EXPECT_EQ(queried.hash,
              clientRequest(util::HashableString("/find"), "q=1")->getSamplingKey(*core).hash);
    // Without this check, two invalid keys would also pass the comparison above.
    EXPECT_NE(queried.hash, SamplingKey::INVALID_HASH);
}

// A root node with a web request: the request's URL key reaches a seeded controller, whose
// entry for that key decides the paths after the period that gave the key an entry.
TEST_F(PathAnalyzerTest, WebRequestKeyDecidesRootPathsThroughTheSeededController)
{
    samplingtest::clockNanos = 100 * samplingtest::SECOND;
    // A fixed seed makes the random choices repeatable. The controller receives a pointer to the
    // generator, so the generator is declared first and outlives it.
    SharedGenerator generator = SharedGenerator::seeded(61);
    SamplingController controller(std::make_shared<SamplingControllerKey>(1),
                                  &samplingtest::manualClock, &generator);
    controller.applySettings(*core);

    struct Decision {
        NotifyResult result;
        bool ignored;
        std::uint8_t exponent;
        std::string reason;
    };
    // Runs one whole root path as an agent would: start it, attach a GET request through the
    // handle API, let the sampler decide, then read the decision back from the path itself.
    const auto rootPathWithRequest = [&](const char* uri) {
        SubPath* path = nullptr;
        const HTrelline h = startPath(0, false, &path);
        EXPECT_NE(path, nullptr);
        // The sensor's web request, set through the API for the path's next (first) node.
        const HAttachment a = core->getAttachment(h, 0, attachmenttype::WEB_REQUEST,
                                                  Correlation::ATTACHMENT_OF_NEXT_NODE, 0);
        EXPECT_TRUE(core->setAttachmentField(h, a, WebRequestAttachment::URI, text(uri)));
        EXPECT_TRUE(
            core->setAttachmentField(h, a, WebRequestAttachment::REQUEST_METHOD, text("GET")));
        Decision d{{}, false, 0, {}};
        FirstNodeSampler::samplePath(*core, *path, METHOD, controller);
        d.ignored = path->isIgnored();
        d.exponent = path->multiplicityExponent();
        d.reason = TraceCaptureReason::toString(path->traceCaptureReason());
        return d;
    };

    // A period of traffic: 300 paths of the key, 100 of another.
    for (int i = 0; i < 400; ++i) {
        // Each path moves the manual clock on by a tenth of a second, so the 400 paths fill 40
        // seconds, from 100 s to 140 s.
        samplingtest::clockNanos += samplingtest::SECOND / 10;
        rootPathWithRequest(i % 4 == 0 ? "/cart" : "/orders/17");
    }
    EXPECT_EQ(controller.overallCount(), 400u);
    // Closes the period: the traffic counted so far now becomes entries with exponents, against
    // the threshold of 20. Before this call there is no entry for the key to look up.
    controller.snapshot(*core, 20);

    auto probe = webRequest("/orders/17");
    const SamplingKey key = probe->getSamplingKey(*core);
    EXPECT_EQ(key.hash, buildKey(AnalyzerType::WebRequest, nullptr, "/orders/17", "", "GET").hash);
    SubPath* keyed = nullptr;
    startPath(0, false, &keyed);
    ASSERT_TRUE(keyed->setNextEventAttachment(probe, attachmenttype::WEB_REQUEST, false));
    const NotifyResult own = FirstNodeSampler::analyzeFirstNode(*core, *keyed, METHOD, controller);
    ASSERT_TRUE(own);
    EXPECT_EQ(own.hash, key.hash);
    // A decision could also come from an entry that does not belong to this key, so the entry's
    // key is checked as well as the result's hash.
    EXPECT_EQ(own.entry->key().hash, key.hash) << "the key's own entry";
    EXPECT_EQ(own.entry->analyzerType(), AnalyzerType::WebRequest);
    const std::uint32_t exponent = own.entry->exponent();
    ASSERT_GT(exponent, 0u) << "300 paths of the key against a threshold of 20";
    // 64 is 2^6, so up to exponent 6 the 64 paths hold whole countdown rounds and the expected
    // number is exact. With 7, one capture might or might not fall among them.
    ASSERT_LE(exponent, 6u);

    // The entry's countdown captures exactly one of every 2^exponent paths of the key.
    int captured = 0;
    const int paths = 64;
    for (int i = 0; i < paths; ++i) {
        const auto d = rootPathWithRequest("/orders/17");
        if (!d.ignored) {
            ++captured;
            EXPECT_EQ(d.exponent, exponent);
            EXPECT_EQ(d.reason, "V1,ATM,0x1");
        }
    }
    // Exponent 4, for example, gives 64 >> 4 = 4 captures. The number holds wherever in its round
    // the countdown stands at the start, since 64 consecutive paths are a whole number of rounds.
    EXPECT_EQ(captured, paths >> exponent);
}

} // namespace pathanalyzertest
