// The link kinds and their tag forms: fw2, fw3 and ra4 tags in header, tracestate and binary
// form, W3C trace context, foreign tags, tag output and response tagging headers.

#include "LinkTagTestSupport.h"

#include <correlation/linking/CustomLink.h>
#include <correlation/linking/ForeignLink.h>
#include <correlation/linking/IncomingTags.h>
#include <correlation/linking/MissingTraceParentException.h>
#include <correlation/linking/MobileV3.h>
#include <correlation/linking/ResponseTaggingHeaders.h>
#include <correlation/linking/SyntaxErrorTraceParentException.h>
#include <correlation/linking/TagOutput.h>
#include <correlation/linking/TraceContextLink.h>
#include <correlation/linking/ZemboLink.h>
#include <correlation/linking/ZemboV3Link.h>
#include <correlation/linking/ZemboV4Link.h>

#include <util/IllegalArgumentException.h>
#include <util/UnsupportedOperationException.h>
#include <util/tlv/BinarySerializer.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace correlation;

constexpr std::int32_t TENANT_LINK_KINDS = 0x1a;
constexpr std::int32_t CLUSTER_LINK_KINDS = 0x2b;
constexpr const char* TRACE_PARENT_LINK_KINDS =
    "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";

ZemboLinkBase::OutgoingTagIds ownIds()
{
    ZemboLinkBase::OutgoingTagIds ids;
    ids.tagId = 5;
    ids.serverId = 9;
    ids.agentId = 0x1234567800000abcull;
    ids.clusterId = CLUSTER_LINK_KINDS;
    ids.tenantId = TENANT_LINK_KINDS;
    return ids;
}

std::string throwMessage(const std::function<void()>& call)
{
    try {
        call();
    } catch (const util::BaseException& e) {
        return e.getMessage();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no exception)";
}

TEST(LinkIdWordTest, ExponentIsClampedAndIgnoredLinksCarryNone)
{
    struct Case {
        std::int32_t linkId;
        bool ignored;
        int exponent;
        std::uint32_t word;
    };
    const Case cases[] = {
        {5, false, 3, 5u | 3u << 27},        {5, false, 20, 5u | 15u << 27},
        {5, false, -1, 5u | 15u << 27},      {5, true, 7, 5u | 0x80000000u},
        {0x0FFFFFFF, false, 0, 0x07FFFFFFu}, // bits above 26 are dropped
    };
    for (const Case& c : cases) {
        EXPECT_EQ(static_cast<std::uint32_t>(Link::makeLinkIdWord(c.linkId, c.ignored, c.exponent)),
                  c.word)
            << c.linkId << " " << c.ignored << " " << c.exponent;
    }
}

TEST(LinkIdWordTest, TraceStateFieldsLandInTheirWords)
{
    // The id block of a tracestate value's fields, word by word (the words are composed in
    // registers): server, agent, tag, link id with its flag and exponent, path info, and the
    // key's tenant and cluster, with values that use the sign bit.
    using Ids = ZemboLinkBase::IdBlock;
    struct Case {
        std::int32_t fields[7];
        std::int32_t tenant;
        std::int32_t cluster;
    };
    const Case cases[] = {
        {{0x1234, 5, 17, 3, 0, 2, 7}, 0x1a, 0x2b},
        {{-1, static_cast<std::int32_t>(0x80000001u), 0x7fffffff, 0x0FFFFFFF, 1, 9, -7}, -2,
         std::numeric_limits<std::int32_t>::min()},
        {{0, 0, 0, 0, 0, 0, 0}, 0, 0},
    };
    for (const Case& c : cases) {
        const Ids ids = ZemboLinkBase::idsFromTraceStateFields(c.fields, c.tenant, c.cluster);
        const Ids expected = {0,
                              c.fields[1],
                              c.fields[2],
                              Link::makeLinkIdWord(c.fields[3], c.fields[4] != 0, c.fields[5]),
                              c.fields[0],
                              c.cluster,
                              c.tenant,
                              c.fields[6]};
        EXPECT_EQ(ids, expected) << c.fields[0] << " " << c.tenant;
    }
}

TEST(ZemboLinkTest, HeaderTracestateAndBinaryFormsReadBack)
{
    auto fw2 = ZemboLink::create(ownIds(), Link::makeLinkIdWord(17, false, 2));
    EXPECT_EQ(fw2->toString().text(), "FW2;43;9;2748;5;268435473;26");
    EXPECT_EQ(fw2->toTagText(0, Link::TAG_TEXT_ENTRY), "1a-2b@zq=fw2;9;abc;5;11;0;2");
    EXPECT_EQ(fw2->toTagText(0, Link::TAG_TEXT_KEY), "1a-2b@zq");
    EXPECT_EQ(fw2->toBlob(27).size(), 0u);
    EXPECT_EQ(fw2->toBlob(28).size(), 28u);

    auto fw3 = ZemboV3Link::create(ownIds(), Link::makeLinkIdWord(17, true, 0), 99);
    EXPECT_EQ(fw3->toString().text(), "FW3;43;9;2748;5;-2147483631;26;99");
    EXPECT_EQ(fw3->toTagText(0, Link::TAG_TEXT_ENTRY), "1a-2b@zq=fw3;9;abc;5;11;1;0;63");
    EXPECT_EQ(fw3->toBlob(31).size(), 0u);

    for (const Link* link :
         {static_cast<const Link*>(fw2.get()), static_cast<const Link*>(fw3.get())}) {
        auto header = linktagtest::readTextTags(link->toString().text().c_str());
        ASSERT_TRUE(header);
        EXPECT_EQ(header->getLinkType(), link->getLinkType());
        EXPECT_EQ(header->getHash(), link->getHash());
        EXPECT_EQ(header->getLinkIdWord(), link->getLinkIdWord());

        const std::string entry = link->toTagText(0, Link::TAG_TEXT_ENTRY);
        auto state = linktagtest::readTextTags(entry.substr(entry.find('=') + 1).c_str());
        ASSERT_TRUE(state);
        EXPECT_EQ(state->getHash(), link->getHash());

        const auto blob = link->toBlob(100);
        auto binary = linktagtest::readBinaryTag(blob.bytes);
        ASSERT_TRUE(binary);
        EXPECT_EQ(binary->getHash(), link->getHash());
    }
}

// Every word of a header is its signed decimal, whatever its width: short words take a path of
// their own, so each width and sign around it is written and read back.
TEST(ZemboLinkTest, HeaderWordsAreDecimalAtEveryWidth)
{
    for (const std::int32_t value : {0, 1, 9, 10, 11, 42, 99, 100, 101, 4660, -1, -9, -10, -100,
                                     std::numeric_limits<std::int32_t>::max(),
                                     std::numeric_limits<std::int32_t>::min()}) {
        SCOPED_TRACE(value);
        ZemboLinkBase::OutgoingTagIds ids;
        ids.tagId = value;
        ids.serverId = value;
        ids.agentId = static_cast<std::uint32_t>(value);
        ids.clusterId = value;
        ids.tenantId = value;
        const auto fw3 = ZemboV3Link::create(ids, value, value);
        const std::string word = std::to_string(value);
        std::string expected = "FW3";
        for (int i = 0; i < 7; ++i) {
            expected += ";" + word;
        }
        EXPECT_EQ(fw3->toString().text(), expected);
    }
}

TEST(ZemboLinkTest, MalformedAndForeignHeaders)
{
    EXPECT_EQ(throwMessage([] { linktagtest::readTextTags("FW2;43;9;2748;5;17;26;1"); }),
              "VostrelanLink(string) Unexpected number of arguments, 6 expected. "
              "Link(FW2;43;9;2748;5;17;26;1)");
    EXPECT_EQ(throwMessage([] { linktagtest::readTextTags("FW2;43;9;2748;5;17;26;"); }),
              "VostrelanLink(string) Unexpected number of arguments, 6 expected. "
              "Link(FW2;43;9;2748;5;17;26;)");
    EXPECT_EQ(throwMessage([] { linktagtest::readTextTags("FW2;43;0;2748;5;17;26"); }),
              "VostrelanLink(string) Invalid serverId 0x0. Link(FW2;43;0;2748;5;17;26)");
    // An ignored link is only compared by tenant: server id 0 is fine.
    EXPECT_TRUE(linktagtest::readTextTags("FW2;43;0;2748;5;-2;26"));
    EXPECT_EQ(throwMessage([] { linktagtest::readTextTags("FW3;43;9;2748;5;x;26;1"); }),
              "VostrelanV3Link(string) Unexpected number of arguments, 7 expected. "
              "Link(FW3;43;9;2748;5;x;26;1)");

    // Another tenant's fw2 tag is carried as a foreign tag; a 3-character text too.
    auto other = linktagtest::readTextTags("FW2;43;9;2748;5;17;27");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->getLinkType(), Link::TYPE_FOREIGN);
    EXPECT_EQ(other->toDebugString(), "ForeignLink[FW2;43;9;2748;5;17;27]");
    EXPECT_TRUE(other->isVendorTag());
    EXPECT_EQ(linktagtest::readTextTags("abc")->getLinkType(), Link::TYPE_FOREIGN);
    EXPECT_EQ(throwMessage([&] { other->getServerId(); }),
              "ForeignLink doesn't provide a server ID");

    // Binary: only exactly 28 (fw2) bytes are an fw2 tag.
    const auto blob = ZemboLink::create(ownIds(), 1)->toBlob(28);
    std::string longer = blob.bytes + "x";
    EXPECT_FALSE(ZemboLink::fromBinary(TENANT_LINK_KINDS, CLUSTER_LINK_KINDS,
                                       reinterpret_cast<const std::uint8_t*>(longer.data()), 29));
    EXPECT_FALSE(ZemboLink::fromBinary(TENANT_LINK_KINDS, CLUSTER_LINK_KINDS,
                                       reinterpret_cast<const std::uint8_t*>(longer.data()), 27));
    // fromString knows only header forms.
    EXPECT_FALSE(Link::fromString(TENANT_LINK_KINDS, CLUSTER_LINK_KINDS, "fw2;9;abc;5;11;0;2", 18));
}

std::unique_ptr<ZemboV4Link> ra4WithPayload()
{
    auto traceId = TraceId(TraceId::Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    return ZemboV4Link::create(ownIds(), Link::makeLinkIdWord(3, false, 1), 7,
                               Link::TagDepthInfo{2, 0xabc, 4}, 1, nullptr, traceId,
                               SpanId{1, 1, 1, 1, 1, 1, 1, 1}, {});
}

TEST(ZemboV4LinkTest, PayloadSurvivesEveryForm)
{
    auto link = ra4WithPayload();
    const std::string header = link->toString().text();
    EXPECT_EQ(header.rfind("RA4;43;9;2748;5;134217731;26;7;", 0), 0u) << header;

    auto fromHeader = linktagtest::readTextTags(header.c_str());
    ASSERT_TRUE(fromHeader);
    EXPECT_EQ(fromHeader->getPayloadProblems(), nullptr);
    EXPECT_EQ(fromHeader->getTagDepthInfo(), (Link::TagDepthInfo{2, 0xabc, 4}));
    EXPECT_TRUE(fromHeader->isTagFlagSet());
    EXPECT_TRUE(fromHeader->hasCanaryBitMismatch());
    EXPECT_EQ(fromHeader->getTraceId()->toString(), "0102030405060708090a0b0c0d0e0f10");

    const auto blob = link->toBlob(16384);
    EXPECT_FALSE(blob.omitted);
    auto fromBinary = linktagtest::readBinaryTag(blob.bytes);
    ASSERT_TRUE(fromBinary);
    EXPECT_EQ(fromBinary->getHash(), link->getHash());
    EXPECT_EQ(fromBinary->getSpanId(), (SpanId{1, 1, 1, 1, 1, 1, 1, 1}));

    // The tracestate form leaves the trace id out when asked.
    const std::string entry = link->toTagText(Link::OMIT_TRACE_ID, Link::TAG_TEXT_ENTRY);
    EXPECT_EQ(entry.rfind("1a-2b@zq=ra4;9;abc;5;3;0;1;7;", 0), 0u) << entry;
    auto fromState = ZemboV4Link::fromTraceStateValue(TENANT_LINK_KINDS, CLUSTER_LINK_KINDS,
                                                      entry.substr(entry.find('=') + 1));
    ASSERT_TRUE(fromState);
    EXPECT_FALSE(fromState->getTraceId());
    EXPECT_EQ(fromState->getTagDepthInfo(), (Link::TagDepthInfo{2, 0xabc, 4}));
}

// The vendor tag and the tracestate entry written in one pass are the two forms each writer
// gives alone, byte for byte and character set, for every payload and option set.
TEST(ZemboV4LinkTest, VendorTagAndEntryInOnePassAreTheSeparateForms)
{
    const TraceId traceId(TraceId::Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    const SpanId spanId{1, 1, 1, 1, 1, 1, 1, 1};
    const auto make = [&](const ZemboV4Link::Payload& payload, bool ignored = false) {
        ZemboLinkBase::IdBlock ids =
            ownIds().toIdBlock(Link::makeLinkIdWord(3, ignored, ignored ? 0 : 2), 7);
        return std::make_shared<ZemboV4Link>(ids, payload);
    };
    ZemboV4Link::Payload full;
    full.tagDepth = {2, 0xabc, 4};
    full.tagFlags = 0x10203;
    full.traceId = traceId;
    full.spanId = spanId;
    full.captureReasons = {1, 3, 7, 0, 0, 0, 0, 0, 0, 3};
    ZemboV4Link::Payload traceIdOnly;
    traceIdOnly.traceId = traceId;
    ZemboV4Link::Payload smallBlob = full;
    smallBlob.blob = std::make_shared<const std::string>("\x01" "custom");
    ZemboV4Link::Payload largeBlob = full;
    largeBlob.blob = std::make_shared<const std::string>(std::string(1, '\x02') +
                                                         std::string(300, 'b'));
    ZemboV4Link::Payload emptyBlob;
    emptyBlob.blob = std::make_shared<const std::string>();
    ZemboV4Link::Payload depthAtZero;
    depthAtZero.tagDepth = {0, 0, 0};

    const struct {
        const char* name;
        std::shared_ptr<ZemboV4Link> link;
    } links[] = {
        {"no payload", make({})},
        {"every element", make(full)},
        {"ignored", make(full, true)},
        {"trace id only", make(traceIdOnly)},
        {"small blob", make(smallBlob)},
        {"large blob", make(largeBlob)},
        {"empty blob", make(emptyBlob)},
        {"entry agent and tag id 0", make(depthAtZero)},
    };
    for (const auto& l : links) {
        for (const std::uint32_t options :
             {0u, std::uint32_t{Link::OMIT_TRACE_ID}, 1u, 1u | Link::OMIT_TRACE_ID,
              std::uint32_t{Link::OMIT_TAG_DEPTH | Link::OMIT_CAPTURE_REASONS},
              std::uint32_t{Link::OMIT_TRACE_CONTEXT}}) {
            SCOPED_TRACE(std::string(l.name) + ", options " + std::to_string(options));
            std::string entry = "before,";
            // A target that held another text is replaced, character set and flag too.
            basics::string::EncodedString vendor("stale", util::ccsid::UTF8);
            vendor.setFlag(true);
            l.link->writeVendorTagAppendingEntry(vendor, entry, options);
            EXPECT_EQ(vendor, l.link->toString());
            EXPECT_EQ(entry, "before," + l.link->toTagText(options, Link::TAG_TEXT_ENTRY));
            // Into one string, the vendor tag, what goes between and the entry, as the merged
            // tags are written.
            std::string joined = "before,";
            const std::size_t entryStart =
                l.link->appendVendorTagAndEntry(joined, std::string_view("\0", 1), options);
            EXPECT_EQ(joined, "before," + l.link->toString().text() + '\0' +
                                  l.link->toTagText(options, Link::TAG_TEXT_ENTRY));
            EXPECT_EQ(entryStart, 8 + l.link->toString().text().size());
            // The entry's payload still checks out for the next agent.
            const std::string value = entry.substr(entry.find('=') + 1);
            const auto next =
                ZemboV4Link::fromTraceStateValue(TENANT_LINK_KINDS, CLUSTER_LINK_KINDS, value);
            ASSERT_TRUE(next);
            EXPECT_EQ(next->getPayloadProblems(), nullptr) << value;
        }
    }
}

// The words a process's tags share are composed once per thread: links of other ids written
// between them on the same thread (another tenant, cluster, server or agent, a fw2 tag with its
// own prefix) still get their own words, each as its decimal or hexadecimal digits.
TEST(ZemboV4LinkTest, TagsOfOtherIdsWrittenInTurnOnOneThreadKeepTheirOwnWords)
{
    struct Ids {
        std::int32_t tenant, cluster, server;
        std::uint32_t agent;
        std::int32_t tag, linkId, path;
    };
    const Ids cases[] = {
        {0x1a, 0x2b, 9, 0x1234, 5, 17, 7},
        {0x1a, 0x2b, 10, 0x1234, 5, 17, 7},
        {0x1a, 0x2b, 9, 0x1235, 6, 18, 0},
        {0x1b, 0x2b, 9, 0x1234, 5, 17, 7},
        {0x1a, 0x2c, 9, 0x1234, 5, 17, 7},
        {0x7fffffff, -1, -2, 0xffffffffu, 0x7fffffff, 0x7ffffff, -1},
        {0, 0, 1, 0, 0, 0, 0},
    };
    const auto hex = [](std::int32_t v) { return fmt::format("{:x}", static_cast<std::uint32_t>(v)); };
    for (int round = 0; round < 2; ++round) {
        for (const Ids& c : cases) {
            SCOPED_TRACE(fmt::format("tenant {} cluster {} server {} agent {} tag {}", c.tenant,
                                     c.cluster, c.server, c.agent, c.tag));
            const ZemboLinkBase::OutgoingTagIds ids{c.tag, c.server, c.agent, c.cluster, c.tenant};
            const std::int32_t word = Link::makeLinkIdWord(c.linkId, false, 3);
            const ZemboV4Link ra4(ids.toIdBlock(word, c.path));
            const std::string words =
                fmt::format("{};{};{};{};{};{}", c.cluster, c.server, static_cast<std::int32_t>(c.agent),
                            c.tag, word, c.tenant);
            EXPECT_EQ(ra4.toString().text(), fmt::format("RA4;{};{}", words, c.path));
            const std::string entry =
                fmt::format("{}-{}@zq=ra4;{};{};{};{};0;3;{}", hex(c.tenant), hex(c.cluster),
                            hex(c.server), hex(static_cast<std::int32_t>(c.agent)), hex(c.tag),
                            hex(c.linkId), hex(c.path));
            basics::string::EncodedString vendor;
            std::string merged;
            ra4.writeVendorTagAppendingEntry(vendor, merged, 0);
            EXPECT_EQ(vendor.text(), ra4.toString().text());
            EXPECT_EQ(merged, entry);
            EXPECT_EQ(ra4.toTagText(0, Link::TAG_TEXT_ENTRY), entry);
            // Another prefix between them, with the same ids.
            EXPECT_EQ(ZemboLink::create(ids, word)->toString().text(), "FW2;" + words);
        }
    }
}

TEST(ZemboV4LinkTest, SmallBlobLimitsLeaveOptionalGroupsOut)
{
    auto link = ra4WithPayload();
    EXPECT_TRUE(link->toBlob(31).empty());
    const auto fixedOnly = link->toBlob(32);
    EXPECT_EQ(fixedOnly.size(), 32u);
    EXPECT_TRUE(fixedOnly.omitted);
    const auto all = link->toBlob(16384);
    const auto almost = link->toBlob(static_cast<std::uint32_t>(all.size() - 1));
    EXPECT_TRUE(almost.omitted);
    EXPECT_LT(almost.size(), all.size());
    EXPECT_GT(almost.size(), 32u);
}

TEST(ZemboV4LinkTest, PayloadProblemsKeepTheLink)
{
    // A lone ";" after the seventh field: no room for the checksum.
    auto lone = linktagtest::readTextTags("RA4;43;9;2748;5;17;26;7;");
    ASSERT_TRUE(lone);
    EXPECT_NE(lone->getPayloadProblems(), nullptr);

    EXPECT_EQ(throwMessage([] { linktagtest::readTextTags("RA4;43;9;2748;5;17;26"); }),
              "VostrelanV4Link(string) Unexpected number of arguments, at least 7 expected. "
              "Link(RA4;43;9;2748;5;17;26)");

    // A binary tag of exactly 32 bytes has no payload; an oversized payload is a problem only.
    const auto fixed = ra4WithPayload()->toBlob(32);
    auto plain = linktagtest::readBinaryTag(fixed.bytes);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->getPayloadProblems(), nullptr);
    std::string huge = fixed.bytes + std::string(16385, 'x');
    auto big = linktagtest::readBinaryTag(huge);
    ASSERT_TRUE(big);
    EXPECT_STREQ(big->getPayloadProblems(),
                 "VostrelanV4Link(binary) too large: 16385 bytes, but max is 16384");
}

TEST(ZemboV4LinkTest, PayloadElementsAreDecodedOrRecordedAsProblems)
{
    const std::string fixed = ra4WithPayload()->toBlob(32).bytes;
    struct Case {
        int element;
        std::string value;
        const char* problems; // null: none
        std::function<void(const Link&)> check;
    };
    const Case cases[] = {
        {2, "\xff\xff\xff\xff", nullptr,
         [](const Link& l) { EXPECT_EQ(l.getTagDepthInfo().tagDepth, 0); }},
        {3, "\x01\x02", nullptr,
         [](const Link& l) { EXPECT_EQ(l.getTagDepthInfo().entryAgentId, 0x102u); }},
        {4, "\xff\xff\xff\xff", nullptr,
         [](const Link& l) { EXPECT_EQ(l.getTagDepthInfo().entryTagId, 0x7FFFFFFF); }},
        {5, "\x01", nullptr, [](const Link& l) { EXPECT_TRUE(l.isTagFlagSet()); }},
        {7, std::string(7, '\1'), "invalid spanid length",
         [](const Link& l) { EXPECT_FALSE(l.getSpanId()); }},
        {6, std::string(15, '\1'), "invalid traceid length",
         [](const Link& l) { EXPECT_FALSE(l.getTraceId()); }},
        {3, std::string(5, '\1'), "Int32 Blob is too large", nullptr},
        {2, "", "optional payload without a blob", nullptr},
        {9, "x", "STRING: unsupported tag-id 9", nullptr},
        {0, "x", "STRING: unsupported tag-id 0", nullptr},
        {8, std::string("\x01\x05", 2), nullptr,
         [](const Link& l) {
             EXPECT_EQ(l.getCaptureReasons(), (Link::CaptureReasons{1, 5, 0, 0, 0, 0, 0, 0, 0, 2}));
         }},
        {8, std::string("\x02\x05", 2), nullptr,
         [](const Link& l) { EXPECT_EQ(l.getCaptureReasons(), Link::CaptureReasons{}); }},
        {8, std::string(10, '\1'), nullptr,
         [](const Link& l) { EXPECT_EQ(l.getCaptureReasons(), Link::CaptureReasons{}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.element);
        std::string tag = fixed;
        util::tlv::BinarySerializer serializer;
        serializer.begin(tag);
        serializer.putBytes(c.element, c.value.data(), c.value.size());
        serializer.finish();
        auto link = linktagtest::readBinaryTag(tag);
        ASSERT_TRUE(link); // a payload never loses the link
        if (c.problems == nullptr) {
            EXPECT_EQ(link->getPayloadProblems(), nullptr);
        } else {
            EXPECT_STREQ(link->getPayloadProblems(), c.problems);
        }
        if (c.check) {
            c.check(*link);
        }
    }
    // Integer elements are not wanted at all; each is a problem of its own.
    std::string tag = fixed;
    util::tlv::BinarySerializer serializer;
    serializer.begin(tag);
    serializer.putInt64(2, 5);
    serializer.putInt32AsBytes(9, 5);
    serializer.finish();
    auto link = linktagtest::readBinaryTag(tag);
    ASSERT_TRUE(link);
    EXPECT_STREQ(link->getPayloadProblems(),
                 "INT64: unsupported tag-id 2,STRING: unsupported tag-id 9");
}

TEST(ZemboV4LinkTest, TextFormErrorsAndLimits)
{
    // Tracestate values: a failing field names the value.
    EXPECT_EQ(throwMessage([] {
                  ZemboV4Link::fromTraceStateValue(TENANT_LINK_KINDS, CLUSTER_LINK_KINDS,
                                                   "ra4;9;abc;5;x;0;1;7");
              }),
              "TraceState VostrelanV4Link(string) Unexpected number of arguments, at least 7 "
              "expected. Link(ra4;9;abc;5;x;0;1;7)");
    EXPECT_EQ(throwMessage([] {
                  ZemboV3Link::fromTraceStateValue(TENANT_LINK_KINDS, CLUSTER_LINK_KINDS,
                                                   "fw3;9;abc;5;3;0");
              }),
              "TraceState VostrelanV3Link(string) expected 7 argumentsfw3;9;abc;5;3;0)");
    EXPECT_FALSE(ZemboV4Link::fromTraceStateValue(TENANT_LINK_KINDS, CLUSTER_LINK_KINDS, "ra"));
    EXPECT_FALSE(
        ZemboV4Link::fromTraceStateValue(TENANT_LINK_KINDS, CLUSTER_LINK_KINDS, "ra3;9;abc;5;3"));

    // Header validation: server id 0 and a negative tag id, unless the link is ignored.
    EXPECT_EQ(throwMessage([] { linktagtest::readTextTags("RA4;43;0;2748;5;17;26;7"); }),
              "VostrelanV4Link(string) Invalid serverId 0x0. Link(RA4;43;0;2748;5;17;26;7)");
    EXPECT_EQ(throwMessage([] { linktagtest::readTextTags("RA4;43;-1;2748;5;17;26;7"); }),
              "VostrelanV4Link(string) Invalid serverId 0xffffffff. "
              "Link(RA4;43;-1;2748;5;17;26;7)");
    EXPECT_EQ(throwMessage([] { linktagtest::readTextTags("RA4;43;9;2748;-5;17;26;7"); }),
              "VostrelanV4Link(string) Invalid tagId-5. Link(RA4;43;9;2748;-5;17;26;7)");
    EXPECT_TRUE(linktagtest::readTextTags("RA4;43;0;2748;5;-2;26;7"));

    // An ignored link writes ";1;0;" whatever its exponent bits; the header shows the word.
    auto ignored = ZemboV4Link::create(ownIds(), Link::makeLinkIdWord(3, true, 5), 7, {}, 0,
                                       nullptr, std::nullopt, std::nullopt, {});
    EXPECT_EQ(ignored->toTagText(0, Link::TAG_TEXT_ENTRY), "1a-2b@zq=ra4;9;abc;5;3;1;0;7");
    EXPECT_EQ(ignored->toString().text(), "RA4;43;9;2748;5;-2147483645;26;7");

    // A text payload above 32768 characters is a problem; the link stays.
    const std::string huge = "RA4;43;9;2748;5;17;26;7;" + std::string(32768, '0');
    auto big = linktagtest::readTextTags(huge.c_str());
    ASSERT_TRUE(big);
    EXPECT_STREQ(big->getPayloadProblems(),
                 "VostrelanV4Link(string) too large: 32769 bytes, but max is 32768");

    // A custom blob above 32 bytes stays out of the tracestate form, not out of the others.
    const std::string longBlob(40, '\x5a');
    auto custom = CustomLink::create(0, reinterpret_cast<const std::uint8_t*>(longBlob.data()),
                                     longBlob.size());
    auto forwarding =
        ZemboV4Link::create(ownIds(), 3, 7, {}, 0, custom.get(), std::nullopt, std::nullopt, {});
    EXPECT_EQ(forwarding->toTagText(0, Link::TAG_TEXT_ENTRY), "1a-2b@zq=ra4;9;abc;5;3;0;0;7");
    auto back = linktagtest::readTextTags(forwarding->toString().text().c_str());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->getPayloadBlob()->size(), 41u);

    // From 16384 on the whole payload goes, whatever its size; below, groups are fitted.
    const std::string hugeBlob(20000, '\x5a');
    auto hugeCustom = CustomLink::create(0, reinterpret_cast<const std::uint8_t*>(hugeBlob.data()),
                                         hugeBlob.size());
    auto hugeLink = ZemboV4Link::create(ownIds(), 3, 7, {}, 0, hugeCustom.get(), std::nullopt,
                                        std::nullopt, {});
    const auto whole = hugeLink->toBlob(16384);
    EXPECT_GT(whole.size(), 20000u);
    EXPECT_FALSE(whole.omitted);
    const auto fitted = hugeLink->toBlob(16383);
    EXPECT_EQ(fitted.size(), 32u);
    EXPECT_TRUE(fitted.omitted);
}

TEST(TraceContextLinkTest, TraceParentRulesAndSampledBit)
{
    // Flags 00 without own tag: the sampled bit is set anyway.
    auto link = linktagtest::readTextTags(
        nullptr, "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-00");
    ASSERT_TRUE(link);
    EXPECT_EQ(link->getTraceParent(nullptr).text(),
              "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
    // A version 01 traceparent with a further field is written again as version 00.
    auto newer = linktagtest::readTextTags(
        nullptr, "01-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01-xyz");
    ASSERT_TRUE(newer);
    EXPECT_EQ(newer->getTraceParent(nullptr).text(), TRACE_PARENT_LINK_KINDS);

    EXPECT_EQ(throwMessage([] { linktagtest::readTextTags(nullptr, nullptr, "a=1"); }),
              "Missing W3C TraceParent");
    EXPECT_EQ(throwMessage([] {
                  linktagtest::readTextTags(
                      nullptr, "ff-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
              }),
              "Wrong Syntax of W3C TraceParent");
    // Version 00 must be exactly 55 characters. (Appended by push_back: gcc 12 at -O2 warns
    // of a false out-of-bounds read in operator+ on a literal.)
    std::string tooLong(TRACE_PARENT_LINK_KINDS);
    tooLong.push_back('x');
    EXPECT_EQ(throwMessage([&tooLong] { linktagtest::readTextTags(nullptr, tooLong.c_str()); }),
              "Wrong Syntax of W3C TraceParent");
    // A broken traceparent with an own tag still correlates under new ids.
    auto fallback = linktagtest::readTextTags("FW2;43;9;2748;5;17;26", "garbage");
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->getLinkType(), Link::TYPE_FW2);
    EXPECT_TRUE(fallback->hasTraceId());
}

TEST(TraceContextLinkTest, StoredForeignEntriesOfEveryLengthAroundTheOwnEntry)
{
    // The other vendors' entries are kept in the link itself up to a few vendors' size, and
    // on the heap beyond: lists on both sides of that size, the own entry first, between
    // others, last or absent, are kept whole by the link, its clone and an outgoing child.
    const std::string own = ZemboLink::create(ownIds(), 17)->toTagText(0, Link::TAG_TEXT_ENTRY);
    // Members named `name` and a number, `length` characters in all (values of at most 100).
    const auto members = [](const std::string& name, std::size_t length) {
        std::string text;
        for (int i = 0; text.size() < length; ++i) {
            text += (text.empty() ? "" : ",") + name + std::to_string(i) + "=";
            text.append(std::clamp<std::size_t>(length - std::min(length, text.size()), 1, 100),
                        'x');
        }
        return text;
    };
    std::vector<std::size_t> lengths = {3, 100};
    for (std::size_t length = 240; length <= 270; ++length) {
        lengths.push_back(length);
        lengths.push_back(length + 256);
    }
    for (const std::size_t length : lengths) {
        const std::string first = members("a", length);
        const std::string second = "b=y";
        struct Case {
            std::string state;
            std::string others;
        };
        const Case cases[] = {
            {first + "," + own + "," + second, first + "," + second},
            {own + "," + first + "," + second, first + "," + second},
            {first + "," + second + "," + own, first + "," + second},
            {first + "," + second, first + "," + second},
            {own + "," + first, first},
        };
        for (const Case& c : cases) {
            auto link =
                linktagtest::readTextTags(nullptr, TRACE_PARENT_LINK_KINDS, c.state.c_str());
            ASSERT_TRUE(link) << c.state;
            EXPECT_EQ(link->getRawTraceState(), c.others) << c.state;
            EXPECT_EQ(link->clone()->getRawTraceState(), c.others) << c.state;
            TraceContextLink::CreationOptions options;
            options.traceId = link->getTraceId();
            EXPECT_EQ(TraceContextLink::create(link.get(), nullptr, options)->getRawTraceState(),
                      c.others)
                << c.state;
        }
    }
}

TEST(TraceContextLinkTest, TracestateSplitsAndForeignEntries)
{
    EXPECT_EQ(TraceContextLink::splitTraceState("a=1,1a-2b@zq=ra4;x,b=2", "1a-2b@zq"),
              (std::pair<std::string, std::string>{"a=1,b=2", "ra4;x"}));
    EXPECT_EQ(TraceContextLink::splitTraceState("a=1,1a-2b@zq=v", "1a-2b@zq"),
              (std::pair<std::string, std::string>{"a=1", "v"}));
    // Another tenant whose key merely ends like ours is not our entry.
    EXPECT_EQ(TraceContextLink::splitTraceState("b1a-2b@zq=v", "1a-2b@zq").second, "");

    auto foreign = TraceContextLink::foreignFromTraceStateString("1a-2b@zq=", "x=1,5-6@zq=ra4;y");
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->toDebugString(), "ForeignLink[5-6@zq=ra4;y]");
    EXPECT_FALSE(TraceContextLink::foreignFromTraceStateString("1a-2b@zq=", "1a-2b@zq=ra4;y"));
    EXPECT_FALSE(TraceContextLink::foreignFromTraceStateString("1a-2b@zq=", "zq=1"));

    // The own entry of the tracestate becomes the own link; the others stay.
    const std::string own = ZemboLink::create(ownIds(), 17)->toTagText(0, Link::TAG_TEXT_ENTRY);
    const std::string state = "a=1," + own + ",b=2";
    auto link = linktagtest::readTextTags(nullptr, TRACE_PARENT_LINK_KINDS, state.c_str());
    ASSERT_TRUE(link);
    EXPECT_EQ(link->getLinkType(), Link::TYPE_FW2);
    EXPECT_EQ(link->getRawTraceState(), "a=1,b=2");
    // A vendor text "ra4;..." with a traceparent is read as W3C trace context.
    auto w3c = linktagtest::readTextTags("ra4;9;abc;5;3;0;1;7", TRACE_PARENT_LINK_KINDS);
    EXPECT_EQ(w3c->getFlagWord() & 0xFF, Link::TYPE_TRACE_CONTEXT);
}

TEST(TraceContextLinkTest, OutgoingTracestateKeepsOwnEntryFirstAndCutsAt32)
{
    std::string incoming;
    for (int i = 0; i < 40; ++i) {
        incoming += (i ? "," : "") + std::string("k") + std::to_string(i) + "=v";
    }
    auto parent = linktagtest::readTextTags(nullptr, TRACE_PARENT_LINK_KINDS, incoming.c_str());
    ASSERT_TRUE(parent);
    TraceContextLink::CreationOptions options;
    options.traceId = parent->getTraceId();
    auto out = TraceContextLink::create(parent.get(), ZemboLink::create(ownIds(), 17), options);
    const std::string text = out->getTraceState(nullptr, 0).text();
    EXPECT_EQ(text.rfind("1a-2b@zq=fw2;", 0), 0u) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '='), 32);
    EXPECT_NE(text.find(",k0=v,k1=v"), std::string::npos);
    EXPECT_EQ(text.find("k31="), std::string::npos);
    EXPECT_EQ(out->getTraceParent(nullptr).text().substr(0, 36),
              std::string(TRACE_PARENT_LINK_KINDS).substr(0, 36));
}

// The writers that fill their targets in place give what the getters return, character set
// and flag included, whatever the targets held, for W3C links with and without an own link and
// with and without the request's texts.
TEST(TraceContextLinkTest, InPlaceWritersGiveWhatTheGettersReturn)
{
    const std::string ownUpstream = "1a-2b@zq=ra4;9;abc;5;3;0;0;7";
    const std::string received = "congo=t61rcWkgMzE," + ownUpstream + ",rojo=1";
    const auto read = [&](const char* vendor, const std::string& traceState) {
        return std::shared_ptr<Link>(
            linktagtest::readTextTags(vendor, TRACE_PARENT_LINK_KINDS, traceState.c_str()));
    };
    const std::shared_ptr<Link> parent = read(nullptr, received);
    ASSERT_TRUE(parent);
    TraceContextLink::CreationOptions options;
    options.traceId = parent->getTraceId();
    const std::shared_ptr<Link> links[] = {
        parent,
        TraceContextLink::create(parent.get(), ra4WithPayload(), options),
        TraceContextLink::create(parent.get(), nullptr, options),
        TraceContextLink::create(parent.get(), ZemboLink::create(ownIds(), 17), options),
        TraceContextLink::create(nullptr, ra4WithPayload(), options),
        // No W3C trace id: no traceparent.
        TraceContextLink::create(nullptr, ZemboLink::create(ownIds(), 17), {}),
        read("FW2;43;9;2748;5;17;26", received),
    };
    // Lists at the member limit with the own entry among them, and lists with members a W3C
    // list may not hold.
    std::string full = ownUpstream;
    for (int i = 1; i < 32; ++i) {
        full += ",k" + std::to_string(i) + "=" + std::to_string(i);
    }
    const std::string invalid = "a=1,,Bad Key=2, b=3," + ownUpstream + ",a=4";
    const std::shared_ptr<Link> childrenOf[] = {read(nullptr, full), read(nullptr, invalid)};
    std::vector<std::shared_ptr<Link>> all(std::begin(links), std::end(links));
    for (const std::shared_ptr<Link>& p : childrenOf) {
        ASSERT_TRUE(p);
        TraceContextLink::CreationOptions childOptions;
        childOptions.traceId = p->getTraceId();
        all.push_back(TraceContextLink::create(p.get(), ra4WithPayload(), childOptions));
    }
    std::optional<Link::ExternalTraceContextData> requests[] = {
        std::nullopt,
        Link::ExternalTraceContextData::fromTexts(TRACE_PARENT_LINK_KINDS, received.c_str()),
        Link::ExternalTraceContextData::fromTexts(TRACE_PARENT_LINK_KINDS, "rojo=2"),
        Link::ExternalTraceContextData::fromTexts("not a traceparent", received.c_str()),
        Link::ExternalTraceContextData::fromTexts(TRACE_PARENT_LINK_KINDS, full.c_str()),
        Link::ExternalTraceContextData::fromTexts(TRACE_PARENT_LINK_KINDS, invalid.c_str()),
    };
    int index = 0;
    for (const std::shared_ptr<Link>& link : all) {
        ASSERT_TRUE(link);
        int request = 0;
        for (const auto& r : requests) {
            const Link::ExternalTraceContextData* ext = r ? &*r : nullptr;
            for (const std::uint32_t opts : {0u, std::uint32_t{Link::OMIT_TRACE_ID}, 1u}) {
                SCOPED_TRACE(::testing::Message() << "link " << index << ", request " << request
                                                  << ", options " << opts);
                basics::string::EncodedString traceParent("stale", util::ccsid::UTF8);
                traceParent.setFlag(true);
                link->writeTraceParentInto(traceParent, ext);
                EXPECT_EQ(traceParent, link->getTraceParent(ext));
                basics::string::EncodedString traceState("stale,list", util::ccsid::UTF8);
                basics::string::EncodedString vendorTag("stale", util::ccsid::UTF8);
                traceState.setFlag(true);
                vendorTag.setFlag(true);
                link->writeTraceStateAndVendorTag(ext, opts, traceState, vendorTag);
                EXPECT_EQ(traceState, link->getTraceState(ext, opts));
                EXPECT_EQ(vendorTag, link->toString());
            }
            ++request;
        }
        ++index;
    }
}

TEST(TagOutputTest, ModesDecideWhatIsWritten)
{
    TraceContextLink::CreationOptions options;
    options.traceId = TraceId(TraceId::random());
    options.traceContextMode = 2;
    auto w3cOnly = TraceContextLink::create(nullptr, ZemboLink::create(ownIds(), 17), options);
    basics::string::EncodedString vendor, traceParent;
    Link::SerializedBlobData blob;
    Link::SerializationData data;
    data.vendorTag = &vendor;
    data.traceParent = &traceParent;
    data.blob = &blob;
    EXPECT_TRUE(tagoutput::fillOutgoingTags(*w3cOnly, nullptr, data, false, false));
    EXPECT_TRUE(vendor.empty());
    EXPECT_TRUE(blob.empty());
    EXPECT_EQ(traceParent.length(), 55u);
    EXPECT_TRUE(
        tagoutput::getTagTextByKind(*w3cOnly, TagKind::VOSTRELAN, false, false).first.empty());

    auto own = ZemboLink::create(ownIds(), 17); // mode 0
    traceParent = {};
    EXPECT_TRUE(tagoutput::fillOutgoingTags(*own, nullptr, data, false, false));
    EXPECT_TRUE(traceParent.empty());
    EXPECT_EQ(vendor.text(), own->toString().text());
    EXPECT_EQ(blob.size(), 28u);
    // A blob already there is not made again.
    blob.bytes = "x";
    tagoutput::fillOutgoingTags(*own, nullptr, data, false, false);
    EXPECT_EQ(blob.bytes, "x");
}

TEST(ResponseTaggingHeadersTest, CreatedOnlyForValidIds)
{
    const TraceId traceId(TraceId::Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    EXPECT_FALSE(tagoutput::createResponseTaggingHeaders(TENANT_LINK_KINDS, CLUSTER_LINK_KINDS,
                                                         traceId, SpanId{}, 1));
    EXPECT_FALSE(tagoutput::createResponseTaggingHeaders(TENANT_LINK_KINDS, CLUSTER_LINK_KINDS,
                                                         TraceId(), SpanId{1}, 1));
    auto headers = tagoutput::createResponseTaggingHeaders(
        TENANT_LINK_KINDS, CLUSTER_LINK_KINDS, traceId, SpanId{0, 0, 0, 0, 0, 0, 0, 2}, 0);
    ASSERT_TRUE(headers);
    EXPECT_EQ(headers->toString(),
              "RTH=[(traceresponse=['00-00000000000000000000000000000001-0000000000000002-00' ])"
              "(x-zq-tracestate=['1a-2b@zq' ])]");
    EXPECT_EQ(headers->checkContent(), ResponseTaggingHeaders::Content::OK);
}

TEST(ResponseTaggingHeadersTest, CheckContentCutsAtCommaOrSemicolon)
{
    using Content = ResponseTaggingHeaders::Content;
    using basics::string::EncodedString;
    struct Case {
        const char* name;
        const char* value;
        Content content;
        const char* kept;
    };
    const Case cases[] = {
        {"X-ZQ-TraceState", "1a-2b@zq,5-6@zq", Content::COMMA_SEPARATED_TRACESTATE_IDS, "1a-2b@zq"},
        {"x-zq-tracestate", "1a-2b@zq;x", Content::COMMA_SEPARATED_TRACESTATE_IDS, "1a-2b@zq"},
        {"x-zq-tracestate", "1a-2b", Content::NO_ZQ_TRACESTATE_ID, "1a-2b"},
        {"x-zq-tracestate", "", Content::EMPTY, ""},
        {"", "v", Content::EMPTY, "v"},
        {"other", "plain", Content::OK, "plain"},
    };
    for (const Case& c : cases) {
        ResponseTaggingHeaders headers;
        headers.add(EncodedString(c.name, util::ccsid::UTF8), EncodedString(c.value));
        EXPECT_EQ(headers.checkContent(), c.content) << c.name << " " << c.value;
        EXPECT_EQ(headers.headers().begin()->second.front().text(), c.kept);
    }
    EXPECT_STREQ(ResponseTaggingHeaders::toString(static_cast<Content>(9)), "invalid Content enum");
}

TEST(ZemboV4LinkTest, OutgoingTagIdsCarryTheDepthOn)
{
    const auto ids = ownIds();
    EXPECT_EQ(deriveOutgoingTagIds(false, ids, {3, 1, 1}, 1),
              (std::pair<Link::TagDepthInfo, std::int32_t>{Link::TagDepthInfo{}, 0}));
    // A negative depth starts again at 1; missing entry ids become this agent's and path's.
    EXPECT_EQ(deriveOutgoingTagIds(true, ids, {-5, 0xFFFFFFFFu, 0}, 1),
              (std::pair<Link::TagDepthInfo, std::int32_t>{{1, 0xabc, 5}, 1}));
    EXPECT_EQ(deriveOutgoingTagIds(true, ids, {3, 0x77, 9}, 0),
              (std::pair<Link::TagDepthInfo, std::int32_t>{{4, 0x77, 9}, 0}));
}

TEST(TagOutputTest, TraceIdConsistencyOfPathAndLink)
{
    const TraceId pathId = TraceId::random();
    auto fw2 = ZemboLink::create(ownIds(), 1);
    EXPECT_FALSE(tagoutput::checkTraceIdConsistency(*fw2, nullptr));
    EXPECT_FALSE(tagoutput::checkTraceIdConsistency(*fw2, &pathId));

    auto ra4 =
        ZemboV4Link::create(ownIds(), 1, 1, {}, 0, nullptr, TraceId(pathId), std::nullopt, {});
    EXPECT_FALSE(tagoutput::checkTraceIdConsistency(*ra4, &pathId));
    const TraceId other = TraceId::random();
    EXPECT_THAT(*tagoutput::checkTraceIdConsistency(*ra4, &other),
                testing::StartsWith("Path has traceId=(" + other.toString() +
                                    "), not equal to link's traceId VostrelanV4Link["));
    EXPECT_THAT(*tagoutput::checkTraceIdConsistency(*ra4, nullptr),
                testing::StartsWith("Path has no traceId, but link has "));
    ra4->setTraceId(std::nullopt);
    EXPECT_THAT(*tagoutput::checkTraceIdConsistency(*ra4, &pathId),
                testing::HasSubstr("but link hasn't"));
}

TEST(LinkTest, EveryKindAnswersLogTextAndMobileTagThroughTheBase)
{
    const std::uint8_t blob[] = {0xca, 0xfe};
    struct Case {
        std::shared_ptr<const Link> link;
        std::string logText;
        std::optional<std::string_view> mobileTag;
    };
    const Case cases[] = {
        {ZemboLink::create(ownIds(), Link::makeLinkIdWord(17, false, 2)),
         "VostrelanLink[agentId(0x00000abc)tagId(5)linkId(268435473)]", std::nullopt},
        {ZemboV3Link::create(ownIds(), Link::makeLinkIdWord(17, true, 0), 99),
         "VostrelanV3Link[agentId(0x00000abc)tagId(5)linkId(-2147483631)]", std::nullopt},
        {ZemboV4Link::create(ownIds(), 17, 0, {}, 0, nullptr, std::nullopt, std::nullopt, {}),
         "VostrelanV4Link[agentId(0x00000abc)tagId(5)linkId(17)]", std::nullopt},
        {CustomLink::create(0, blob, sizeof blob), "CustomLink[GENERIC,cafe]", std::nullopt},
        {ForeignLink::create("other=1", 1209), "ForeignLink[other=1]", std::nullopt},
        {MobileV3::create("MT_3_7_aaaa_bbbb-cccc", 1209), "MobileV3Link[MT_3_7_aaaa_bbbb-cccc]",
         "aaaa_bbbb"},
        // A mobile tag without tag id part still answers, with an empty view.
        {MobileV3::create("MT_3_42_abcdefghijklm", 1209), "MobileV3Link[MT_3_42_abcdefghijklm]",
         ""},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(c.link);
        SCOPED_TRACE(c.logText);
        EXPECT_EQ(c.link->toLogString(), c.logText);
        EXPECT_EQ(c.link->getMobileTag(), c.mobileTag);
    }

    // The trace-context link logs what its debug text shows, its own link included.
    auto traceContext = linktagtest::readTextTags("FW2;43;9;2748;5;17;26", TRACE_PARENT_LINK_KINDS);
    ASSERT_TRUE(traceContext);
    ASSERT_NE(dynamic_cast<const TraceContextLink*>(traceContext.get()), nullptr);
    EXPECT_EQ(traceContext->toLogString(), traceContext->toDebugString());
    EXPECT_THAT(traceContext->toLogString(), testing::HasSubstr("VostrelanLink[FW2;43;9;2748"));
    EXPECT_FALSE(traceContext->getMobileTag());
}

} // namespace
