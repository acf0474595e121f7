// The request and call attachment kinds: what each kind is (type, span kind, entry and final
// rules, field names), how fields are stored, the web request's announcement rules and
// consumed record, the exception chain with its frame limit, and how the kinds reach the
// attachment counters and a node's span kind.

#include "CorrelationFixture.h"

#include "SubPathMessageReader.h"

#include "AllocationTestSupport.h"

#include <correlation/AttachmentValue.h>
#include <correlation/MethodNodeParameter.h>
#include <correlation/attachments/AttachmentKinds.h>
#include <correlation/attachments/CallAttachments.h>
#include <correlation/attachments/ExceptionAttachment.h>
#include <correlation/attachments/WebRequestAttachment.h>
#include <correlation/node/NodeClassification.h>
#include <correlation/node/NodePool.h>
#include <correlation/node/NodeSerializationContext.h>

#include <protostream/OutputBuffer.h>
#include <protostream/subpath/SubPathProtocol.proto.h>
#include <util/AssertionErrorException.h>

#include <agent/communication/SendContext.h>
#include <correlation/node/Node.h>
#include <correlation/node/NodeProcessor.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace {

using correlation::Attachment;
using correlation::Correlation;
using correlation::AttachmentValue;
using correlation::ExceptionAttachment;
using correlation::WebRequestAttachment;

AttachmentValue text(const char* value)
{
    return AttachmentValue::string(util::HashableString(value));
}

// Checks the attachment kinds at two levels. Tests of a kind alone take it from make(), set fields
// and read its record. Tests of the core's interface start a path, stage a web request for its
// next node, set fields by handle or token, and then call enterRootNode() to get the attachment
// the node took over. In both cases record() shows what would be sent, and since it also marks the
// fields as sent, the order of set and record calls is part of each test.
class RequestAttachmentKinds : public ::testing::Test, public correlationtest::CorrelationFixture {
protected:
    void SetUp() override { build(); }

    // Makes a kind by its type id, as production code does, and hands it over under its own type.
    // If the id yields another kind, the expectation fails and the result is null, so callers
    // check it before use.
    template <typename Kind>
    std::unique_ptr<Kind> make(std::int32_t type)
    {
        std::unique_ptr<Attachment> attachment = correlation::constructAttachment(type);
        auto* kind = dynamic_cast<Kind*>(attachment.get());
        EXPECT_NE(kind, nullptr) << type;
        if (kind == nullptr) {
            return nullptr;
        }
        // Up to here both the smart pointer and the raw pointer refer to the same object.
        // Ownership has to be given up before the new unique_ptr takes it, or the object would be
        // deleted twice. On the early return above, the first owner still deletes it.
        attachment.release();
        // The construction by type id knows no core, so settings such as the exception's frame
        // limit have to be applied in a step of their own.
        kind->applyCorrelationSettings(*core);
        return std::unique_ptr<Kind>(kind);
    }

    /// Enters the path's root node, which takes over the web request staged for the next
    /// node; null when it holds none.
    std::shared_ptr<WebRequestAttachment> enterRootNode(correlation::HTrelline h,
                                                        correlation::SubPath& path)
    {
        correlation::MethodNodeParameter enter;
        enter.serialNo = core->nextNodeSerialNo();
        enter.methodId = 5;
        if (!core->methodEnter(h, enter, false) || path.rootNode() == nullptr) {
            return nullptr;
        }
        // The result shares ownership with the node. A test can therefore still read the request
        // after the path has ended, as the forced-end test does. The cast gives null when the root
        // node has no web request.
        return std::dynamic_pointer_cast<WebRequestAttachment>(
            path.rootNode()->getAttachment(correlation::attachmenttype::WEB_REQUEST));
    }

    /// The record the attachment writes into a node message: the fields inside it.
    std::vector<wire::Field> record(Attachment& attachment, bool final)
    {
        // The attachment is written into a node message first, because its record exists only as a
        // field of one. The bytes of that field are then parsed again to reach the fields inside.
        const std::vector<wire::Field> node =
            correlationtest::nodeWithRecord(*core, attachment, final);
        // A node without a field means that nothing was written; the caller sees that as an empty
        // list, not as an error.
        return node.empty() ? std::vector<wire::Field>{} : wire::parse(node.front().bytes);
    }
};

TEST_F(RequestAttachmentKinds, EachTypeIdMakesItsKind)
{
    // One row for each type id, with the properties the node code asks for and one known field id
    // with its name. Span kind 0, which the exception has, means that the kind proposes none.
    const struct {
        std::int32_t type;
        const char* name;
        std::int32_t spanKind;
        bool entryOnly;
        bool finalOnly;
        correlation::ATTACHMENT_FIELD_ID field;
        const char* fieldName;
    } cases[] = {
        {20, "ExceptionAttachment", 0, false, true, 11, "EXCEPTION_STACKTRACE_SERIALIZED"},
        {22, "WebRequestAttachment", 2, true, false, 26, "WEBREQUEST_SERVERNAME"},
        {24, "ClientWebRequestAttachment", 3, true, false, 3, "CLIENT_WEB_REQUEST_RESPONSECODE"},
        {27, "SQLAttachment", 3, false, false, 0, "SQL_STATEMENT"},
        {30, "MessagingClientAttachment", 4, true, false, 17,
         "MESSAGING_NODE_MQ_QUEUE_MANAGER_NAME"},
        {92, "RemoteCallClientAttachment", 3, true, false, 9, "REMOTE_CALL_CHANNEL_ENDPOINT_ID"},
        {119, "FaasInvocationAttachment", 2, true, false, 1, "FAAS_INVOCATION_FUNCTION_NAME"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Attachment> a = correlation::constructAttachment(c.type);
        ASSERT_NE(a, nullptr);
        EXPECT_STREQ(a->getName(), c.name);
        EXPECT_EQ(a->getType(), c.type);
        EXPECT_EQ(a->getSpanKind(), c.spanKind);
        EXPECT_EQ(a->isEntryOnly(), c.entryOnly);
        EXPECT_EQ(a->isFinalOnly(), c.finalOnly);
        // Fresh: changed, so due in any pass (the node writer holds final-only kinds back).
        EXPECT_TRUE(a->needsSerialization(false));
        EXPECT_TRUE(a->needsSerialization(true));
        EXPECT_EQ(a->getFieldName(c.field), c.fieldName);
        // An id the kind does not know: its number as name, refused when set.
        if (c.type != 30) {
            // The messaging kind is left out of this check only; id 1000 below is put to every
            // row, messaging included.
            EXPECT_EQ(a->getFieldName(13), "13");
        }
        try {
            a->setField(*core, 1000, text("x"));
            ADD_FAILURE() << "field 1000 accepted";
        } catch (const std::invalid_argument& e) {
            // The whole message is compared, since it carries the name of the refusing kind: for
            // the first row it ends in "passed to 'ExceptionAttachment'".
            EXPECT_EQ(std::string(e.what()),
                      std::string("invalid ATTACHMENT_FIELD_ID 1000 passed to '") + c.name + "'");
        }
    }
    // The pool makes them: the counters and the API reach every kind by its type id.
    for (const std::int32_t type : {20, 22, 24, 30, 92, 119}) {
        EXPECT_EQ(core->allocateAttachment(type)->getType(), type);
    }
}

TEST_F(RequestAttachmentKinds, TableKindsStoreEachFieldByItsValueType)
{
    auto messaging = make<correlation::MessagingClientAttachment>(30);
    ASSERT_NE(messaging, nullptr);
    using M = correlation::MessagingClientAttachment;
    messaging->setField(*core, M::DESTINATION, text("orders"));
    messaging->setField(*core, M::SIZE, AttachmentValue::integer(1234));
    messaging->setField(*core, M::IS_TEMPORARY_QUEUE, AttachmentValue::integer(7)); // a flag
    messaging->setField(*core, M::VENDOR_MESSAGE_ID_BYTES,
                        AttachmentValue::byteArray(util::HashableString("\x01\x02")));
    EXPECT_EQ(messaging->destination().text(), "orders");
    EXPECT_EQ(messaging->messageSize(), 1234);
    // The integer 7 was stored as true: the kind keeps a flag and not the number. The optional
    // leaves room for a flag that was not set.
    EXPECT_EQ(messaging->isTemporaryQueue(), std::optional<bool>(true));
    EXPECT_EQ(messaging->vendorMessageIdBytes(), "\x01\x02");
    // An integer that was not set reads as -1, and the log text further down prints it in the same
    // way, so -1 cannot serve as a real value here.
    EXPECT_EQ(messaging->topology(), -1);
    EXPECT_EQ(messaging->hostnameFieldId(), 7);
    EXPECT_EQ(messaging->getFieldName(7), "MESSAGING_NODE_HOSTNAME");
    // Captured texts show in logs only by length and hash.
    EXPECT_EQ(messaging->toString().find("orders"), std::string::npos) << messaging->toString();
    EXPECT_NE(messaging->toString().find("topology=-1"), std::string::npos);
    // A value of the wrong type is refused and leaves the field as it was.
    EXPECT_THROW(messaging->setField(*core, M::SIZE, text("big")), util::AssertionErrorException);
    EXPECT_EQ(messaging->messageSize(), 1234);

    auto client = make<correlation::ClientWebRequestAttachment>(24);
    ASSERT_NE(client, nullptr);
    using C = correlation::ClientWebRequestAttachment;
    client->setField(*core, C::REQUEST_HEADER,
                     AttachmentValue::mapEntry(util::HashableString("Accept"),
                                               util::HashableString("a")));
    client->setField(*core, C::REQUEST_HEADER,
                     AttachmentValue::mapEntry(util::HashableString("Accept"),
                                               util::HashableString("b")));
    ASSERT_NE(client->requestHeaders(), nullptr);
    // Setting a header key again adds a value: there is one entry for "Accept", and the entry's
    // own size counts its two values. Request attributes act differently and replace the earlier
    // value.
    ASSERT_EQ(client->requestHeaders()->size(), 1u);
    EXPECT_EQ(client->requestHeaders()->begin()->size(), 2u);
    EXPECT_EQ(client->hostnameFieldId(), C::HOSTNAME);
    EXPECT_EQ(client->portFieldId(), C::PORTNO);
}

TEST_F(RequestAttachmentKinds, WebRequestFieldsAnnouncedLateAreRefused)
{
    auto request = make<WebRequestAttachment>(22);
    ASSERT_NE(request, nullptr);
    // What matters is that the field is set, not its value: a text is given here, and an integer
    // in the forced-end test. It has to come before the first record, which is what closes the
    // time for announcements.
    request->setField(*core, WebRequestAttachment::WILLHAVE_SERVERNAME, text(""));
    request->setField(*core, WebRequestAttachment::URI, text("/a"));
    const std::vector<wire::Field> first = record(*request, false);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.back().number, 99u) << "the announcement goes with the first record";

    // Announced before the first record: still welcome.
    EXPECT_NO_THROW(
        request->setField(*core, WebRequestAttachment::SERVERNAME, text("shop.example")));
    try {
        // Only the server name was announced. The first record has gone out without a word about
        // the context root, so the field can no longer be added, although the id is known and the
        // value has the right type.
        request->setField(*core, WebRequestAttachment::CONTEXTROOT, text("/shop"));
        ADD_FAILURE() << "late context root accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Field ATTACHMENT_FIELD_ID WEBREQUEST_CONTEXTROOT set too late on "
                               "'WebRequestAttachment' (already sent)");
    }
    // The rule covers the application id too, and it also holds when the value comes through its
    // own setter and not through setField.
    EXPECT_THROW(request->setApplicationId(util::HashableString("app")), std::invalid_argument);

    // The next record carries only what came since: the server name, no announcement, no URI.
    std::vector<std::uint32_t> numbers;
    for (const wire::Field& f : record(*request, false)) {
        numbers.push_back(f.number);
    }
    EXPECT_EQ(numbers, std::vector<std::uint32_t>{26});
    EXPECT_TRUE(record(*request, true).empty()) << "nothing new: an empty record";
}

// Covers the two ways to fill a header direction, the split between update and final record, and
// the difference between keys that collect values and keys that keep the latest one.
TEST_F(RequestAttachmentKinds, WebRequestMapsAndTheirSharedForm)
{
    auto request = make<WebRequestAttachment>(22);
    ASSERT_NE(request, nullptr);
    const auto entry = [](const char* key, const char* value) {
        return AttachmentValue::mapEntry(util::HashableString(key), util::HashableString(value));
    };
    request->setField(*core, WebRequestAttachment::REQUEST_ATTRIBUTES, entry("user", "a"));
    // The same key again: for attributes the later value "b" takes the place of "a".
    request->setField(*core, WebRequestAttachment::REQUEST_ATTRIBUTES, entry("user", "b"));
    request->setField(*core, WebRequestAttachment::REQUEST_HEADERS, entry("Accept", "x"));
    // One direction is filled entry by entry or as one shared map, never both.
    EXPECT_THROW(request->setField(*core, WebRequestAttachment::REQUEST_HEADERS_MAP_SHARED_PTR,
                                   AttachmentValue::sharedPtr(
                                       std::make_shared<correlation::KeyValuesMap>())),
                 util::AssertionErrorException);
    // The reverse of the case above: here the shared map comes first, and the single entry that
    // follows is refused. The two directions are independent, so entries for the request and a map
    // for the response go together.
    auto responseHeaders = std::make_shared<correlation::KeyValuesMap>();
    responseHeaders->add(util::HashableString("Server"), util::HashableString("s"));
    request->setField(*core, WebRequestAttachment::RESPONSE_HEADERS_MAP_SHARED_PTR,
                      AttachmentValue::sharedPtr(responseHeaders));
    EXPECT_THROW(request->setField(*core, WebRequestAttachment::RESPONSE_HEADERS,
                                   entry("Server", "t")),
                 util::AssertionErrorException);
    request->setField(*core, WebRequestAttachment::RESPONSE_STATUS, AttachmentValue::integer(404));

    // An update leaves the response for the final record.
    std::vector<std::uint32_t> update;
    for (const wire::Field& f : record(*request, false)) {
        update.push_back(f.number);
    }
    // The numbers are in the order written: 9 holds the attributes, 8 the request headers. 99
    // closes the first record even though this request announced nothing.
    EXPECT_EQ(update, (std::vector<std::uint32_t>{9, 8, 99}));
    std::vector<std::uint32_t> last;
    for (const wire::Field& f : record(*request, true)) {
        last.push_back(f.number);
    }
    // The final record brings the two parts of the response, its status and its headers. The
    // request fields and 99 went with the update and are not repeated.
    EXPECT_EQ(last, (std::vector<std::uint32_t>{18, 15}));
    // One attribute, its second value.
    request->setField(*core, WebRequestAttachment::REQUEST_ATTRIBUTES, entry("k", "v"));
    // A field set after a final record makes the attachment due again, and the next record has
    // just that: the new attribute without "user", which was sent before.
    const std::vector<wire::Field> again = record(*request, true);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].number, 9u);
}

// A request's attributes and session entries (usually a request id, if anything) are kept in
// the attachment itself: a request's start fills them without a heap block, and a third entry
// still finds its room.
TEST_F(RequestAttachmentKinds, AFewRequestAttributesTakeNoHeapBlock)
{
#ifdef ZQ_TEST_COUNTS_ALLOCATIONS
    auto request = make<WebRequestAttachment>(22);
    ASSERT_NE(request, nullptr);
    const auto entry = [](const char* key, const char* value) {
        return AttachmentValue::mapEntry(util::HashableString(key), util::HashableString(value));
    };
    // All four values are built before counting starts. Building them may take heap blocks of its
    // own, and the count is meant for the setField calls alone.
    const AttachmentValue id = entry("x-request-id", "r-1");
    const AttachmentValue other = entry("tenant", "t");
    const AttachmentValue replaced = entry("x-request-id", "r-2");
    const AttachmentValue session = entry("user", "u");
    // Four calls fill three places: two attribute keys, since "r-2" replaces "r-1" under the same
    // key, and one session entry.
    EXPECT_EQ(allocationtest::countAllocations([&] {
                  request->setField(*core, WebRequestAttachment::REQUEST_ATTRIBUTES, id);
                  request->setField(*core, WebRequestAttachment::REQUEST_ATTRIBUTES, other);
                  request->setField(*core, WebRequestAttachment::REQUEST_ATTRIBUTES, replaced);
                  request->setField(*core, WebRequestAttachment::SESSION_ENTRIES, session);
              }),
              0u);
    // The third key is added outside the counted part, because it may need a heap block. It has to
    // arrive complete, behind the two kept in the attachment.
    request->setField(*core, WebRequestAttachment::REQUEST_ATTRIBUTES, entry("third", "3"));
    const std::vector<wire::Field> fields = record(*request, false);
    std::vector<std::string> attributes;
    for (const wire::Field& f : fields) {
        if (f.number == 9) {
            // Each of key and value is a text record: its bytes are the record's one field.
            for (const wire::Field& text : wire::parse(f.bytes)) {
                const std::vector<wire::Field> inner = wire::parse(text.bytes);
                attributes.push_back(inner.empty() ? std::string() : inner.front().bytes);
            }
        }
    }
    // A replaced attribute keeps its place: "x-request-id" is still first and now has "r-2",
    // followed by the others in the order they were added.
    EXPECT_EQ(attributes, (std::vector<std::string>{"x-request-id", "r-2", "tenant", "t", "third",
                                                    "3"}));
#else
    GTEST_SKIP() << "allocations are counted under the sanitizers only";
#endif
}

// A batch sets its fields in order with one look-up of the attachment, by path handle or
// fast-access token; a field the kind refuses leaves the others set, and the texts of the
// entries a request brings many of are handed over, not copied.
TEST_F(RequestAttachmentKinds, ABatchSetsEachFieldInOrderAndTellsWhichItRefused)
{
    correlation::SubPath* path = nullptr;
    const correlation::HTrelline h = startPath(0, false, &path);
    ASSERT_NE(path, nullptr);
    // No node exists yet, so the request is staged for the next one. Its handle works at once, and
    // the node entered later takes over what was set through it.
    const correlation::HAttachment handle = core->getAttachment(
        h, 0, correlation::attachmenttype::WEB_REQUEST, Correlation::ATTACHMENT_OF_NEXT_NODE, 0);
    ASSERT_GT(handle, 0);
    const std::string agent(40, 'u');
    const auto entry = [](const std::string& key, const std::string& value) {
        return AttachmentValue::mapEntry(util::HashableString(key), util::HashableString(value));
    };
    // Two entries are made to fail in different ways: 13 is an id that the web request does not
    // know, and the last one has a known id with an empty value that is no map entry. One stands
    // in the middle and one at the end, to show that a refusal does not stop the batch.
    correlation::AttachmentFieldValue first[] = {
        {WebRequestAttachment::REQUEST_METHOD, text("POST"), false},
        {WebRequestAttachment::REQUEST_HEADERS, entry("X-Forwarded-Client-Agent", agent), false},
        {13, text("unused id"), false},
        {WebRequestAttachment::REQUEST_HEADERS, entry("X-Forwarded-Client-Agent", "second"), false},
        {WebRequestAttachment::FORWARDED_FOR, text("203.0.113.70"), false},
        {WebRequestAttachment::REQUEST_HEADERS, AttachmentValue(), false},
    };
    // True although two fields are refused: the result tells that the attachment was found, and
    // the set flag of each entry tells what became of that field.
    EXPECT_TRUE(core->setAttachmentFields(h, handle, first));
    std::vector<bool> set;
    for (const correlation::AttachmentFieldValue& f : first) {
        set.push_back(f.set);
    }
    EXPECT_EQ(set, (std::vector<bool>{true, true, false, true, true, false}));
    EXPECT_TRUE(first[1].value.getMapValue().empty()) << "the header's text was handed over";

    // Through a fast-access token, then a token and a path that name nothing.
    const correlation::HAttachment token = core->getAttachmentPtr(h, handle);
    ASSERT_GT(token, 0);
    correlation::AttachmentFieldValue second[] = {
        {WebRequestAttachment::RESPONSE_STATUS, AttachmentValue::integer(201), false},
        {WebRequestAttachment::FORWARDED_FOR, text("198.51.100.80"), false},
    };
    // A token already identifies the attachment, so the constant for direct access stands where
    // the path handle would be.
    EXPECT_TRUE(core->setAttachmentFields(Correlation::DIRECT_ACCESS_PATH, token, second));
    EXPECT_TRUE(second[0].set && second[1].set);
    EXPECT_TRUE(core->releaseAttachmentPtr(token));
    // The flag starts as true so that the check means something: the call itself has to write
    // false when the token names nothing.
    correlation::AttachmentFieldValue refused[] = {
        {WebRequestAttachment::RESPONSE_STATUS, AttachmentValue::integer(500), true}};
    EXPECT_FALSE(core->setAttachmentFields(Correlation::DIRECT_ACCESS_PATH, token, refused));
    EXPECT_FALSE(refused[0].set);
    refused[0].set = true;
    // A path handle that does not exist, together with a handle that does: the batch is refused as
    // a whole, and the flag, raised again beforehand, must be cleared again.
    EXPECT_FALSE(core->setAttachmentFields(h + 1000, handle, refused));
    EXPECT_FALSE(refused[0].set);

    const std::shared_ptr<WebRequestAttachment> request = enterRootNode(h, *path);
    ASSERT_NE(request, nullptr);
    // Still 201: the refused batches carried 500 and did not reach the attachment.
    EXPECT_EQ(request->responseStatus(), 201);
    std::vector<util::HashableString> forwarded;
    util::HashableString remote;
    request->getForwardedForAndRemoteAddress(forwarded, remote);
    // Forwarded-for addresses collect. Each batch brought one, and they stand in the order in
    // which they were set.
    ASSERT_EQ(forwarded.size(), 2u);
    EXPECT_EQ(forwarded[0].text(), "203.0.113.70");
    EXPECT_EQ(forwarded[1].text(), "198.51.100.80");
    correlation::SpanAttributes attributes;
    request->addSpanProtoSpanAttributes(attributes, correlation::SpanAttributes::Overwrite);
    const correlation::Attribute* method =
        attributes.find(util::HashableString("http.request.method"));
    ASSERT_NE(method, nullptr);
    EXPECT_EQ(method->getValue().getString().text(), "POST");
    const correlation::Attribute* header =
        attributes.find(util::HashableString("http.request.header.X-Forwarded-Client-Agent"));
    ASSERT_NE(header, nullptr);
    // The two header values are joined with ", " in their order. The first text was moved out of
    // the batch, so this also shows that it arrived in full.
    EXPECT_EQ(header->getValue().getString().text(), agent + ", second");
}

// A request's start and end given as fills are what their fields given one by one make: the
// same record, with the caller's texts cut at the same length, a repeated header key keeping
// its values in order, and entries without a key (or without an entry) left out.
/// Fills and expects every text, the remote address and the forwarded-for list taken.
void expectEveryPartSet(correlation::Correlation& core, correlation::HAttachment token,
                        const correlation::WebRequestEnterFill& fill)
{
    correlation::WebRequestEnterOutcome outcome;
    EXPECT_TRUE(core.fillWebRequestEnter(token, fill, outcome));
    // The flags cover every text of the fill, also those the caller left empty, which count as set
    // as well.
    for (const bool set : outcome.texts) {
        EXPECT_TRUE(set);
    }
    EXPECT_TRUE(outcome.remoteAddress);
    // Here the sense is reversed: for texts and remote address true means taken, while this flag
    // is true when an address was refused.
    EXPECT_FALSE(outcome.forwardedForRefused);
}

TEST_F(RequestAttachmentKinds, AFillRecordsWhatItsFieldsOneByOneRecord)
{
    // The list is passed with a count, so a null inside does not end it. The entries below work
    // the other way: a key, then its values, with a null as end mark.
    const char* const forwarded[] = {"203.0.113.7", nullptr, "198.51.100.23-a-long-hop"};
    const char* const host[] = {"Host", "shop.example:8080", nullptr};
    const char* const accept[] = {"Accept-Encoding-Of-A-Long-Name", "gzip", "br", nullptr};
    const char* const again[] = {"Host", "second.example", nullptr};
    const char* const noKey[] = {nullptr, "lost", nullptr};
    const char* const noValue[] = {"Empty", nullptr};
    // Mixes normal entries with a null entry, one without a key and one without values. The two
    // "Host" entries are kept apart by others, so joining them takes a search for the earlier key
    // and not just a look at the entry before.
    const char* const* headers[] = {host, accept, nullptr, noKey, again, noValue};
    const char* const route[] = {"route", "/cart", nullptr};
    const char* const routeAgain[] = {"route", "/cart/<step>/<item>", nullptr};
    const char* const* attributes[] = {route, routeAgain};
    const char* const type[] = {"Content-Type-Of-A-Long-Name", "text/html; charset=utf-8",
                                nullptr};
    const char* const servedBy[] = {"X-Served-By", "front-1", "front-2", nullptr};
    const char* const* responseHeaders[] = {type, noKey, servedBy, nullptr};
    const char* const page[] = {"page", "2", nullptr};
    const char* const* parameters[] = {page, noValue};
    // The order is that of WebRequestEnterFill::TEXT_FIELDS: the fill copies by index, and the
    // other branch looks up the field id at the same index.
    const char* const texts[] = {"192.0.2.7",    "GET",  "/cart/checkout", "item=42", "HTTP/1.1",
                                 "shop.example", "shop", "front-1",        "/"};
    const char* const remote = "198.51.100.9";
    // Short enough to cut several inputs: "second.example" becomes "second.examp" and
    // "/cart/checkout" becomes "/cart/checko". The remote address has exactly 12 characters and
    // stays whole, which covers the boundary.
    constexpr std::int32_t LIMIT = 12;
    // Setting single fields does not cut texts, so the caller has to do it; a fill is given the
    // limit instead. The length of a null text is taken as 0, because strlen must not be called
    // with null.
    const auto cut = [&](const char* text) {
        return core->createHashableString(util::ccsid::UTF8, text,
                                          text != nullptr ? std::strlen(text) : 0, LIMIT);
    };

    using Fields = std::vector<std::tuple<std::uint32_t, std::uint64_t, std::string>>;
    // Runs one whole request, from a new path to its end, and returns what can be compared. The
    // inputs are shared and the path is not, so the two runs differ only in how the values were
    // handed over.
    const auto recorded = [&](bool asFill) {
        correlation::SubPath* path = nullptr;
        const correlation::HTrelline h = startPath(0, false, &path);
        EXPECT_NE(path, nullptr);
        const correlation::HAttachment handle = core->getAttachment(
            h, 0, correlation::attachmenttype::WEB_REQUEST, Correlation::ATTACHMENT_OF_NEXT_NODE,
            0);
        const correlation::HAttachment token = core->getAttachmentPtr(h, handle);
        EXPECT_GT(token, 0);
        if (asFill) {
            correlation::WebRequestEnterFill fill;
            for (std::size_t i = 0; i < correlation::WebRequestEnterFill::TEXTS; ++i) {
                fill.texts[i] = correlation::TextBytes{texts[i]};
            }
            fill.forwardedFor = forwarded;
            fill.forwardedForCount = std::size(forwarded);
            fill.remoteAddress = correlation::TextBytes{remote};
            fill.requestHeaders = headers;
            fill.requestHeaderCount = std::size(headers);
            fill.requestAttributes = attributes;
            fill.requestAttributeCount = std::size(attributes);
            fill.limit = LIMIT;
            expectEveryPartSet(*core, token, fill);
            // The end of the request has a fill of its own, with its own limit. It goes to the
            // same token, so both parts land in one attachment.
            correlation::WebRequestExitFill exit;
            exit.responseHeaders = responseHeaders;
            exit.responseHeaderCount = std::size(responseHeaders);
            exit.requestParameters = parameters;
            exit.requestParameterCount = std::size(parameters);
            exit.limit = LIMIT;
            EXPECT_TRUE(core->fillWebRequestExit(token, exit));
        } else {
            for (std::size_t i = 0; i < correlation::WebRequestEnterFill::TEXTS; ++i) {
                EXPECT_TRUE(core->setAttachmentPtrField(
                    token, correlation::WebRequestEnterFill::TEXT_FIELDS[i],
                    AttachmentValue::string(cut(texts[i]))));
            }
            for (const char* address : forwarded) {
                EXPECT_TRUE(core->setAttachmentPtrField(token, WebRequestAttachment::FORWARDED_FOR,
                                                        AttachmentValue::string(cut(address))));
            }
            EXPECT_TRUE(core->setAttachmentPtrField(token, WebRequestAttachment::REMOTE_ADDRESS,
                                                    AttachmentValue::string(cut(remote))));
            const auto entries = [&](correlation::ATTACHMENT_FIELD_ID field, auto& array) {
                for (const char* const* entry : array) {
                    // The order of the conditions matters: first the entry, then its key, and only
                    // then the value. Values start at index 1 behind the key. An entry without
                    // values leaves the loop at once and sets nothing, which the fill has to
                    // match.
                    for (std::size_t v = 1; entry != nullptr && entry[0] != nullptr &&
                                            entry[v] != nullptr;
                         ++v) {
                        EXPECT_TRUE(core->setAttachmentPtrField(
                            token, field, AttachmentValue::mapEntry(cut(entry[0]), cut(entry[v]))));
                    }
                }
            };
            entries(WebRequestAttachment::REQUEST_HEADERS, headers);
            entries(WebRequestAttachment::REQUEST_ATTRIBUTES, attributes);
            entries(WebRequestAttachment::RESPONSE_HEADERS, responseHeaders);
            entries(WebRequestAttachment::REQUEST_PARAMETERS, parameters);
        }
        EXPECT_TRUE(core->releaseAttachmentPtr(token));
        // The token is released before this step. The staged request goes to the root node, where
        // it can be read.
        const std::shared_ptr<WebRequestAttachment> request = enterRootNode(h, *path);
        Fields fields;
        if (request == nullptr) {
            ADD_FAILURE() << "no web request on the root node";
            return fields;
        }
        std::vector<util::HashableString> hops;
        util::HashableString address;
        request->getForwardedForAndRemoteAddress(hops, address);
        for (const util::HashableString& hop : hops) {
            // The number 1000 marks the hops in the list and keeps them apart from the fields of
            // the record that follow. The truncated flag is compared too, so a text that merely
            // happens to be equal is not enough.
            fields.emplace_back(1000, hop.truncated(), hop.text());
        }
        // Written as final, because an update would leave out the response, and half of the
        // comparison with it.
        for (const wire::Field& f : record(*request, true)) {
            fields.emplace_back(f.number, f.value, f.bytes);
        }
        endPath(h);
        return fields;
    };
    const Fields oneByOne = recorded(false);
    const Fields filled = recorded(true);
    // Compares numbers, values and bytes in their order, so a fill that wrote the same fields in
    // another sequence would fail as well.
    EXPECT_EQ(filled, oneByOne);
    // The cut and the grouping are there to compare: the long hop and key are cut, both Host
    // values are in one entry.
    ASSERT_GE(oneByOne.size(), 3u);
    EXPECT_EQ(oneByOne[2], (std::tuple<std::uint32_t, std::uint64_t, std::string>(
                               1000, 1, std::string("198.51.100.2"))));
    std::size_t headerEntries = 0;
    for (const auto& [number, value, bytes] : filled) {
        // The search text is shorter than the value on purpose: the value was cut to
        // "second.examp", so the full host name would not be found.
        headerEntries += bytes.find("second.exam") != std::string::npos ? 1 : 0;
        // These texts are longer than the limit or belong to the entry without a key, so finding
        // one would mean that a cut or a check was left out. The key here, for example, is kept as
        // "Accept-Encod".
        EXPECT_EQ(bytes.find("Accept-Encoding-Of"), std::string::npos) << "uncut key";
        EXPECT_EQ(bytes.find("Content-Type-Of"), std::string::npos) << "uncut response key";
        EXPECT_EQ(bytes.find("lost"), std::string::npos) << "an entry without its key";
        EXPECT_EQ(bytes.find("/cart/checkout"), std::string::npos) << "uncut text";
    }
    EXPECT_EQ(headerEntries, 1u);
    std::size_t servedByEntries = 0;
    for (const auto& [number, value, bytes] : filled) {
        // Key and second value have to be in the same field: that shows that both values of an
        // entry were kept under one key and not only the first.
        servedByEntries += bytes.find("X-Served-By") != std::string::npos &&
                                   bytes.find("front-2") != std::string::npos
                       ? 1
                       : 0;
    }
    EXPECT_EQ(servedByEntries, 1u) << "the response headers are in the record";
    // An attribute given again replaces the first, cut as well; a parameter is kept.
    std::size_t routes = 0;
    std::size_t pages = 0;
    for (const auto& [number, value, bytes] : filled) {
        routes += bytes.find("route") != std::string::npos ? 1 : 0;
        // "/cart/<step>/<item>" is cut to its first 12 characters, "/cart/<step>", so the slash
        // behind it must be gone.
        EXPECT_EQ(bytes.find("/cart/<step>/"), std::string::npos) << "uncut attribute";
        pages += bytes.find("page") != std::string::npos ? 1 : 0;
    }
    // The route was given twice, and one field mentions it: the second value replaced the first
    // instead of being added.
    EXPECT_EQ(routes, 1u);
    EXPECT_EQ(pages, 1u);
}

// What the kind refuses in a fill is refused field by field, logged as a single write's
// refusal, and the rest is set; a token that names nothing sets nothing.
TEST_F(RequestAttachmentKinds, AFillSetsAllButWhatTheKindRefuses)
{
    correlation::SubPath* path = nullptr;
    const correlation::HTrelline h = startPath(0, false, &path);
    ASSERT_NE(path, nullptr);
    const correlation::HAttachment handle = core->getAttachment(
        h, 0, correlation::attachmenttype::WEB_REQUEST, Correlation::ATTACHMENT_OF_NEXT_NODE, 0);
    const correlation::HAttachment token = core->getAttachmentPtr(h, handle);
    ASSERT_GT(token, 0);
    // The request headers were handed over as one map: entries are refused.
    ASSERT_TRUE(core->setAttachmentPtrField(
        token, WebRequestAttachment::REQUEST_HEADERS_MAP_SHARED_PTR,
        AttachmentValue::sharedPtr(std::make_shared<correlation::KeyValuesMap>())));
    const char* const header[] = {"Host", "shop.example", nullptr};
    const char* const* headers[] = {header};
    const char* const forwarded[] = {"203.0.113.7"};
    const correlation::TextBytes method{"GET"};
    correlation::WebRequestEnterFill fill;
    // Index 1 is the request method. The other texts stay empty, and the outcome still reports
    // them as set.
    fill.texts[1] = method;
    fill.forwardedFor = forwarded;
    fill.forwardedForCount = 1;
    fill.remoteAddress = correlation::TextBytes{"198.51.100.9"};
    fill.requestHeaders = headers;
    fill.requestHeaderCount = 1;
    // Passes although the header is refused: the outcome has no flag for headers, so their refusal
    // can be seen in the log alone, and it does not hold back the parts set with them.
    expectEveryPartSet(*core, token, fill);
    // The refusal lines of a header list given both ways.
    const auto refusals = [&](const char* field, const char* assertion) {
        std::size_t found = 0;
        for (const std::string& line : log.texts()) {
            // A line counts when it has both the field's name and the condition that failed, so
            // other lines about the same field do not disturb the count.
            found += line.find(field) != std::string::npos &&
                             line.find(assertion) != std::string::npos
                         ? 1
                         : 0;
        }
        return found;
    };
    // One header with one value gives one line. The fill logs a refusal as the single write would.
    EXPECT_EQ(refusals("WEBREQUEST_REQUEST_HEADERS", "! requestHeadersPtr"), 1u);
    // So are the response headers of the end, once theirs were handed over as one map.
    ASSERT_TRUE(core->setAttachmentPtrField(
        token, WebRequestAttachment::RESPONSE_HEADERS_MAP_SHARED_PTR,
        AttachmentValue::sharedPtr(std::make_shared<correlation::KeyValuesMap>())));
    correlation::WebRequestExitFill exit;
    exit.responseHeaders = headers;
    exit.responseHeaderCount = 1;
    // As with the batch, true says that the token was found, even though the one header it brought
    // is refused.
    EXPECT_TRUE(core->fillWebRequestExit(token, exit));
    EXPECT_EQ(refusals("WEBREQUEST_RESPONSE_HEADERS", "! responseHeadersPtr"), 1u);
    EXPECT_TRUE(core->releaseAttachmentPtr(token));
    EXPECT_FALSE(core->fillWebRequestExit(token, exit)) << "a closed token";

    // A closed token: nothing set, every part answered refused.
    correlation::WebRequestEnterOutcome closed;
    // The flags are raised first, so that the false values below must come from the call and
    // cannot be left over from the start.
    std::fill(std::begin(closed.texts), std::end(closed.texts), true);
    EXPECT_FALSE(core->fillWebRequestEnter(token, fill, closed));
    for (const bool set : closed.texts) {
        EXPECT_FALSE(set);
    }
    EXPECT_FALSE(closed.remoteAddress);
    EXPECT_TRUE(closed.forwardedForRefused);

    const std::shared_ptr<WebRequestAttachment> request = enterRootNode(h, *path);
    ASSERT_NE(request, nullptr);
    std::vector<util::HashableString> hops;
    util::HashableString address;
    request->getForwardedForAndRemoteAddress(hops, address);
    // The fill with the closed token carried the same address again. A second hop here would mean
    // that it had reached the attachment after all.
    EXPECT_EQ(hops.size(), 1u);
    EXPECT_EQ(address.text(), "198.51.100.9");
    endPath(h);

    // A fill after the first record of a request that announced nothing: the three fields
    // that needed the announcement are refused (with their too-late line), the rest is set.
    log.clear();
    const correlation::HTrelline late = startPath(0, false, &path);
    const correlation::HAttachment lateHandle = core->getAttachment(
        late, 0, correlation::attachmenttype::WEB_REQUEST, Correlation::ATTACHMENT_OF_NEXT_NODE,
        0);
    // The node takes over the request before any field is set, and the first record is written
    // right after. From then on the fields that need an announcement are closed.
    const std::shared_ptr<WebRequestAttachment> sent = enterRootNode(late, *path);
    ASSERT_NE(sent, nullptr);
    (void)record(*sent, false);
    // The handle was given out while the request was staged. It still finds the attachment now
    // that it belongs to a node, and yields a token for it.
    const correlation::HAttachment lateToken = core->getAttachmentPtr(late, lateHandle);
    ASSERT_GT(lateToken, 0);
    correlation::WebRequestEnterFill afterSent;
    afterSent.texts[1] = method;
    afterSent.texts[7] = correlation::TextBytes{"front-1"};
    correlation::WebRequestEnterOutcome lateOutcome;
    EXPECT_TRUE(core->fillWebRequestEnter(lateToken, afterSent, lateOutcome));
    for (std::size_t i = 0; i < correlation::WebRequestEnterFill::TEXTS; ++i) {
        // Texts 0 to 5 are set and 6 to 8 are refused. Only 1 and 7 were given, so the answer for
        // 6 and 8 does not depend on whether the caller had a text for them.
        EXPECT_EQ(lateOutcome.texts[i], i < 6) << i;
    }
    std::size_t tooLate = 0;
    for (const std::string& line : log.texts()) {
        // The log was cleared before this part, so the one line expected here stems from the text
        // at index 7.
        tooLate += line.find("WEBREQUEST_SERVERNAME set too late") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(tooLate, 1u);
    EXPECT_TRUE(core->releaseAttachmentPtr(lateToken));
    endPath(late);
}

TEST_F(RequestAttachmentKinds, ExceptionChainKeepsAtMostTheConfiguredFrames)
{
    // The limit is set first and the core is then built anew, replacing the one from SetUp; make()
    // applies the settings of this core to the attachment.
    config.setInteger("correlation.maximumExceptionStackFrames", 2, 100, false);
    build();
    auto exception = make<ExceptionAttachment>(20);
    ASSERT_NE(exception, nullptr);
    // A frame field needs a frame.
    EXPECT_THROW(exception->setField(*core, ExceptionAttachment::STACKTRACE_CLASS, text("C")),
                 util::AssertionErrorException);
    exception->setField(*core, ExceptionAttachment::THROWABLE, text("ValueError"));
    // Three frames against a limit of two. Each one starts with STACKTRACE_NEXT_LINE, and the
    // fields after it belong to the frame just opened.
    for (const char* method : {"a", "b", "c"}) {
        exception->setField(*core, ExceptionAttachment::STACKTRACE_NEXT_LINE,
                            AttachmentValue::integer(0));
        // For "c" no frame was opened. Its values are dropped without an exception, unlike the
        // frame field above that was set before there was any frame, and they must not land in
        // frame "b".
        exception->setField(*core, ExceptionAttachment::STACKTRACE_METHOD, text(method));
        exception->setField(*core, ExceptionAttachment::STACKTRACE_LINE_NUMBER,
                            AttachmentValue::integer(10));
    }
    // Moves on to the next exception in the chain. The fields that follow belong to the cause,
    // which has a frame count of its own and so takes "d" even though the first exception is full.
    exception->setField(*core, ExceptionAttachment::NEXT_CAUSE, AttachmentValue::integer(0));
    exception->setField(*core, ExceptionAttachment::MESSAGE, text("cause"));
    // A complete frame can also be given at once. The value holds a pointer to this local
    // variable, so the frame has to live until setField returns.
    correlation::StackElement frame;
    frame.methodName = util::HashableString("d");
    exception->setField(*core, ExceptionAttachment::STACKTRACE_PTR,
                        AttachmentValue::complex(&frame));

    const auto& chain = exception->exceptions();
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0].throwableClass.text(), "ValueError");
    ASSERT_EQ(chain[0].stack.size(), 2u);
    EXPECT_EQ(chain[0].stack[1].methodName.text(), "b")
        << "the refused third frame's values do not overwrite the second";
    // The first exception remembers that it takes no more frames, which is how the fields of a
    // refused frame are told from those of an open one.
    EXPECT_FALSE(chain[0].acceptsFrames);
    EXPECT_EQ(chain[1].exceptionMessage.text(), "cause");
    ASSERT_EQ(chain[1].stack.size(), 1u);
    EXPECT_EQ(chain[1].stack[0].methodName.text(), "d");
}

TEST_F(RequestAttachmentKinds, AllocationsAreCountedWhileTheirSwitchIsOn)
{
    (void)state.getAttachmentStatisticsString();
    core->allocateAttachment(22);
    EXPECT_EQ(state.getAttachmentStatisticsString(), "ATTACHMENT[Periodic[All=0]]")
        << "the counters stand still while the switch is off";
    // Takes effect on the running core: neither a new build nor an update call is needed before
    // the next allocation is counted.
    config.setBoolean("debugLogAttachmentAllocationsNative", true, 100, false);
    for (const std::int32_t type : {22, 24, 24, 20, 27, 30, 92, 119}) {
        core->allocateAttachment(type);
    }
    // Eight allocations: one exception, one web request, two client web requests, one SQL. The
    // types 30, 92 and 119 have no counter of their own and make up Rest=3, so the parts add up to
    // All.
    EXPECT_EQ(state.getAttachmentStatisticsString(),
              "ATTACHMENT[Periodic[All=8, EX=1, WR=1, CLWR=2, SQL=1, Rest=3]]");
}

TEST_F(RequestAttachmentKinds, AttachmentsProposeTheirNodesSpanKind)
{
    correlation::Node::UniquePtr node = core->nodePool().take();
    const auto faas = correlation::constructAttachment(119);
    const auto remote = correlation::constructAttachment(92);
    const auto messaging = correlation::constructAttachment(30);
    const auto sql = correlation::constructAttachment(27);
    const auto exception = correlation::constructAttachment(20);

    EXPECT_FALSE(correlation::chooseSpanKindFromAttachment(*node, *exception)) << "no kind";
    // From here on the order of the proposals is the test. Each of the next ones is taken, so none
    // ranks below the one before it, and the kind moves from 2 to 3 and ends at 4.
    EXPECT_TRUE(correlation::chooseSpanKindFromAttachment(*node, *faas));
    EXPECT_EQ(node->spanKind(), 2);
    EXPECT_TRUE(correlation::chooseSpanKindFromAttachment(*node, *sql));
    EXPECT_TRUE(correlation::chooseSpanKindFromAttachment(*node, *remote));
    EXPECT_TRUE(correlation::chooseSpanKindFromAttachment(*node, *messaging));
    EXPECT_EQ(node->spanKind(), 4);
    // The same attachment was accepted two lines earlier. It is refused now because messaging,
    // which ranks higher, has set the kind in between.
    EXPECT_FALSE(correlation::chooseSpanKindFromAttachment(*node, *remote)) << "lower priority";
    // An explicit choice outranks the attachments: it replaces 4 with 1, and messaging, the
    // highest of them so far, cannot win it back.
    EXPECT_TRUE(correlation::chooseSpanKind(*node, 1, correlation::spankind::PRIORITY_EXPLICIT));
    EXPECT_FALSE(correlation::chooseSpanKindFromAttachment(*node, *messaging));
    EXPECT_EQ(node->spanKind(), 1);
}

// A request whose path is ended by force (timed out) while its announced server name never
// came: the name goes out as "localhost", so that the announcement is kept.
TEST_F(RequestAttachmentKinds, ForcedEndGivesAnAnnouncedServerNameLocalhost)
{
    Correlation::InitializeArgs args;
    args.clusterId = 43;
    core->initialize(args);
    correlation::SubPath* path = nullptr;
    const correlation::HTrelline h = startPath(0, false, &path);
    ASSERT_NE(path, nullptr);
    const correlation::HAttachment handle = core->getAttachment(
        h, 0, correlation::attachmenttype::WEB_REQUEST, Correlation::ATTACHMENT_OF_NEXT_NODE, 0);
    ASSERT_GT(handle, 0);
    ASSERT_TRUE(core->setAttachmentField(h, handle, WebRequestAttachment::WILLHAVE_SERVERNAME,
                                         AttachmentValue::integer(1)));
    const std::shared_ptr<WebRequestAttachment> request = enterRootNode(h, *path);
    ASSERT_NE(request, nullptr);
    // The name was announced and has not been given yet. This is the state in which the forced end
    // has to step in.
    EXPECT_TRUE(request->needsAnnouncedServerName());

    // Ends the path directly, without the node being left in the normal way. The request stays
    // readable afterwards because the test holds a share in it.
    path->forceEnd(*core);
    util::HashableString name;
    EXPECT_TRUE(request->getServerName(name));
    EXPECT_EQ(name.text(), "localhost");
    EXPECT_EQ(name.ccsid(), 1209);
    // Giving the name also settles the announcement, so nothing remains open after the end.
    EXPECT_FALSE(request->needsAnnouncedServerName());
}

} // namespace
