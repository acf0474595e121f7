// The outgoing web request, the external call, the serverless invocation and the exception
// chain: their records read back from the wire, what a record of the running node and the
// span copy consume, masking of URIs, queries and exception messages on both paths, credential
// headers, header values of mixed character sets, and exception chains with missing texts.

#include "AttachmentRecord.h"
#include "CorrelationFixture.h"

#include <correlation/AttachmentValue.h>
#include <correlation/attachments/AttachmentKinds.h>
#include <correlation/attachments/CallAttachments.h>
#include <correlation/attachments/ExceptionAttachment.h>

#include <basics/string/EncodedString.h>
#include <util/AssertionErrorException.h>
#include <util/IpContainer.h>
#include <util/ccsid/Ccsid.h>

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace callattachmenttest {

using attachmentrecord::number;
using attachmentrecord::Record;
using attachmentrecord::sortedNumbers;
using attachmentrecord::text;
using attachmentrecord::textAttribute;
using correlation::AttachmentValue;
using correlation::ClientWebRequestAttachment;
using correlation::ExceptionAttachment;
using correlation::ExternalCallAttachment;
using correlation::FaasInvocationAttachment;
using correlation::SpanAttributes;
using C = correlation::ClientWebRequestAttachment;
using E = correlation::ExceptionAttachment;

// Packs one name and value the way the one-by-one header fields take them. Calling setField again
// with the same name adds a value instead of replacing the earlier one, which the tests use for
// "Accept".
AttachmentValue header(const char* name, const char* value)
{
    return AttachmentValue::mapEntry(util::HashableString(name), util::HashableString(value));
}

// Widens a text to UTF-16LE by putting a zero byte after each character, so "b" becomes the bytes
// 62 00. That is correct for ASCII input only. The character set travels with the bytes, which
// lets the tests mix it with ordinary texts.
util::HashableString utf16(const std::string& ascii)
{
    std::string bytes;
    for (const char c : ascii) {
        bytes += c;
        bytes += '\0';
    }
    return util::HashableString(basics::string::EncodedString(bytes, util::ccsid::UTF16LE));
}

// Reads a numeric attribute, with -999 standing for a missing one. A lost attribute therefore
// shows up as a failed comparison instead of a null dereference.
std::int64_t integerAttribute(const SpanAttributes& set, const char* key)
{
    const correlation::Attribute* found = set.find(util::HashableString(key));
    return found != nullptr ? found->getValue().getInt64() : -999;
}

// Shared ground for the tests here: a freshly built core per test, and short forms of the record
// helpers bound to it. The helpers dereference core at each call, so after another build() they
// work with the new state.
class CallAndExceptionAttachments : public ::testing::Test,
                                    public correlationtest::CorrelationFixture {
protected:
    void SetUp() override { build(); }

    // Switches on masking of query values, e-mail addresses and long numbers, then builds again
    // with these settings. Nothing here switches them off, so a test that also needs unmasked
    // output must produce it first.
    void maskEverything()
    {
        config.setBoolean("correlation.masking.url.queryParameters", true, 100, false);
        config.setBoolean("correlation.masking.url.email", true, 100, false);
        // With a minimum of 4, the seven digits of 1234567 in the test texts are long enough to be
        // replaced.
        config.setInteger("correlation.masking.url.maskedNumberMinDigits", 4, 100, false);
        build();
    }

    // Writes one record and parses it back. With final false the node is still running and the
    // record consumes the captured texts it sends; with final true it is the node's last record. A
    // given nodeField receives the number under which the node's message holds the record, for
    // example 22 for the web request.
    Record write(correlation::Attachment& attachment, bool final,
                 std::uint32_t* nodeField = nullptr)
    {
        return attachmentrecord::write(*core, attachment, final, nodeField);
    }

    template <typename Kind>
    std::unique_ptr<Kind> make()
    {
        return attachmentrecord::make<Kind>(*core);
    }

    // A finished host resolution with a single IPv4 address. The address is from the range
    // reserved for documentation, so it belongs to no real host.
    static std::shared_ptr<util::IpContainer> resolution()
    {
        auto addresses = std::make_shared<util::IpContainer>();
        const std::array<std::uint8_t, 4> address{192, 0, 2, 10};
        addresses->addAddress(util::IpContainer::IPv4, address.data());
        return addresses;
    }
};

// ---- outgoing web request -------------------------------------------------------------------

TEST_F(CallAndExceptionAttachments, ClientRequestRecordSendsWhatCameSinceTheLastOne)
{
    // Three records are taken from one attachment: a first with everything captured so far, a
    // second with nothing new, and the last one after a few more fields. Their order matters,
    // since what each record may contain depends on what the earlier ones consumed.
    auto request = make<ClientWebRequestAttachment>();
    request->setField(*core, C::URI, text("/x"));
    request->setField(*core, C::QUERY, text("a=1"));
    request->setField(*core, C::METHOD, text("GET"));
    request->setField(*core, C::RESPONSECODE, number(200));
    request->setField(*core, C::HOSTNAME, text("api.example"));
    request->setField(*core, C::PORTNO, number(8443));
    // The flag is given as 5 to show that a nonzero number counts as true: the text form prints
    // true and field 6 carries 1.
    request->setField(*core, C::WILLWAITFORREVOKEDECISION, number(5));
    // Setting the flag to 0 is not the same as leaving it unset. Field 7 is expected with the
    // value 0.
    request->setField(*core, C::ISREVOKED, number(0));
    // Two values under one name must end up in one entry, and an empty value must keep its entry,
    // so three calls give two entries in field 8.
    request->setField(*core, C::REQUEST_HEADER, header("Accept", "a"));
    request->setField(*core, C::REQUEST_HEADER, header("Accept", "b"));
    request->setField(*core, C::REQUEST_HEADER, header("X-Empty", ""));
    // The response headers arrive as a shared map while the request headers came one by one. The
    // two forms exclude each other only within one direction, so this mix is allowed.
    auto response = std::make_shared<correlation::KeyValuesMap>();
    response->add(util::HashableString("Server"), util::HashableString("s"));
    request->setField(*core, C::RESPONSE_HEADER_MAP_SHARED_PTR,
                      AttachmentValue::sharedPtr(response));
    EXPECT_EQ(request->toString().find("/x"), std::string::npos) << "captured texts hidden";
    EXPECT_NE(request->toString().find("responseCode=200, "), std::string::npos);
    EXPECT_TRUE(request->toString().ends_with("willWaitForRevokeDecision=true, isRevoked = 0"))
        << request->toString();

    std::uint32_t nodeField = 0;
    // Clearing the flag first gives the isChanged() check below its meaning: the flag found there
    // was raised by writing the record, not left over from the setters.
    request->setChanged(false); // as the node writer does before a record
    const Record first = write(*request, false, &nodeField);
    EXPECT_EQ(nodeField, 22u);
    // No resolution yet, and the node still runs: the IP container waits.
    EXPECT_EQ(sortedNumbers(first), (std::vector<std::uint32_t>{1, 2, 3, 4, 6, 7, 8, 8, 9}));
    EXPECT_EQ(first.textOf(1), "/x");
    EXPECT_EQ(first.textOf(2), "a=1");
    EXPECT_EQ(first.textOf(3), "GET");
    EXPECT_EQ(first.value(4), 200u);
    EXPECT_EQ(first.value(6), 1u);
    EXPECT_EQ(first.value(7), 0u) << "set to false: still written";
    // Field 8 occurs once per header name, which is why it is listed twice above. The test helper
    // joins the values of one name with a bar.
    EXPECT_EQ(first.keyValueLists(8), (std::vector<std::string>{"Accept=a|b", "X-Empty="}));
    EXPECT_EQ(first.keyValueLists(9), std::vector<std::string>{"Server=s"});
    EXPECT_TRUE(request->isChanged()) << "changed again so that the IP container follows";

    // Nothing new: the revocation flags alone are written again.
    const Record second = write(*request, false);
    EXPECT_EQ(sortedNumbers(second), (std::vector<std::uint32_t>{6, 7}));
    // The record gives up the whole header map, not just its entries, so the getter is back to
    // null.
    EXPECT_EQ(request->requestHeaders(), nullptr);

    // The last record: the resolution with the port, a new response code, and the content
    // stays for the log.
    request->setResolvedHost(resolution());
    request->setField(*core, C::RESPONSECODE, number(503));
    request->setField(*core, C::METHOD, text("POST"));
    const Record last = write(*request, true);
    EXPECT_EQ(sortedNumbers(last), (std::vector<std::uint32_t>{3, 4, 5, 6, 7}));
    EXPECT_EQ(last.value(4), 503u);
    EXPECT_EQ(last.sub(5).value(1), 8443u);
    // The last record leaves the texts in place, unlike the records of the running node. The
    // response code below is the exception and falls back to -1 even here.
    EXPECT_EQ(request->text(C::METHOD).text(), "POST");
    EXPECT_EQ(request->integer(C::RESPONSECODE), -1) << "a response code goes once";
}

// Headers of one direction come either entry by entry or as one shared map. Whichever form is used
// first, the other must be refused, for requests and responses alike.
TEST_F(CallAndExceptionAttachments, ClientRequestHeaderFormsExcludeEachOther)
{
    // An empty map is enough for these cases: the check asks whether a map was handed over, not
    // whether it has entries.
    const auto shared = AttachmentValue::sharedPtr(std::make_shared<correlation::KeyValuesMap>());
    // The expected texts differ by direction of the conflict. Adding an entry only demands that no
    // shared map is set, while setting a shared map demands that neither form is present.
    const struct {
        C::Field first;
        C::Field second;
        const char* failure;
    } cases[] = {
        {C::REQUEST_HEADER_MAP_SHARED_PTR, C::REQUEST_HEADER, "! requestHeadersPtr"},
        {C::REQUEST_HEADER, C::REQUEST_HEADER_MAP_SHARED_PTR,
         "! requestHeadersPtr && ! requestHeaders"},
        {C::RESPONSE_HEADER_MAP_SHARED_PTR, C::RESPONSE_HEADER, "! responseHeadersPtr"},
        {C::RESPONSE_HEADER, C::RESPONSE_HEADER_MAP_SHARED_PTR,
         "! responseHeadersPtr && ! responseHeaders"},
    };
    // Picks a value that suits the field, a map entry for the one-by-one fields and the shared map
    // for the others. Otherwise the call could fail on the kind of value instead of on the
    // conflict under test.
    const auto valueFor = [&](C::Field field) {
        return field == C::REQUEST_HEADER || field == C::RESPONSE_HEADER ? header("A", "1")
                                                                         : shared;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure);
        auto request = make<ClientWebRequestAttachment>();
        request->setField(*core, c.first, valueFor(c.first));
        // A plain try block is used because the message matters as well as the exception type: it
        // shows which of the conditions fired.
        try {
            request->setField(*core, c.second, valueFor(c.second));
            ADD_FAILURE() << "both forms accepted";
        } catch (const util::AssertionErrorException& e) {
            // The condition is searched for within the message, so whatever else what() reports
            // around it has no influence.
            EXPECT_NE(
                std::string(e.what()).find(std::string("Assertion \"") + c.failure + "\" failed."),
                std::string::npos)
                << e.what();
        }
    }
    auto request = make<ClientWebRequestAttachment>();
    // A value of the wrong kind is refused for both forms. The check after these calls shows that
    // the refusal comes before any state is created.
    EXPECT_THROW(request->setField(*core, C::REQUEST_HEADER_MAP_SHARED_PTR, text("x")),
                 util::AssertionErrorException);
    EXPECT_THROW(request->setField(*core, C::REQUEST_HEADER, text("x")),
                 util::AssertionErrorException);
    EXPECT_EQ(request->requestHeaders(), nullptr) << "a refused entry makes no map";
}

// Runs four combinations: headers given singly or as a map, read from the record or from the span.
// Names must survive in the spelling they came in, only the values are replaced, and "Accept"
// proves that ordinary headers pass unchanged.
TEST_F(CallAndExceptionAttachments, CredentialHeadersLeaveOnlyAsThePlaceholder)
{
    // Whatever case the sensor uses, in either form, in the record and in the span.
    const char* credentials[] = {"Authorization", "proxy-authorization", "COOKIE", "X-API-Key",
                                 "api_key",       "Set-Cookie"};
    for (const bool sharedForm : {false, true}) {
        SCOPED_TRACE(sharedForm ? "shared maps" : "one by one");
        for (const bool span : {false, true}) {
            // A new attachment is needed for each combination, because both the span copy and the
            // record can consume what they read.
            auto request = make<ClientWebRequestAttachment>();
            auto map = std::make_shared<correlation::KeyValuesMap>();
            for (const char* name : credentials) {
                if (sharedForm) {
                    map->add(util::HashableString(name), util::HashableString("secret"));
                } else {
                    request->setField(*core, C::REQUEST_HEADER, header(name, "secret"));
                    request->setField(*core, C::RESPONSE_HEADER, header(name, "secret"));
                }
            }
            if (sharedForm) {
                map->add(util::HashableString("Accept"), util::HashableString("json"));
                // The same map object serves as request and response headers. Both directions are
                // expected in full, so reading or masking one must not alter the map for the
                // other.
                request->setField(*core, C::REQUEST_HEADER_MAP_SHARED_PTR,
                                  AttachmentValue::sharedPtr(map));
                request->setField(*core, C::RESPONSE_HEADER_MAP_SHARED_PTR,
                                  AttachmentValue::sharedPtr(map));
            } else {
                request->setField(*core, C::REQUEST_HEADER, header("Accept", "json"));
                request->setField(*core, C::RESPONSE_HEADER, header("Accept", "json"));
            }
            if (span) {
                SpanAttributes set;
                request->addSpanProtoSpanAttributes(set, SpanAttributes::Overwrite);
                for (const char* prefix : {"http.request.header.", "http.response.header."}) {
                    for (const char* name : credentials) {
                        EXPECT_EQ(textAttribute(set, (std::string(prefix) + name).c_str()),
                                  "<masked-value-qv>")
                            << prefix << name;
                    }
                    EXPECT_EQ(textAttribute(set, (std::string(prefix) + "Accept").c_str()), "json");
                }
                continue;
            }
            const Record record = write(*request, true);
            for (const std::uint32_t field : {8u, 9u}) {
                // The comparison is by position: entries are expected in the order they were
                // added, with "Accept" at the end.
                std::vector<std::string> expected;
                for (const char* name : credentials) {
                    expected.push_back(std::string(name) + "=<masked-value-qv>");
                }
                expected.push_back("Accept=json");
                EXPECT_EQ(record.keyValueLists(field), expected) << field;
            }
        }
    }
}

// The full URL of the span is put together from URI and query, and must hide exactly what fields 1
// and 2 of the record hide.
TEST_F(CallAndExceptionAttachments, FullUrlIsMaskedLikeTheRecord)
{
    // The unmasked rows cover the question mark: it is added when the query lacks one, not doubled
    // when the query brings its own, and left out for an empty query. Without a URI there is no
    // attribute at all, even if a query is known.
    const struct {
        bool masking;
        const char* uri;
        const char* query;
        const char* full;
    } cases[] = {
        {false, "/x", "a=1", "/x?a=1"},
        {false, "/x", "?a=1", "/x?a=1"},
        {false, "/x", "", "/x"},
        {false, "", "a=1", "<none>"},
        {true, "/orders/1234567/bob@example.com", "token=abc&n=1",
         "/orders/<masked-digits-qv>/"
         "<masked-email-qv>?token=<masked-value-qv>&n=<masked-value-qv>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri + std::string("?") + c.query);
        // Masking stays on once switched on, so the masked row has to remain the last one in the
        // table.
        if (c.masking) {
            maskEverything();
        }
        std::string recorded;
        // The record pass must come first, as it fills the text that the span pass is compared
        // with.
        for (const bool span : {false, true}) {
            auto request = make<ClientWebRequestAttachment>();
            request->setField(*core, C::URI, text(c.uri));
            request->setField(*core, C::QUERY, text(c.query));
            if (span) {
                SpanAttributes set;
                request->addSpanProtoSpanAttributes(set, SpanAttributes::Overwrite);
                EXPECT_EQ(textAttribute(set, "url.full"), c.full);
                if (c.masking) {
                    EXPECT_EQ(textAttribute(set, "url.full"), recorded)
                        << "the span shows what the record shows";
                }
            } else {
                const Record record = write(*request, true);
                // The mark is inserted without looking at the query. That suffices because the
                // result is used only for the masked row, whose query has no mark of its own.
                recorded = record.textOf(1) + "?" + record.textOf(2);
            }
        }
    }
}

// Follows the captured values into span attributes, with header names and values in two character
// sets, and then checks what the copy leaves behind for a second copy and for the last record.
TEST_F(CallAndExceptionAttachments, ClientRequestSpanCopyJoinsHeadersInUtf8AndResets)
{
    auto request = make<ClientWebRequestAttachment>();
    request->setField(*core, C::URI, text("/x"));
    request->setField(*core, C::METHOD, text("GET"));
    request->setField(*core, C::RESPONSECODE, number(404));
    request->setField(*core, C::HOSTNAME, text("api.example"));
    request->setField(*core, C::PORTNO, number(443));
    request->setField(*core, C::ISREVOKED, number(1));
    // Values and names in different character sets join in UTF-8 instead of failing.
    request->setField(*core, C::REQUEST_HEADER, header("Accept", "a"));
    // The second value for "Accept" is in UTF-16 while the first is not. Joining the raw bytes
    // would give a broken text, so both are brought to UTF-8 and yield "a, b".
    request->setField(*core, C::REQUEST_HEADER,
                      AttachmentValue::mapEntry(util::HashableString("Accept"), utf16("b")));
    request->setField(*core, C::REQUEST_HEADER,
                      AttachmentValue::mapEntry(utf16("X-Wide"), utf16("w")));
    request->setField(*core, C::REQUEST_HEADER, header("X-Empty", ""));

    SpanAttributes set;
    request->addSpanProtoSpanAttributes(set, SpanAttributes::Overwrite);
    EXPECT_EQ(textAttribute(set, "server.address"), "api.example");
    EXPECT_EQ(integerAttribute(set, "server.port"), 443);
    EXPECT_EQ(integerAttribute(set, "http.response.status_code"), 404);
    EXPECT_EQ(textAttribute(set, "url.full"), "/x");
    EXPECT_EQ(textAttribute(set, "http.request.method"), "GET");
    EXPECT_EQ(textAttribute(set, "http.request.header.Accept"), "a, b");
    // The explicit length 2 is needed because a string built from the literal alone would end at
    // the zero byte. The header name, in contrast to this value, is converted, otherwise the key
    // would not be found.
    EXPECT_EQ(textAttribute(set, "http.request.header.X-Wide"), std::string("w\0", 2))
        << "a single value keeps its character set";
    // A header without a value gives no span attribute, although the record does write it as an
    // entry with an empty value.
    EXPECT_EQ(set.find(util::HashableString("http.request.header.X-Empty")), nullptr);

    // Everything was consumed but the revocation flags.
    SpanAttributes again;
    request->addSpanProtoSpanAttributes(again, SpanAttributes::Overwrite);
    EXPECT_EQ(again.size(), 0u);
    EXPECT_TRUE(request->isRevoked());
    // The last record: the revocation flag and the (still empty) IP container it always carries.
    EXPECT_EQ(sortedNumbers(write(*request, true)), (std::vector<std::uint32_t>{5, 7}));
}

// The sampling key must not depend on whether a sensor passes the query with its leading question
// mark, or the same request would be counted under two keys.
TEST_F(CallAndExceptionAttachments, ClientRequestSamplingKeyIgnoresTheQueryMark)
{
    // Builds a new attachment for each key, so no state carries over between the compared
    // requests.
    const auto keyOf = [&](const char* uri, const char* query, const char* method) {
        auto request = make<ClientWebRequestAttachment>();
        request->setField(*core, C::URI, text(uri));
        request->setField(*core, C::QUERY, text(query));
        request->setField(*core, C::METHOD, text(method));
        return request->getSamplingKey(*core).hash;
    };
    // Ruling out 0 first keeps the equality below from being met by two keys that were never
    // computed.
    EXPECT_NE(keyOf("/orders", "a=1", "GET"), 0u);
    EXPECT_EQ(keyOf("/orders", "a=1", "GET"), keyOf("/orders", "?a=1", "GET"));
    EXPECT_NE(keyOf("/orders", "", "GET"), keyOf("/users", "", "GET"));
}

// ---- external call --------------------------------------------------------------------------

TEST_F(CallAndExceptionAttachments, ExternalCallRecordAndSpanByCallType)
{
    using X = correlation::ExternalCallAttachment;
    // The rows cover two known call types, a positive one without a name, a negative one that was
    // set, and one never set. An unknown number still gives the system "unknown", whereas a type
    // never set gives no attribute.
    const struct {
        bool set;
        std::int32_t callType;
        std::uint64_t wire; // field 1; all bits set when absent
        const char* system;
    } cases[] = {
        {true, 1, 1, "redis"},
        {true, 2, 2, "memcached"},
        {true, 7, 7, "unknown"},
        {true, -5, ~std::uint64_t{0}, "unknown"},
        {false, -1, ~std::uint64_t{0}, "<none>"}, // -1 as a ten-byte varint reads the same
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.callType);
        // Checks that kind number 90 creates this class. The object serves only for that; the
        // calls below use a separate one.
        std::unique_ptr<correlation::Attachment> made = correlation::constructAttachment(90);
        ASSERT_NE(dynamic_cast<X*>(made.get()), nullptr);
        auto call = make<X>();
        if (c.set) {
            call->setField(*core, X::CALL_TYPE, number(c.callType));
        }
        call->setField(*core, X::OPERATION_NAME, text("GET"));
        call->setField(*core, X::HOSTNAME, text("cache.example"));
        std::uint32_t nodeField = 0;
        const Record record = write(*call, true, &nodeField);
        EXPECT_EQ(nodeField, 55u);
        EXPECT_EQ(record.value(1), c.wire);
        // The value alone cannot tell these rows apart, since a missing field and a written -1
        // both read as all bits set. Presence decides: -1 is written, -5 is not.
        EXPECT_EQ(record.has(1), c.callType >= -1);
        EXPECT_EQ(record.textOf(2), "GET");
        EXPECT_EQ(record.textOf(3), "cache.example");
        EXPECT_TRUE(record.has(4)) << "the last record carries the IP container";

        // The copy follows the last record on purpose: it finds the texts only because that record
        // keeps them.
        SpanAttributes set;
        call->addSpanProtoSpanAttributes(set, SpanAttributes::Overwrite);
        EXPECT_EQ(textAttribute(set, "db.system"), c.system);
        EXPECT_EQ(textAttribute(set, "db.operation.name"), "GET");
        SpanAttributes again;
        call->addSpanProtoSpanAttributes(again, SpanAttributes::Overwrite);
        EXPECT_EQ(again.size(), 0u) << "the copy consumes";
    }
}

// While the node runs, each record takes the texts and the call type with it. The port is kept
// back until the addresses are known, and the IP container then goes out ahead of the last record.
TEST_F(CallAndExceptionAttachments, ExternalCallRecordOfTheRunningNodeResets)
{
    using X = correlation::ExternalCallAttachment;
    auto call = make<X>();
    call->setField(*core, X::CALL_TYPE, number(1));
    call->setField(*core, X::OPERATION_NAME, text("SET"));
    call->setField(*core, X::HOSTNAME, text("cache.example"));
    call->setField(*core, X::PORTNO, number(6379));
    EXPECT_EQ(call->toString().find("SET"), std::string::npos);
    EXPECT_TRUE(call->toString().starts_with("call=1, ")) << call->toString();
    // Field 4 is absent although the port is known, because the host has not been resolved yet.
    EXPECT_EQ(sortedNumbers(write(*call, false)), (std::vector<std::uint32_t>{1, 2, 3}));
    const Record second = write(*call, false);
    EXPECT_EQ(sortedNumbers(second), (std::vector<std::uint32_t>{1}));
    EXPECT_EQ(second.value(1), ~std::uint64_t{0}) << "back to -1";
    call->setResolvedHost(resolution());
    const Record withAddress = write(*call, false);
    // The port was set before two earlier records and is still there, so they did not consume it.
    EXPECT_EQ(withAddress.sub(4).value(1), 6379u) << "port and addresses known: sent early";
    EXPECT_FALSE(write(*call, true).has(4)) << "the IP container goes once";

    // The aggregation hash adds the port.
    auto other = make<X>();
    auto same = make<X>();
    for (X* c : {other.get(), same.get()}) {
        c->setField(*core, X::OPERATION_NAME, text("GET"));
        c->setField(*core, X::HOSTNAME, text("h"));
    }
    other->setField(*core, X::PORTNO, number(11211));
    same->setField(*core, X::PORTNO, number(11200));
    // Both calls share operation and host, so these parts cancel out and the difference of the
    // ports remains: 11211 - 11200 = 11.
    EXPECT_EQ(other->getAggregationHash(*core) - same->getAggregationHash(*core), 11u);
}

// ---- serverless invocation ------------------------------------------------------------------

TEST_F(CallAndExceptionAttachments, FaasInvocationSendsEngagedFieldsOnce)
{
    using F = correlation::FaasInvocationAttachment;
    // Each text is either engaged or not, and only engaged ones are written. A record of the
    // running node disengages what it sent, while the last record leaves it.
    auto faas = make<F>();
    faas->setField(*core, F::FUNCTION_NAME, text("resize"));
    std::uint32_t nodeField = 0;
    const Record only = write(*faas, false, &nodeField);
    EXPECT_EQ(nodeField, 94u);
    EXPECT_EQ(only.numbers(), std::vector<std::uint32_t>{3});
    EXPECT_EQ(only.textOf(3), "resize");
    SpanAttributes set;
    faas->addSpanProtoSpanAttributes(set, SpanAttributes::Overwrite);
    EXPECT_EQ(textAttribute(set, "faas.name"), "<none>") << "disengaged by the record";
    faas->setChanged(false);
    faas->setMulti(1);
    EXPECT_FALSE(faas->needsSerialization(true)) << "the changed flag alone decides";

    faas->setField(*core, F::PRIMARY_STABLE_FUNCTION_ID, text("id-1"));
    faas->setField(*core, F::FUNCTION_NAME, text("resize"));
    faas->setField(*core, F::FAAS_PLATFORM, text("aws_lambda"));
    faas->setField(*core, F::CLOUD_REGION, text("eu-west-1"));
    const Record all = write(*faas, true);
    // The numbers are compared in wire order, not sorted: platform and region come first, then the
    // function name and finally the stable id.
    EXPECT_EQ(all.numbers(), (std::vector<std::uint32_t>{4, 5, 3, 1}));
    EXPECT_EQ(all.textOf(4), "aws_lambda");
    EXPECT_EQ(all.textOf(5), "eu-west-1");
    SpanAttributes final;
    faas->addSpanProtoSpanAttributes(final, SpanAttributes::Overwrite);
    EXPECT_EQ(textAttribute(final, "faas.name"), "resize");
    // Of the four texts only the function name becomes a span attribute here.
    EXPECT_EQ(final.size(), 1u);
    EXPECT_EQ(faas->text(F::CLOUD_REGION).text(), "eu-west-1") << "the last record keeps them";
    EXPECT_TRUE(faas->toString().starts_with("primaryStableFunctionId=")) << faas->toString();

    // An empty name with a character set is engaged: written, yet no attribute.
    auto unnamed = make<F>();
    // The character set is what makes the empty text count as a value. The record then holds field
    // 3 with zero bytes, but the span copy skips it.
    unnamed->setField(*core, F::FUNCTION_NAME,
                      AttachmentValue::string(util::HashableString(
                          basics::string::EncodedString(std::string(), util::ccsid::UTF8))));
    const Record empty = write(*unnamed, true);
    EXPECT_EQ(empty.numbers(), std::vector<std::uint32_t>{3});
    EXPECT_EQ(empty.textOf(3), "");
    SpanAttributes none;
    unnamed->addSpanProtoSpanAttributes(none, SpanAttributes::Overwrite);
    EXPECT_EQ(none.size(), 0u);
    try {
        // The ids taken by setField are not the wire numbers: 4 is the platform on the wire, yet
        // no field of this attachment has that id. The error is an invalid argument, not a failed
        // assertion.
        unnamed->setField(*core, 4, text("x"));
        ADD_FAILURE() << "field 4 accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(),
                     "invalid ATTACHMENT_FIELD_ID 4 passed to 'FaasInvocationAttachment'");
    }
}

// ---- exception chain ------------------------------------------------------------------------

class ExceptionChains : public CallAndExceptionAttachments {
protected:
    // Adds one frame to the current exception. The next-line field opens the frame and the fields
    // after it fill it, so it must come first. A null file or a line of -1 leaves that part unset.
    void frame(E& exception, const char* cls, const char* method, const char* file = nullptr,
               std::int64_t line = -1)
    {
        exception.setField(*core, E::STACKTRACE_NEXT_LINE, number(0));
        exception.setField(*core, E::STACKTRACE_CLASS, text(cls));
        exception.setField(*core, E::STACKTRACE_METHOD, text(method));
        if (file != nullptr) {
            exception.setField(*core, E::STACKTRACE_FILE, text(file));
        }
        if (line != -1) {
            exception.setField(*core, E::STACKTRACE_LINE_NUMBER, number(line));
        }
    }

    /// C1 ("two\nlines", frames F1 and F2) caused by C2 ("one", frames F2 and F3).
    std::unique_ptr<E> twoEntryChain()
    {
        auto exception = make<E>();
        exception->setField(*core, E::THROWABLE, text("C1"));
        exception->setField(*core, E::MESSAGE, text("two\nlines"));
        frame(*exception, "app.F1", "run", "f1.py", 10);
        frame(*exception, "app.F2", "call", "f2.py", 20);
        // Opens the second entry; the class, message and frames set from here on belong to C2.
        // Frame F2 is repeated with identical values so that the tests can see how each output
        // treats a repetition.
        exception->setField(*core, E::NEXT_CAUSE, number(0));
        exception->setField(*core, E::THROWABLE, text("C2"));
        exception->setField(*core, E::MESSAGE, text("one"));
        frame(*exception, "app.F2", "call", "f2.py", 20);
        frame(*exception, "app.F3", "inner");
        return exception;
    }

    static std::map<std::string, std::string> texts(const SpanAttributes& set)
    {
        std::map<std::string, std::string> out;
        for (const char* key : {"zq.exception.types", "zq.exception.messages",
                                "zq.exception.serialized_stacktraces"}) {
            out[key] = textAttribute(set, key);
        }
        return out;
    }
};

TEST_F(ExceptionChains, SpanTextsReferenceRepeatedFramesByIndex)
{
    auto exception = twoEntryChain();
    SpanAttributes set;
    exception->addSpanProtoSpanAttributes(set, SpanAttributes::Overwrite);
    // Each message is preceded by its line count: 2 for "two\nlines", 1 for "one". Frames separate
    // their parts by tabs and an empty line ends each stack. F2 was the second frame written, so
    // in the stack of C2 it shrinks to its zero-based index 1. F3 has no file or line and ends
    // after the method.
    EXPECT_EQ(texts(set),
              (std::map<std::string, std::string>{
                  {"zq.exception.types", "C1\nC2"},
                  {"zq.exception.messages", "2\ntwo\nlines\n1\none"},
                  {"zq.exception.serialized_stacktraces",
                   "app.F1\trun\tf1.py\t10\napp.F2\tcall\tf2.py\t20\n\n1\napp.F3\tinner\n\n"}}));
    EXPECT_TRUE(exception->exceptions().empty()) << "the copy empties the chain";

    // A serialized text stands for the frames; the special characters of classes and files
    // are percent-encoded, messages are not.
    auto serialized = twoEntryChain();
    // The current entry is still C2, so this replaces its class. The tab becomes %09 and the
    // percent sign %25, which keeps the separators of the joined text unambiguous.
    serialized->setField(*core, E::THROWABLE, text("a\tb%c"));
    serialized->setField(*core, E::STACKTRACE_SERIALIZED, text("Traceback\n  line 1"));
    SpanAttributes withText;
    serialized->addSpanProtoSpanAttributes(withText, SpanAttributes::Overwrite);
    EXPECT_EQ(textAttribute(withText, "zq.exception.types"), "C1\na%09b%25c");
    // The serialized text takes the place of the whole attribute: the frames of C1 do not appear
    // either.
    EXPECT_EQ(textAttribute(withText, "zq.exception.serialized_stacktraces"),
              "Traceback\n  line 1");
    EXPECT_EQ(correlation::percentEncode(util::HashableString("50%\tx\ny")).text(),
              "50%25%09x%0Ay");
    // The count is the number of newlines plus one, so a trailing newline counts as the start of
    // another line: two newlines give 3.
    EXPECT_EQ(correlation::lines(util::HashableString("a\nb\n")), 3u);
    EXPECT_THROW(correlation::percentEncode(utf16("x")), util::AssertionErrorException);
}

// Gaps in the chain must keep their positions in all three texts, because a reader matches
// classes, messages and stacks by order.
TEST_F(ExceptionChains, MissingTextsAreEmptyInsteadOfFailing)
{
    // `raise ValueError()`: a class and no message; a cause without class; a frame with only
    // a method; a class in another character set.
    auto exception = make<E>();
    exception->setField(*core, E::THROWABLE, text("ValueError"));
    exception->setField(*core, E::STACKTRACE_NEXT_LINE, number(0));
    exception->setField(*core, E::STACKTRACE_METHOD, text("handler"));
    exception->setField(*core, E::NEXT_CAUSE, number(0));
    exception->setField(*core, E::MESSAGE, text("inner"));
    exception->setField(*core, E::NEXT_CAUSE, number(0));
    exception->setField(*core, E::THROWABLE, AttachmentValue::string(utf16("KeyError")));
    SpanAttributes set;
    ASSERT_NO_THROW(exception->addSpanProtoSpanAttributes(set, SpanAttributes::Overwrite));
    // The middle entry leaves an empty line among the types. A missing message counts as one empty
    // line, hence "1" followed by nothing. The frame without class starts with its tab, and of the
    // four newlines one ends the frame and three end the stacks. The UTF-16 class comes out as
    // plain text.
    EXPECT_EQ(texts(set), (std::map<std::string, std::string>{
                              {"zq.exception.types", "ValueError\n\nKeyError"},
                              {"zq.exception.messages", "1\n\n1\ninner\n1\n"},
                              {"zq.exception.serialized_stacktraces", "\thandler\n\n\n\n"}}));

    // No chain at all: three empty attributes.
    SpanAttributes empty;
    // The first copy emptied the chain, so the same object now serves as one without exceptions.
    // The attributes are still set, each with an empty text.
    exception->addSpanProtoSpanAttributes(empty, SpanAttributes::Overwrite);
    EXPECT_EQ(texts(empty),
              (std::map<std::string, std::string>{{"zq.exception.types", ""},
                                                  {"zq.exception.messages", ""},
                                                  {"zq.exception.serialized_stacktraces", ""}}));
}

// An exception message may contain the same personal data as a URL, so the record and the span
// must both replace it. The span puts the line count in front, the record holds the bare message.
TEST_F(ExceptionChains, MessagesAreMaskedOnBothPaths)
{
    maskEverything();
    for (const bool span : {false, true}) {
        auto exception = make<E>();
        exception->setField(*core, E::THROWABLE, text("PaymentError"));
        exception->setField(*core, E::MESSAGE, text("order 1234567 of bob@example.com refused"));
        const std::string masked = "order <masked-digits-qv> of <masked-email-qv> refused";
        if (span) {
            SpanAttributes set;
            exception->addSpanProtoSpanAttributes(set, SpanAttributes::Overwrite);
            EXPECT_EQ(textAttribute(set, "zq.exception.messages"), "1\n" + masked);
        } else {
            const Record record = write(*exception, true);
            EXPECT_EQ(record.sub(2).textOf(3), masked);
        }
    }
}

// The record keeps entries and frames in the order they were added. Unlike the span text it
// repeats F2 in full in the second entry instead of referring to the first.
TEST_F(ExceptionChains, RecordKeepsChainAndStackOrder)
{
    auto exception = twoEntryChain();
    // The current frame is still F3, which had no line. Setting 0 must be kept apart from an unset
    // line, which reads as -1.
    exception->setField(*core, E::STACKTRACE_LINE_NUMBER, number(0)); // F3's line
    // A frame known by an identifier only. It also gets a method name, to show that the name is
    // left out of the record once an identifier is present, while the file name is still sent.
    correlation::StackElement opaque;
    opaque.ptr = 0xfeedu;
    opaque.methodName = util::HashableString("hidden");
    opaque.fileName = util::HashableString("x.py");
    exception->setField(*core, E::STACKTRACE_PTR, AttachmentValue::complex(&opaque));

    std::uint32_t nodeField = 0;
    const Record record = write(*exception, true, &nodeField);
    EXPECT_EQ(nodeField, 54u);
    EXPECT_FALSE(record.has(1)) << "kind never set";
    ASSERT_EQ(record.count(2), 2u);
    std::vector<Record> entries;
    for (const wire::Field& f : record.fields) {
        if (f.number == 2) {
            entries.push_back(Record{wire::parse(f.bytes)});
        }
    }
    EXPECT_EQ(entries[0].textOf(2), "C1");
    // An absent field would read as all bits set, so comparing with 0 also proves that the field
    // is there.
    EXPECT_EQ(entries[0].value(1), 0u) << "object id 0 is written";
    EXPECT_EQ(entries[0].textOf(3), "two\nlines");
    EXPECT_EQ(entries[1].textOf(2), "C2");
    std::vector<std::string> frames;
    for (const wire::Field& f : entries[1].fields) {
        if (f.number != 4) {
            continue;
        }
        const Record line{wire::parse(f.bytes)};
        frames.push_back(line.has(1) ? "ptr" : line.textOf(2) + "." + line.textOf(3));
        // The cast to a signed type makes the all-ones value print as -1 instead of a huge number.
        // An absent line number prints the same way.
        frames.back() +=
            ":" + line.textOf(4) + ":" + std::to_string(static_cast<std::int64_t>(line.value(5)));
        if (line.has(1)) {
            EXPECT_EQ(line.value(1), 0xfeedu);
            EXPECT_FALSE(line.has(2) || line.has(3)) << "the identifier stands for both";
        }
    }
    EXPECT_EQ(frames, (std::vector<std::string>{"app.F2.call:f2.py:20", "app.F3.inner:<none>:0",
                                                "ptr:x.py:-1"}));
    // Here even the last record empties the chain, in contrast to the call attachments, which keep
    // their texts.
    EXPECT_TRUE(exception->exceptions().empty());

    // With the chain gone the kind can still be sent by itself, giving a record without any
    // entries.
    exception->setField(*core, E::KIND, number(3));
    const Record onlyKind = write(*exception, true);
    EXPECT_EQ(onlyKind.numbers(), std::vector<std::uint32_t>{1});
    EXPECT_EQ(onlyKind.value(1), 3u);
}

// By default exceptions of one class are grouped together whatever their messages say. The startup
// switch adds the message, which splits KeyError "x" from KeyError "y".
TEST_F(ExceptionChains, AggregationHashTakesTheMessageOnlyWhenSwitchedOn)
{
    auto a = make<E>();
    auto b = make<E>();
    a->setField(*core, E::THROWABLE, text("KeyError"));
    b->setField(*core, E::THROWABLE, text("KeyError"));
    a->setField(*core, E::MESSAGE, text("x"));
    b->setField(*core, E::MESSAGE, text("y"));
    EXPECT_EQ(a->getAggregationHash(*core), b->getAggregationHash(*core));
    EXPECT_EQ(a->getAggregationHash(*core), util::HashableString("KeyError").getHash());
    startup.enableUseMsgStrExceptionAggregation = true;
    // The switch takes effect with the new build. Both attachments were made before it and are
    // reused, because the hash looks at the core passed to it on each call.
    build();
    EXPECT_NE(a->getAggregationHash(*core), b->getAggregationHash(*core));
    // With the switch on, class and message each add the hash of an empty text. Stating the
    // expected value as twice that hash keeps the check independent of what the hash is.
    EXPECT_EQ(make<E>()->getAggregationHash(*core), 2 * util::HashableString().getHash())
        << "an empty chain counts an empty text for each part";
}

} // namespace callattachmenttest
