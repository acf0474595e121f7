// A node's attachment work beyond add and get: the marks an added attachment sets, replacing
// an attachment, call-node lookup, URI and host-name processing on the sending thread, the
// database service type handed from the connection pool to the SQL attachment, aggregation
// readiness, the result-set rows taken at method exit, span links within the limit and the
// aggregation key set applied to span attributes.

#include "CorrelationFixture.h"
#include "FakeHostnameResolver.h"

#include <correlation/AttachmentProcessingTask.h>
#include <correlation/AttachmentValue.h>
#include <correlation/MethodNodeParameter.h>
#include <correlation/attachments/AttachmentKinds.h>
#include <correlation/attachments/CallAttachments.h>
#include <correlation/attachments/ExceptionAttachment.h>
#include <correlation/attachments/ResultSetRows.h>
#include <correlation/attachments/WebRequestAttachment.h>
#include <correlation/node/HostnameProcessing.h>
#include <correlation/node/Node.h>
#include <correlation/node/NodePool.h>
#include <correlation/node/NodeProcessor.h>

#include <agent/communication/IHostnameResolving.h>
#include <basics/string/EncodedString.h>
#include <basics/string/EncodedStringView.h>
#include <util/ccsid/Ccsid.h>
#include <util/encoding/convert/Convert.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace correlation;
using correlationtest::CorrelationFixture;

constexpr int WORK_PRIORITY = util::RuntimeConfig::PRIORITY_OPTION;

/// An attachment under another kind's type id, for the kinds whose classes come later; it may
/// claim to be a call attachment.
class StandIn : public Attachment {
public:
    explicit StandIn(std::int32_t type, bool call = false) : m_type(type), m_call(call) {}
    const char* getName() const noexcept override { return "StandIn"; }
    std::int32_t getType() const noexcept override { return m_type; }
    void setField(Correlation&, ATTACHMENT_FIELD_ID, const AttachmentValue&) override {}
    bool isCallAttachment(Correlation&, const std::shared_ptr<Attachment>&,
                          std::int32_t) const override
    {
        return m_call;
    }

private:
    std::int32_t m_type;
    bool m_call;
};

/// The result-set aggregation kind as far as the node reads it.
class ResultSetStandIn final : public StandIn, public ResultSetRows {
public:
    ResultSetStandIn(std::int32_t rows, std::int64_t value)
        : StandIn(attachmenttype::SQL_RESULT_SET_AGGREGATION), m_rows(rows), m_value(value)
    {
    }
    std::int32_t resultSetRowCount() const noexcept override { return m_rows; }
    std::int64_t resultSetValue() const noexcept override { return m_value; }

private:
    std::int32_t m_rows;
    std::int64_t m_value;
};

class CountingHostnames final : public HostnameProcessing {
public:
    bool pending = false;
    std::atomic<int> calls{0};
    bool processAttachment(Correlation&, Attachment*) override
    {
        ++calls;
        return !pending;
    }
};


class NodeAttachmentWorkTest : public ::testing::Test, public CorrelationFixture {
protected:
    void SetUp() override { make(); }
    void make()
    {
        build();
        handle = startPath(0, false, &path);
        ASSERT_NE(path, nullptr);
    }
    Node* node(Node::Type type = Node::Method, Node* parent = nullptr)
    {
        owned.push_back(core->nodePool().take());
        Node* n = owned.back().get();
        n->type = type;
        n->parent = parent;
        return n;
    }
    std::shared_ptr<SQLAttachment> sql(std::int32_t methodType)
    {
        auto s = std::make_shared<SQLAttachment>();
        s->setField(*core, SQLAttachment::METHOD_TYPE, AttachmentValue::integer(methodType));
        return s;
    }
    std::shared_ptr<ConnectionPoolAttachment> pool(std::int32_t methodType)
    {
        auto p = std::make_shared<ConnectionPoolAttachment>();
        p->setField(*core, ConnectionPoolAttachment::METHOD_TYPE,
                    AttachmentValue::integer(methodType));
        return p;
    }
    std::shared_ptr<ClientWebRequestAttachment> clientRequest(const util::HashableString& uri)
    {
        auto r = std::make_shared<ClientWebRequestAttachment>();
        r->setField(*core, ClientWebRequestAttachment::URI, AttachmentValue::string(uri));
        return r;
    }
    void runTask()
    {
        std::vector<Node*> nodes;
        for (const Node::UniquePtr& n : owned) {
            nodes.push_back(n.get());
        }
        AttachmentProcessingTask task(startup);
        task.process(*core, nodes, {path, false, false});
    }

    HTrelline handle = 0;
    SubPath* path = nullptr;
    std::vector<Node::UniquePtr> owned;
};

// ---- Kind flags ------------------------------------------------------------------------------

TEST(AttachmentKindFlagsTest, HostNameAndUriFlagsStartAsTheKindTableSays)
{
    for (const AttachmentKindInfo& kind : ATTACHMENT_KINDS) {
        SCOPED_TRACE(kind.className);
        EXPECT_EQ(kind.hostnameResolvable,
                  std::string(kind.base) == "HostnameResolvableAttachment" ||
                      kind.type == attachmenttype::REMOTE_CALL_CLIENT);
        EXPECT_EQ(kind.uriPending, kind.type == attachmenttype::WEB_REQUEST ||
                                       kind.type == attachmenttype::CLIENT_WEB_REQUEST);
        const std::unique_ptr<Attachment> made = constructAttachment(kind.type);
        if (made == nullptr) {
            continue;
        }
        // Hand-written and generated kinds alike take their flags from the table.
        EXPECT_EQ(made->isHostnameResolvable(), kind.hostnameResolvable);
        EXPECT_EQ(made->isUriPending(), kind.uriPending);
        EXPECT_FALSE(made->isSpanAttributePropagation());
        EXPECT_FALSE(made->getPropagatedSpanAttribute().has_value());
    }
    // A kind unknown to the table starts with no flag set.
    StandIn unknown(3);
    EXPECT_FALSE(unknown.isHostnameResolvable());
    EXPECT_FALSE(unknown.isUriPending());
    SpanAttributes attributes;
    unknown.addSpanProtoSpanAttributes(attributes, SpanAttributes::Overwrite);
    EXPECT_TRUE(attributes.empty()) << "the base adds nothing";
}

// The span-attribute task of a pass: what an attachment captures goes to its node; of a
// node's propagated attributes only the listed keys reach the path's top node.
TEST_F(NodeAttachmentWorkTest, SpanAttributeTaskCapturesAndPropagatesListedKeys)
{
    config.setString("correlation.spanAttributePropagationList", "db.operation.name", WORK_PRIORITY,
                     false);
    core->onRuntimeConfigUpdate(std::nullopt);
    MethodNodeParameter p;
    p.serialNo = core->nextNodeSerialNo();
    p.methodId = 1;
    p.cpuTime = -1000;
    ASSERT_TRUE(core->methodEnter(handle, p, false));
    Node* top = path->rootNode();
    ASSERT_NE(top, nullptr);

    Node* child = node();
    auto statement = sql(6);
    statement->setDefiningOperation("SELECT");
    statement->applyCorrelationSettings(*core);
    ASSERT_TRUE(child->addAttachment(*core, nullptr, statement, false));
    SpanAttributes propagated;
    static_cast<void>(propagated.add(util::HashableString("db.operation.name"),
                                     CaptureValue(util::HashableString("SELECT"))));
    static_cast<void>(propagated.add(util::HashableString("not.listed"),
                                     CaptureValue(std::int64_t{1})));
    ASSERT_FALSE(child->addSpanAttributes(propagated, Node::PROPAGATED_SPAN_ATTRIBUTES).isError());

    std::vector<Node*> nodes = {child};
    core->processSpanAttributes(nodes, path);
    EXPECT_NE(child->spanAttributes().find(util::HashableString("db.operation.name")), nullptr)
        << "captured from the SQL attachment";
    const SpanAttributes atTop = top->spanAttributes();
    EXPECT_NE(atTop.find(util::HashableString("db.operation.name")), nullptr);
    EXPECT_EQ(atTop.find(util::HashableString("not.listed")), nullptr);

    // Without span attributes the task does nothing.
    config.setBoolean("correlation.enableSpanAttributes", false, WORK_PRIORITY, false);
    core->onRuntimeConfigUpdate(std::nullopt);
    Node* other = node();
    auto quiet = sql(6);
    quiet->setDefiningOperation("UPDATE");
    quiet->applyCorrelationSettings(*core);
    ASSERT_TRUE(other->addAttachment(*core, nullptr, quiet, false));
    nodes = {other};
    core->processSpanAttributes(nodes, path);
    EXPECT_TRUE(other->spanAttributes().empty());
}

TEST_F(NodeAttachmentWorkTest, SqlOffersItsOperationOnlyWhileSpanAttributesPropagate)
{
    auto statement = sql(6);
    statement->setDefiningOperation("SELECT");
    statement->applyCorrelationSettings(*core);
    EXPECT_FALSE(statement->getPropagatedSpanAttribute().has_value()) << "no propagation list";

    config.setString("correlation.spanAttributePropagationList", "db.operation.name", WORK_PRIORITY,
                     false);
    core->onRuntimeConfigUpdate(std::nullopt);
    statement->applyCorrelationSettings(*core);
    const auto propagated = statement->getPropagatedSpanAttribute();
    ASSERT_TRUE(propagated.has_value());
    EXPECT_EQ(propagated->second, SpanAttributes::Overwrite);
    ASSERT_EQ(propagated->first.size(), 1u);
    const Attribute* operation = propagated->first.find(util::HashableString("db.operation.name"));
    ASSERT_NE(operation, nullptr);
    EXPECT_EQ(operation->getValue().getString().text(), "SELECT");

    statement->setDefiningOperation("");
    EXPECT_FALSE(statement->getPropagatedSpanAttribute().has_value()) << "nothing to offer";
}

// ---- URI processing ------------------------------------------------------------------------

util::HashableString wideText(std::string_view utf8)
{
    basics::string::EncodedString converted;
    EXPECT_EQ(
        util::encoding::convert::tryTo(basics::string::EncodedStringView(utf8, util::ccsid::UTF8),
                                       util::ccsid::UTF16LE, converted),
        0);
    return util::HashableString(std::move(converted));
}

std::string narrowText(const util::HashableString& text)
{
    basics::string::EncodedString converted;
    EXPECT_EQ(
        util::encoding::convert::tryTo(basics::string::EncodedStringView(text.encodedString()),
                                       util::ccsid::UTF8, converted),
        0);
    return std::string(converted.bytes());
}

TEST_F(NodeAttachmentWorkTest, UriProcessingDropsUserInformationAndClearsThePendingFlag)
{
    const struct {
        const char* uri;
        const char* expected;
    } cases[] = {
        {"https://alice:s3cret@shop.example/cart?x=1", "https://shop.example/cart?x=1"},
        {"http://token@10.0.0.1:8080/", "http://10.0.0.1:8080/"},
        {"https://shop.example/users/@me", "https://shop.example/users/@me"}, // '@' in the path
        {"http://a\\b@host/", "http://a\\b@host/"},                 // a backslash before the '@'
        {"mailto:alice@shop.example", "mailto:alice@shop.example"}, // no "//"
        {"/relative/path", "/relative/path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        auto request = clientRequest(util::HashableString(c.uri));
        ASSERT_TRUE(request->isUriPending());
        request->processUri(*core);
        EXPECT_EQ(request->text(ClientWebRequestAttachment::URI).text(), c.expected);
        EXPECT_EQ(request->text(ClientWebRequestAttachment::URI).ccsid(), util::ccsid::UTF8);
        EXPECT_FALSE(request->isUriPending());
    }

    // A UTF-16 URI keeps its character set.
    auto wide = clientRequest(wideText("http://bob:pw@api.example/v1"));
    wide->processUri(*core);
    const util::HashableString& uri = wide->text(ClientWebRequestAttachment::URI);
    EXPECT_EQ(uri.ccsid(), util::ccsid::UTF16LE);
    EXPECT_EQ(narrowText(uri), "http://api.example/v1");

    // The incoming web request does the same with its own URI field.
    WebRequestAttachment incoming;
    incoming.setField(*core, WebRequestAttachment::URI,
                      AttachmentValue::string(util::HashableString("http://u:p@front/")));
    ASSERT_TRUE(incoming.isUriPending());
    incoming.processUri(*core);
    EXPECT_FALSE(incoming.isUriPending());
    ASSERT_TRUE(incoming.uri().has_value());
    EXPECT_EQ(incoming.uri()->text(), "http://front/");
}

// A URI the sensor gave by its string-cache key is read from the cache; one it gave with a key
// goes back into the cache without its user information and leaves as the cache's key, unless
// strings go inline or the cache refuses it. A URI without a key never touches the cache.
TEST_F(NodeAttachmentWorkTest, UriProcessingResolvesAndCachesKeyedUris)
{
    const auto keyed = [](const char* text) {
        const util::HashableString plain(text);
        return util::HashableString(basics::string::EncodedString(text), plain.getHash());
    };
    const auto keyOnly = [](const util::HashableString& text) {
        return util::HashableString(basics::string::EncodedString(), text.getHash());
    };
    const util::HashableString clean("https://shop.example/cart");
    const util::HashableString stored("https://shop.example/orders");

    const struct {
        const char* what;
        util::HashableString uri;
        bool inlineStrings;
        bool refusePuts;
        std::string text;  // the URI's text after processing
        std::uint64_t key; // the key it carries after processing
    } cases[] = {
        {"keyed, strings by key", keyed("https://alice:pw@shop.example/cart"), false, false, "",
         clean.getHash()},
        {"keyed, strings inline", keyed("https://alice:pw@shop.example/cart"), true, false,
         "https://shop.example/cart", 0},
        {"keyed, cache refuses", keyed("https://shop.example/cart"), false, true,
         "https://shop.example/cart", clean.getHash()},
        {"key only, known", keyOnly(stored), true, false, "https://shop.example/orders", 0},
        {"key only, unknown", keyOnly(util::HashableString("https://x/")), true, false, "", 0},
        {"plain text", util::HashableString("https://bob:pw@shop.example/cart"), false, false,
         "https://shop.example/cart", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        stringCache.strings.clear();
        stringCache.strings.emplace(stored.getHash(),
                                    std::make_shared<const util::HashableString>(stored));
        stringCache.inlineStrings = c.inlineStrings;
        stringCache.refusePuts = c.refusePuts;
        auto request = clientRequest(c.uri);
        request->processUri(*core);
        const util::HashableString& uri = request->text(ClientWebRequestAttachment::URI);
        EXPECT_EQ(uri.text(), c.text);
        EXPECT_EQ(uri.hash(), c.key);
        EXPECT_FALSE(request->isUriPending());
        const bool cachedNow = c.key != 0 && uri.empty();
        EXPECT_EQ(stringCache.strings.size(), cachedNow ? 2U : 1U);
        if (cachedNow) {
            EXPECT_EQ(stringCache.get(c.key)->text(), "https://shop.example/cart");
        }
    }
}

TEST_F(NodeAttachmentWorkTest, SendingThreadProcessesUrisAndHostNamesOfMarkedNodes)
{
    CountingHostnames hostnames;
    core->setHostnameProcessing(&hostnames);

    Node* calling = node();
    auto request = clientRequest(util::HashableString("https://alice:pw@api.example/"));
    ASSERT_TRUE(calling->addAttachment(*core, path, request, false));
    EXPECT_TRUE(calling->uriPending);
    EXPECT_FALSE(calling->requestHostName) << "no host-name resolution in this process";

    Node* plain = node();
    ASSERT_TRUE(plain->addAttachment(*core, path, std::make_shared<UnitTestAttachment>(), false));
    EXPECT_FALSE(plain->uriPending);

    runTask();
    EXPECT_EQ(request->text(ClientWebRequestAttachment::URI).text(), "https://api.example/");
    EXPECT_FALSE(request->isUriPending());
    EXPECT_FALSE(calling->uriPending);
    EXPECT_EQ(hostnames.calls, 1) << "the client request names a host field; the other node "
                                     "asked for nothing";

    // Without a resolver no query can be out: the node is not asked again in every cycle.
    hostnames.pending = true;
    calling->requestHostName = true;
    runTask();
    EXPECT_EQ(hostnames.calls, 2);
    EXPECT_FALSE(calling->requestHostName) << "nothing to wait for without a resolver";
    runTask();
    EXPECT_EQ(hostnames.calls, 2);

    // With resolution on, a host-name-resolvable kind asks the sending thread to resolve.
    correlationtest::FakeHostnameResolver resolver;
    core->setHostnameResolving(&resolver);
    Node* resolving = node();
    ASSERT_TRUE(resolving->addAttachment(*core, path, pool(6), false));
    EXPECT_TRUE(resolving->requestHostName);
    Node* notResolvable = node();
    ASSERT_TRUE(
        notResolvable->addAttachment(*core, path, std::make_shared<UnitTestAttachment>(), false));
    EXPECT_FALSE(notResolvable->requestHostName) << "a kind without a host asks for nothing";
    runTask();
    EXPECT_EQ(hostnames.calls, 3) << "the pool's host went to the host-name processing";
    EXPECT_TRUE(resolving->requestHostName) << "its query is out: asked again next cycle";
    hostnames.pending = false;
    runTask();
    EXPECT_EQ(hostnames.calls, 4);
    EXPECT_FALSE(resolving->requestHostName);
    runTask();
    EXPECT_EQ(hostnames.calls, 4);
    core->setHostnameResolving(nullptr);
    core->setHostnameProcessing(nullptr);
}

// ---- Marks, replacement and call nodes ---------------------------------------------------

TEST_F(NodeAttachmentWorkTest, AddedAttachmentsSetTheNodeMarksOfTheirKind)
{
    struct Marks {
        bool aggregationInfo, database, externalCall, customService, resultSet, span, call;
    };
    const struct {
        const char* what;
        Node::Type nodeType;
        std::function<std::shared_ptr<Attachment>()> make;
        Marks marks;
    } cases[] = {
        {"SQL",
         Node::Method,
         [] { return std::make_shared<SQLAttachment>(); },
         {true, true, false, false, false, false, true}},
        {"connection pool",
         Node::Method,
         [] { return std::make_shared<ConnectionPoolAttachment>(); },
         {true, true, false, false, false, false, true}},
        {"client web request",
         Node::Method,
         [] { return std::make_shared<ClientWebRequestAttachment>(); },
         {false, false, false, false, false, false, true}},
        {"external call",
         Node::Method,
         [] { return std::make_shared<StandIn>(attachmenttype::EXTERNAL_CALL, true); },
         {true, false, true, false, false, false, true}},
        {"custom service",
         Node::Method,
         [] { return std::make_shared<StandIn>(attachmenttype::CUSTOM_SERVICE); },
         {true, false, false, true, false, false, false}},
        {"result set",
         Node::Method,
         [] { return std::make_shared<ResultSetStandIn>(1, 2); },
         {false, false, false, false, true, false, false}},
        {"span",
         Node::Method,
         [] { return std::make_shared<StandIn>(attachmenttype::SPAN); },
         {false, false, false, false, false, true, false}},
        {"exception on an exception node",
         Node::Exception,
         [] { return std::make_shared<ExceptionAttachment>(); },
         {true, false, false, false, false, false, false}},
        {"exception on a method node",
         Node::Method,
         [] { return std::make_shared<ExceptionAttachment>(); },
         {false, false, false, false, false, false, false}},
        {"CICS file on a method node",
         Node::Method,
         [] { return std::make_shared<StandIn>(attachmenttype::CICS_FILE); },
         {true, false, false, false, false, false, false}},
        {"CICS file on a logging node",
         Node::Logging,
         [] { return std::make_shared<StandIn>(attachmenttype::CICS_FILE); },
         {false, false, false, false, false, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Node* n = node(c.nodeType);
        ASSERT_TRUE(n->addAttachment(*core, path, c.make(), false));
        EXPECT_EQ(n->aggregationInfo, c.marks.aggregationInfo);
        EXPECT_EQ(n->databaseNode, c.marks.database);
        EXPECT_EQ(n->externalCallNode, c.marks.externalCall);
        EXPECT_EQ(n->customServiceNode, c.marks.customService);
        EXPECT_EQ(n->resultSetAggregationPresent, c.marks.resultSet);
        EXPECT_EQ(n->spanAttachmentPresent, c.marks.span);
        EXPECT_EQ(n->isCallNode(), c.marks.call);
    }

    // The batch add sets the same marks.
    Node* batched = node();
    std::vector<std::pair<std::int32_t, std::shared_ptr<Attachment>>> batch{
        {attachmenttype::SQL, std::make_shared<SQLAttachment>()}};
    batched->addAttachments(*core, path, batch, false, true);
    EXPECT_TRUE(batched->isCallNode());
    EXPECT_TRUE(batched->databaseNode);
}

TEST_F(NodeAttachmentWorkTest, ReplacementKeepsTheSlotAndReleasesTheOldAttachment)
{
    Node* n = node();
    auto first = std::make_shared<UnitTestAttachment>();
    auto statement = sql(6);
    ASSERT_TRUE(n->addAttachment(*core, path, first, false));
    ASSERT_TRUE(n->addAttachment(*core, path, statement, false));
    n->setContentChanged(false);

    auto replacement = sql(7);
    EXPECT_TRUE(n->replaceAttachment(attachmenttype::SQL, replacement));
    EXPECT_EQ(statement.use_count(), 1) << "the node let go of the replaced attachment";
    std::vector<std::shared_ptr<Attachment>> held;
    n->copyAttachments(held);
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(held[0], first);
    EXPECT_EQ(held[1], replacement);
    EXPECT_TRUE(n->isContentChanged());

    EXPECT_FALSE(n->replaceAttachment(attachmenttype::CONNECTION_POOL, pool(6)));
    EXPECT_FALSE(n->replaceAttachment(attachmenttype::SQL, nullptr)) << "no empty slot";
    EXPECT_EQ(n->getAttachment(attachmenttype::SQL), replacement);
    EXPECT_EQ(n->attachmentCount(), 2u);
}

TEST_F(NodeAttachmentWorkTest, CallNodeAncestorIsTheNearestCallerMarkedAsCall)
{
    Node* root = node();
    Node* call = node(Node::Method, root);
    ASSERT_TRUE(call->addAttachment(*core, path, sql(6), false));
    Node* inner = node(Node::Method, call);
    Node* innermost = node(Node::Method, inner);

    EXPECT_EQ(innermost->findCallNodeAncestor(), call);
    EXPECT_EQ(call->findCallNodeAncestor(), call) << "the node itself counts";
    EXPECT_EQ(root->findCallNodeAncestor(), nullptr);
}

// ---- Database service type and aggregation readiness -------------------------------------

TEST(DatabaseServiceTypeTest, SqlDerivesItsServiceTypeFromThePoolOrItsMethodType)
{
    const struct {
        std::int32_t methodType;
        bool poolHasServiceType;
        std::int32_t expected;
    } cases[] = {
        {6, false, 104},   {7, false, 103},   {50, false, 50},   {5, false, 100},
        {110, false, 600}, {116, false, 601}, {122, false, 602}, {208, false, 500},
        {205, false, 501}, {227, false, 502}, {6, true, 100},    {232, false, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.methodType);
        SQLAttachment statement;
        statement.setMethodType(c.methodType);
        statement.setChanged(false);
        statement.deriveServiceType(c.poolHasServiceType);
        EXPECT_EQ(statement.serviceType(), c.expected);
        EXPECT_EQ(statement.isChanged(), c.expected != -1);
    }
}

TEST_F(NodeAttachmentWorkTest, PoolHandsItsServiceTypeToTheSqlAttachmentOnce)
{
    Node* n = node();
    auto statement = sql(6);
    auto connections = pool(6);
    ASSERT_TRUE(n->addAttachment(*core, path, statement, false));
    ASSERT_TRUE(n->addAttachment(*core, path, connections, false));
    EXPECT_FALSE(n->isAggregationInfoReady(*core)) << "the service type is still to come";

    n->applyConnectionPoolToSql();
    EXPECT_TRUE(n->connectionPoolApplied);
    EXPECT_EQ(connections->serviceType(), 104);
    EXPECT_EQ(statement->serviceType(), 100) << "the pool carries the service type";
    EXPECT_TRUE(n->isAggregationInfoReady(*core));

    connections->setField(*core, ConnectionPoolAttachment::METHOD_TYPE,
                          AttachmentValue::integer(7));
    n->applyConnectionPoolToSql();
    EXPECT_EQ(connections->serviceType(), 104) << "once per node";

    // A pool whose method type has no entry falls back to 200, and the SQL attachment then
    // derives its own.
    Node* cosmos = node();
    auto query = sql(201);
    auto container = pool(201);
    ASSERT_TRUE(cosmos->addAttachment(*core, path, query, false));
    ASSERT_TRUE(cosmos->addAttachment(*core, path, container, false));
    cosmos->applyConnectionPoolToSql();
    EXPECT_EQ(container->serviceType(), 200);
    EXPECT_EQ(query->serviceType(), 500);

    // A node with one of the two hands nothing over and waits for nothing.
    Node* alone = node();
    auto lonely = pool(6);
    ASSERT_TRUE(alone->addAttachment(*core, path, lonely, false));
    alone->applyConnectionPoolToSql();
    EXPECT_EQ(lonely->serviceType(), -1);
    EXPECT_FALSE(alone->connectionPoolApplied);
    EXPECT_TRUE(alone->isAggregationInfoReady(*core));
    EXPECT_TRUE(node()->isAggregationInfoReady(*core)) << "no aggregation info at all";
}

TEST_F(NodeAttachmentWorkTest, MongoFindWaitsForItsServiceTypeOnlyWhenConfigured)
{
    Node* n = node();
    auto find = sql(31);
    ASSERT_TRUE(n->addAttachment(*core, path, find, false));
    EXPECT_TRUE(n->isAggregationInfoReady(*core)) << "the wait is off by default";

    config.setBoolean("debugEnableWaitForMongoDbFindServiceTypeNative", true, WORK_PRIORITY, false);
    core->onRuntimeConfigUpdate(std::nullopt);
    EXPECT_FALSE(n->isAggregationInfoReady(*core));
    find->deriveServiceType(false);
    EXPECT_EQ(find->serviceType(), 300);
    EXPECT_TRUE(n->isAggregationInfoReady(*core));

    Node* other = node();
    ASSERT_TRUE(other->addAttachment(*core, path, sql(6), false));
    EXPECT_TRUE(other->isAggregationInfoReady(*core)) << "only the find waits";
}

TEST_F(NodeAttachmentWorkTest, MethodExitHandsTheServiceTypeOverAndTakesTheResultSetRows)
{
    MethodNodeParameter p;
    p.serialNo = core->nextNodeSerialNo();
    p.methodId = 11;
    ASSERT_TRUE(core->methodEnter(handle, p, false));
    Node* current = path->currentNode();
    ASSERT_NE(current, nullptr);
    auto statement = sql(4);
    statement->setFetchSize(50);
    ASSERT_TRUE(current->addAttachment(*core, path, statement, false));
    ASSERT_TRUE(current->addAttachment(*core, path, pool(4), false));
    ASSERT_TRUE(
        current->addAttachment(*core, path, std::make_shared<ResultSetStandIn>(12, 7000), false));
    ASSERT_TRUE(core->methodExitInternal(handle, p, false));

    EXPECT_EQ(statement->serviceType(), 100);
    const ResultSetAggregation rows = current->getResultSetAggregation();
    EXPECT_TRUE(rows.hasData);
    EXPECT_EQ(rows.rowCount, 12);
    EXPECT_EQ(rows.fetchSize, 50);
    EXPECT_EQ(rows.duration, 7000);
}

TEST_F(NodeAttachmentWorkTest, ResultSetRowsNeedAnSqlAttachmentAndAtLeastOneRow)
{
    Node* none = node();
    ASSERT_TRUE(none->addAttachment(*core, path, sql(4), false));
    ASSERT_TRUE(none->addAttachment(*core, path, std::make_shared<ResultSetStandIn>(0, 5), false));
    none->takeResultSetAggregation();
    EXPECT_FALSE(none->aggregationContent().has_value()) << "row count 0 creates no content";

    Node* withoutSql = node();
    ASSERT_TRUE(
        withoutSql->addAttachment(*core, path, std::make_shared<ResultSetStandIn>(3, 5), false));
    withoutSql->takeResultSetAggregation();
    EXPECT_FALSE(withoutSql->aggregationContent().has_value());

    // Another class under the result-set type id reports no rows.
    Node* impostor = node();
    ASSERT_TRUE(impostor->addAttachment(*core, path, sql(4), false));
    ASSERT_TRUE(impostor->addAttachment(
        *core, path, std::make_shared<StandIn>(attachmenttype::SQL_RESULT_SET_AGGREGATION), false));
    impostor->takeResultSetAggregation();
    EXPECT_FALSE(impostor->aggregationContent().has_value());
}

// ---- Span links and the aggregation key set ------------------------------------------------

TEST_F(NodeAttachmentWorkTest, SpanLinksStopAtTheConfiguredLimit)
{
    config.setInteger("correlation.maxSpanLinksPerNode", 2, WORK_PRIORITY, false);
    core->onRuntimeConfigUpdate(std::nullopt);
    Node* n = node();
    SpanLink link;
    const std::uint32_t limit = core->config().current().maxSpanLinksPerNode;
    EXPECT_TRUE(n->addSpanLink(link, limit));
    EXPECT_TRUE(n->addSpanLink(link, limit));
    EXPECT_FALSE(n->addSpanLink(link, limit));
    EXPECT_EQ(n->spanLinks().size(), 2u);
}

TEST_F(NodeAttachmentWorkTest, KeySetMergesRemovesAndHashesSpanAttributeValues)
{
    const AttributeKeySet keys = AttributeKeySet::create(0);
    const util::HashableString charge("db.cosmosdb.request_charge");
    const util::HashableString request("aws.request_id");
    const util::HashableString other("http.route");
    auto attributes = [&](double value, const char* id) {
        SpanAttributes set;
        EXPECT_TRUE(set.add(charge, CaptureValue(value)).isSuccess());
        EXPECT_TRUE(set.add(request, CaptureValue(util::HashableString(id))).isSuccess());
        EXPECT_TRUE(set.add(other, CaptureValue(std::int64_t{1})).isSuccess());
        return set;
    };
    Node* head = node();
    Node* folded = node();
    ASSERT_TRUE(head->addSpanAttributes(attributes(1.5, "r-1")).isSuccess());
    ASSERT_TRUE(folded->addSpanAttributes(attributes(2.0, "r-2")).isSuccess());

    const std::uint64_t headHash = head->hashAggregationKeyValues(keys);
    EXPECT_NE(headHash, 0u);
    EXPECT_NE(headHash, folded->hashAggregationKeyValues(keys)) << "request ids differ";
    EXPECT_EQ(node()->hashAggregationKeyValues(keys), 0u);

    head->mergeAggregationKeyValues(keys, 3, *folded);
    EXPECT_DOUBLE_EQ(head->spanAttributes().find(charge)->getValue().getDouble(), 1.5)
        << "the charge key belongs to scope 1";
    head->mergeAggregationKeyValues(keys, 1, *folded);
    head->mergeAggregationKeyValues(keys, 1, *head);
    EXPECT_DOUBLE_EQ(head->spanAttributes().find(charge)->getValue().getDouble(), 3.5);
    EXPECT_EQ(head->spanAttributes().find(other)->getValue().getInt64(), 1) << "not a key";

    head->removeAggregationKeys(keys);
    EXPECT_TRUE(head->aggregationKeysRemoved);
    const SpanAttributes left = head->spanAttributes();
    EXPECT_EQ(left.find(charge), nullptr);
    EXPECT_EQ(left.find(request), nullptr);
    EXPECT_NE(left.find(other), nullptr);
}

// ---- Threads ---------------------------------------------------------------------------------

// The application thread adds attachments while the sending thread processes the node's URIs
// and host names and asks for aggregation readiness: every URI ends up processed, and the
// node's table and marks stay consistent (also run under ThreadSanitizer).
TEST_F(NodeAttachmentWorkTest, SendingThreadWorksWhileTheApplicationAddsAttachments)
{
    CountingHostnames hostnames;
    core->setHostnameProcessing(&hostnames);
    constexpr int ROUNDS = 40;
    std::vector<Node*> nodes;
    for (int i = 0; i < ROUNDS; ++i) {
        nodes.push_back(node());
    }
    std::vector<std::shared_ptr<ClientWebRequestAttachment>> requests;
    for (int i = 0; i < ROUNDS; ++i) {
        requests.push_back(
            clientRequest(util::HashableString("http://u:p@h/" + std::to_string(i))));
    }
    std::atomic<bool> adding{true};
    std::thread application([&] {
        for (int i = 0; i < ROUNDS; ++i) {
            EXPECT_TRUE(nodes[i]->addAttachment(*core, nullptr, requests[i], false));
            EXPECT_TRUE(nodes[i]->addAttachment(*core, nullptr, sql(6), false));
            EXPECT_TRUE(nodes[i]->addAttachment(*core, nullptr, pool(6), false));
        }
        adding = false;
    });
    NodeProcessingContext context{path, false, false};
    bool again = true;
    while (again) {
        again = adding.load();
        for (Node* n : nodes) {
            static_cast<void>(n->processHostnameAndUri(*core, context));
            n->applyConnectionPoolToSql();
            static_cast<void>(n->isAggregationInfoReady(*core));
        }
    }
    application.join();
    for (int i = 0; i < ROUNDS; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(requests[i]->text(ClientWebRequestAttachment::URI).text(),
                  "http://h/" + std::to_string(i));
        EXPECT_TRUE(nodes[i]->isAggregationInfoReady(*core));
        EXPECT_EQ(nodes[i]->attachmentCount(), 3u);
    }
    core->setHostnameProcessing(nullptr);
}

} // namespace
