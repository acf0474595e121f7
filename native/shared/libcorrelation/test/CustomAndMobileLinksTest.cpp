// Custom tags (opaque bytes a sensor hands in with a custom link type) and mobile tags ("MT_3"):
// the links they make, what they write into the sub-path metadata, and malformed inputs.

#include "../../libprotostream/test/WireReader.h"

#include <correlation/linking/CustomLink.h>
#include <correlation/linking/IncomingTags.h>
#include <correlation/linking/Link.h>
#include <correlation/linking/MobileV3.h>
#include <correlation/linking/ZemboV4Link.h>

#include <agent/communication/SendContext.h>
#include <protostream/OutputBuffer.h>
#include <protostream/subpath/SubPathProtocol.proto.h>
#include <util/BaseException.h>
#include <util/UnsupportedOperationException.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace correlation;

constexpr std::int32_t TENANT_CUSTOM_AND_MOBILE_LINKS = 0x1a;
constexpr std::int32_t CLUSTER_CUSTOM_AND_MOBILE_LINKS = 0x2b;
const std::string TAG_BYTES("\x01\x00\xfe\x7f", 4);

const std::uint8_t* bytes(const std::string& text)
{
    return reinterpret_cast<const std::uint8_t*>(text.data());
}

std::vector<wire::Field> metadataOf(const Link& link)
{
    protostream::OutputBuffer buffer(64);
    {
        protostream::protocols::messages::SubPathMetaDataMessageEncoder meta(buffer);
        link.fillProtostream(meta);
    }
    return wire::parse(wire::finished(buffer));
}

const wire::Field* field(const std::vector<wire::Field>& fields, std::uint32_t number)
{
    for (const wire::Field& f : fields) {
        if (f.number == number) {
            return &f;
        }
    }
    return nullptr;
}

TEST(CustomLinkTest, EachTypeGivesATypedBlobNameAndMetadata)
{
    struct Case {
        std::int8_t type;
        const char* name;
    };
    for (const Case& c : {Case{0, "GENERIC"}, Case{1, "IBMMQ"}, Case{2, "IBMMQ_IMS_IGNORE_QNAME"},
                          Case{7, "NOTYPE"}}) {
        SCOPED_TRACE(c.name);
        const auto link = CustomLink::create(c.type, bytes(TAG_BYTES), TAG_BYTES.size());
        ASSERT_TRUE(link);
        EXPECT_EQ(link->getLinkType(), Link::TYPE_CUSTOM);
        EXPECT_EQ(link->getFlagWord(), 10u | Link::FLAG_FORWARDS_CUSTOM_BLOB);
        EXPECT_EQ(*link->getPayloadBlob(), TAG_BYTES);
        EXPECT_EQ(*link->getTypedCustomBlob(),
                  std::string(1, static_cast<char>(c.type)) + TAG_BYTES);
        EXPECT_EQ(link->toDebugString(), std::string("CustomLink[") + c.name + ",0100fe7f]");
        EXPECT_EQ(link->toString().text(), "0100fe7f");
        EXPECT_EQ(link->toString().ccsid(), 367);
        EXPECT_TRUE(link->toTagText(0, Link::TAG_TEXT_ENTRY).empty());
        EXPECT_NE(link->getHash(), 0u);
        EXPECT_THROW((void)link->getServerId(), util::UnsupportedOperationException);

        // The metadata carries the raw bytes and the type as a number, even an unnamed one.
        const auto meta = metadataOf(*link);
        ASSERT_NE(field(meta, 8), nullptr);
        EXPECT_EQ(field(meta, 8)->bytes, TAG_BYTES);
        ASSERT_NE(field(meta, 23), nullptr);
        EXPECT_EQ(field(meta, 23)->value, static_cast<std::uint64_t>(c.type));

        // A copy shares the bytes and has no handle.
        link->setHandle(42);
        const auto copy = link->clone();
        EXPECT_EQ(copy->getHandle(), INVALID_LINK);
        EXPECT_EQ(copy->getTypedCustomBlob(), link->getTypedCustomBlob());
        EXPECT_EQ(copy->getHash(), link->getHash());
    }
}

TEST(CustomLinkTest, NoBytesNoLinkAndTheBlobLimitIsExact)
{
    EXPECT_FALSE(CustomLink::create(0, nullptr, 4));
    EXPECT_FALSE(CustomLink::create(0, bytes(TAG_BYTES), 0));

    const auto link = CustomLink::create(1, bytes(TAG_BYTES), TAG_BYTES.size());
    EXPECT_TRUE(link->toBlob(3).empty());
    EXPECT_EQ(link->toBlob(4).bytes, TAG_BYTES);
    EXPECT_FALSE(link->toBlob(4).omitted);
}

TEST(CustomLinkTest, DispatchingAttributeKeysFollowTheCustomType)
{
    struct Case {
        std::int8_t type;
        std::int32_t key;
        std::int32_t mapped; // -1: refused
    };
    const std::vector<Case> cases{
        {0, 1, 1}, {0, 2, 2}, {1, 1, 3}, {1, 2, 4}, {1, 9, 9}, {2, 1, 5}, {2, 2, -1}, {2, 9, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int{c.type} << "/" << c.key);
        const auto link = CustomLink::create(c.type, bytes(TAG_BYTES), TAG_BYTES.size());
        agent::communication::SendContext context;
        if (c.mapped < 0) {
            EXPECT_THROW(link->addTo(c.key, context), util::BaseException);
            EXPECT_TRUE(context.attributes.empty());
            continue;
        }
        link->addTo(c.key, context);
        ASSERT_EQ(context.attributes.size(), 1u);
        const auto& attribute = context.attributes[0];
        EXPECT_EQ(std::get<agent::communication::SendContext::EnumKey>(attribute.key).value,
                  c.mapped);
        EXPECT_EQ(std::get<agent::communication::SendContext::Bytes>(attribute.value),
                  agent::communication::SendContext::Bytes(TAG_BYTES.begin(), TAG_BYTES.end()));
    }
}

TEST(CustomLinkTest, Ra4TagOfACustomParentForwardsTheTypedBlob)
{
    const auto parent = CustomLink::create(1, bytes(TAG_BYTES), TAG_BYTES.size());
    ZemboLinkBase::OutgoingTagIds ids{5, 9, 2748, CLUSTER_CUSTOM_AND_MOBILE_LINKS,
                                      TENANT_CUSTOM_AND_MOBILE_LINKS};
    const auto link =
        ZemboV4Link::create(ids, 3, 7, {}, 0, parent.get(), std::nullopt, std::nullopt, {});
    ASSERT_TRUE(link->getPayloadBlob());
    EXPECT_EQ(*link->getPayloadBlob(), "\x01" + TAG_BYTES);

    // The next process reads it back in the binary and in the header form.
    const std::string blob = link->toBlob(16384).bytes;
    const auto fromBinary = Link::fromBlob(
        TENANT_CUSTOM_AND_MOBILE_LINKS, CLUSTER_CUSTOM_AND_MOBILE_LINKS, bytes(blob), blob.size());
    ASSERT_TRUE(fromBinary);
    ASSERT_TRUE(fromBinary->getPayloadBlob());
    EXPECT_EQ(*fromBinary->getPayloadBlob(), "\x01" + TAG_BYTES);
    const std::string text = link->toString().text();
    const auto fromText = Link::fromString(
        TENANT_CUSTOM_AND_MOBILE_LINKS, CLUSTER_CUSTOM_AND_MOBILE_LINKS, text.c_str(), text.size());
    ASSERT_TRUE(fromText);
    ASSERT_TRUE(fromText->getPayloadBlob());
    EXPECT_EQ(*fromText->getPayloadBlob(), "\x01" + TAG_BYTES);
}

TEST(MobileV3Test, TagsAreReadOrRefused)
{
    struct Case {
        const char* text;
        bool valid;
        std::int32_t serverId;
        const char* mobileTag;
    };
    const std::vector<Case> cases{
        {"MT_3_123_appid_visit-0123456789", true, 123, "appid_visit"},
        {"MT_3_7_aaaa_bbbb_cccc-dddd", true, 7, "aaaa_bbbb"},  // the underscore comes first
        {"MT_3_7_aaaa_bbbb-cc_dd", true, 7, "aaaa_bbbb"},      // the dash comes first
        {"MT_3_42_abcdefghijklm", true, 42, ""},               // no second underscore
        {"MT_3_42_abcd_efghijklm", true, 42, ""},              // nothing ends the tag id
        {"MT_3_x1_appid_visit-01234", true, 0, "appid_visit"}, // server id not a number
        {"MT_3_99999999999_a_b-c", true, 0, "a_b"},            // server id out of range
        {"MT_3_12345678901234", true, 0, ""},                  // out of range, no underscore
        {"MT_3_1_appid_vi-2", false, 0, ""},                   // 17 characters
        {"MT_3_123_appid_visit_0", false, 0, ""},              // ends "_0"
        {"MT_2_123_appid_visit-0123", false, 0, ""},
        {"", false, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto link = MobileV3::create(c.text, 1209);
        ASSERT_EQ(link != nullptr, c.valid);
        if (!link) {
            continue;
        }
        EXPECT_EQ(link->getLinkType(), Link::TYPE_MOBILE);
        EXPECT_EQ(link->getServerId(), c.serverId);
        EXPECT_EQ(link->getMobileTag(), c.mobileTag);
        EXPECT_EQ(link->toDebugString(), std::string("MobileV3Link[") + c.text + "]");
        EXPECT_EQ(link->toString().text(), c.text);
        EXPECT_TRUE(link->toBlob(16384).empty());
        EXPECT_TRUE(link->toTagText(0, Link::TAG_TEXT_ENTRY).empty());
    }
    EXPECT_FALSE(MobileV3::create("MT_3_123_appid_visit-0123456789", 0)) << "encoding 0";
}

TEST(MobileV3Test, IncomingTagsMakeAMobileLinkNotAForeignOne)
{
    const std::string text = "MT_3_123_appid_visit-0123456789";
    IncomingTags tags;
    tags.vendorTag = text.c_str();
    const auto link = Link::fromIncomingTags(TENANT_CUSTOM_AND_MOBILE_LINKS,
                                             CLUSTER_CUSTOM_AND_MOBILE_LINKS, tags);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->getLinkType(), Link::TYPE_MOBILE);
    EXPECT_EQ(link->getFlagWord(), 5u | 0x800u | 0x200u | 0x100u);
    EXPECT_EQ(link->getServerId(), 123);
    EXPECT_EQ(link->getHash(), MobileV3::create(text, 1209)->getHash());
    EXPECT_NE(link->getHash(), MobileV3::create(text, 819)->getHash()) << "encoding counts";

    // A malformed mobile tag is still carried, as a foreign tag.
    tags.vendorTag = "MT_3_123_appid_visit_0";
    EXPECT_EQ(Link::fromIncomingTags(TENANT_CUSTOM_AND_MOBILE_LINKS,
                                     CLUSTER_CUSTOM_AND_MOBILE_LINKS, tags)
                  ->getLinkType(),
              Link::TYPE_FOREIGN);

    // The same text as a binary tag.
    const auto fromBlob = Link::fromBlob(TENANT_CUSTOM_AND_MOBILE_LINKS,
                                         CLUSTER_CUSTOM_AND_MOBILE_LINKS, bytes(text), text.size());
    ASSERT_TRUE(fromBlob);
    EXPECT_EQ(fromBlob->getLinkType(), Link::TYPE_MOBILE);
}

TEST(MobileV3Test, MetadataHoldsTheTextAndOnlyAnEncodingOtherThanUtf8)
{
    const std::string text = "MT_3_123_appid_visit-0123456789";
    for (const std::uint16_t encoding : {std::uint16_t{1209}, std::uint16_t{819}}) {
        SCOPED_TRACE(encoding);
        const auto meta = metadataOf(*MobileV3::create(text, encoding));
        ASSERT_EQ(meta.size(), 1u);
        EXPECT_EQ(meta[0].number, 24u);
        const auto nested = wire::parse(meta[0].bytes);
        ASSERT_NE(field(nested, 2), nullptr);
        EXPECT_EQ(field(nested, 2)->bytes, text);
        if (encoding == 1209) {
            EXPECT_EQ(field(nested, 1), nullptr);
        } else {
            ASSERT_NE(field(nested, 1), nullptr);
            EXPECT_EQ(field(nested, 1)->value, 819u);
        }
    }
}

} // namespace
