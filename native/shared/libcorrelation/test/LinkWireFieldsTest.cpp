// What links write into the sub-path metadata and into the link node that carries them, read
// back with the wire reader; the span-id pair, the alternate ids, capture reasons and
// dispatching attributes of ra4 and trace-context links.

#include "../../libprotostream/test/WireReader.h"
#include "LinkTagTestSupport.h"

#include <correlation/linking/CustomLink.h>
#include <correlation/linking/ForeignLink.h>
#include <correlation/linking/IncomingTags.h>
#include <correlation/linking/MobileV3.h>
#include <correlation/linking/TraceContextLink.h>
#include <correlation/linking/ZemboLink.h>
#include <correlation/linking/ZemboV4Link.h>

#include <agent/communication/SendContext.h>
#include <protostream/OutputBuffer.h>
#include <protostream/subpath/SubPathProtocol.proto.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace correlation;

constexpr const char* TRACE_PARENT_LINK_WIRE =
    "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
const SpanId OWN_SPAN_LINK_WIRE{1, 1, 1, 1, 1, 1, 1, 1};
const TraceId::Bytes OWN_TRACE_LINK_WIRE{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

std::shared_ptr<ZemboV4Link> ra4Link(std::optional<SpanId> spanId,
                                     std::shared_ptr<const std::string> blob = nullptr)
{
    ZemboV4Link::Payload payload;
    payload.traceId = TraceId(OWN_TRACE_LINK_WIRE);
    payload.spanId = spanId;
    payload.blob = std::move(blob);
    payload.captureReasons = {1, 3, 0, 0, 0, 0, 0, 0, 0, 2};
    ZemboLinkBase::IdBlock ids = linktagtest::ownTagIds().toIdBlock(17, 7);
    ids[ZemboLinkBase::VERSION] = 4;
    return std::make_shared<ZemboV4Link>(ids, std::move(payload));
}

std::unique_ptr<TraceContextLink> incoming(const char* vendor, const char* traceParent,
                                           const char* traceState = nullptr)
{
    std::unique_ptr<Link> link = linktagtest::readTextTags(vendor, traceParent, traceState);
    EXPECT_EQ(link->getFlagWord() & 0xFFu, Link::TYPE_TRACE_CONTEXT);
    return std::unique_ptr<TraceContextLink>(static_cast<TraceContextLink*>(link.release()));
}

/// "<number>:<value>" per field in field-number order (the order of the fields of one
/// message carries no meaning); bytes as hex, the nested message 25 opened.
std::string fieldsText(std::vector<wire::Field> fields)
{
    std::stable_sort(fields.begin(), fields.end(), [](const wire::Field& a, const wire::Field& b) {
        return a.number < b.number;
    });
    std::string text;
    for (const wire::Field& f : fields) {
        if (!text.empty()) {
            text += ' ';
        }
        text += std::to_string(f.number) + ':';
        if (f.wireType != 2) {
            text += std::to_string(f.value);
        } else if (f.number == 25) {
            text += '{' + fieldsText(wire::parse(f.bytes)) + '}';
        } else {
            text += wire::hex(f.bytes);
        }
    }
    return text;
}

std::string nodePart(const Link& link, LinkNodeVersion version)
{
    protostream::OutputBuffer buffer(64);
    {
        protostream::protocols::messages::NodeMessageEncoder node(buffer);
        link.fillProtostream(version, node);
    }
    return fieldsText(wire::parse(wire::finished(buffer)));
}

std::string metadata(const Link& link)
{
    protostream::OutputBuffer buffer(64);
    {
        protostream::protocols::messages::SubPathMetaDataMessageEncoder meta(buffer);
        link.fillProtostream(meta);
    }
    return fieldsText(wire::parse(wire::finished(buffer)));
}

const std::string OWN_SPAN_HEX = "01 01 01 01 01 01 01 01";
const std::string PARENT_HEX = "b7 ad 6b 71 69 20 33 31";
const std::string W3C_TRACE_HEX = "0a f7 65 19 16 cd 43 dd 84 48 eb 21 1c 80 31 9c";
const std::string OWN_TRACE_HEX = "01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10";

TEST(LinkWireFieldsTest, LinkNodePartOfEachKindAndVersion)
{
    auto marked = ra4Link(OWN_SPAN_LINK_WIRE);
    marked->setLinkByte(1);
    auto noParent = ra4Link(OWN_SPAN_LINK_WIRE);
    noParent->setFlag(Link::FLAG_NO_W3C_PARENT);
    auto tcMarked = incoming("FW2;43;9;2748;5;17;26", TRACE_PARENT_LINK_WIRE);
    tcMarked->setLinkByte(1);
    TraceContextLink::CreationOptions plain;
    plain.traceId = TraceId(OWN_TRACE_LINK_WIRE);
    plain.spanId = SpanId{0, 0, 0, 0, 0, 0, 0, 3};

    struct Case {
        const char* name;
        std::shared_ptr<const Link> link;
        LinkNodeVersion version;
        std::string expected;
    };
    const Case cases[] = {
        {"fw2", ZemboLink::create(linktagtest::ownTagIds(), 17), LinkNodeVersion::V1, "11:17"},
        {"ra4 v0", ra4Link(OWN_SPAN_LINK_WIRE), LinkNodeVersion::V0, "11:17 81:" + OWN_SPAN_HEX},
        {"ra4 v1", ra4Link(OWN_SPAN_LINK_WIRE), LinkNodeVersion::V1, "11:17 91:1"},
        {"ra4 v1 marked", marked, LinkNodeVersion::V1, "11:17 81:" + OWN_SPAN_HEX},
        {"ra4 no W3C parent", noParent, LinkNodeVersion::V0, "11:17"},
        {"ra4 zero span id", ra4Link(SpanId{}), LinkNodeVersion::V0, "11:17"},
        {"ra4 no span id", ra4Link(std::nullopt), LinkNodeVersion::V1, "11:17"},
        {"custom type 7",
         CustomLink::create(7, reinterpret_cast<const std::uint8_t*>("\x01\xfe"), 2),
         LinkNodeVersion::V0, "12:01 fe 74:7"},
        {"mobile", MobileV3::create("MT_3_123_appid_visit-0123456789", 1209), LinkNodeVersion::V0,
         ""},
        {"foreign", ForeignLink::create(std::string("x"), 1209), LinkNodeVersion::V0, ""},
        // The own link leaves the span id to the trace-context link that embeds it.
        {"w3c around fw2 v0", incoming("FW2;43;9;2748;5;17;26", TRACE_PARENT_LINK_WIRE),
         LinkNodeVersion::V0, "11:17 81:" + PARENT_HEX},
        {"w3c around fw2 v1", incoming("FW2;43;9;2748;5;17;26", TRACE_PARENT_LINK_WIRE),
         LinkNodeVersion::V1, "11:17 91:1"},
        {"w3c marked v1", std::move(tcMarked), LinkNodeVersion::V1, "11:17 81:" + PARENT_HEX},
        {"w3c around ra4", TraceContextLink::create(nullptr, ra4Link(OWN_SPAN_LINK_WIRE), plain),
         LinkNodeVersion::V0, "11:17 81:00 00 00 00 00 00 00 03"},
        {"w3c alone", incoming(nullptr, TRACE_PARENT_LINK_WIRE), LinkNodeVersion::V0,
         "81:" + PARENT_HEX},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(c.link) << c.name;
        EXPECT_EQ(nodePart(*c.link, c.version), c.expected) << c.name;
    }
}

TEST(LinkWireFieldsTest, SubPathMetadataOfRa4AndTraceContextParents)
{
    // ra4 with entry ids and a span id: parent ids, entry ids, the W3C parent and the span id.
    ZemboV4Link::Payload payload;
    payload.tagDepth = {2, 0x77, 4};
    payload.traceId = TraceId(OWN_TRACE_LINK_WIRE);
    payload.spanId = OWN_SPAN_LINK_WIRE;
    ZemboLinkBase::IdBlock ids = linktagtest::ownTagIds().toIdBlock(17, 7);
    ids[ZemboLinkBase::VERSION] = 4;
    const ZemboV4Link ra4(ids, payload);
    EXPECT_EQ(metadata(ra4), "5:2748 6:5 7:17 11:119 12:4 25:{2:" + OWN_TRACE_HEX +
                                 " 3:" + OWN_SPAN_HEX + "} 27:" + OWN_SPAN_HEX);

    // Embedded in trace context, the ra4 link leaves the parent to the W3C link; the W3C trace
    // id differs from the own one and goes as the alternate trace id.
    const std::string header = ra4.toString().text();
    auto around = incoming(header.c_str(), TRACE_PARENT_LINK_WIRE);
    ASSERT_EQ(around->getLinkType(), Link::TYPE_RA4);
    EXPECT_EQ(metadata(*around), "5:2748 6:5 7:17 11:119 12:4 25:{2:" + OWN_TRACE_HEX + " 3:" +
                                     PARENT_HEX + "} 27:" + OWN_SPAN_HEX + " 30:" + W3C_TRACE_HEX);

    // W3C alone: the parent, no alternate trace id.
    EXPECT_EQ(metadata(*incoming(nullptr, TRACE_PARENT_LINK_WIRE)),
              "25:{2:" + W3C_TRACE_HEX + " 3:" + PARENT_HEX + "}");
}

TEST(LinkWireFieldsTest, SpanIdPairAndAlternateIds)
{
    const std::string ra4Header = ra4Link(OWN_SPAN_LINK_WIRE)->toString().text();
    auto withRa4 = incoming(ra4Header.c_str(), TRACE_PARENT_LINK_WIRE);
    const SpanId parent{0xb7, 0xad, 0x6b, 0x71, 0x69, 0x20, 0x33, 0x31};
    EXPECT_EQ(withRa4->getSpanIdPair(), (Link::SpanIdPair{OWN_SPAN_LINK_WIRE, parent}));
    EXPECT_EQ(*withRa4->getTraceId(), TraceId(OWN_TRACE_LINK_WIRE));
    ASSERT_TRUE(withRa4->getAlternateTraceId());
    EXPECT_EQ(withRa4->getAlternateTraceId()->toString(), "0af7651916cd43dd8448eb211c80319c");
    EXPECT_EQ(withRa4->getSpanId(), OWN_SPAN_LINK_WIRE);
    EXPECT_EQ(withRa4->getAlternateParentSpanId(), parent);
    EXPECT_EQ(withRa4->getCaptureReasons(), (Link::CaptureReasons{1, 3, 0, 0, 0, 0, 0, 0, 0, 2}));

    // An own link without span id or trace id: the W3C ids are the only ones, no alternates.
    auto withFw2 = incoming("FW2;43;9;2748;5;17;26", TRACE_PARENT_LINK_WIRE);
    EXPECT_EQ(withFw2->getSpanIdPair(), (Link::SpanIdPair{std::nullopt, parent}));
    EXPECT_FALSE(withFw2->getAlternateTraceId());
    EXPECT_FALSE(withFw2->getAlternateParentSpanId());
    EXPECT_EQ(withFw2->getCaptureReasons(), Link::CaptureReasons{});

    // Same ids on both sides: nothing alternate either.
    TraceContextLink::CreationOptions options;
    options.traceId = TraceId(OWN_TRACE_LINK_WIRE);
    options.spanId = OWN_SPAN_LINK_WIRE;
    auto same = TraceContextLink::create(nullptr, ra4Link(OWN_SPAN_LINK_WIRE), options);
    EXPECT_FALSE(same->getAlternateTraceId());
    EXPECT_FALSE(same->getAlternateParentSpanId());

    // ra4 alone: its span id when not zero, never a second part; fw2 has neither.
    EXPECT_EQ(ra4Link(OWN_SPAN_LINK_WIRE)->getSpanIdPair(),
              (Link::SpanIdPair{OWN_SPAN_LINK_WIRE, std::nullopt}));
    EXPECT_EQ(ra4Link(SpanId{})->getSpanIdPair(), Link::SpanIdPair{});
    EXPECT_EQ(ZemboLink::create(linktagtest::ownTagIds(), 1)->getSpanIdPair(), Link::SpanIdPair{});
}

TEST(LinkWireFieldsTest, Ra4ForwardsItsCustomBlobAsDispatchingAttribute)
{
    using agent::communication::SendContext;
    struct Case {
        std::string blob;
        DispatchingAttributeKey key;
        std::int32_t expectedKey; // 0: nothing appended
    };
    const Case cases[] = {
        {"\x01tag", 1, 3}, {"\x02tag", 1, 5}, {std::string("\0tag", 4), 1, 1},
        {"\x07tag", 1, 1}, {"\x01tag", 2, 0}, {"", 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blob.empty() ? 0 : c.blob[0]);
        auto link = ra4Link(std::nullopt, std::make_shared<const std::string>(c.blob));
        SendContext context;
        link->addTo(c.key, context);
        // Embedded in trace context the own link answers the same.
        TraceContextLink::CreationOptions options;
        TraceContextLink::create(nullptr, link, options)->addTo(c.key, context);
        if (c.expectedKey == 0) {
            EXPECT_TRUE(context.attributes.empty());
            continue;
        }
        ASSERT_EQ(context.attributes.size(), 2u);
        for (const SendContext::Attribute& attribute : context.attributes) {
            EXPECT_EQ(std::get<SendContext::EnumKey>(attribute.key).value, c.expectedKey);
            EXPECT_EQ(std::get<SendContext::Bytes>(attribute.value),
                      (SendContext::Bytes{'t', 'a', 'g'}));
        }
    }
    // A blob of the type byte alone has no tag bytes to send.
    SendContext context;
    EXPECT_THROW(
        ra4Link(std::nullopt, std::make_shared<const std::string>("\x01"))->addTo(1, context),
        std::out_of_range);
    EXPECT_TRUE(context.attributes.empty());
}

} // namespace
