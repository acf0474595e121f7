// The real-user-monitoring kinds: every value goes out once with the next node message, the
// cookie values and visit ids leave only as the placeholder unless "cookie" is allow-listed,
// the referrer is masked like a URL, and the mobile tag writes nothing at all while unset.

#include "CorrelationFixture.h"

#include "AttachmentRecord.h"

#include <correlation/AttachmentValue.h>
#include <correlation/LoggingFacilities.h>
#include <correlation/attachments/UemAttachments.h>

#include <util/AssertionErrorException.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace uemkindstest {

using attachmentrecord::number;
using attachmentrecord::Record;
using attachmentrecord::text;
using correlation::UemHealthCheckAttachment;
using correlation::UemMobileWebrequestAttachment;
using correlation::UemWebRequestAttachment;

constexpr const char* MASKED = "<masked-value-qv>";

class RealUserMonitoringTest : public ::testing::Test, public correlationtest::CorrelationFixture {
protected:
    // Gives each test a core with the fixture's settings. A test that changes the settings has to
    // call build() again.
    void SetUp() override { build(); }

    // Writes the attachment and returns what was written. Writing also uses up the values, so a
    // second call on the same attachment shows what is left. Callers start nodeField at 0, which
    // then still means that no message was opened.
    Record record(correlation::Attachment& attachment, std::uint32_t* nodeField = nullptr)
    {
        return attachmentrecord::write(*core, attachment, false, nodeField);
    }
    // Sets all seven fields. The request id is 0 on purpose, to tell a set zero from the unset -1.
    void fill(UemWebRequestAttachment& r)
    {
        r.setField(*core, UemWebRequestAttachment::SESSION_COOKIE, text("sid-123"));
        r.setField(*core, UemWebRequestAttachment::PAGE_CONTEXT_COOKIE, text("pc-456"));
        r.setField(*core, UemWebRequestAttachment::REFERRER, text("https://shop.example/?q=1"));
        r.setField(*core, UemWebRequestAttachment::REQUEST_ID, number(0));
        r.setField(*core, UemWebRequestAttachment::RESPONSE_ID, number(7));
        r.setField(*core, UemWebRequestAttachment::VISIT_ID, text("visit-9"));
        r.setField(*core, UemWebRequestAttachment::VISITOR, text("visitor-8"));
    }
};

TEST_F(RealUserMonitoringTest, WebRequestRedactsCookieValuesUnlessAllowListed)
{
    struct Case {
        const char* allowList;
        bool maskQuery;
        const char* cookie;
        const char* pageContext;
        const char* visitId;
        const char* visitor;
        const char* referrer;
    };
    // The second row shows that allow-listing another header does not reveal cookies, and that
    // query masking is a separate switch which touches only the referrer's parameter value.
    const Case cases[] = {
        {"", false, MASKED, MASKED, MASKED, MASKED, "https://shop.example/?q=1"},
        {"authorization", true, MASKED, MASKED, MASKED, MASKED,
         "https://shop.example/?q=<masked-value-qv>"},
        {"cookie", false, "sid-123", "pc-456", "visit-9", "visitor-8",
         "https://shop.example/?q=1"},
    };
    for (const Case& c : cases) {
        config.setString("correlation.masking.credentialHeaderAllowList", c.allowList, 100, false);
        config.setBoolean("correlation.masking.url.queryParameters", c.maskQuery, 100, false);
        // SetUp() has already built a core, so it is built again after the settings change for
        // this row's values to count.
        build();
        // Needs a new attachment per row, because writing empties it.
        UemWebRequestAttachment r;
        fill(r);
        std::uint32_t nodeField = 0;
        const Record out = record(r, &nodeField);
        // 17 is the field of the node message that holds this kind. It differs from the type
        // number 23 that getType() returns.
        EXPECT_EQ(nodeField, 17u);
        EXPECT_EQ(out.textOf(1), c.cookie) << c.allowList;
        EXPECT_EQ(out.textOf(2), c.pageContext) << c.allowList;
        EXPECT_EQ(out.textOf(3), c.referrer) << c.allowList;
        EXPECT_EQ(out.value(4), 0u) << "a request id of 0 is set; only -1 means unset";
        EXPECT_EQ(out.value(5), 7u);
        EXPECT_EQ(out.textOf(6), c.visitId) << c.allowList;
        EXPECT_EQ(out.textOf(7), c.visitor) << c.allowList;
    }
}

TEST_F(RealUserMonitoringTest, WebRequestSendsEachValueOnce)
{
    UemWebRequestAttachment r;
    fill(r);
    EXPECT_EQ(record(r).fields.size(), 7u);

    std::uint32_t nodeField = 0;
    const Record again = record(r, &nodeField);
    EXPECT_EQ(nodeField, 17u) << "the message is opened also when nothing is set";
    EXPECT_TRUE(again.fields.empty());
    // Takes the text of an empty string from the logging helper, so the expectation does not
    // depend on how that helper formats it.
    const std::string e = correlation::logging::getCapturedStringText(util::HashableString());
    EXPECT_EQ(r.toString(), "sessionCookie=" + e + ", pageContextCookie=" + e + ", referrer=" + e +
                                ", requestId=-1, responseId=-1, visitId=" + e + ", visitor=" + e);

    // A cookie known only by its hash carries no text to hide: the hash goes as it is.
    util::HashableString hashed;
    hashed.setHash(0x1234);
    r.setField(*core, UemWebRequestAttachment::SESSION_COOKIE,
               correlation::AttachmentValue::string(hashed));
    r.setField(*core, UemWebRequestAttachment::RESPONSE_ID, number(8));
    const Record third = record(r);
    // A string travels as a nested message whose field 1 is the hash.
    EXPECT_EQ(third.sub(1).value(1), 0x1234u);
    EXPECT_EQ(third.value(5), 8u);
    // The request id was not set again after the first write, so it stays out even though its
    // neighbour is sent.
    EXPECT_FALSE(third.has(4));
}

TEST_F(RealUserMonitoringTest, WebRequestRefusesUnknownIdsAndWrongValues)
{
    UemWebRequestAttachment r;
    // Catches by hand instead of using EXPECT_THROW, as the message text is checked too. Field ids
    // are not message field numbers: id 6 is refused here, yet field 6 of the written message
    // carries the visit id.
    try {
        r.setField(*core, 6, text("x"));
        ADD_FAILURE() << "id 6 is not used";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "invalid ATTACHMENT_FIELD_ID 6 passed to 'UemWebRequestAttachment'");
    }
    // A known id with the wrong kind of value fails as an assertion error, unlike an unknown id,
    // which is an invalid argument.
    EXPECT_THROW(r.setField(*core, UemWebRequestAttachment::REQUEST_ID, text("1")),
                 util::AssertionErrorException);
    EXPECT_THROW(r.setField(*core, UemWebRequestAttachment::VISITOR, number(1)),
                 util::AssertionErrorException);
    // Asking for the name of an unknown id does not throw but returns the number as text.
    EXPECT_EQ(r.getFieldName(6), "6");
    EXPECT_EQ(r.getFieldName(7), "UEMWEBREQUEST_VISITOR");
    EXPECT_EQ(r.getType(), 23);
    EXPECT_FALSE(r.isFinalOnly());
}

TEST_F(RealUserMonitoringTest, MobileTagIsSentOnceAndWithoutOneNothingAtAll)
{
    UemMobileWebrequestAttachment mobile;
    std::uint32_t nodeField = 0;
    const Record none = record(mobile, &nodeField);
    EXPECT_EQ(nodeField, 0u) << "not even an empty message";

    mobile.setField(*core, UemMobileWebrequestAttachment::MOBILE_TAG, text("MT_3_1_2"));
    // Compares only the start, since the rest depends on how captured strings are logged.
    EXPECT_EQ(mobile.toString().rfind("mobileTag=", 0), 0u);
    const Record out = record(mobile, &nodeField);
    EXPECT_EQ(nodeField, 52u);
    EXPECT_EQ(out.textOf(1), "MT_3_1_2");
    // Still 52 from the write before, so it is cleared to make the missing second message visible.
    nodeField = 0;
    record(mobile, &nodeField);
    EXPECT_EQ(nodeField, 0u) << "sent once";
    EXPECT_EQ(mobile.getType(), 38);
    EXPECT_EQ(mobile.getName(), std::string("UemMobileWebrequestAttachment"));
}

TEST_F(RealUserMonitoringTest, HealthCheckSendsTheThreeValuedInjectionStateOnce)
{
    struct Case {
        bool set;
        std::int64_t given;
        std::uint64_t sent; // all bits: not sent
    };
    // Unset sends nothing, 7 is reduced to 1, and 0 is sent as a real 0. Reading an absent field
    // gives all bits set, which is why the first row expects that number.
    const Case cases[] = {{false, 0, ~std::uint64_t{0}}, {true, 7, 1}, {true, 0, 0}};
    for (const Case& c : cases) {
        UemHealthCheckAttachment health;
        if (c.set) {
            health.setField(*core, UemHealthCheckAttachment::IS_INJECTED, number(c.given));
        }
        std::uint32_t nodeField = 0;
        // The write happens inside this expectation and also sets nodeField, so the check of 47
        // must follow it.
        EXPECT_EQ(record(health, &nodeField).value(1), c.sent) << c.given;
        EXPECT_EQ(nodeField, 47u);
        // This second write finds no state left. The message is still opened for an unset state,
        // as the first row shows, but without field 1.
        EXPECT_FALSE(record(health).has(1)) << "back to not known after the write";
    }

    UemHealthCheckAttachment health;
    const std::string e = correlation::logging::getCapturedStringText(util::HashableString());
    // On a new attachment the state is 2, meaning not known, beside 0 and 1 for the known answers.
    EXPECT_EQ(health.toString(), "isInjected=2, injectionFailureReason=0, cookieDomain=" + e +
                                     ", injectionDetailsLog=" + e + ", applicationId=" + e);
    health.setField(*core, UemHealthCheckAttachment::INJECTION_FAILURE_REASON, number(3));
    health.setField(*core, UemHealthCheckAttachment::COOKIE_DOMAIN, text(".example"));
    health.setField(*core, UemHealthCheckAttachment::INJECTION_DETAILS_LOG, text("no head tag"));
    health.setField(*core, UemHealthCheckAttachment::APPLICATION_ID, text("APP-1"));
    const Record out = record(health);
    EXPECT_EQ(out.value(2), 3u);
    EXPECT_EQ(out.textOf(3), ".example");
    EXPECT_EQ(out.textOf(4), "no head tag");
    EXPECT_EQ(out.textOf(5), "APP-1");
    // After the write the failure reason is not sent again, not even as 0, and the three strings
    // are gone as well.
    EXPECT_TRUE(record(health).fields.empty());
    // Id 5 is refused although field 5 of the message holds the application id: here too, ids and
    // message field numbers differ.
    EXPECT_THROW(health.setField(*core, 5, number(1)), std::invalid_argument);
}

} // namespace uemkindstest
