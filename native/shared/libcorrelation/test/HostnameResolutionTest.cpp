// Host-name-resolvable attachments and the host-name processing that feeds them: the host
// text split into names, queued and collected without waiting; the resolution written once as
// an IP container or as span attributes; node host-name items turned into address attributes.

#include "CorrelationFixture.h"
#include "FakeHostnameResolver.h"
#include "SubPathMessageReader.h"

#include <correlation/AttachmentValue.h>
#include <correlation/attachments/AttachmentKinds.h>
#include <correlation/attachments/CallAttachments.h>
#include <correlation/attachments/HostnameResolvableAttachment.h>
#include <correlation/node/HostnameProcessing.h>
#include <correlation/node/Node.h>
#include <correlation/node/NodeProcessor.h>
#include <correlation/node/NodeSerializationContext.h>

#include <agent/communication/SendContext.h>
#include <protostream/OutputBuffer.h>
#include <protostream/attachment/WebRequestAttachment.proto.h>
#include <protostream/subpath/SubPathProtocol.proto.h>
#include <util/IllegalStateException.h>
#include <util/IpContainer.h>

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace correlationtest {
namespace hostnames {

using correlation::Attribute;
using correlation::CaptureValue;
using correlation::SpanAttributes;

/// A host-name-resolvable kind whose span kind, URI form and field keeping the test chooses.
/// Field 0 is the host, field 1 the port; its record puts the IP container where a web
/// request keeps its remote address.
class HostKind final : public correlation::HostnameResolvableAttachment {
public:
    HostKind() : HostnameResolvableAttachment(correlation::attachmenttype::CLIENT_WEB_REQUEST)
    {
        setHostnameFields(0, 1);
    }
    const char* getName() const noexcept override { return "HostKind"; }
    std::int32_t getType() const noexcept override { return 24; }
    std::int32_t getSpanKind() const noexcept override { return spanKind; }
    bool isHostnameUri() const noexcept override { return uri; }
    bool keepsFieldsAfterSpanCopy() const noexcept override { return keep; }
    std::int32_t getIpMaskingMode() const noexcept override { return masking; }
    void setField(correlation::Correlation&, correlation::ATTACHMENT_FIELD_ID field,
                  const correlation::AttachmentValue& value) override
    {
        if (field == 0) {
            m_hostname = value.getString();
        } else {
            m_portNo = static_cast<std::int32_t>(value.getInteger());
        }
    }
    void toProtobufOutputStream(correlation::NodeSerializationContext& context) override
    {
        auto record = context.nodeEncoder->startWebRequest();
        writeIpContainer(context, [&] { return record.startRemoteAddress(); });
        record.close();
    }

    std::int32_t spanKind = 3;
    bool uri = false;
    bool keep = false;
    std::int32_t masking = 0;
};

std::shared_ptr<util::IpContainer> addresses(const std::vector<std::string>& texts, int port = -1)
{
    auto container = std::make_shared<util::IpContainer>();
    for (const std::string& text : texts) {
        std::uint8_t bytes[16] = {};
        if (inet_pton(AF_INET, text.c_str(), bytes) == 1) {
            container->addAddress(util::IpContainer::IPv4, bytes);
        } else if (inet_pton(AF_INET6, text.c_str(), bytes) == 1) {
            container->addAddress(util::IpContainer::IPv6, bytes);
        }
    }
    container->setPort(port);
    return container;
}

std::vector<std::string> texts(const Attribute* attribute)
{
    std::vector<std::string> out;
    if (attribute != nullptr && attribute->getArray()) {
        for (const CaptureValue& v : *attribute->getArray()) {
            out.push_back(v.getString().text());
        }
    }
    return out;
}

const Attribute* lookUp(const SpanAttributes& attributes, const char* key)
{
    for (const auto& entry : attributes) {
        if (entry.first.text() == key) {
            return &entry.second;
        }
    }
    return nullptr;
}

class HostnameResolutionTest : public ::testing::Test, public CorrelationFixture {
protected:
    void SetUp() override
    {
        build();
        startPath(0, false, &path);
        core->setHostnameResolving(&resolver);
    }
    void TearDown() override { core->setHostnameResolving(nullptr); }

    std::shared_ptr<HostKind> host(const char* text)
    {
        auto kind = std::make_shared<HostKind>();
        kind->setField(*core, 0, correlation::AttachmentValue::string(util::HashableString(text)));
        return kind;
    }
    /// One write of the attachment's record; the IP container's fields (port 1, addresses 2),
    /// or nothing when none was written.
    std::vector<wire::Field> ipContainer(HostKind& kind, bool final)
    {
        const std::vector<wire::Field> node = nodeWithRecord(*core, kind, final);
        const std::vector<wire::Field> record = wire::parse(node.front().bytes);
        const wire::Field* container = find(record, 29);
        return container != nullptr ? wire::parse(container->bytes) : std::vector<wire::Field>{};
    }
    correlation::HostnameProcessing& processing() { return *core->hostnameProcessing(); }

    correlation::SubPath* path = nullptr;
    FakeHostnameResolver resolver;
};

TEST(HostnameTexts, AddressesPrintInFullAndMaskByMode)
{
    EXPECT_EQ(correlation::ipContainerText(nullptr), "[], port: -1");
    EXPECT_EQ(correlation::ipContainerText(addresses({"192.0.2.7", "::1"}, 443).get()),
              "[\"192.0.2.7\", \"0000:0000:0000:0000:0000:0000:0000:0001\"], port: 443");

    const struct {
        std::vector<std::string> in;
        std::int32_t mode;
        std::vector<std::string> out;
    } cases[] = {
        {{"203.0.113.9", "10.1.2.3"}, 0, {"203.0.113.9", "10.1.2.3"}},
        // Two addresses that mask alike stay two entries.
        {{"10.0.0.1", "10.0.0.2"}, 1, {"10.0.0.0", "10.0.0.0"}},
        {{"203.0.113.9", "10.1.2.3", "127.0.0.1", "169.254.1.1"},
         2,
         {"203.0.113.0", "10.1.2.3", "127.0.0.1", "169.254.1.1"}},
        {{"2001:db8:1:2:3:4:5:6", "fe80::1"},
         2,
         {"2001:0db8:0001:0000:0000:0000:0000:0000", "fe80:0000:0000:0000:0000:0000:0000:0001"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        for (const CaptureValue& v : correlation::maskedAddressValues(*addresses(c.in), c.mode)) {
            got.push_back(v.getString().text());
        }
        EXPECT_EQ(got, c.out) << "mode " << c.mode;
    }
}

TEST_F(HostnameResolutionTest, TheGeneratedKindsKeepHostAndPortInTheBase)
{
    correlation::ClientWebRequestAttachment request;
    using C = correlation::ClientWebRequestAttachment;
    request.setField(*core, C::HOSTNAME,
                     correlation::AttachmentValue::string(util::HashableString("api.example")));
    request.setField(*core, C::PORTNO, correlation::AttachmentValue::integer(8443));
    util::HashableString name;
    ASSERT_TRUE(request.getHostname(name));
    EXPECT_EQ(name.text(), "api.example");
    EXPECT_EQ(request.portNo(), 8443);
    EXPECT_EQ(request.integer(C::PORTNO), 8443);
    EXPECT_TRUE(request.isHostnameResolvable()) << "its host waits for processing";
    correlation::ConnectionPoolAttachment pool;
    EXPECT_EQ(pool.portNo(), -1);
    EXPECT_FALSE(pool.getHostname(name)) << "no host set";
}

TEST_F(HostnameResolutionTest, ServerAttributesAreCopiedOnceAndWaitForTheResolution)
{
    auto kind = host("db.example;db2.example");
    kind->setPortNo(5432);
    kind->setChanged(false);
    SpanAttributes first;
    kind->addSpanProtoSpanAttributes(first, SpanAttributes::Overwrite);
    ASSERT_NE(lookUp(first, "server.address"), nullptr);
    EXPECT_EQ(lookUp(first, "server.address")->getValue().getString().text(),
              "db.example;db2.example")
        << "the host text unchanged";
    EXPECT_EQ(lookUp(first, "server.port")->getValue().getInt64(), 5432);
    EXPECT_EQ(lookUp(first, "server.resolved_ips"), nullptr);
    EXPECT_TRUE(kind->isChanged()) << "copied again once the resolution arrives";

    kind->setResolvedHost(addresses({}));
    EXPECT_FALSE(kind->hasResolvedHost()) << "neither addresses nor a port";
    kind->setResolvedHost(addresses({"203.0.113.9", "::1"}));
    kind->masking = 1;
    SpanAttributes second;
    kind->addSpanProtoSpanAttributes(second, SpanAttributes::Overwrite);
    EXPECT_EQ(lookUp(second, "server.address"), nullptr) << "sent with the first copy";
    EXPECT_EQ(lookUp(second, "server.port"), nullptr);
    EXPECT_EQ(texts(lookUp(second, "server.resolved_ips")),
              (std::vector<std::string>{"203.0.113.0", "0000:0000:0000:0000:0000:0000:0000:0000"}));
    SpanAttributes third;
    kind->setResolvedHost(addresses({"198.51.100.1"}));
    kind->addSpanProtoSpanAttributes(third, SpanAttributes::Overwrite);
    EXPECT_TRUE(third.empty()) << "a consumed resolution is not sent again";

    // A kind that keeps its fields copies them every time.
    auto kept = host("mq.example");
    kept->keep = true;
    kept->setResolvedHost(addresses({"192.0.2.1"}));
    for (int i = 0; i < 2; ++i) {
        SpanAttributes copy;
        kept->addSpanProtoSpanAttributes(copy, SpanAttributes::Overwrite);
        EXPECT_NE(lookUp(copy, "server.address"), nullptr);
        EXPECT_EQ(texts(lookUp(copy, "server.resolved_ips")),
                  (std::vector<std::string>{"192.0.2.1"}));
    }

    auto server = host("x");
    server->spanKind = 2;
    SpanAttributes none;
    EXPECT_THROW(server->addSpanProtoSpanAttributes(none, SpanAttributes::Overwrite),
                 util::IllegalStateException);
}

TEST_F(HostnameResolutionTest, TheIpContainerIsWrittenAtMostOnce)
{
    auto kind = host("db.example");
    kind->setChanged(false);
    EXPECT_TRUE(ipContainer(*kind, false).empty()) << "no resolution and no port yet";
    EXPECT_TRUE(kind->isChanged());

    kind->setResolvedHost(addresses({"192.0.2.1"}, 1521));
    EXPECT_TRUE(ipContainer(*kind, false).empty()) << "the attachment's own port is not set";
    kind->setPortNo(5432);
    const std::vector<wire::Field> written = ipContainer(*kind, false);
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(find(written, 1)->value, 5432u) << "the attachment's port wins";
    const std::vector<wire::Field> number = wire::parse(find(written, 2)->bytes);
    EXPECT_EQ(find(number, 1)->value, 4u);
    EXPECT_EQ(find(number, 2)->bytes, std::string("\xc0\x00\x02\x01", 4));
    EXPECT_TRUE(ipContainer(*kind, true).empty()) << "consumed";

    // Without anything resolved, the final write still carries the port.
    auto unresolved = host("other.example");
    unresolved->setPortNo(80);
    const std::vector<wire::Field> last = ipContainer(*unresolved, true);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last.front().number, 1u);
}

TEST_F(HostnameResolutionTest, PreprocessingQueuesEachNameAndHandsOverCachedAnswers)
{
    resolver.answer("a.example", addresses({"192.0.2.1"}));
    resolver.answer("b.example", addresses({"192.0.2.2"}));
    resolver.setQueueing(true);
    auto kind = host("A.Example;;b.example;c.example");
    EXPECT_FALSE(processing().preprocessAttachment(*core, kind.get()));
    EXPECT_EQ(resolver.queued(), (std::vector<std::string>{"a.example", "b.example", "c.example"}));
    EXPECT_EQ(resolver.queuedKeys().front(), util::HashableString("a.example").getHash());
    EXPECT_EQ(kind->getIpContainerString(), "[\"192.0.2.2\"], port: -1")
        << "each answer found is handed over; the last stays";
    EXPECT_TRUE(kind->isHostnameResolvable()) << "pending";

    // Nothing queued and nothing pending: done at once.
    resolver.setQueueing(false);
    auto refused = host("d.example");
    EXPECT_TRUE(processing().preprocessAttachment(*core, refused.get()));
    EXPECT_FALSE(refused->isHostnameResolvable());

    // Without a resolver there is nothing to wait for.
    core->setHostnameResolving(nullptr);
    auto alone = host("e.example");
    EXPECT_TRUE(processing().preprocessAttachment(*core, alone.get()));
    EXPECT_FALSE(processing().processAttachment(*core, alone.get()));
}

TEST_F(HostnameResolutionTest, AUriHostGivesItsPortAndIsLowerCased)
{
    resolver.setQueueing(true);
    const struct {
        const char* uri;
        const char* queued;
        std::int32_t port;
    } cases[] = {
        {"https://API.Example:8443/orders?id=1", "api.example", 8443},
        {"http://api.example:99999999999/", "api.example", -1},
        {"http://user:secret@Shop.example/", "shop.example", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        auto kind = host(c.uri);
        kind->uri = true;
        processing().preprocessAttachment(*core, kind.get());
        EXPECT_EQ(resolver.queued().back(), c.queued);
        EXPECT_EQ(kind->portNo(), c.port);
    }
}

TEST_F(HostnameResolutionTest, ASecondAttachmentOfARunningQueryWaitsForItsAnswer)
{
    resolver.setQueueing(true);
    auto first = host("db.example");
    EXPECT_FALSE(processing().preprocessAttachment(*core, first.get()));
    // Another attachment names the host while the query runs: the resolver starts none, yet
    // the attachment must still collect the answer.
    auto second = host("db.example");
    EXPECT_FALSE(processing().preprocessAttachment(*core, second.get()));
    EXPECT_EQ(resolver.queued().size(), 1u);

    EXPECT_FALSE(processing().processAttachment(*core, second.get())) << "not answered yet";
    resolver.answer("db.example", addresses({"192.0.2.5"}));
    EXPECT_TRUE(processing().processAttachment(*core, second.get()));
    EXPECT_TRUE(processing().processAttachment(*core, first.get()));
    EXPECT_EQ(second->getIpContainerString(), "[\"192.0.2.5\"], port: -1");
    EXPECT_EQ(resolver.queued().size(), 1u) << "processing queues nothing";
}

TEST_F(HostnameResolutionTest, NodeItemsBecomeMaskedAddressAttributes)
{
    config.setInteger("correlation.clientIpMaskingMode", 1, util::RuntimeConfig::PRIORITY_OPTION,
                      false);
    config.setBoolean("debugLogWarningsNative", true, util::RuntimeConfig::PRIORITY_OPTION, false);
    build();
    core->setHostnameResolving(&resolver);
    resolver.setQueueing(true);
    correlation::Node node;
    node.type = correlation::Node::Method;
    std::vector<correlation::HostnameItem> items;
    items.emplace_back(util::HashableString("peer.ips"), util::HashableString("Peer.Example"));
    items.emplace_back(util::HashableString("cache.ips"), util::HashableString("cache.example"));
    node.setHostnameItems(std::move(items));

    resolver.answer("peer.example", addresses({"192.0.2.10", "192.0.2.11"}));
    auto [set, allResolved] = node.tryGetHostnameAttribute(*core);
    EXPECT_FALSE(allResolved);
    ASSERT_TRUE(set.has_value());
    EXPECT_EQ(texts(lookUp(*set, "peer.ips")),
              (std::vector<std::string>{"192.0.2.0", "192.0.2.0"}));
    EXPECT_EQ(lookUp(*set, "cache.ips"), nullptr);
    EXPECT_EQ(resolver.queued(), (std::vector<std::string>{"cache.example"}));
    EXPECT_TRUE(node.hasHostnameItems());

    // Finished with one item still unresolved: reported, no attribute for it.
    node.duration = 1000;
    node.setCompleted();
    log.clear();
    node.collectResolvedSpanAttributes(*core);
    EXPECT_TRUE(node.spanAttributes().empty());
    bool reported = false;
    for (const std::string& text : log.texts()) {
        reported =
            reported || text.find("not all hostname attributes were resolved") != std::string::npos;
    }
    EXPECT_TRUE(reported);

    resolver.answer("cache.example", addresses({"198.51.100.7"}));
    node.collectResolvedSpanAttributes(*core);
    EXPECT_EQ(texts(lookUp(node.spanAttributes(), "cache.ips")),
              (std::vector<std::string>{"198.51.100.0"}));
    EXPECT_FALSE(node.hasHostnameItems()) << "all resolved: the items are gone";
}

// The application thread sets host fields (preprocessing under the attachment's lock) while
// the sending thread collects answers for the same attachments (also under ThreadSanitizer).
TEST_F(HostnameResolutionTest, SettingAndCollectingRunOnTwoThreads)
{
    resolver.setQueueing(true);
    constexpr int COUNT = 50;
    std::vector<std::shared_ptr<HostKind>> kinds;
    for (int i = 0; i < COUNT; ++i) {
        kinds.push_back(std::make_shared<HostKind>());
    }
    std::atomic<bool> setting{true};
    std::thread application([&] {
        for (int i = 0; i < COUNT; ++i) {
            const std::string name = "h" + std::to_string(i) + ".example";
            correlation::AttachmentLockGuard lock(kinds[i].get());
            kinds[i]->setField(*core, 0,
                               correlation::AttachmentValue::string(util::HashableString(name)));
            processing().preprocessAttachment(*core, kinds[i].get());
            resolver.answer(name, addresses({"192.0.2." + std::to_string(i + 1)}));
        }
        setting = false;
    });
    std::vector<bool> resolved(COUNT, false);
    bool again = true;
    while (again) {
        again = setting.load();
        for (int i = 0; i < COUNT; ++i) {
            if (!resolved[i]) {
                resolved[i] = processing().processAttachment(*core, kinds[i].get());
            }
        }
    }
    application.join();
    for (int i = 0; i < COUNT; ++i) {
        SCOPED_TRACE(i);
        correlation::AttachmentLockGuard lock(kinds[i].get());
        EXPECT_TRUE(kinds[i]->hasResolvedHost());
    }
}

} // namespace hostnames
} // namespace correlationtest
