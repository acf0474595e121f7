// The link API of the tracing core: link handles in the table and in the thread's slot,
// reading incoming tags, writing outgoing ones, and the checks of a path start from a link.

#include "CorrelationFixture.h"

#include <correlation/LinkAccessor.h>
#include <correlation/ICorrelationSupportAlert.h>
#include <correlation/attachments/AttachmentKindTable.h>
#include <correlation/attachments/NodeListAttachments.h>
#include <correlation/linking/IncomingTags.h>
#include <correlation/linking/ResponseTaggingHeaders.h>
#include <correlation/linking/TraceContextLink.h>
#include <correlation/linking/ZemboLink.h>
#include <correlation/linking/ZemboV4Link.h>

#include <correlation/MethodNodeParameter.h>
#include <correlation/node/Node.h>

#include <util/AssertionErrorException.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>

namespace {

using namespace correlation;
using correlationtest::CorrelationFixture;
using testing::Contains;
using testing::HasSubstr;
using testing::Not;

constexpr HLink NO_LINK_WANTED = -4;
constexpr int PRIORITY_CORRELATION_LINKS = util::RuntimeConfig::PRIORITY_OPTION;
constexpr const char* TRACE_PARENT = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";

class RecordingSupportAlert : public ICorrelationSupportAlert {
public:
    bool submit(const std::string& text) override
    {
        texts.emplace_back(text);
        return accept;
    }
    std::vector<std::string> texts;
    bool accept = true;
};

class CorrelationLinksTest : public ::testing::Test, public CorrelationFixture {
protected:
    void SetUp() override
    {
        build();
        Correlation::InitializeArgs args;
        args.clusterId = 0x2b;
        args.supportAlert = &alert;
        core->initialize(args);
        log.clear();
    }
    void TearDown() override { Correlation::threadLinkSlot().reset(); }

    void set(std::string_view key, bool value)
    {
        config.setBoolean(key, value, PRIORITY_CORRELATION_LINKS, false);
        core->onRuntimeConfigUpdate(std::nullopt);
    }
    void set(std::string_view key, int value)
    {
        config.setInteger(key, value, PRIORITY_CORRELATION_LINKS, false);
        core->onRuntimeConfigUpdate(std::nullopt);
    }

    /// An fw2 header tag of this agent's tenant (7) and cluster.
    std::string ownTag(int linkId = 17) const
    {
        return "FW2;43;9;2748;5;" + std::to_string(linkId) + ";7";
    }
    HLink readTag(const std::string& text, LinkStorage storage = LinkStorage::ACCESSOR)
    {
        IncomingTags tags;
        tags.vendorTag = text.c_str();
        return core->deserializeLinkFromString(tags, storage, true);
    }
    std::vector<std::string> warnings() const
    {
        std::vector<std::string> result;
        for (const auto& line : log.lines()) {
            if (line.level == util::Log::LEVEL_WARNING) {
                result.push_back(line.text);
            }
        }
        return result;
    }

    RecordingSupportAlert alert;
};

TEST_F(CorrelationLinksTest, TableThreadAndMarkerHandles)
{
    const HLink table = readTag("FW2;43;9;2748;5;17;7");
    EXPECT_EQ(table, static_cast<HLink>(std::uint64_t{1} << 32 | 1));

    // The thread's slot: its handle is the link's address; a second link replaces the first.
    const HLink first = readTag(ownTag(1), LinkStorage::TLS);
    EXPECT_EQ(first, static_cast<HLink>(
                         reinterpret_cast<std::uintptr_t>(Correlation::threadLinkSlot().get())));
    const HLink second = readTag(ownTag(2), LinkStorage::TLS);
    EXPECT_THAT(warnings(), Contains(HasSubstr("created on TLS, but deleting")));
    EXPECT_TRUE(core->resolveLink(second));
    EXPECT_EQ(core->resolveLink(second)->getLinkIdWord(), 2);

    // Copies always go into the table, also of the thread's link.
    const HLink copy = core->duplicateLink(second);
    EXPECT_EQ(copy, static_cast<HLink>(std::uint64_t{2} << 32 | 2));
    EXPECT_EQ(core->resolveLink(copy)->getLinkIdWord(), 2);
    EXPECT_EQ(core->duplicateLink(IGNORED_LINK), IGNORED_LINK);
    EXPECT_EQ(core->duplicateLink(NO_LINK_WANTED), NO_LINK_WANTED);

    core->deleteLink(second);
    EXPECT_FALSE(Correlation::threadLinkSlot());
    core->deleteLink(copy);
    log.clear();
    EXPECT_EQ(core->duplicateLink(copy), INVALID_LINK);
    EXPECT_THAT(warnings(), Contains(HasSubstr("access not valid, might be already deleted")));
    for (HLink marker : {INVALID_LINK, IGNORED_LINK, IGNORED_ROOTPATH_NOLINK, NO_LINK_WANTED}) {
        core->deleteLink(marker); // ignored
    }
    EXPECT_TRUE(core->resolveLink(table));

    // A new table after a fork.
    core->resetAfterFork();
    EXPECT_FALSE(core->resolveLink(table));
}

TEST_F(CorrelationLinksTest, StringTagFailuresAreCountedAndLoggedOncePerPeriod)
{
    IncomingTags onlyState;
    onlyState.traceState = "a=1";
    EXPECT_EQ(core->deserializeLinkFromString(onlyState, LinkStorage::ACCESSOR, true),
              INVALID_LINK);
    EXPECT_EQ(core->deserializeLinkFromString(onlyState, LinkStorage::ACCESSOR, true),
              INVALID_LINK);
    const auto lines = log.texts();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "deserializeLinkFromString failed 1 time(s). No traceparent present, "
                        "ignoring tracestate Incoming tags: entryPoint(0) TraceState(a=1) ");

    IncomingTags none;
    EXPECT_EQ(core->deserializeLinkFromString(none, LinkStorage::ACCESSOR, true), INVALID_LINK);
    EXPECT_EQ(log.texts().size(), 1u);
}

TEST_F(CorrelationLinksTest, DisabledTraceContextDropsTheW3CTexts)
{
    set("correlation.disableTraceContext", true);
    IncomingTags w3c;
    w3c.traceParent = TRACE_PARENT;
    EXPECT_EQ(core->deserializeLinkFromString(w3c, LinkStorage::ACCESSOR, true), INVALID_LINK);
    EXPECT_TRUE(log.texts().empty());

    const std::string tag = ownTag();
    IncomingTags both;
    both.vendorTag = tag.c_str();
    both.traceParent = TRACE_PARENT;
    const HLink h = core->deserializeLinkFromString(both, LinkStorage::ACCESSOR, true);
    ASSERT_NE(h, INVALID_LINK);
    const auto link = core->resolveLink(h);
    EXPECT_EQ(link->getFlagWord() & 0xFF, Link::TYPE_FW2);
    EXPECT_EQ(link->getOrigin(), Link::ORIGIN_INCOMING);
}

TEST_F(CorrelationLinksTest, BlobOffsetMustLieInsideTheData)
{
    const auto bytes = ZemboLink::create({5, 9, 2748, 0x2b, 7}, 17)->toBlob(28).bytes;
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    struct Case {
        std::uint32_t size;
        std::uint32_t offset;
        const char* effective;
    };
    for (const Case& c : {Case{28, 28, "EffectiveLen(0)"}, Case{28, 40, "EffectiveLen(-12)"}}) {
        log.clear();
        IncomingBlob blob;
        blob.data = data;
        blob.size = c.size;
        blob.offset = c.offset;
        EXPECT_EQ(core->deserializeLinkFromBlob(blob, LinkStorage::ACCESSOR, true), INVALID_LINK);
        EXPECT_THAT(warnings(), Contains(HasSubstr(std::string("Wrong parameters used for "
                                                               "deserializeLinkFromBlob Ptr("))));
        EXPECT_THAT(warnings(), Contains(HasSubstr(c.effective)));
    }
    IncomingBlob whole;
    whole.data = data;
    whole.size = 28;
    const HLink h = core->deserializeLinkFromBlob(whole, LinkStorage::ACCESSOR, true);
    ASSERT_NE(h, INVALID_LINK);
    EXPECT_EQ(core->resolveLink(h)->getLinkIdWord(), 17);

    // RAW: the caller owns the link behind the returned address.
    const HLink raw = core->deserializeLinkFromBlob(whole, LinkStorage::RAW, true);
    std::unique_ptr<Link> owned(reinterpret_cast<Link*>(static_cast<std::uintptr_t>(raw)));
    EXPECT_EQ(owned->getLinkIdWord(), 17);
}

TEST_F(CorrelationLinksTest, CustomBlobGivesACustomLinkOfItsType)
{
    // An fw2 tag's bytes as a custom tag: the custom mark wins over the agent's own formats.
    const std::string bytes = std::string("xx") + ZemboLink::create({5, 9, 2748, 0x2b, 7}, 17)
                                                      ->toBlob(28)
                                                      .bytes;
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    for (const std::uint8_t type : {0, 1, 2, 9}) {
        SCOPED_TRACE(int{type});
        IncomingBlob blob;
        blob.data = data;
        blob.size = static_cast<std::uint32_t>(bytes.size());
        blob.offset = 2;
        blob.customBlob = 1;
        blob.customLinkType = type;
        blob.traceParent = TRACE_PARENT; // not read for a custom tag
        const HLink h = core->deserializeLinkFromBlob(blob, LinkStorage::ACCESSOR, true);
        ASSERT_NE(h, INVALID_LINK);
        const auto link = core->resolveLink(h);
        EXPECT_EQ(link->getLinkType(), Link::TYPE_CUSTOM);
        EXPECT_EQ(link->getOrigin(), Link::ORIGIN_INCOMING);
        EXPECT_EQ(*link->getPayloadBlob(), bytes.substr(2));
        EXPECT_EQ(*link->getTypedCustomBlob(), static_cast<char>(type) + bytes.substr(2));
    }
    // With trace context switched off a custom tag is still read.
    set("correlation.disableTraceContext", true);
    IncomingBlob blob;
    blob.data = data;
    blob.size = static_cast<std::uint32_t>(bytes.size());
    blob.customBlob = 1;
    EXPECT_NE(core->deserializeLinkFromBlob(blob, LinkStorage::ACCESSOR, true), INVALID_LINK);
}

TEST_F(CorrelationLinksTest, RepeatedUseOfOneIncomingLinkRefusesTheStart)
{
    std::thread([&] {
        auto link = ZemboLink::create({5, 9, 2748, 0x2b, 7}, 17);
        for (int i = 1; i <= 101; ++i) {
            ASSERT_EQ(core->checkIncomingLink(1, *link), 0) << i;
        }
        EXPECT_EQ(core->checkIncomingLink(1, *link), 2);
        EXPECT_EQ(core->checkIncomingLink(1, *link), 2);
        for (int i = 0; i < 200; ++i) {
            ASSERT_EQ(core->checkIncomingLink(3, *link), 0);
            ASSERT_EQ(core->checkIncomingLink(51, *link), 0);
        }
        // Three other hashes fill the record; a fourth one resets it.
        for (int sensor : {7, 11, 41}) {
            EXPECT_EQ(core->checkIncomingLink(sensor, *link), 0);
        }
        EXPECT_EQ(core->checkIncomingLink(1, *link), 0);
    }).join();
    EXPECT_THAT(warnings(), Contains(HasSubstr("startPath: repeated usage (100 times) of")));
}

TEST_F(CorrelationLinksTest, MaximumTagDepthDropsTheLink)
{
    set("correlation.maximumTagDepth", 3);
    ZemboLinkBase::OutgoingTagIds ids{5, 9, 2748, 0x2b, 7};
    auto shallow = ZemboV4Link::create(ids, 1, 1, {2, 1, 1}, 0, nullptr, std::nullopt, {}, {});
    auto deep = ZemboV4Link::create(ids, 1, 1, {3, 1, 1}, 0, nullptr, std::nullopt, {}, {});
    EXPECT_EQ(core->checkIncomingLink(1, *shallow), 0);
    EXPECT_EQ(core->checkIncomingLink(7, *deep), 1);
    EXPECT_EQ(core->checkIncomingLink(11, *deep), 1);
    EXPECT_THAT(warnings(), Contains(HasSubstr("startPath: maximumTagDepth 3 reached. ")));
    EXPECT_THAT(warnings(), Contains("startPath: maximumTagDepth 3 reached 1 times"));
    set("correlation.enableV4Extensions", false);
    EXPECT_EQ(core->checkIncomingLink(41, *deep), 0);
}

TEST_F(CorrelationLinksTest, CanaryBitMismatchIsReportedOnce)
{
    SubPath* first = nullptr;
    SubPath* second = nullptr;
    ASSERT_NE(startPath(0, false, &first), 0u);
    ASSERT_NE(startPath(0, false, &second), 0u);
    auto link = ZemboLink::create({5, 9, 2748, 0x2b, 7}, 17);
    alert.accept = false;
    core->reportCanaryBitMismatch(*first, *link);
    core->reportCanaryBitMismatch(*second, *link);
    EXPECT_TRUE(first->hasCanaryBitMismatch());
    EXPECT_TRUE(second->hasCanaryBitMismatch());
    ASSERT_EQ(alert.texts.size(), 1u);
    EXPECT_THAT(alert.texts[0],
                HasSubstr("RA4-tag without TraceContext received (canary bit mismatch detected)"));
    EXPECT_THAT(warnings(), Contains("Failed to submit support alert for canary bit mismatch"));
}

TEST_F(CorrelationLinksTest, LinkToStringOfMarkersAndDeadHandles)
{
    basics::string::EncodedString out("untouched");
    EXPECT_TRUE(core->linkToString(NO_LINK_WANTED, &out, nullptr, TagKind::VOSTRELAN, true));
    EXPECT_EQ(out.text(), "untouched");
    EXPECT_FALSE(core->linkToString(INVALID_LINK, &out, nullptr, TagKind::VOSTRELAN, true));

    const HLink h = readTag(ownTag());
    core->deleteLink(h);
    EXPECT_FALSE(core->linkToString(h, &out, nullptr, TagKind::VOSTRELAN, true));
    EXPECT_TRUE(out.empty());
    EXPECT_THAT(warnings(), Contains(HasSubstr("linkToString: ")));

    // The not-traced link of the tagging version (ra4 by default).
    EXPECT_TRUE(core->linkToString(IGNORED_LINK, &out, nullptr, TagKind::VOSTRELAN, true));
    EXPECT_EQ(out.text().rfind("RA4;", 0), 0u) << out.text();
    set("correlation.tagging.version", 2);
    EXPECT_TRUE(core->linkToString(IGNORED_LINK, &out, nullptr, TagKind::VOSTRELAN, true));
    EXPECT_EQ(out.text().rfind("FW2;", 0), 0u) << out.text();

    // A traceparent is not given while setting it is switched off, but the call succeeds.
    IncomingTags w3c;
    w3c.traceParent = TRACE_PARENT;
    const HLink tc = core->deserializeLinkFromString(w3c, LinkStorage::ACCESSOR, true);
    EXPECT_TRUE(core->linkToString(tc, &out, nullptr, TagKind::TRACE_PARENT, true));
    EXPECT_EQ(out.text(), TRACE_PARENT);
    set("correlation.disableSettingTraceParent", true);
    EXPECT_TRUE(core->linkToString(tc, &out, nullptr, TagKind::TRACE_PARENT, true));
    EXPECT_TRUE(out.empty());
}

TEST_F(CorrelationLinksTest, MergedTagsOfTheNotTracedLink)
{
    basics::string::EncodedString vendor, traceParent, traceState;
    EXPECT_TRUE(
        core->linkToString(IGNORED_LINK, nullptr, &vendor, &traceParent, &traceState, true));
    EXPECT_EQ(vendor.text().rfind("RA4;", 0), 0u);
}

TEST_F(CorrelationLinksTest, OmittedBlobPayloadIsReportedOnce)
{
    auto traceId = TraceId(TraceId::random());
    ZemboLinkBase::OutgoingTagIds ids{5, 9, 2748, 0x2b, 7};
    std::shared_ptr<Link> link =
        ZemboV4Link::create(ids, 1, 1, {2, 1, 1}, 0, nullptr, traceId, generateRandomSpanId(), {});
    const HLink h = core->linkAccessor().store(link);
    const auto blob = core->linkToBlobData(h, 32);
    EXPECT_EQ(blob.size(), 32u);
    EXPECT_TRUE(blob.omitted);
    EXPECT_EQ(core->linkToBlobData(h, 32).size(), 32u);
    std::size_t reports = 0;
    for (const auto& w : warnings()) {
        reports +=
            w.find("were omitted because given binary buffer is too small") != std::string::npos;
    }
    EXPECT_EQ(reports, 1u);
    EXPECT_TRUE(core->linkToBlobData(NO_LINK_WANTED, 100).empty());
}

TEST_F(CorrelationLinksTest, UnownedLinksAreDeletedAndReported)
{
    const HLink lonely = readTag(ownTag());
    std::shared_ptr<Link> held = core->resolveLink(readTag(ownTag(2)));
    EXPECT_EQ(core->deleteUnownedLinks(-1), 1u);
    EXPECT_FALSE(core->resolveLink(lonely));
    EXPECT_THAT(warnings(),
                Contains("Deserialized but not owned Links detected. Deleted 1 Links."));
}

TEST_F(CorrelationLinksTest, IncorrectResponseHeadersWarnTenTimes)
{
    SubPath* path = nullptr;
    ASSERT_NE(startPath(0, false, &path), 0u);
    for (int i = 0; i < 12; ++i) {
        ResponseTaggingHeaders headers(basics::string::EncodedString(TRACE_PARENT),
                                       basics::string::EncodedString("7-2b"));
        EXPECT_FALSE(core->checkResponseTaggingHeaders(*path, headers));
    }
    EXPECT_EQ(warnings().size(), 10u);
    ResponseTaggingHeaders cut(basics::string::EncodedString(TRACE_PARENT),
                               basics::string::EncodedString("7-2b@zq,8-2b@zq"));
    EXPECT_TRUE(core->checkResponseTaggingHeaders(*path, cut));
    EXPECT_EQ(cut.headers().rbegin()->second.front().text(), "7-2b@zq");
}

TEST_F(CorrelationLinksTest, AddLinkHangsTheLinkUnderTheCurrentNode)
{
    SubPath* path = nullptr;
    const HTrelline h = startPath(0, false, &path);
    ASSERT_NE(h, 0u);
    MethodNodeParameter p;
    p.serialNo = core->nextNodeSerialNo();
    p.methodId = 11;
    p.cpuTime = -1000;
    ASSERT_TRUE(core->methodEnter(h, p, false));

    const HLink link = readTag(ownTag());
    EXPECT_TRUE(core->addLink(h, true, 42, link, -1));
    ASSERT_EQ(path->nodeListSize(), 2u);
    const Node* linkNode = path->topNode();
    EXPECT_EQ(linkNode->type, Node::Link);
    EXPECT_EQ(linkNode->depth, 1);
    EXPECT_EQ(linkNode->sensorId, 42);
    ASSERT_TRUE(linkNode->getLink());
    EXPECT_EQ(linkNode->getLink()->getLinkIdWord(), 17);
    // The node owns the link now: its handle is dead.
    EXPECT_FALSE(core->resolveLink(link));
    log.clear();
    EXPECT_FALSE(core->addLink(h, true, 42, link, -1));
    EXPECT_THAT(warnings(), Contains(HasSubstr("does not exist.")));

    EXPECT_TRUE(core->addLink(h, true, 42, NO_LINK_WANTED, -1));
    EXPECT_TRUE(core->addLink(h, true, 42, IGNORED_LINK, -1));
    EXPECT_FALSE(core->addLink(0, true, 42, readTag(ownTag()), -1));
    EXPECT_TRUE(core->addLink(handle::makeIgnored(5), true, 42, readTag(ownTag()), -1));
    EXPECT_EQ(path->nodeListSize(), 2u);

    // A path that ended: the link is deleted with a warning.
    ASSERT_TRUE(endPath(h));
    const HLink late = readTag(ownTag(3));
    EXPECT_FALSE(core->addLink(h, true, 42, late, -1));
    EXPECT_FALSE(core->resolveLink(late));
    EXPECT_THAT(warnings(), Contains(HasSubstr("not existing or ended/timedout")));
}


/// A running path with an open method node, for the links created on it.
class CreateLinkTest : public CorrelationLinksTest {
protected:
    void SetUp() override
    {
        CorrelationLinksTest::SetUp();
        h = startPath(0, false, &path);
        ASSERT_NE(h, 0u);
    }
    void enterMethod()
    {
        MethodNodeParameter p;
        p.serialNo = core->nextNodeSerialNo();
        p.methodId = 11;
        p.cpuTime = -1000;
        ASSERT_TRUE(core->methodEnter(h, p, false));
    }
    HLink create(Link::ExternalData external = {},
                 Link::SpanIdUniqueness uniqueness = Link::SpanIdUniqueness::DEFAULT)
    {
        return core->createLink(h, uniqueness, external);
    }
    HTrelline h = 0;
    SubPath* path = nullptr;
};

TEST_F(CreateLinkTest, HandlesThatNameNoRunningPath)
{
    struct Case {
        const char* name;
        HTrelline handle;
        HLink expected;
    };
    const HTrelline localLinkOfNothing = handle::IGNORED_BIT | handle::LOCAL_LINK_BIT | 0x7;
    const Case cases[] = {
        {"ignored path", handle::makeIgnored(5), IGNORED_LINK},
        {"sub-path context that is gone", handle::makeSubPathContext(1, 9), IGNORED_LINK},
        {"dropped local path", handle::makeDroppedLocalPath(h | handle::LOCAL_LINK_BIT |
                                                            HTrelline{3} << handle::LOCAL_INDEX_SHIFT),
         NO_LINK_WANTED},
        {"no path", 0, INVALID_LINK},
        {"local link of a free slot", localLinkOfNothing, INVALID_LINK},
    };
    for (const Case& c : cases) {
        log.clear();
        EXPECT_EQ(core->createLink(c.handle, Link::SpanIdUniqueness::DEFAULT, {}), c.expected)
            << c.name;
        if (c.expected == INVALID_LINK) {
            EXPECT_THAT(warnings(), Contains(HasSubstr("createLink: "))) << c.name;
        }
    }
    EXPECT_FALSE(path->hasStagedLinks());

    // An ended path gives no link and says nothing.
    ASSERT_TRUE(endPath(h));
    log.clear();
    EXPECT_EQ(create(), INVALID_LINK);
}

TEST_F(CreateLinkTest, LinksOfAPathCountTheirIdsAndStayStagedUntilAdded)
{
    enterMethod();
    const HLink first = create();
    const HLink second = create();
    ASSERT_NE(first, INVALID_LINK);
    ASSERT_NE(second, INVALID_LINK);
    const auto a = core->resolveLink(first);
    const auto b = core->resolveLink(second);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->getLinkIdWord() & 0x7FFFFFF, 0);
    EXPECT_EQ(b->getLinkIdWord() & 0x7FFFFFF, 1);
    EXPECT_EQ(a->getHandle(), first);
    EXPECT_TRUE(path->hasCreatedOutgoingLink());
    EXPECT_TRUE(path->hasStagedLinks());

    // The path holds them, so the sweep of unowned links leaves them alone.
    EXPECT_EQ(core->deleteUnownedLinks(-1), 0u);

    // The first becomes a link node: only the second stays staged.
    EXPECT_TRUE(core->addLink(h, true, 42, first, -1));
    EXPECT_FALSE(path->removeStagedLink(first));
    EXPECT_TRUE(path->hasStagedLinks());

    // The next-event clean-up deletes what no node took from the table.
    path->cleanupNextEventData();
    EXPECT_FALSE(path->hasStagedLinks());
    EXPECT_FALSE(core->resolveLink(second));
    EXPECT_TRUE(core->addLink(h, true, 42, create(), -1));
    EXPECT_FALSE(path->hasStagedLinks());
}

TEST_F(CreateLinkTest, ExternalIdsAndTheSpanIdOfTheCurrentNode)
{
    path->setTaggingVersion(4);
    path->setTraceId(std::make_shared<TraceId>(TraceId::random()));
    enterMethod();
    const Node* current = path->currentNode();
    ASSERT_NE(current, nullptr);
    ASSERT_TRUE(current->hasSpanId);

    const auto plain = core->resolveLink(create());
    ASSERT_TRUE(plain);
    EXPECT_NE(dynamic_cast<const ZemboV4Link*>(plain.get()), nullptr);
    EXPECT_EQ(plain->getSpanId(), std::optional<SpanId>(current->spanId));
    EXPECT_EQ(plain->getTraceId(), traceIdValue(path->traceId()));

    const auto enforced =
        core->resolveLink(create({}, Link::SpanIdUniqueness::ENFORCED));
    ASSERT_TRUE(enforced && enforced->getSpanId());
    EXPECT_NE(*enforced->getSpanId(), current->spanId);
    EXPECT_EQ(enforced->getUniqueness(), Link::SpanIdUniqueness::ENFORCED);

    Link::ExternalData external;
    external.linkId = 77;
    external.spanId = SpanId{1, 2, 3, 4, 5, 6, 7, 8};
    external.hasSpanId = true;
    const auto given = core->resolveLink(create(external));
    ASSERT_TRUE(given);
    EXPECT_EQ(given->getLinkIdWord(), 77);
    EXPECT_EQ(given->getSpanId(), std::optional<SpanId>(external.spanId));
    // The path's own counter went on only for the links without an id.
    EXPECT_EQ(core->resolveLink(create())->getLinkIdWord() & 0x7FFFFFF, 2);
}

TEST_F(CreateLinkTest, TaggingModesAndTagVersions)
{
    struct Case {
        std::uint8_t version;
        TaggingMode mode;
        const char* tagStart;
        bool wrapped;
    };
    const Case cases[] = {
        {2, TaggingMode::ZQ_ONLY, "FW2;", false},
        {4, TaggingMode::ZQ_ONLY, "RA4;", false},
        {4, TaggingMode::ZQ_AND_TC, "RA4;", true},
        {4, TaggingMode::TC_ONLY, nullptr, true},
    };
    for (const Case& c : cases) {
        path->setTaggingVersion(c.version);
        path->setTraceId(std::make_shared<TraceId>(TraceId::random()));
        OptionalPathData optional;
        optional.taggingMode = c.mode;
        path->setOptionalPathData(*core, optional);
        const HLink handle = create();
        const auto link = core->resolveLink(handle);
        ASSERT_TRUE(link) << int(c.version);
        EXPECT_EQ(dynamic_cast<const TraceContextLink*>(link.get()) != nullptr, c.wrapped)
            << int(c.version) << " " << int(c.mode);
        basics::string::EncodedString out;
        core->linkToString(handle, &out, nullptr, TagKind::VOSTRELAN, true);
        if (c.tagStart != nullptr) {
            EXPECT_EQ(out.text().rfind(c.tagStart, 0), 0u) << out.text();
        }
        if (c.wrapped) {
            basics::string::EncodedString parent;
            EXPECT_TRUE(core->linkToString(handle, &parent, nullptr, TagKind::TRACE_PARENT, true));
            EXPECT_NE(parent.text().find(path->traceId()->toString()), std::string::npos)
                << parent.text();
        }
    }
}

TEST_F(CreateLinkTest, AFullTableRefusesTheLinkWithAWarning)
{
    std::vector<HLink> filler;
    for (HLink stored = 1; stored != INVALID_LINK;) {
        stored = core->linkAccessor().store(ZemboLink::create({5, 9, 2748, 0x2b, 7}, 1));
        filler.push_back(stored);
    }
    log.clear();
    EXPECT_EQ(create(), INVALID_LINK);
    EXPECT_THAT(warnings(), Contains(HasSubstr("failed, too many links")));
    EXPECT_FALSE(path->hasStagedLinks());
    core->deleteLink(filler.front());
    EXPECT_NE(create(), INVALID_LINK);
    EXPECT_TRUE(path->hasStagedLinks());
}

TEST_F(CreateLinkTest, TraceParentOfTheCurrentNodeOrOfThePath)
{
    // No trace id: nothing to tell.
    EXPECT_FALSE(core->getCurrentNodeContext(h));
    path->setTraceId(std::make_shared<TraceId>(TraceId::random()));

    // Without a current node the path's own span id answers, the same on every call.
    const auto before = core->getCurrentNodeContext(h);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->traceId, path->traceId());
    EXPECT_TRUE(before->spanIdSet);
    EXPECT_EQ(core->getCurrentNodeContext(h)->spanId, before->spanId);

    enterMethod();
    const TraceParentInfo info = core->getTraceParentOfCurrentNode(h, "query");
    ASSERT_TRUE(info.valid);
    EXPECT_EQ(info.spanId, path->currentNode()->spanId);
    EXPECT_NE(info.spanId, before->spanId);
    EXPECT_FALSE(info.ignored);

    struct Case {
        const char* name;
        HTrelline handle;
    };
    const Case dead[] = {{"no path", 0},
                         {"ignored path", handle::makeIgnored(5)},
                         {"gone context", handle::makeSubPathContext(1, 9)}};
    for (const Case& c : dead) {
        EXPECT_FALSE(core->getTraceParentOfCurrentNode(c.handle, "query").valid) << c.name;
        EXPECT_FALSE(core->getCurrentNodeContext(c.handle)) << c.name;
    }
    ASSERT_TRUE(endPath(h));
    log.clear();
    EXPECT_FALSE(core->getCurrentNodeContext(h));
    EXPECT_THAT(warnings(), Contains(HasSubstr("getCurrentNodeContext: ")));
}

TEST_F(CreateLinkTest, ResponseHeadersFollowTheModeAndTheCurrentNode)
{
    path->setTraceId(std::make_shared<TraceId>(TraceId::random()));
    enterMethod();
    // Mode 3 is read as off.
    for (int mode : {0, 3}) {
        set("correlation.responseTaggingMode", mode);
        EXPECT_EQ(core->createCurrentNodeResponseTaggingHeaders(h), nullptr) << mode;
        auto given = std::make_unique<ResponseTaggingHeaders>(
            basics::string::EncodedString(TRACE_PARENT), basics::string::EncodedString("7-2b@zq"));
        EXPECT_FALSE(core->setCurrentNodeResponseTaggingHeaders(h, given)) << mode;
        EXPECT_TRUE(given) << mode;
    }

    // Mode 2 answers only callers whose link asked; this path has none to ask.
    set("correlation.responseTaggingMode", 2);
    EXPECT_EQ(core->createCurrentNodeResponseTaggingHeaders(h), nullptr);

    set("correlation.responseTaggingMode", 1);
    const auto headers = core->createCurrentNodeResponseTaggingHeaders(h);
    ASSERT_NE(headers, nullptr);
    const std::string text = headers->toString();
    EXPECT_NE(text.find(path->traceId()->toString()), std::string::npos) << text;
    EXPECT_NE(text.find(toHexString(path->currentNode()->spanId)), std::string::npos) << text;
    EXPECT_NE(text.find("-01'"), std::string::npos) << text; // sampled
    EXPECT_EQ(core->createCurrentNodeResponseTaggingHeaders(0), nullptr);
    EXPECT_EQ(core->createCurrentNodeResponseTaggingHeaders(handle::makeIgnored(5)), nullptr);
}

TEST_F(CreateLinkTest, ResponseHeadersOfAnIgnoredPathWithoutNodeAreNotSampled)
{
    set("correlation.responseTaggingMode", 1);
    path->setTraceId(std::make_shared<TraceId>(TraceId::random()));
    log.clear();
    EXPECT_EQ(core->createCurrentNodeResponseTaggingHeaders(h), nullptr);
    EXPECT_THAT(warnings(), Contains(HasSubstr("no open Node existing")));
    path->setIgnored(true);
    const auto headers = core->createCurrentNodeResponseTaggingHeaders(h);
    ASSERT_NE(headers, nullptr);
    EXPECT_NE(headers->toString().find("-00'"), std::string::npos) << headers->toString();
}

TEST_F(CreateLinkTest, SetResponseHeadersChecksThemAndTheNodeTakesThem)
{
    set("correlation.responseTaggingMode", 1);
    auto make = [](const char* state) {
        return std::make_unique<ResponseTaggingHeaders>(basics::string::EncodedString(TRACE_PARENT),
                                                        basics::string::EncodedString(state));
    };
    // No open node: refused, the headers stay with the caller.
    auto early = make("7-2b@zq");
    log.clear();
    EXPECT_FALSE(core->setCurrentNodeResponseTaggingHeaders(h, early));
    EXPECT_TRUE(early);
    EXPECT_THAT(warnings(), Contains(HasSubstr("no open Node existing")));

    enterMethod();
    struct Case {
        const char* state;
        bool accepted;
        const char* stored;
    };
    const Case cases[] = {
        {"7-2b", false, nullptr},
        {"", false, nullptr},
        {"7-2b@zq,8-2b@zq", true, "7-2b@zq"},
        {"7-2b@zq", true, "7-2b@zq"},
    };
    for (const Case& c : cases) {
        auto headers = make(c.state);
        EXPECT_EQ(core->setCurrentNodeResponseTaggingHeaders(h, headers), c.accepted) << c.state;
        EXPECT_EQ(headers == nullptr, c.accepted) << c.state;
        if (c.accepted) {
            // The node's response-tagging attachment keeps every accepted set.
            const auto attachment = std::dynamic_pointer_cast<correlation::ResponseTaggingAttachment>(
                path->currentNode()->getAttachment(correlation::attachmenttype::RESPONSE_TAGGING));
            ASSERT_TRUE(attachment);
            ASSERT_FALSE(attachment->headerSets().empty());
            const auto& taken = attachment->headerSets().back();
            EXPECT_EQ(taken->headers().rbegin()->second.front().text(), c.stored);
        }
    }
    {
        const auto attachment = path->currentNode()->getAttachment(
            correlation::attachmenttype::RESPONSE_TAGGING);
        ASSERT_TRUE(attachment);
        EXPECT_EQ(static_cast<correlation::ResponseTaggingAttachment&>(*attachment)
                      .headerSets()
                      .size(),
                  2u)
            << "one attachment per node, one entry per accepted set";
    }
    std::unique_ptr<ResponseTaggingHeaders> none;
    EXPECT_FALSE(core->setCurrentNodeResponseTaggingHeaders(h, none));
    EXPECT_FALSE(core->setCurrentNodeResponseTaggingHeaders(0, none));
    EXPECT_TRUE(core->setCurrentNodeResponseTaggingHeaders(handle::makeIgnored(5), none));
}

TEST_F(CreateLinkTest, CreateAddSerializeHangsANodeAndWritesItsTags)
{
    enterMethod();
    basics::string::EncodedString vendor;
    Link::SerializationData outputs;
    outputs.vendorTag = &vendor;
    EXPECT_TRUE(core->createAddSerializeLinkInternal(h, Link::SpanIdUniqueness::DEFAULT, true, 42,
                                                     -1, nullptr, nullptr, &outputs, true));
    EXPECT_EQ(vendor.text().rfind("FW2;", 0), 0u) << vendor.text();
    ASSERT_EQ(path->nodeListSize(), 2u);
    const Node* linkNode = path->topNode();
    EXPECT_EQ(linkNode->type, Node::Link);
    EXPECT_EQ(linkNode->depth, 1);
    EXPECT_EQ(linkNode->sensorId, 42);
    ASSERT_TRUE(linkNode->getLink());
    EXPECT_EQ(linkNode->getLink()->getOrigin(), Link::ORIGIN_CREATE_ADD_SERIALIZE);
    // The link lives in the node only: nothing waits in the table or on the path.
    EXPECT_FALSE(path->hasStagedLinks());
    EXPECT_EQ(core->deleteUnownedLinks(-1), 0u);

    // Without outputs the node is still made; the next link id follows on.
    EXPECT_TRUE(core->createAddSerializeLinkInternal(h, Link::SpanIdUniqueness::DEFAULT, false, 42,
                                                     -1, nullptr, nullptr, nullptr, true));
    EXPECT_EQ(path->nodeListSize(), 3u);
    EXPECT_EQ(path->topNode()->getLink()->getLinkIdWord() & 0x7FFFFFF, 1);
}

TEST_F(CreateLinkTest, CreateAddSerializeOnHandlesWithoutARecordedPath)
{
    basics::string::EncodedString vendor;
    Link::SerializationData outputs;
    outputs.vendorTag = &vendor;
    const auto call = [&](HTrelline handle, Link::SerializationData* out) {
        return core->createAddSerializeLinkInternal(handle, Link::SpanIdUniqueness::DEFAULT, true,
                                                    42, -1, nullptr, nullptr, out, true);
    };
    EXPECT_TRUE(call(handle::makeIgnored(5), nullptr));
    // An ignored path still sends the not-traced tag on.
    EXPECT_TRUE(call(handle::makeIgnored(5), &outputs));
    EXPECT_EQ(vendor.text().rfind("RA4;", 0), 0u) << vendor.text();
    log.clear();
    EXPECT_FALSE(call(handle::makeSubPathContext(1, 9), &outputs));
    EXPECT_THAT(warnings(), Contains(HasSubstr("(SUBPATH_CONTEXT): ")));
    log.clear();
    EXPECT_FALSE(call(0, &outputs));
    EXPECT_THAT(warnings(), Contains(HasSubstr("not existing or ended/timedout")));
    EXPECT_EQ(path->nodeListSize(), 0u);
}

TEST_F(CorrelationLinksTest, SpanLinksFromIncomingTexts)
{
    const SpanLink fromParent = core->createSpanLink(nullptr, TRACE_PARENT, nullptr);
    ASSERT_TRUE(fromParent.isValid());
    EXPECT_EQ(fromParent.spanId, (SpanId{0xb7, 0xad, 0x6b, 0x71, 0x69, 0x20, 0x33, 0x31}));
    EXPECT_EQ(fromParent.traceId[0], 0x0a);

    struct Case {
        const char* name;
        const char* vendor;
        const char* parent;
        const char* state;
        const char* warning;
    };
    const Case failures[] = {
        {"tracestate only", nullptr, nullptr, "7-2b@zq=x", "Tag data is not valid"},
        {"nothing", "", "", nullptr, "Tag data is not valid"},
        {"broken traceparent", nullptr, "00-zz", nullptr, nullptr},
    };
    for (const Case& c : failures) {
        EXPECT_FALSE(core->createSpanLink(c.vendor, c.parent, c.state).isValid()) << c.name;
    }
    EXPECT_THAT(warnings(), Contains(HasSubstr("createSpanLink: Failed to create SpanLink: Tag "
                                               "data is not valid")));

    // The span link carries the other vendors' tracestate entries; with write mode 2 the
    // received text whole, own entry included.
    const char* const state = "a=1,7-2b@zq=x";
    EXPECT_EQ(core->createSpanLink(nullptr, TRACE_PARENT, state).traceState, "a=1");
    set("correlation.traceStateWriteMode", 2);
    const SpanLink kept = core->createSpanLink(nullptr, TRACE_PARENT, state);
    EXPECT_EQ(kept.traceState, state);
    EXPECT_THAT(kept.toDebugString(), HasSubstr("\"tracestate\": \"a=1,7-2b@zq=x\""));

    // With trace context off a traceparent alone gives nothing.
    set("correlation.disableTraceContext", true);
    EXPECT_FALSE(core->createSpanLink(nullptr, TRACE_PARENT, nullptr).isValid());
}

} // namespace
