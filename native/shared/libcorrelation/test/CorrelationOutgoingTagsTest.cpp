// Outgoing tags of a path that continues an incoming one: the ra4 tag depth and flags, the W3C
// trace context, the parent span context, and response headers that the incoming tag asks for.

#include "CorrelationFixture.h"
#include "LinkTagTestSupport.h"

#include <correlation/LinkAccessor.h>
#include <correlation/MethodNodeParameter.h>
#include <correlation/linking/IncomingTags.h>
#include <correlation/linking/ResponseTaggingHeaders.h>
#include <correlation/linking/TagOutput.h>
#include <correlation/linking/TraceContextLink.h>
#include <correlation/linking/ZemboV4Link.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace correlation;
using correlationtest::CorrelationFixture;

constexpr std::int32_t TENANT = 7;
constexpr std::int32_t CLUSTER = 43;
constexpr int PRIORITY_CORRELATION_OUTGOING_TAGS = util::RuntimeConfig::PRIORITY_OPTION;
const TraceId::Bytes TRACE_BYTES{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr const char* W3C_TRACE_ID = "0af7651916cd43dd8448eb211c80319c";

class OutgoingTagsTest : public ::testing::Test, public CorrelationFixture {
protected:
    void SetUp() override
    {
        build();
        agentId.initialize();
        Correlation::InitializeArgs args;
        args.clusterId = CLUSTER;
        core->initialize(args);
    }
    void TearDown() override { Correlation::threadLinkSlot().reset(); }

    void set(std::string_view key, bool value)
    {
        config.setBoolean(key, value, PRIORITY_CORRELATION_OUTGOING_TAGS, false);
        core->onRuntimeConfigUpdate(std::nullopt);
    }
    void set(std::string_view key, int value)
    {
        config.setInteger(key, value, PRIORITY_CORRELATION_OUTGOING_TAGS, false);
        core->onRuntimeConfigUpdate(std::nullopt);
    }

    /// The header text of an ra4 tag another agent of this tenant and cluster sent.
    static std::string ra4Text(const Link::TagDepthInfo& depth, std::int32_t tagFlags,
                               bool ignored = false)
    {
        ZemboLinkBase::OutgoingTagIds ids{5, 11, 0x2748, CLUSTER, TENANT};
        const auto link =
            ZemboV4Link::create(ids, Link::makeLinkIdWord(3, ignored, 0), 7, depth, tagFlags,
                                nullptr, TraceId(TRACE_BYTES), SpanId{9, 8, 7, 6, 5, 4, 3, 2}, {});
        return link->toString().text();
    }

    /// Starts a path from the tags and opens a method node on it.
    HTrelline startWith(const char* vendorTag, const char* traceParent = nullptr,
                        const char* traceState = nullptr, TaggingMode mode = TaggingMode::ZQ_ONLY)
    {
        IncomingTags tags;
        tags.vendorTag = vendorTag;
        tags.traceParent = traceParent;
        tags.traceState = traceState;
        const HLink link = core->deserializeLinkFromString(tags, LinkStorage::ACCESSOR, true);
        EXPECT_NE(link, INVALID_LINK);
        OptionalPathData optional;
        optional.taggingMode = mode;
        const HTrelline h = core->startPath(3, -1, link, {}, optional, false);
        EXPECT_NE(h, 0u);
        MethodNodeParameter p;
        p.serialNo = core->nextNodeSerialNo();
        p.methodId = 11;
        EXPECT_TRUE(core->methodEnter(h, p, false));
        return h;
    }

    SubPath* pathOf(HTrelline h) { return core->accessor().find(h).first; }

    std::shared_ptr<Link> outgoing(HTrelline h)
    {
        const HLink handle = core->createLink(h, Link::SpanIdUniqueness::DEFAULT, {});
        EXPECT_NE(handle, INVALID_LINK);
        return core->resolveLink(handle);
    }

    std::string text(HTrelline h, TagKind kind)
    {
        const HLink handle = core->createLink(h, Link::SpanIdUniqueness::DEFAULT, {});
        basics::string::EncodedString out;
        EXPECT_TRUE(core->linkToString(handle, &out, nullptr, kind, true));
        return out.text();
    }
};

TEST_F(OutgoingTagsTest, Ra4TagCarriesOnTheIncomingDepthEntryIdsAndFlags)
{
    const std::string incoming = ra4Text({2, 0xabc, 4}, 1);
    const HTrelline h = startWith(incoming.c_str());
    const auto link = std::dynamic_pointer_cast<ZemboV4Link>(outgoing(h));
    ASSERT_TRUE(link);
    EXPECT_EQ(link->getTagDepthInfo(), (Link::TagDepthInfo{3, 0xabc, 4}));
    EXPECT_EQ(link->tagFlags(), 1);
    EXPECT_EQ(link->getTraceId()->bytes(), TRACE_BYTES);

    // What the next process reads from the tag text says the same.
    const std::string header = text(h, TagKind::VOSTRELAN);
    IncomingTags tags;
    tags.vendorTag = header.c_str();
    const auto read = Link::fromIncomingTags(TENANT, CLUSTER, tags);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->getTagDepthInfo(), (Link::TagDepthInfo{3, 0xabc, 4}));
    EXPECT_TRUE(read->isTagFlagSet());

    // Every outgoing tag of the path is one hop deeper than the incoming one, not deeper still.
    const auto again = std::dynamic_pointer_cast<ZemboV4Link>(outgoing(h));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->getTagDepth(), 3);
}

TEST_F(OutgoingTagsTest, Ra4TagOfAPathStartedFromACustomTagCarriesTheTypedBlob)
{
    const std::string custom("\x10\x20\x00\x30", 4);
    IncomingBlob blob;
    blob.data = reinterpret_cast<const std::uint8_t*>(custom.data());
    blob.size = static_cast<std::uint32_t>(custom.size());
    blob.customBlob = 1;
    blob.customLinkType = 2;
    const HLink incoming = core->deserializeLinkFromBlob(blob, LinkStorage::ACCESSOR, true);
    ASSERT_NE(incoming, INVALID_LINK);
    const HTrelline h = core->startPath(3, -1, incoming, {}, {}, false);
    ASSERT_NE(h, 0u);
    MethodNodeParameter p;
    p.serialNo = core->nextNodeSerialNo();
    p.methodId = 11;
    ASSERT_TRUE(core->methodEnter(h, p, false));

    const auto link = outgoing(h);
    ASSERT_EQ(link->getLinkType(), Link::TYPE_RA4);
    ASSERT_TRUE(link->getPayloadBlob());
    EXPECT_EQ(*link->getPayloadBlob(), "\x02" + custom);

    // The receiving process finds the type byte and the bytes in the tag text.
    const std::string header = text(h, TagKind::VOSTRELAN);
    IncomingTags tags;
    tags.vendorTag = header.c_str();
    const auto read = Link::fromIncomingTags(TENANT, CLUSTER, tags);
    ASSERT_TRUE(read);
    ASSERT_TRUE(read->getPayloadBlob());
    EXPECT_EQ(*read->getPayloadBlob(), "\x02" + custom);
}

TEST_F(OutgoingTagsTest, DepthStartsAfreshWithoutAnIncomingRa4Tag)
{
    struct Case {
        const char* name;
        std::string vendorTag;
        Link::TagDepthInfo expected;
        std::int32_t flags;
    };
    // The path's tag id fills the entry tag id where the incoming tag had none.
    const Case cases[] = {
        {"fw2 parent", "FW2;43;9;2748;5;17;7", {1, 0, -1}, 0},
        {"ra4 parent without depth", ra4Text({}, 0), {1, 0, -1}, 0},
        {"ra4 parent with negative depth", ra4Text({-5, 0x77, 9}, 1), {1, 0x77, 9}, 1},
    };
    for (const Case& c : cases) {
        const HTrelline h = startWith(c.vendorTag.c_str());
        SubPath* path = pathOf(h);
        ASSERT_NE(path, nullptr) << c.name;
        Link::TagDepthInfo expected = c.expected;
        if (expected.entryAgentId == 0) {
            expected.entryAgentId = static_cast<std::uint32_t>(agentId.get());
        }
        if (expected.entryTagId == -1) {
            expected.entryTagId = path->tagId();
        }
        const auto link = std::dynamic_pointer_cast<ZemboV4Link>(outgoing(h));
        ASSERT_TRUE(link) << c.name;
        EXPECT_EQ(link->getTagDepthInfo(), expected) << c.name;
        EXPECT_EQ(link->tagFlags(), c.flags) << c.name;
        EXPECT_TRUE(core->endPath(h, -1)) << c.name;
    }
}

TEST_F(OutgoingTagsTest, TraceParentContinuesTheIncomingTraceWithItsFlags)
{
    struct Case {
        const char* name;
        TaggingMode mode;
        const char* incomingFlags;
        const char* outgoingFlags;
    };
    // The sampled bit follows the path; the other bits are the caller's.
    const Case cases[] = {
        {"own tag and W3C, random bit", TaggingMode::ZQ_AND_TC, "02", "03"},
        {"W3C only, random bit", TaggingMode::TC_ONLY, "02", "03"},
        {"own tag and W3C, sampled", TaggingMode::ZQ_AND_TC, "01", "01"},
    };
    for (const Case& c : cases) {
        const std::string parent =
            std::string("00-") + W3C_TRACE_ID + "-b7ad6b7169203331-" + c.incomingFlags;
        const HTrelline h = startWith(nullptr, parent.c_str(), "other=v1", c.mode);
        const std::string traceParent = text(h, TagKind::TRACE_PARENT);
        EXPECT_EQ(traceParent.rfind(std::string("00-") + W3C_TRACE_ID + "-", 0), 0u)
            << c.name << ": " << traceParent;
        EXPECT_EQ(traceParent.substr(traceParent.size() - 3), std::string("-") + c.outgoingFlags)
            << c.name << ": " << traceParent;
        // The caller's own span is the parent of the next hop, not of this one.
        EXPECT_EQ(traceParent.find("b7ad6b7169203331"), std::string::npos) << c.name;
        // Other vendors' entries travel on.
        const std::string traceState = text(h, TagKind::TRACE_STATE);
        EXPECT_NE(traceState.find("other=v1"), std::string::npos) << c.name << ": " << traceState;
        EXPECT_TRUE(core->endPath(h, -1)) << c.name;
    }
}

// An outgoing call of a request that came with W3C tags writes its three tags in one call,
// handing in the request's traceparent and tracestate again: the traceparent goes on as it came,
// the vendor tag is the call's own ra4 tag, and the tracestate is the own entry followed by the
// received entries that are not the agent's own, in their order, cut to 32 members.
TEST_F(OutgoingTagsTest, MergedW3CTagsOfAnOutgoingCallInTheRequest)
{
    const std::string sampled = std::string("00-") + W3C_TRACE_ID + "-b7ad6b7169203331-01";
    const std::string unsampled = std::string("00-") + W3C_TRACE_ID + "-b7ad6b7169203331-00";
    const std::string otherTraceId = "4bf92f3577b34da6a3ce929d0e0e4736";
    const SpanId span{1, 2, 3, 4, 5, 6, 7, 8};
    // An upstream agent of this environment: server 9, agent 0xabc, tag 5.
    const std::string upstream = "7-2b@zq=ra4;9;abc;5;11;0;3;7";
    const std::string upstreamOfOtherTrace =
        upstream + linktagtest::fields({{"2h", "02"}, {"6h", otherTraceId}});

    // The call's own ra4 link: tag 6, server 9, agent 0x1234, link id word 0x12, path info 7,
    // depth 3 below entry agent 0xabc and entry tag 4, the span above.
    const std::string ownIds = "7-2b@zq=ra4;9;1234;6;12;0;0;7";
    const auto payload = [&](const std::string& traceId) {
        std::vector<std::pair<std::string, std::string>> list{
            {"2h", "03"}, {"3h", "0abc"}, {"4h", "04"}};
        if (!traceId.empty()) {
            list.emplace_back("6h", traceId);
        }
        list.emplace_back("7h", "0102030405060708");
        return linktagtest::fields(list);
    };
    // The entry leaves out the trace id that the traceparent beside it carries.
    const std::string ownEntry = "7-2b@zq=ra4;9;1234;6;12;0;0;7;84b1;2h03;3h0abc;4h04;"
                                 "7h0102030405060708";
    EXPECT_EQ(ownEntry, ownIds + payload(""));
    const std::string header = "RA4;43;9;4660;6;18;7;7;86fa;2h03;3h0abc;4h04;"
                               "6h0af7651916cd43dd8448eb211c80319c;7h0102030405060708";
    EXPECT_EQ(header, "RA4;43;9;4660;6;18;7;7" + payload(W3C_TRACE_ID));

    const auto vendors = [](int from, int to) {
        std::string list;
        for (int i = from; i < to; ++i) {
            list += (list.empty() ? "" : ",") + std::string("vendor") + std::to_string(i) + "=v" +
                    std::to_string(i);
        }
        return list;
    };
    const std::string longValue(250, 'x');
    std::string longList;
    for (int i = 0; i < 5; ++i) {
        longList += (i == 0 ? "" : ",") + std::string("long") + std::to_string(i) + "=" + longValue;
    }

    // Where the upstream entry names another trace, the call's link carries that one.
    const std::string otherHeader = "RA4;43;9;4660;6;18;7;7" + payload(otherTraceId);

    struct Case {
        const char* name;
        std::string traceParent;
        std::string traceState;
        bool fullEntry;       // the second switch: the own entry keeps its trace id
        std::string ownEntry; // expected
        std::string tail;     // expected after the own entry and a comma
        std::string header;   // expected vendor tag
    };
    const std::string foreign = "congo=t61rcWkgMzE,rojo=00f067aa0ba902b7,vendor@tenant2=bWFueS1i";
    const Case cases[] = {
        {"foreign entries, sampled", sampled, foreign, false, ownEntry, foreign, header},
        {"foreign entries, not sampled", unsampled, foreign, false, ownEntry, foreign, header},
        {"own entry in the middle", sampled, "congo=t61rcWkgMzE," + upstream + ",rojo=1", false,
         ownEntry, "congo=t61rcWkgMzE,rojo=1", header},
        {"own entry first", unsampled, upstream + ",congo=t61rcWkgMzE,rojo=1", false, ownEntry,
         "congo=t61rcWkgMzE,rojo=1", header},
        {"own entry last", sampled, "congo=t61rcWkgMzE,rojo=1," + upstream, false, ownEntry,
         "congo=t61rcWkgMzE,rojo=1", header},
        {"own entry alone", sampled, upstream, false, ownEntry, "", header},
        {"another environment's entry stays", sampled, "5-6@zq=ra4;9;abc;5;11;0;3;7," + upstream,
         false, ownEntry, "5-6@zq=ra4;9;abc;5;11;0;3;7", header},
        // The upstream agent's trace is not the traceparent's: the entry names its own.
        {"own entry of another trace", sampled, "congo=t61rcWkgMzE," + upstreamOfOtherTrace, false,
         ownIds + payload(otherTraceId), "congo=t61rcWkgMzE", otherHeader},
        {"entry with its trace id", sampled, foreign, true, ownIds + payload(W3C_TRACE_ID), foreign,
         header},
        {"32 foreign members, the last one dropped", sampled, vendors(0, 32), false, ownEntry,
         vendors(0, 31), header},
        {"32 members with the own one", sampled,
         vendors(0, 16) + "," + upstream + "," + vendors(16, 31), false, ownEntry, vendors(0, 31),
         header},
        {"33 members", unsampled, vendors(0, 33), false, ownEntry, vendors(0, 31), header},
        {"longer than 1 KiB, kept whole", sampled, longList, false, ownEntry, longList, header},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IncomingTags tags;
        tags.traceParent = c.traceParent.c_str();
        tags.traceState = c.traceState.c_str();
        const HLink read = core->deserializeLinkFromString(tags, LinkStorage::ACCESSOR, true);
        ASSERT_NE(read, INVALID_LINK);
        const std::shared_ptr<Link> parent = core->resolveLink(read);
        ASSERT_TRUE(parent);
        TraceContextLink::CreationOptions options;
        options.traceId = parent->getTraceId();
        const HLink link = core->linkAccessor().store(TraceContextLink::create(
            parent.get(),
            ZemboV4Link::create({6, 9, 0x1234, CLUSTER, TENANT}, 18, 7, {3, 0xabc, 4}, 0,
                                parent.get(), options.traceId, span, {}),
            options));
        ASSERT_NE(link, INVALID_LINK);

        const Link::ExternalTraceContextData request =
            Link::ExternalTraceContextData::fromTexts(c.traceParent.c_str(), c.traceState.c_str());
        basics::string::EncodedString vendorTag, traceParent, traceState;
        ASSERT_TRUE(
            core->linkToString(link, &request, &vendorTag, &traceParent, &traceState, c.fullEntry));
        EXPECT_EQ(traceParent.text(), c.traceParent);
        EXPECT_EQ(vendorTag.text(), c.header);
        EXPECT_EQ(traceState.text(), c.tail.empty() ? c.ownEntry : c.ownEntry + "," + c.tail);

        // What the next agent of this environment reads from the entry: no payload problem
        // (the checksum holds), the call's depth and span.
        const std::string entry = traceState.text().substr(0, traceState.text().find(','));
        const auto next = ZemboV4Link::fromTraceStateValue(
            TENANT, CLUSTER, std::string_view(entry).substr(entry.find('=') + 1));
        if (!next) {
            ADD_FAILURE() << "no own entry first: " << traceState.text();
            continue;
        }
        EXPECT_EQ(next->getPayloadProblems(), nullptr);
        EXPECT_EQ(next->getTagDepthInfo(), (Link::TagDepthInfo{3, 0xabc, 4}));
        EXPECT_EQ(next->getSpanId(), span);
    }
}

// The tags of an outgoing call asked for without the request's texts (the tag exports of a
// link): the own entry goes first, the received list follows as the read kept it, with the
// own entry it held moved to the front rather than repeated, and the whole cut to 32 members.
TEST_F(OutgoingTagsTest, W3CTagsOfAnOutgoingLinkWithoutTheRequestsTexts)
{
    const std::string traceParent = std::string("00-") + W3C_TRACE_ID + "-b7ad6b7169203331-00";
    const std::string otherTraceId = "4bf92f3577b34da6a3ce929d0e0e4736";
    const SpanId span{1, 2, 3, 4, 5, 6, 7, 8};
    const std::string upstream = "7-2b@zq=ra4;9;abc;5;11;0;3;7";
    const std::string upstreamOfOtherTrace =
        upstream + linktagtest::fields({{"2h", "02"}, {"6h", otherTraceId}});
    const std::string otherEnvironment = "5-6@zq=ra4;9;abc;5;11;0;3;7";
    // The call's own ra4 link as in the merged case: its entry without the trace id, which the
    // traceparent beside it carries; its header with it.
    const std::string ownEntry = "7-2b@zq=ra4;9;1234;6;12;0;0;7;84b1;2h03;3h0abc;4h04;"
                                 "7h0102030405060708";
    const std::string header = "RA4;43;9;4660;6;18;7;7;86fa;2h03;3h0abc;4h04;"
                               "6h0af7651916cd43dd8448eb211c80319c;7h0102030405060708";
    const std::string otherHeader =
        "RA4;43;9;4660;6;18;7;7" +
        linktagtest::fields({{"2h", "03"}, {"3h", "0abc"}, {"4h", "04"}, {"6h", otherTraceId},
                             {"7h", "0102030405060708"}});
    const auto vendors = [](int from, int to) {
        std::string list;
        for (int i = from; i < to; ++i) {
            list += (list.empty() ? "" : ",") + std::string("vendor") + std::to_string(i) + "=v" +
                    std::to_string(i);
        }
        return list;
    };
    std::string longList; // over 1 KiB: members of the longest value a list may hold
    for (int i = 0; i < 5; ++i) {
        longList += (i == 0 ? "" : ",") + std::string("long") + std::to_string(i) + "=" +
                    std::string(250, 'x');
    }

    struct Case {
        const char* name;
        std::string traceState; // received with the traceparent above
        std::string tail;       // expected after the own entry and a comma (none: empty)
        std::string traceId = W3C_TRACE_ID;
        std::string header;
    };
    const Case cases[] = {
        {"no tracestate", "", "", W3C_TRACE_ID, header},
        {"other vendors", "congo=t61rcWkgMzE,rojo=1", "congo=t61rcWkgMzE,rojo=1", W3C_TRACE_ID,
         header},
        {"own entry first", upstream + ",congo=t61rcWkgMzE,rojo=1", "congo=t61rcWkgMzE,rojo=1",
         W3C_TRACE_ID, header},
        {"own entry in the middle", "congo=t61rcWkgMzE," + upstream + ",rojo=1",
         "congo=t61rcWkgMzE,rojo=1", W3C_TRACE_ID, header},
        {"own entry last", "congo=t61rcWkgMzE,rojo=1," + upstream, "congo=t61rcWkgMzE,rojo=1",
         W3C_TRACE_ID, header},
        {"own entry alone", upstream, "", W3C_TRACE_ID, header},
        {"another environment's entry stays", otherEnvironment + "," + upstream, otherEnvironment,
         W3C_TRACE_ID, header},
        {"31 members and the own one", vendors(0, 16) + "," + upstream + "," + vendors(16, 31),
         vendors(0, 31), W3C_TRACE_ID, header},
        {"31 other members", vendors(0, 31), vendors(0, 31), W3C_TRACE_ID, header},
        {"32 other members, the last dropped", vendors(0, 32), vendors(0, 31), W3C_TRACE_ID,
         header},
        {"33 members, not a list the W3C allows", vendors(0, 33), vendors(0, 31), W3C_TRACE_ID,
         header},
        {"longer than 1 KiB, kept whole", longList, longList, W3C_TRACE_ID, header},
        {"invalid members dropped", "congo=t61rcWkgMzE,Bad Key=1,rojo=,x=1=2,rojo=2",
         "congo=t61rcWkgMzE,rojo=2", W3C_TRACE_ID, header},
        {"repeated key: the first stays", "rojo=1,congo=2,rojo=3", "rojo=1,congo=2", W3C_TRACE_ID,
         header},
        // A list allowed whole is kept as it came, blanks and empty members too (of the two
        // commas before the own entry one goes with it).
        {"blanks and empty members", "congo=1 , rojo=2,," + upstream, "congo=1 , rojo=2,",
         W3C_TRACE_ID, header},
        // The upstream entry names another trace than the traceparent: of the other entries
        // only the own vendor's go on.
        {"own entry of another trace", "congo=t61rcWkgMzE," + otherEnvironment + "," +
                                           upstreamOfOtherTrace,
         otherEnvironment, otherTraceId, otherHeader},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IncomingTags tags;
        tags.traceParent = traceParent.c_str();
        tags.traceState = c.traceState.c_str();
        const std::shared_ptr<Link> parent = core->resolveLink(
            core->deserializeLinkFromString(tags, LinkStorage::ACCESSOR, true));
        ASSERT_TRUE(parent);
        TraceContextLink::CreationOptions options;
        options.traceId = parent->getTraceId();
        options.spanId = span;
        const HLink link = core->linkAccessor().store(TraceContextLink::create(
            parent.get(),
            ZemboV4Link::create({6, 9, 0x1234, CLUSTER, TENANT}, 18, 7, {3, 0xabc, 4}, 0,
                                parent.get(), options.traceId, span, {}),
            options));
        const std::string expected = c.tail.empty() ? ownEntry : ownEntry + "," + c.tail;
        // Asked for again, the same bytes: nothing the first write did changes the second.
        for (int round = 0; round < 2; ++round) {
            basics::string::EncodedString vendorTag, traceParentOut, traceState;
            ASSERT_TRUE(core->linkToString(link, nullptr, &vendorTag, &traceParentOut,
                                           &traceState, false));
            // The own link is sampled: the flags say so whatever the request's did.
            EXPECT_EQ(traceParentOut.text(), "00-" + c.traceId + "-0102030405060708-01");
            EXPECT_EQ(vendorTag.text(), c.header);
            EXPECT_EQ(traceState.text(), expected);
            Link::TagTexts texts;
            ASSERT_TRUE(core->linkToString(link, nullptr, texts, false));
            EXPECT_EQ(texts.text(Link::TagTexts::TRACE_STATE), expected);
            EXPECT_EQ(texts.text(Link::TagTexts::VENDOR_TAG), c.header);
            basics::string::EncodedString byKind;
            ASSERT_TRUE(core->linkToString(link, &byKind, nullptr, TagKind::TRACE_STATE, false));
            EXPECT_EQ(byKind.text(), expected);
        }
    }
}

// The three tags written into one string (as the merged-tags export hands them out) are the
// three outputs of the other form, byte for byte, whatever the link kind, its trace-context
// mode, the request's texts and the switches; each text ends at its NUL.
TEST_F(OutgoingTagsTest, MergedTagsInOneStringAreTheThreeOutputs)
{
    const std::string traceParent = std::string("00-") + W3C_TRACE_ID + "-b7ad6b7169203331-01";
    const std::string otherTraceParent = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00";
    const std::string upstream = "7-2b@zq=ra4;9;abc;5;11;0;3;7";
    const std::string received = "congo=t61rcWkgMzE," + upstream + ",rojo=1";
    std::string full;
    for (int i = 0; i < 33; ++i) {
        full += (i == 0 ? "" : ",") + std::string("vendor") + std::to_string(i) + "=v";
    }
    const SpanId span{1, 2, 3, 4, 5, 6, 7, 8};

    IncomingTags tags;
    tags.traceParent = traceParent.c_str();
    tags.traceState = received.c_str();
    const std::shared_ptr<Link> parent = core->resolveLink(
        core->deserializeLinkFromString(tags, LinkStorage::ACCESSOR, true));
    ASSERT_TRUE(parent);
    const auto outgoingW3C = [&](int mode, bool withOwnLink) {
        TraceContextLink::CreationOptions options;
        options.traceId = parent->getTraceId();
        options.traceContextMode = mode;
        std::shared_ptr<Link> own;
        if (withOwnLink) {
            own = ZemboV4Link::create({6, 9, 0x1234, CLUSTER, TENANT}, 18, 7, {3, 0xabc, 4}, 0,
                                      parent.get(), options.traceId, span, {});
        }
        return core->linkAccessor().store(
            TraceContextLink::create(parent.get(), std::move(own), options));
    };
    // An own fw2 tag inside a W3C link: the kinds without writers of their own.
    IncomingTags fw2Tags;
    fw2Tags.vendorTag = "FW2;43;9;2748;5;17;7";
    fw2Tags.traceParent = traceParent.c_str();
    fw2Tags.traceState = received.c_str();

    const struct {
        const char* name;
        HLink link;
    } links[] = {
        {"W3C and own tag", outgoingW3C(1, true)},
        {"W3C only", outgoingW3C(2, true)},
        {"W3C without own link", outgoingW3C(1, false)},
        {"ra4 alone",
         core->linkAccessor().store(ZemboV4Link::create({6, 9, 0x1234, CLUSTER, TENANT}, 18, 7,
                                                        {3, 0xabc, 4}, 0, nullptr,
                                                        TraceId(TRACE_BYTES), span, {}))},
        {"W3C with own fw2 tag", core->linkAccessor().store(
                                     Link::fromIncomingTags(TENANT, CLUSTER, fw2Tags))},
        {"not traced", IGNORED_LINK},
    };
    const struct {
        const char* name;
        std::optional<std::pair<std::string, std::string>> texts; // none: no request texts
    } requests[] = {
        {"no request", std::nullopt},
        {"the received list", std::pair{traceParent, received}},
        {"another list", std::pair{traceParent, std::string("rojo=2,congo=x")}},
        {"33 members", std::pair{traceParent, full}},
        {"traceparent alone", std::pair{traceParent, std::string()}},
        {"another trace", std::pair{otherTraceParent, received}},
    };
    // One texts record for every call, as a steady caller keeps it: whatever it held from the
    // call before, it holds this call's texts.
    Link::TagTexts reused;
    const auto compare = [&](const char* setting) {
        for (const auto& l : links) {
            ASSERT_NE(l.link, INVALID_LINK) << l.name;
            for (const auto& r : requests) {
                for (const bool flag : {false, true}) {
                    SCOPED_TRACE(std::string(setting) + ", " + l.name + ", " + r.name +
                                 (flag ? ", flag" : ""));
                    std::optional<Link::ExternalTraceContextData> request;
                    if (r.texts) {
                        request = Link::ExternalTraceContextData::fromTexts(
                            r.texts->first.c_str(), r.texts->second.c_str());
                    }
                    const Link::ExternalTraceContextData* ext = request ? &*request : nullptr;
                    basics::string::EncodedString vendorTag, traceParentOut, traceState;
                    const bool three = core->linkToString(l.link, ext, &vendorTag,
                                                          &traceParentOut, &traceState, flag);
                    // A string that held other tags before is replaced.
                    Link::TagTexts texts;
                    texts.bytes = "stale";
                    const bool joined = core->linkToString(l.link, ext, texts, flag);
                    EXPECT_EQ(joined, three);
                    using Text = Link::TagTexts::Text;
                    EXPECT_EQ(texts.text(Text::VENDOR_TAG), vendorTag.text());
                    EXPECT_EQ(texts.text(Text::TRACE_PARENT), traceParentOut.text());
                    EXPECT_EQ(texts.text(Text::TRACE_STATE), traceState.text());
                    EXPECT_EQ(std::string(texts.data(Text::VENDOR_TAG)), vendorTag.text());
                    EXPECT_EQ(std::string(texts.data(Text::TRACE_PARENT)), traceParentOut.text());
                    EXPECT_EQ(std::string(texts.data(Text::TRACE_STATE)), traceState.text());
                    EXPECT_EQ(core->linkToString(l.link, ext, reused, flag), three);
                    EXPECT_EQ(reused.text(Text::VENDOR_TAG), vendorTag.text());
                    EXPECT_EQ(reused.text(Text::TRACE_PARENT), traceParentOut.text());
                    EXPECT_EQ(reused.text(Text::TRACE_STATE), traceState.text());
                    EXPECT_EQ(std::string(reused.data(Text::TRACE_STATE)), traceState.text());
                }
            }
        }
    };
    compare("defaults");
    // Once it has held the longest tags, the record writes every call's tags without growing.
    const char* const storage = reused.bytes.data();
    compare("defaults again");
    EXPECT_EQ(reused.bytes.data(), storage);
    set("correlation.disableSettingTraceParent", true);
    compare("no traceparent");

    // A handle that names no link gives nothing in either form.
    Link::TagTexts none;
    EXPECT_FALSE(core->linkToString(INVALID_LINK, nullptr, none, false));
    EXPECT_TRUE(none.bytes.empty());
}

// An own entry under a key other than the one the list was read for (here another cluster's,
// of the same short length as the reading key "7-2b@zq") replaces that key's stored entry: the
// stored list is not simply put after it, whichever writer and whether the request's list is
// handed in again.
TEST_F(OutgoingTagsTest, OwnEntryUnderAnotherKeyReplacesThatKeysStoredEntry)
{
    const std::string traceParent = std::string("00-") + W3C_TRACE_ID + "-b7ad6b7169203331-01";
    const std::string received = "congo=1,7-2c@zq=ra4;9;abc;5;11;0;3;7,rojo=2";
    IncomingTags tags;
    tags.traceParent = traceParent.c_str();
    tags.traceState = received.c_str();
    const std::shared_ptr<Link> parent = core->resolveLink(
        core->deserializeLinkFromString(tags, LinkStorage::ACCESSOR, true));
    ASSERT_TRUE(parent);
    ASSERT_EQ(parent->getRawTraceState(), received);
    TraceContextLink::CreationOptions options;
    options.traceId = parent->getTraceId();
    std::shared_ptr<Link> own = ZemboV4Link::create({6, 9, 0x1234, CLUSTER + 1, TENANT}, 18, 7,
                                                    {3, 0xabc, 4}, 0, parent.get(),
                                                    options.traceId, SpanId{1, 2, 3}, {});
    const std::string entry = own->toTagText(Link::OMIT_TRACE_ID, Link::TAG_TEXT_ENTRY);
    ASSERT_EQ(entry.substr(0, 8), "7-2c@zq=");
    const HLink link = core->linkAccessor().store(
        TraceContextLink::create(parent.get(), std::move(own), options));
    const auto request = Link::ExternalTraceContextData::fromTexts(traceParent.c_str(),
                                                                   received.c_str());
    const Link::ExternalTraceContextData* const requests[] = {&request, nullptr};
    for (const Link::ExternalTraceContextData* ext : requests) {
        SCOPED_TRACE(ext != nullptr ? "in the request" : "alone");
        Link::TagTexts texts;
        ASSERT_TRUE(core->linkToString(link, ext, texts, false));
        EXPECT_EQ(texts.text(Link::TagTexts::TRACE_STATE), entry + ",congo=1,rojo=2");
        basics::string::EncodedString traceState;
        ASSERT_TRUE(core->linkToString(link, ext, nullptr, nullptr, &traceState, false));
        EXPECT_EQ(traceState.text(), entry + ",congo=1,rojo=2");
    }
}

// A table link that another thread removes while this one writes its tags is not freed under
// the write, which holds its own reference (with the address sanitizer a freed link would show
// as a use after free); the thread's own link, which no other thread can remove, is lent.
TEST_F(OutgoingTagsTest, LinkRemovedWhileItsTagsAreWrittenLivesOnForTheWrite)
{
    const SpanId span{1, 2, 3, 4, 5, 6, 7, 8};
    const auto outgoing = [&] {
        TraceContextLink::CreationOptions options;
        options.traceId = TraceId(TRACE_BYTES);
        return TraceContextLink::create(nullptr,
                                        ZemboV4Link::create({6, 9, 0x1234, CLUSTER, TENANT}, 18, 7,
                                                            {3, 0xabc, 4}, 0, nullptr,
                                                            options.traceId, span, {}),
                                        options);
    };
    Link::TagTexts expected;
    const HLink first = core->linkAccessor().store(outgoing());
    ASSERT_TRUE(core->linkToString(first, nullptr, expected, false));
    core->deleteLink(first);
    ASSERT_FALSE(expected.text(Link::TagTexts::VENDOR_TAG).empty());

    for (int round = 0; round < 100; ++round) {
        const HLink link = core->linkAccessor().store(outgoing());
        ASSERT_NE(link, INVALID_LINK);
        std::atomic<bool> wrote{false};
        std::atomic<int> wrong{0};
        std::thread writer([&] {
            Link::TagTexts texts;
            while (core->linkToString(link, nullptr, texts, false)) {
                if (texts.text(Link::TagTexts::TRACE_STATE) !=
                    expected.text(Link::TagTexts::TRACE_STATE)) {
                    wrong.fetch_add(1);
                }
                wrote.store(true);
            }
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!wrote.load() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        core->deleteLink(link);
        writer.join();
        ASSERT_TRUE(wrote.load());
        EXPECT_EQ(wrong.load(), 0);
    }

    // The thread's link, lent: the same tags.
    Correlation::threadLinkSlot() = outgoing();
    const auto own =
        static_cast<HLink>(reinterpret_cast<std::uintptr_t>(Correlation::threadLinkSlot().get()));
    Link::TagTexts lent;
    ASSERT_TRUE(core->linkToString(own, nullptr, lent, false));
    EXPECT_EQ(lent.text(Link::TagTexts::TRACE_STATE), expected.text(Link::TagTexts::TRACE_STATE));
    EXPECT_EQ(lent.text(Link::TagTexts::VENDOR_TAG), expected.text(Link::TagTexts::VENDOR_TAG));
    EXPECT_EQ(Correlation::threadLinkSlot().use_count(), 1);
}

TEST_F(OutgoingTagsTest, ParentSpanContextIsTheIncomingLinksSpan)
{
    const std::string sampled = ra4Text({}, 0);
    const HTrelline h = startWith(sampled.c_str());
    const auto context = pathOf(h)->getParentSpanContext();
    ASSERT_TRUE(context);
    EXPECT_EQ(context->spanId, (SpanId{9, 8, 7, 6, 5, 4, 3, 2}));
    EXPECT_TRUE(context->sampled);

    // A caller that did not record its span says so.
    SubPath* other = nullptr;
    ASSERT_NE(CorrelationFixture::startPath(1, false, &other), 0u);
    const std::string ignored = ra4Text({}, 0, true);
    IncomingTags tags;
    tags.vendorTag = ignored.c_str();
    other->setLinks(Link::fromIncomingTags(TENANT, CLUSTER, tags), nullptr);
    const auto ignoredContext = other->getParentSpanContext();
    ASSERT_TRUE(ignoredContext);
    EXPECT_FALSE(ignoredContext->sampled);

    // An fw2 tag names no span; a root path has no parent.
    EXPECT_FALSE(pathOf(startWith("FW2;43;9;2748;5;17;7"))->getParentSpanContext());
    const HTrelline root = core->startPath(3, -1, INVALID_LINK, {}, {}, false);
    EXPECT_FALSE(pathOf(root)->getParentSpanContext());
}

TEST_F(OutgoingTagsTest, ResponseModeTwoAnswersCallersWhoseTagAsked)
{
    set("correlation.responseTaggingMode", 2);
    struct Case {
        const char* name;
        const char* vendorTag;
        bool headers;
    };
    const Case cases[] = {
        {"own fw2 tag", "FW2;43;9;2748;5;17;7", true},
        {"own tag of another tenant", "FW2;43;9;2748;5;17;8", true},
        {"another vendor's tag", "vendor-x-123", false},
        {"no tag", nullptr, false},
    };
    for (const Case& c : cases) {
        HTrelline h = 0;
        if (c.vendorTag != nullptr) {
            h = startWith(c.vendorTag);
        } else {
            h = core->startPath(3, -1, INVALID_LINK, {}, {}, false);
            MethodNodeParameter p;
            p.serialNo = core->nextNodeSerialNo();
            ASSERT_TRUE(core->methodEnter(h, p, false));
        }
        const auto headers = core->createCurrentNodeResponseTaggingHeaders(h);
        EXPECT_EQ(headers != nullptr, c.headers) << c.name;
        if (headers) {
            const std::string text = headers->toString();
            EXPECT_NE(text.find("traceresponse"), std::string::npos) << text;
            EXPECT_NE(text.find(ZemboLinkBase::traceStateKey(TENANT, CLUSTER) + "@zq"),
                      std::string::npos)
                << text;
        }
        EXPECT_TRUE(core->endPath(h, -1)) << c.name;
    }
}

TEST_F(OutgoingTagsTest, SpanLinksFromABlobTag)
{
    ZemboLinkBase::OutgoingTagIds ids{5, 11, 0x2748, CLUSTER, TENANT};
    const std::string blob = ZemboV4Link::create(ids, 3, 7, {}, 0, nullptr, TraceId(TRACE_BYTES),
                                                 SpanId{9, 8, 7, 6, 5, 4, 3, 2}, {})
                                 ->toBlob(16384)
                                 .bytes;
    const std::string framed = "hdr:" + blob;
    const auto bytes = [](const std::string& b) {
        return reinterpret_cast<const std::uint8_t*>(b.data());
    };
    const std::string parent = std::string("00-") + W3C_TRACE_ID + "-b7ad6b7169203331-01";
    const SpanId w3cSpan{0xb7, 0xad, 0x6b, 0x71, 0x69, 0x20, 0x33, 0x31};

    struct Case {
        const char* name;
        const std::uint8_t* data;
        std::uint32_t size;
        std::uint32_t offset;
        const char* traceParent;
        bool valid;
        SpanId spanId;
        bool alternateIds;
    };
    const auto size = [](const std::string& b) { return static_cast<std::uint32_t>(b.size()); };
    const Case cases[] = {
        {"own binary tag",
         bytes(blob),
         size(blob),
         0,
         nullptr,
         true,
         {9, 8, 7, 6, 5, 4, 3, 2},
         false},
        {"tag behind an offset",
         bytes(framed),
         size(framed),
         4,
         nullptr,
         true,
         {9, 8, 7, 6, 5, 4, 3, 2},
         false},
        {"W3C text only", nullptr, 0, 0, parent.c_str(), true, w3cSpan, false},
        {"own tag and W3C text of another trace",
         bytes(blob),
         size(blob),
         0,
         parent.c_str(),
         true,
         {9, 8, 7, 6, 5, 4, 3, 2},
         true},
        {"offset at the end", bytes(blob), size(blob), size(blob), nullptr, false, {}, false},
        {"offset beyond the end",
         bytes(blob),
         size(blob),
         size(blob) + 9,
         nullptr,
         false,
         {},
         false},
        {"no data", nullptr, 0, 0, nullptr, false, {}, false},
        {"not a tag", bytes(framed), 3, 0, nullptr, false, {}, false},
    };
    for (const Case& c : cases) {
        const SpanLink link = core->createSpanLink(c.data, c.size, c.offset, c.traceParent, "");
        EXPECT_EQ(link.isValid(), c.valid) << c.name;
        if (!c.valid) {
            continue;
        }
        EXPECT_EQ(link.spanId, c.spanId) << c.name;
        const std::string attributes = link.attributes.toString();
        EXPECT_EQ(attributes.find("'trace.alternate_id'") != std::string::npos, c.alternateIds)
            << c.name << ": " << attributes;
        EXPECT_EQ(attributes.find("'span.alternate_parent_id'") != std::string::npos,
                  c.alternateIds)
            << c.name << ": " << attributes;
    }
    bool warned = false;
    for (const auto& line : log.lines()) {
        warned = warned || line.text.find("createSpanLink: Failed to create SpanLink: Blob tag "
                                          "data is not valid") != std::string::npos;
    }
    EXPECT_TRUE(warned);

    // With trace context off the W3C text is not read.
    set("correlation.disableTraceContext", true);
    EXPECT_FALSE(core->createSpanLink(nullptr, 0, 0, parent.c_str(), nullptr).isValid());
    const SpanLink own = core->createSpanLink(bytes(blob), size(blob), 0, parent.c_str(), nullptr);
    EXPECT_EQ(own.traceId, TRACE_BYTES);
    EXPECT_EQ(own.attributes.toString().find("alternate"), std::string::npos);
}

} // namespace
