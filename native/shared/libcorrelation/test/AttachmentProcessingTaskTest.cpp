// The rules by which the sending thread completes web request attachments: the server name,
// the client address chain from the forwarding headers and the default application id.

#include "CorrelationFixture.h"
#include "FakeHostnameResolver.h"
#include "TestLog.h"

#include <correlation/AttachmentProcessingTask.h>
#include <correlation/AttachmentValue.h>
#include <correlation/CorrelationStartupConfig.h>
#include <correlation/attachments/CallAttachments.h>
#include <correlation/attachments/AttachmentKinds.h>
#include <correlation/attachments/WebRequestAttachment.h>
#include <correlation/node/HostnameProcessing.h>
#include <correlation/node/Node.h>
#include <correlation/node/NodePool.h>
#include <correlation/node/NodeProcessor.h>
#include <correlation/node/NodeSerializationContext.h>

#include <agent/communication/IHostnameResolving.h>
#include <protostream/OutputBuffer.h>
#include <protostream/subpath/SubPathProtocol.proto.h>

#include <agent/communication/SendContext.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using basics::string::EncodedStringView;
using correlation::AttachmentProcessingTask;
using correlationtest::TestLog;
using ServerName = AttachmentProcessingTask::ServerName;

bool isLocalHost(std::string_view host)
{
    return host == "localhost" || host == "myself";
}

TEST(AttachmentProcessingServerName, RulesForVirtualHostsDynamicPortsAndPods)
{
    struct Case {
        const char* name;
        const char* virtualHost;
        bool ignorePorts;
        const char* pod;
        std::optional<ServerName> expected;
    };
    const Case cases[] = {
        // Dynamic ports without a virtual host: the host as written, the port as a wildcard.
        {"MyHost:8080", "", true, "", ServerName{"MyHost:*", 819}},
        {"MyHost:8080", "", false, "", std::nullopt},
        {"MyHost", "", true, "", std::nullopt},
        // A virtual host replaces the default, empty and local hosts.
        {"default-host:8080", "vhost", false, "", ServerName{"vhost:8080", 819}},
        {"default-host", "vhost", false, "", ServerName{"vhost", 1209}},
        {"default-host:8080", "vhost", true, "", ServerName{"vhost:*", 1209}},
        {"Default-Host", "vhost", false, "", ServerName{"vhost", 1209}},
        {":8080", "vhost", false, "", ServerName{"vhost:8080", 819}},
        {"LOCALHOST:80", "vhost", false, "", ServerName{"vhost:80", 819}},
        {"myself", "vhost", false, "", ServerName{"vhost", 1209}},
        {"remote.example:80", "vhost", false, "", std::nullopt},
        {"remote.example:80", "vhost", true, "", ServerName{"remote.example:*", 819}},
        // A pod name replaces local and numeric hosts only.
        {"10.1.2.3", "", false, "pod-7", ServerName{"pod-7", 367}},
        {"10.1.2.3:8080", "", false, "pod-7", ServerName{"pod-7", 367}},
        {"localhost:80", "", false, "pod-7", ServerName{"pod-7", 367}},
        {"app/LocalHost", "", false, "pod-7", ServerName{"pod-7", 367}},
        {"[::1]:8080", "", false, "pod-7", ServerName{"pod-7", 367}},
        {"shop.example", "", false, "pod-7", std::nullopt},
        // More than one ':' and no ']' before the last: all host, no port.
        {"fe80::1:8080", "", true, "", std::nullopt},
        {"fe80::1:8080", "", false, "pod-7", ServerName{"pod-7", 367}},
        {"[fe80::1]:8080", "", true, "", ServerName{"[fe80::1]:*", 819}},
    };
    for (const Case& c : cases) {
        AttachmentProcessingTask::ServerNameSettings settings;
        settings.virtualHostName = c.virtualHost;
        settings.ignoreDynamicPorts = c.ignorePorts;
        settings.podName = c.pod;
        settings.isLocalHost = isLocalHost;
        EXPECT_EQ(AttachmentProcessingTask::processServerName(c.name, 819, settings), c.expected)
            << c.name << " vhost '" << c.virtualHost << "' ignorePorts " << c.ignorePorts
            << " pod '" << c.pod << "'";
    }
}

TEST(AttachmentProcessingServerName, WithoutAResolverNoHostIsLocal)
{
    AttachmentProcessingTask::ServerNameSettings settings;
    settings.virtualHostName = "vhost";
    EXPECT_EQ(AttachmentProcessingTask::processServerName("localhost", 819, settings),
              std::nullopt);
    EXPECT_EQ(AttachmentProcessingTask::processServerName("default-host", 819, settings),
              (ServerName{"vhost", 1209}));
}

class AttachmentProcessingForwarded : public testing::Test {
protected:
    AttachmentProcessingForwarded() : task(startup) {}

    // The chain as address texts, "none" when there is no chain.
    std::string chainOf(const char* remote, std::vector<const char*> headers)
    {
        std::vector<EncodedStringView> views;
        for (const char* h : headers) {
            views.emplace_back(h, 1209);
        }
        last = task.processForwardedAddresses(EncodedStringView(remote, 1209), views, log);
        if (!last.clientChain) {
            return "none";
        }
        std::string text;
        for (const util::IpContainer& element : *last.clientChain) {
            for (const auto& address : element.addresses()) {
                char buffer[64] = {};
                inet_ntop(address.type() == 4 ? AF_INET : AF_INET6, address.bytes().data(), buffer,
                          sizeof buffer);
                text += std::string(text.empty() ? "" : " ") + buffer;
            }
        }
        return text;
    }

    correlation::CorrelationStartupConfig startup;
    AttachmentProcessingTask task;
    AttachmentProcessingTask::ForwardedAddresses last;
    TestLog log{util::Log::LEVEL_INFO};
};

TEST_F(AttachmentProcessingForwarded, ChainStartsAfterTheClientAndEndsWithTheRemoteAddress)
{
    struct Case {
        const char* remote;
        std::vector<const char*> headers;
        const char* chain;
    };
    const Case cases[] = {
        {"10.0.0.3", {"10.0.0.1, 10.0.0.2"}, "10.0.0.2 10.0.0.3"},
        {"10.0.0.3", {"10.0.0.1", "10.0.0.2"}, "10.0.0.2 10.0.0.3"},
        {"10.0.0.3", {"for=10.0.0.1, for=10.0.0.2", "10.0.0.5"}, "10.0.0.2 10.0.0.5 10.0.0.3"},
        {"10.0.0.3", {"10.0.0.1, 10.0.0.1, 10.0.0.2, 10.0.0.1"}, "10.0.0.2 10.0.0.1 10.0.0.3"},
        {"10.0.0.3", {"10.0.0.1, 10.0.0.1"}, "10.0.0.3"},
        {"10.0.0.3:5555", {"2001:db8::1, 10.0.0.9"}, "10.0.0.9 10.0.0.3"},
        {"10.0.0.3", {}, "none"},
        {"10.0.0.3", {""}, "none"},
        {"10.0.0.3", {"10.0.0.1", "not-an-address"}, "none"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(chainOf(c.remote, c.headers), c.chain) << c.remote;
        EXPECT_TRUE(last.remoteAddress.has_value()) << "the remote address is stored anyway";
    }
    EXPECT_TRUE(log.lines().empty()) << "a failed X-Forwarded-For list ends silently";
}

TEST_F(AttachmentProcessingForwarded, FailedForwardedHeaderDropsTheWholeChainAndIsThrottled)
{
    EXPECT_EQ(chainOf("10.0.0.3", {"10.0.0.1", "for=10.0.0.2;secret=1", "10.0.0.4"}), "none");
    ASSERT_TRUE(last.remoteAddress.has_value());
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].text, "AttachmentProcessingTask::processXForwardForHeaders: "
                                   "parseHTTPHeaderForwarded failed for 'for=10.0.0.2;secret=1'");
    EXPECT_EQ(chainOf("bogus", {"10.0.0.1"}), "none");
    EXPECT_FALSE(last.remoteAddress.has_value());
    EXPECT_EQ(log.lines().size(), 1u) << "one parse-failure line per ten minutes";
    EXPECT_EQ(chainOf("", {"10.0.0.1"}), "none") << "no remote address, nothing to do";
}

TEST(AttachmentProcessingApplicationId, DefaultOnlyForUnsetIdsOrNodesThatAsk)
{
    correlation::CorrelationStartupConfig startup;
    startup.defaultApplicationId = "shop";
    const AttachmentProcessingTask task(startup);
    const util::HashableString empty("");
    const util::HashableString set("checkout");
    util::HashableString emptyHashOnly("x");
    emptyHashOnly.setHash(util::HashableString::hashBytes("", 0, 1209));
    struct Case {
        const util::HashableString* id;
        bool requested;
        bool methodNode;
        std::int32_t value;
        bool expected;
    };
    const Case cases[] = {
        {&empty, false, false, 0, true},  {&emptyHashOnly, false, false, 0, true},
        {&set, true, false, 0, false},    {nullptr, false, false, 0, false},
        {nullptr, true, false, -1, true}, {nullptr, true, true, 0, true},
        {nullptr, true, true, -1, false},
    };
    for (const Case& c : cases) {
        AttachmentProcessingTask::ApplicationIdState state;
        state.applicationId = c.id;
        state.nodeRequestsApplicationId = c.requested;
        state.methodNode = c.methodNode;
        state.methodNodeValue = c.value;
        EXPECT_EQ(task.needsDefaultApplicationId(state), c.expected)
            << (c.id ? c.id->text() : "(none)") << " requested " << c.requested << " method "
            << c.methodNode << " value " << c.value;
    }
    correlation::CorrelationStartupConfig noDefault;
    AttachmentProcessingTask::ApplicationIdState unset;
    unset.applicationId = &empty;
    EXPECT_FALSE(AttachmentProcessingTask(noDefault).needsDefaultApplicationId(unset));
}

class RecordingHostnames : public correlation::HostnameProcessing {
public:
    bool pending = false;
    int calls = 0;
    bool processAttachment(correlation::Correlation&, correlation::Attachment*) override
    {
        ++calls;
        return !pending;
    }
};


// The walk over a path's nodes with a core built from the test's start-up settings.
class AttachmentProcessingWalk : public testing::Test, public correlationtest::CorrelationFixture {
protected:
    void make()
    {
        build();
        handle = startPath(0, false, &path);
        ASSERT_NE(path, nullptr);
    }
    correlation::Node* node(std::shared_ptr<correlation::Attachment> attachment)
    {
        owned.push_back(core->nodePool().take());
        correlation::Node* n = owned.back().get();
        n->type = correlation::Node::Method;
        if (attachment) {
            EXPECT_TRUE(n->addAttachment(*core, nullptr, std::move(attachment), false));
        }
        nodes.push_back(n);
        return n;
    }
    std::shared_ptr<correlation::WebRequestAttachment>
    request(const char* server, const char* remote, std::vector<const char*> headers = {})
    {
        using correlation::AttachmentValue;
        using correlation::WebRequestAttachment;
        auto r = std::make_shared<WebRequestAttachment>();
        if (server != nullptr) {
            r->setField(*core, WebRequestAttachment::SERVERNAME,
                        AttachmentValue::string(util::HashableString(server)));
        }
        if (remote != nullptr) {
            r->setField(*core, WebRequestAttachment::REMOTE_ADDRESS,
                        AttachmentValue::string(util::HashableString(remote)));
        }
        for (const char* h : headers) {
            r->setField(*core, WebRequestAttachment::FORWARDED_FOR,
                        AttachmentValue::string(util::HashableString(h)));
        }
        return r;
    }
    static std::string serverOf(const correlation::WebRequestAttachment& r)
    {
        util::HashableString name;
        r.getServerName(name);
        return name.text();
    }
    /// Writes the attachment's record once, as the first message of its node does.
    void serializeOnce(correlation::WebRequestAttachment& r)
    {
        protostream::OutputBuffer buffer(1024);
        protostream::protocols::messages::NodeMessageEncoder encoder(buffer);
        correlation::Node node;
        correlation::NodeProcessingContext processing;
        agent::communication::SendContext send;
        correlation::NodeSerializationContext context(*core, processing, node, &encoder, send,
                                                      nullptr, false);
        r.toProtobufOutputStream(context);
    }
    void run(bool serverNames = true)
    {
        correlation::AttachmentProcessingTask task(startup);
        task.process(*core, nodes, {path, false, serverNames});
    }
    bool logged(const std::string& part) const
    {
        for (const std::string& text : log.texts()) {
            if (text.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    correlation::SubPath* path = nullptr;
    correlation::HTrelline handle = 0;
    std::vector<correlation::Node::UniquePtr> owned;
    std::vector<correlation::Node*> nodes;
};

TEST_F(AttachmentProcessingWalk, CompletesWebRequestsOfNodesNotDone)
{
    startup.defaultApplicationId = "shop";
    startup.virtualHostName = "vhost";
    make();
    correlationtest::FakeHostnameResolver resolver("box.local");
    core->setHostnameResolving(&resolver);

    auto asking = request("default-host:8080", "10.0.0.3", {"10.0.0.1, 10.0.0.2"});
    node(asking)->requestApplicationId = true;
    auto local = request("BOX.local", nullptr);
    local->setField(*core, correlation::WebRequestAttachment::APPLICATION_ID,
                    correlation::AttachmentValue::string(util::HashableString("")));
    node(local);
    auto silent = request("www.example:443", "10.0.0.3");
    node(silent); // does not ask for an application id and has one of its own
    silent->setApplicationId(util::HashableString("mine"));
    auto done = request("default-host", "10.0.0.3", {"10.0.0.1"});
    node(done)->done = true;
    node(nullptr);
    run();

    ASSERT_NE(asking->applicationId(), nullptr);
    EXPECT_EQ(asking->applicationId()->text(), "shop");
    EXPECT_EQ(asking->applicationId()->ccsid(), 1209);
    EXPECT_EQ(serverOf(*asking), "vhost:8080");
    EXPECT_TRUE(asking->remoteAddressContainer());
    ASSERT_TRUE(asking->proxyAddresses());
    EXPECT_EQ(asking->proxyAddresses()->size(), 2u) << "10.0.0.2 and the remote address";

    ASSERT_NE(local->applicationId(), nullptr);
    EXPECT_EQ(local->applicationId()->text(), "shop") << "an empty id counts as unset";
    EXPECT_EQ(serverOf(*local), "vhost") << "the resolver calls the lower-case host local";
    EXPECT_FALSE(local->remoteAddressContainer());

    EXPECT_EQ(silent->applicationId()->text(), "mine");
    EXPECT_EQ(serverOf(*silent), "www.example:443");
    EXPECT_TRUE(silent->remoteAddressContainer());
    EXPECT_FALSE(silent->proxyAddresses()) << "no forwarding header, no chain";

    EXPECT_EQ(done->applicationId(), nullptr);
    EXPECT_EQ(serverOf(*done), "default-host");
    EXPECT_FALSE(done->remoteAddressContainer());
    core->setHostnameResolving(nullptr);
}

TEST_F(AttachmentProcessingWalk, WithoutServerNameRulesOnlyTheAddressesAreCompleted)
{
    make();
    correlationtest::FakeHostnameResolver resolver("box.local");
    core->setHostnameResolving(&resolver);
    auto plain = request("default-host:8080", "10.0.0.3:5555", {"10.0.0.1, 10.0.0.2"});
    node(plain);
    auto single = request("localhost", "[2001:db8::3]");
    node(single);
    run();

    EXPECT_EQ(serverOf(*plain), "default-host:8080");
    ASSERT_TRUE(plain->remoteAddressContainer());
    EXPECT_EQ(plain->remoteAddressContainer()->port(), 5555);
    ASSERT_EQ(plain->remoteAddressContainer()->addresses().size(), 1u);
    EXPECT_EQ(plain->remoteAddressContainer()->addresses()[0].type(), 4);
    ASSERT_TRUE(plain->proxyAddresses());
    EXPECT_EQ(plain->proxyAddresses()->size(), 2u) << "10.0.0.2 and the remote address";

    EXPECT_EQ(serverOf(*single), "localhost");
    ASSERT_TRUE(single->remoteAddressContainer());
    ASSERT_EQ(single->remoteAddressContainer()->addresses().size(), 1u);
    EXPECT_EQ(single->remoteAddressContainer()->addresses()[0].type(), 6);
    EXPECT_FALSE(single->proxyAddresses());
    core->setHostnameResolving(nullptr);
}

TEST_F(AttachmentProcessingWalk, AFailedStepIsLoggedAndTheWalkGoesOn)
{
    startup.ignoreDynamicPorts = true;
    make();
    // Its first message went out without announcing a forwarding chain: the chain comes too
    // late.
    auto late = request("shop:8080", "10.0.0.3", {"10.0.0.1, 10.0.0.2"});
    serializeOnce(*late);
    node(late);
    auto next = request("Shop:8080", nullptr);
    node(next);

    run(false);
    EXPECT_EQ(serverOf(*next), "Shop:8080") << "server names only when the context asks";
    EXPECT_TRUE(logged("AttachmentProcessing: Processing of x-forward-for-header failed, "));
    EXPECT_TRUE(logged("set too late on 'WebRequestAttachment' (already sent)"));
    EXPECT_FALSE(late->proxyAddresses());
    EXPECT_TRUE(late->remoteAddressContainer()) << "the remote address was taken first";

    run(true);
    EXPECT_EQ(serverOf(*late), "") << "its server name went out with the first message";
    EXPECT_EQ(serverOf(*next), "Shop:*");
}

TEST_F(AttachmentProcessingWalk, HostNamesAreProcessedUntilTheirResolutionIsDone)
{
    make();
    RecordingHostnames hostnames;
    correlationtest::FakeHostnameResolver resolver;
    core->setHostnameProcessing(&hostnames);
    core->setHostnameResolving(&resolver);
    // A kind with a host field.
    auto waiting = std::make_shared<correlation::ClientWebRequestAttachment>();
    waiting->setHostnameResolvable(true); // its query is out
    correlation::Node* asking = node(waiting);
    asking->requestHostName = true;
    node(std::make_shared<correlation::UnitTestAttachment>()); // does not ask

    hostnames.pending = true;
    run();
    EXPECT_EQ(hostnames.calls, 1);
    EXPECT_TRUE(asking->requestHostName) << "asked again in the next cycle";
    hostnames.pending = false;
    run();
    EXPECT_EQ(hostnames.calls, 2);
    EXPECT_FALSE(asking->requestHostName);
    run();
    EXPECT_EQ(hostnames.calls, 2);
    core->setHostnameProcessing(nullptr);
    core->setHostnameResolving(nullptr);
}

} // namespace
