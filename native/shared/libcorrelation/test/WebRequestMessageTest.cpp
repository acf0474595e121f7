// The web request's record in the node message, read back field by field with the wire reader,
// with and without masking (URI, query, client addresses, credentials, parameters), and its
// mapping onto span attributes.

#include "CorrelationFixture.h"

#include "../../libprotostream/test/WireReader.h"

#include "SubPathMessageReader.h"
#include <correlation/AttachmentValue.h>
#include <correlation/attachments/AttachmentKinds.h>
#include <correlation/attachments/WebRequestAttachment.h>

#include <basics/string/EncodedStringView.h>
#include <protostream/OutputBuffer.h>
#include <protostream/subpath/SubPathProtocol.proto.h>
#include <util/IpContainer.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace webrequestmessagetest {

using correlation::AttachmentValue;
using correlation::WebRequestAttachment;
using W = WebRequestAttachment;

AttachmentValue str(const char* value)
{
    return AttachmentValue::string(util::HashableString(value));
}

AttachmentValue entry(const char* key, const char* value)
{
    return AttachmentValue::mapEntry(util::HashableString(key), util::HashableString(value));
}

// Takes an address with or without a port. A text that does not parse fails the test but does not
// end it, so the container comes back in whatever state the parser left it.
util::IpContainer address(const char* text)
{
    util::IpContainer container;
    EXPECT_TRUE(util::IpContainer::parseAddress(
        basics::string::EncodedStringView(std::string_view(text), 1209), container))
        << text;
    return container;
}

/// The text of a HashableString sub-message.
std::string textOf(const std::string& bytes)
{
    for (const wire::Field& f : wire::parse(bytes)) {
        // Field 3 holds the bytes of the text. A text that went out as a hash has none, so the
        // result is empty for it, as it is for an empty text.
        if (f.number == 3) {
            return f.bytes;
        }
    }
    return {};
}

/// A record read back: the fields by number, each with its values in wire order.
struct Record {
    // Separates a record that was written without any field from no record at all; in both cases
    // the map below is empty.
    bool present = false;
    // A multimap keeps equal keys in the order of insertion, so repeated fields stay in wire order
    // among themselves. Across different numbers that order is lost: iteration runs by ascending
    // number.
    std::multimap<std::uint32_t, wire::Field> fields;

    // Gives one number per value, so a field that was written three times appears three times. A
    // comparison with it checks presence and repetition, not the order on the wire.
    std::vector<std::uint32_t> numbers() const
    {
        std::vector<std::uint32_t> out;
        for (const auto& [number, field] : fields) {
            out.push_back(number);
        }
        return out;
    }
    const wire::Field& one(std::uint32_t number) const
    {
        // Fails the test on a missing or a repeated field but goes on. A missing one is answered
        // with an empty static field, so the caller's next check can run instead of dereferencing
        // end(). A found one is a reference into this record, so the record has to outlive it.
        EXPECT_EQ(fields.count(number), 1u) << "field " << number;
        static const wire::Field none;
        const auto it = fields.find(number);
        return it == fields.end() ? none : it->second;
    }
    std::string text(std::uint32_t number) const { return textOf(one(number).bytes); }
    /// Entries of a KeyValueList or KeyValue field as "key=v1|v2".
    std::vector<std::string> entries(std::uint32_t number) const
    {
        std::vector<std::string> out;
        for (auto [it, end] = fields.equal_range(number); it != end; ++it) {
            std::string line;
            std::string values;
            for (const wire::Field& f : wire::parse(it->second.bytes)) {
                // Number 1 is the key and any other number a value. A name that was set with
                // several values thus forms one entry, for example Accept=a|b.
                if (f.number == 1) {
                    line = textOf(f.bytes);
                } else {
                    values += (values.empty() ? "" : "|") + textOf(f.bytes);
                }
            }
            out.push_back(line + "=" + values);
        }
        return out;
    }
    /// IpContainer fields as "port:a.b.c.d,…" (addresses as dotted bytes of IPv4).
    std::vector<std::string> containers(std::uint32_t number) const
    {
        // The text that comes out is the port, a slash, then the addresses separated by commas,
        // each as v, its type, a colon and its bytes. A container without a port shows a dash in
        // its place, so its text starts with -/v4: for IPv4.
        std::vector<std::string> out;
        for (auto [it, end] = fields.equal_range(number); it != end; ++it) {
            std::string port = "-";
            std::string addresses;
            for (const wire::Field& f : wire::parse(it->second.bytes)) {
                if (f.number == 1) {
                    port = std::to_string(f.value);
                    continue;
                }
                std::uint64_t type = 0;
                std::string bytes;
                for (const wire::Field& n : wire::parse(f.bytes)) {
                    if (n.number == 1) {
                        type = n.value;
                    } else if (n.number == 2) {
                        bytes = n.bytes;
                    }
                }
                std::string ip = "v" + std::to_string(type) + ":";
                for (std::size_t i = 0; i < bytes.size(); ++i) {
                    // The cast matters where char is signed: the byte 198 would otherwise print as
                    // -58.
                    ip += (i ? "." : "") + std::to_string(static_cast<unsigned char>(bytes[i]));
                }
                addresses += (addresses.empty() ? "" : ",") + ip;
            }
            out.push_back(port + "/" + addresses);
        }
        return out;
    }
};

class WebRequestMessageTest : public ::testing::Test, public correlationtest::CorrelationFixture {
protected:
    // Builds the core with the default settings. A test that changes config or startup calls
    // build() again before it makes a request, because make() applies the settings of the current
    // core.
    void SetUp() override { build(); }

    std::unique_ptr<WebRequestAttachment> make()
    {
        std::unique_ptr<correlation::Attachment> attachment =
            correlation::constructAttachment(correlation::attachmenttype::WEB_REQUEST);
        std::unique_ptr<WebRequestAttachment> request(
            dynamic_cast<WebRequestAttachment*>(attachment.release()));
        request->applyCorrelationSettings(*core);
        return request;
    }

    void set(WebRequestAttachment& request, correlation::ATTACHMENT_FIELD_ID field,
             const AttachmentValue& value)
    {
        request.setField(*core, field, value);
    }

    // Runs one write pass over the request and keeps what the node message holds under field 14.
    // The pass consumes what it writes, so a second call shows just what was set or held back
    // since. With final set, data that waits for the last pass goes out as well, such as the
    // response headers.
    Record record(WebRequestAttachment& request, bool final)
    {
        Record out;
        for (const wire::Field& node : correlationtest::nodeWithRecord(*core, request, final)) {
            if (node.number != 14) {
                continue;
            }
            out.present = true;
            for (const wire::Field& f : wire::parse(node.bytes)) {
                out.fields.emplace(f.number, f);
            }
        }
        return out;
    }

    /// Every field filled, as a sensor and the processing task would.
    std::unique_ptr<WebRequestAttachment> fullRequest(const char* clientIp, const char* uri,
                                                      const char* query)
    {
        // The values are chosen for the checks: Accept comes twice to show merging, Authorization,
        // X-Api-Key, Set-Cookie and the cookies are treated as credentials, and the request body
        // size is 0 to show that a set zero is written.
        auto r = make();
        set(*r, W::CLIENT_IP, str(clientIp));
        set(*r, W::REQUEST_METHOD, str("POST"));
        set(*r, W::URI, str(uri));
        set(*r, W::QUERY_STRING, str(query));
        set(*r, W::HTTP_TAG, str("tag-1"));
        set(*r, W::REQUESTED_HOSTNAME, str("shop.example"));
        set(*r, W::REQUEST_HEADER_SIZE, AttachmentValue::integer(120));
        set(*r, W::REQUEST_BODY_SIZE, AttachmentValue::integer(0));
        set(*r, W::REQUEST_HEADERS, entry("Accept", "text/html"));
        set(*r, W::REQUEST_HEADERS, entry("Accept", "*/*"));
        set(*r, W::REQUEST_HEADERS, entry("Authorization", "Bearer abc"));
        set(*r, W::REQUEST_HEADERS, entry("X-Api-Key", "k-123"));
        set(*r, W::REQUEST_ATTRIBUTES, entry("user", "u1"));
        set(*r, W::SESSION_ENTRIES, entry("cart", "3"));
        set(*r, W::RESPONSE_STATUS, AttachmentValue::integer(201));
        set(*r, W::RESPONSE_HEADER_SIZE, AttachmentValue::integer(80));
        set(*r, W::RESPONSE_BODY_SIZE, AttachmentValue::integer(512));
        set(*r, W::APPLICATION_ID, str("app-7"));
        set(*r, W::RESPONSE_HEADERS, entry("Server", "s"));
        set(*r, W::RESPONSE_HEADERS, entry("Set-Cookie", "sid=1"));
        set(*r, W::REQUEST_PARAMETERS, entry("q", "shoes"));
        set(*r, W::REQUEST_COOKIES, entry("sid", "abc"));
        set(*r, W::SERVER_VARIABLES, entry("SERVER_SOFTWARE", "w"));
        set(*r, W::SERVERNAME, str("srv"));
        set(*r, W::CONTEXTROOT, str("/shop"));
        // One public address with a port and one private without, so that the masking modes and
        // the port text can be told apart.
        r->setProxyAddresses({address("198.51.100.9:8080"), address("10.0.0.1")});
        r->setRemoteAddressContainer(address("192.0.2.5"));
        return r;
    }
};

TEST_F(WebRequestMessageTest, EveryFieldOnTheWireThenAnEmptyRecord)
{
    auto r = fullRequest("203.0.113.7", "/shop/cart/1234567", "a=1&b=2");
    const Record first = record(*r, true);
    ASSERT_TRUE(first.present);
    // Four request header values make three entries of field 8, as the two Accept values share
    // one. Field 18 comes twice for two response headers and 28 twice for two proxies.
    std::vector<std::uint32_t> expected{1,  2,  3,  4,  5,  6,  7,  8,  8,  8,  9,  11, 14, 15,
                                        16, 17, 18, 18, 19, 21, 22, 23, 26, 27, 28, 28, 29, 99};
    EXPECT_EQ(first.numbers(), expected);
    EXPECT_EQ(first.text(1), "203.0.113.7") << "masking mode 0";
    EXPECT_EQ(first.text(2), "POST");
    EXPECT_EQ(first.text(3), "/shop/cart/1234567") << "masking off";
    EXPECT_EQ(first.text(4), "a=1&b=2");
    EXPECT_EQ(first.text(5), "tag-1");
    EXPECT_EQ(first.one(6).value, 120u);
    EXPECT_EQ(first.one(7).value, 0u);
    // Credentials leave only as the placeholder, whatever the masking switches say.
    EXPECT_EQ(first.entries(8),
              (std::vector<std::string>{"Accept=text/html|*/*", "Authorization=<masked-value-qv>",
                                        "X-Api-Key=<masked-value-qv>"}));
    EXPECT_EQ(first.entries(9), std::vector<std::string>{"user=u1"});
    EXPECT_EQ(first.text(11), "shop.example");
    EXPECT_EQ(first.entries(14), std::vector<std::string>{"sid=<masked-value-qv>"});
    EXPECT_EQ(first.one(15).value, 201u);
    EXPECT_EQ(first.one(16).value, 80u);
    EXPECT_EQ(first.one(17).value, 512u);
    EXPECT_EQ(first.entries(18),
              (std::vector<std::string>{"Server=s", "Set-Cookie=<masked-value-qv>"}));
    EXPECT_EQ(first.entries(19), std::vector<std::string>{"q=shoes"}) << "query masking off";
    EXPECT_EQ(first.text(21), "app-7");
    EXPECT_EQ(first.entries(22), std::vector<std::string>{"SERVER_SOFTWARE=w"});
    EXPECT_EQ(first.entries(23), std::vector<std::string>{"cart=3"});
    EXPECT_EQ(first.text(26), "srv");
    EXPECT_EQ(first.text(27), "/shop");
    // Each proxy is a container of its own, in the order of the call; the second has no port.
    EXPECT_EQ(first.containers(28),
              (std::vector<std::string>{"8080/v4:198.51.100.9", "-/v4:10.0.0.1"}));
    EXPECT_EQ(first.containers(29), std::vector<std::string>{"-/v4:192.0.2.5"});
    // Field 99 is a message of flags that announce which data the request will have. Here all
    // seven are set, and a missing or additional flag would make the maps differ.
    std::map<std::uint32_t, std::uint64_t> willHave;
    for (const wire::Field& f : wire::parse(first.one(99).bytes)) {
        willHave[f.number] = f.value;
    }
    EXPECT_EQ(willHave, (std::map<std::uint32_t, std::uint64_t>{
                            {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}}));

    // Everything was consumed: the next pass writes an empty record.
    const Record again = record(*r, true);
    EXPECT_TRUE(again.present);
    EXPECT_TRUE(again.fields.empty()) << again.numbers().size();
}

TEST_F(WebRequestMessageTest, MaskingAppliesToUriQueryAddressesAndParameters)
{
    // Mode 1 sets the last byte of an IPv4 address to 0; mode 2 does so for public addresses and
    // leaves the private ones whole. The port stays in both. A client address text that is no
    // address passes unchanged, while the proxy and remote containers of the same request are
    // still masked.
    const struct {
        int ipMode;
        const char* clientIp;
        const char* maskedClientIp;
        std::vector<std::string> proxies;
        std::string remote;
    } cases[] = {
        // Mode 1: every address loses its host part, the private ones too.
        {1,
         "203.0.113.7",
         "203.0.113.0",
         {"8080/v4:198.51.100.0", "-/v4:10.0.0.0"},
         "-/v4:192.0.2.0"},
        // Mode 2: only public ones.
        {2, "10.1.2.3", "10.1.2.3", {"8080/v4:198.51.100.0", "-/v4:10.0.0.1"}, "-/v4:192.0.2.0"},
        {2,
         "not an address",
         "not an address",
         {"8080/v4:198.51.100.0", "-/v4:10.0.0.1"},
         "-/v4:192.0.2.0"},
    };
    config.setBoolean("correlation.masking.url.queryParameters", true, 100, false);
    config.setBoolean("correlation.masking.url.email", true, 100, false);
    config.setInteger("correlation.masking.url.maskedNumberMinDigits", 4, 100, false);
    for (const auto& c : cases) {
        // The core has to be built anew for each mode, because the request takes its masking
        // settings from it.
        config.setInteger("correlation.clientIpMaskingMode", c.ipMode, 100, false);
        build();
        auto r = fullRequest(c.clientIp, "/orders/1234567/bob@example.com", "card=4111&x=1");
        const Record out = record(*r, true);
        EXPECT_EQ(out.text(1), c.maskedClientIp);
        // The fixed path text stays; the number, with seven digits above the minimum of four, and
        // the mail address are replaced, each by the placeholder of its kind.
        EXPECT_EQ(out.text(3), "/orders/<masked-digits-qv>/<masked-email-qv>");
        // Parameter names stay readable and both values are replaced, even the single digit of x,
        // since this switch looks at no digit count.
        EXPECT_EQ(out.text(4), "card=<masked-value-qv>&x=<masked-value-qv>");
        // The same switch covers the parameters that were captured as a map, not just the query
        // text.
        EXPECT_EQ(out.entries(19), std::vector<std::string>{"q=<masked-value-qv>"});
        EXPECT_EQ(out.containers(28), c.proxies) << c.ipMode;
        EXPECT_EQ(out.containers(29), std::vector<std::string>{c.remote}) << c.ipMode;
    }
}

TEST_F(WebRequestMessageTest, AllowListedCredentialHeadersPassAsTheyAre)
{
    // The spaces around Authorization show that entries are trimmed. The entry cookie frees the
    // cookie map of field 14, but not Set-Cookie, which is a name of its own, and X-Api-Key is not
    // listed.
    config.setString("correlation.masking.credentialHeaderAllowList", " Authorization ,cookie", 100,
                     false);
    build();
    auto r = fullRequest("203.0.113.7", "/", "");
    const Record out = record(*r, true);
    EXPECT_EQ(out.entries(8),
              (std::vector<std::string>{"Accept=text/html|*/*", "Authorization=Bearer abc",
                                        "X-Api-Key=<masked-value-qv>"}));
    EXPECT_EQ(out.entries(14), std::vector<std::string>{"sid=abc"});
    EXPECT_EQ(out.entries(18),
              (std::vector<std::string>{"Server=s", "Set-Cookie=<masked-value-qv>"}));
}

TEST_F(WebRequestMessageTest, SpanMappingMasksAndConsumesTheRequestFields)
{
    config.setBoolean("correlation.masking.url.queryParameters", true, 100, false);
    config.setInteger("correlation.masking.url.maskedNumberMinDigits", 4, 100, false);
    config.setInteger("correlation.clientIpMaskingMode", 1, 100, false);
    build();
    auto r = make();
    set(*r, W::CLIENT_IP, str("203.0.113.7"));
    set(*r, W::REQUEST_METHOD, str("GET"));
    set(*r, W::URI, str("/orders/1234567"));
    set(*r, W::QUERY_STRING, str("token=abc"));
    set(*r, W::RESPONSE_STATUS, AttachmentValue::integer(0));
    set(*r, W::SERVERNAME, str("srv"));
    set(*r, W::REQUEST_HEADERS, entry("Accept", "a"));
    set(*r, W::REQUEST_HEADERS, entry("Accept", ""));
    set(*r, W::REQUEST_HEADERS, entry("Accept", "b"));
    set(*r, W::REQUEST_HEADERS, entry("Empty", ""));
    set(*r, W::REQUEST_HEADERS, entry("Cookie", "sid=1"));
    // The response headers arrive as one shared map here rather than entry by entry, a second way
    // in that ends in the same kind of attribute.
    auto response = std::make_shared<correlation::KeyValuesMap>();
    response->add(util::HashableString("Server"), util::HashableString("s"));
    set(*r, W::RESPONSE_HEADERS_MAP_SHARED_PTR, AttachmentValue::sharedPtr(response));

    correlation::SpanAttributes attributes;
    r->addSpanProtoSpanAttributes(attributes, correlation::SpanAttributes::Overwrite);
    std::map<std::string, std::string> texts;
    for (const char* key : {"http.request.method", "client.ip", "url.path", "url.query",
                            "http.server_name", "http.request.header.Accept",
                            "http.request.header.Cookie", "http.response.header.Server"}) {
        const correlation::Attribute* a = attributes.find(util::HashableString(key));
        ASSERT_NE(a, nullptr) << key;
        texts[key] = a->getValue().getString().text();
    }
    // The Accept values a, empty and b become one text in which the empty one leaves no gap.
    // Cookie counts as a credential and shows the placeholder.
    EXPECT_EQ(texts, (std::map<std::string, std::string>{
                         {"http.request.method", "GET"},
                         {"client.ip", "203.0.113.0"},
                         {"url.path", "/orders/<masked-digits-qv>"},
                         {"url.query", "token=<masked-value-qv>"},
                         {"http.server_name", "srv"},
                         {"http.request.header.Accept", "a, b"},
                         {"http.request.header.Cookie", "<masked-value-qv>"},
                         {"http.response.header.Server", "s"}}));
    const correlation::Attribute* status =
        attributes.find(util::HashableString("http.response.status_code"));
    ASSERT_NE(status, nullptr) << "0 is a status; only -1 means unset";
    EXPECT_EQ(status->getValue().getInt64(), 0);
    // A header whose one value is empty yields no attribute, in line with the joining above.
    EXPECT_EQ(attributes.find(util::HashableString("http.request.header.Empty")), nullptr);
    EXPECT_EQ(attributes.size(), 9u);

    // What the span took is gone from the node record; the rest is still there.
    const Record after = record(*r, true);
    // Client address, method, URI, query and status moved into the span and must not be reported a
    // second time in the record.
    for (const std::uint32_t gone : {1u, 2u, 3u, 4u, 15u}) {
        EXPECT_EQ(after.fields.count(gone), 0u) << gone;
    }
    // The server name is copied into the span but not taken out of the request.
    EXPECT_EQ(after.text(26), "srv");

    // An engaged but empty URI maps to nothing.
    auto empty = make();
    set(*empty, W::URI, str(""));
    correlation::SpanAttributes none;
    empty->addSpanProtoSpanAttributes(none, correlation::SpanAttributes::Overwrite);
    EXPECT_EQ(none.size(), 0u);
}

// With a global application id the first record announces one; the id, like a remote address
// that the processing task fills in later, comes with a later record. A container with neither
// address nor port waits unsent.
TEST_F(WebRequestMessageTest, LateDataArrivesInLaterRecords)
{
    // Set before build(), so that the new core knows a default id when the request is made.
    startup.defaultApplicationId = "global-app";
    build();
    auto r = make();
    set(*r, W::URI, str("/a"));
    const Record first = record(*r, false);
    std::map<std::uint32_t, std::uint64_t> willHave;
    for (const wire::Field& f : wire::parse(first.one(99).bytes)) {
        willHave[f.number] = f.value;
    }
    EXPECT_EQ(willHave[4], 1u) << "application id announced";
    // Indexing the map adds a missing number with 0, so this holds whether the flag was written as
    // 0 or left out.
    EXPECT_EQ(willHave[7], 0u);
    EXPECT_EQ(first.fields.count(21), 0u);

    // An empty container must neither be written nor use up the field: the filled one set further
    // down still goes out.
    r->setRemoteAddressContainer(util::IpContainer());
    EXPECT_EQ(record(*r, false).fields.count(29), 0u);
    r->setApplicationId(util::HashableString("app-9"));
    r->setRemoteAddressContainer(address("192.0.2.5:443"));
    const Record later = record(*r, false);
    // The URI went with the first record, so the later one holds just the two fields filled since.
    EXPECT_EQ(later.numbers(), (std::vector<std::uint32_t>{21, 29}));
    EXPECT_EQ(later.text(21), "app-9");
    EXPECT_EQ(later.containers(29), std::vector<std::string>{"443/v4:192.0.2.5"});
    // The proxy chain was never announced: too late now.
    EXPECT_THROW(r->setProxyAddresses({address("192.0.2.6")}), std::invalid_argument);
}

TEST_F(WebRequestMessageTest, ManyHeadersAndRepeatedNamesKeepTheirOrder)
{
    // More names than the map reserves at first, texts too long to live inside their strings,
    // and names that come back after others: every value stays with its name, in call order.
    auto r = make();
    std::vector<std::string> expected;
    const std::string longValue = "a value longer than any short-string buffer #";
    for (int i = 0; i < 20; ++i) {
        const std::string name = "X-Header-Name-Number-" + std::to_string(i);
        const std::string value = longValue + std::to_string(i);
        set(*r, W::REQUEST_HEADERS, entry(name.c_str(), value.c_str()));
        expected.push_back(name + "=" + value);
        // Name 3 comes back at i = 5 and at i = 17. Its values have to join the fourth entry,
        // which then ends in again|again, instead of opening a new one at the end.
        if (i == 5 || i == 17) {
            set(*r, W::REQUEST_HEADERS, entry("X-Header-Name-Number-3", "again"));
            expected[3] += "|again";
        }
    }
    // Request headers do not wait for the last pass, so a record that is not final already carries
    // them.
    EXPECT_EQ(record(*r, false).entries(8), expected);

    // Consumed: a header that arrives later is the next record's only one.
    set(*r, W::REQUEST_HEADERS, entry("Late", "l"));
    EXPECT_EQ(record(*r, true).entries(8), std::vector<std::string>{"Late=l"});
}

TEST_F(WebRequestMessageTest, EachHeaderTextKeepsItsOwnMarksAndCharacterSet)
{
    // The texts of one record are written one after the other: a mark, a hash or a character
    // set of one value never reaches the next, and an empty value stays empty.
    util::HashableString cut("a long header value that was cut short by the sensor");
    // The mark is set by hand; it has to arrive as field 4 with this text and with no other.
    cut.setTruncated(true);
    // The length is given because the text holds zero bytes, at which a plain literal would end:
    // two UTF-16 characters, k and v, in four bytes.
    const util::HashableString wide(
        basics::string::EncodedString(std::string("k\0v\0", 4), util::ccsid::UTF16));
    util::HashableString hashed("h");
    // With its hash set, this text travels as the hash and without its bytes, which is why the
    // expectation has value:/0/hash.
    hashed.setHash(util::HashableString::hashBytes("h", 1, util::ccsid::UTF8));
    auto r = make();
    set(*r, W::REQUEST_HEADERS, AttachmentValue::mapEntry(util::HashableString("A"), cut));
    set(*r, W::REQUEST_HEADERS, entry("A", "short"));
    set(*r, W::REQUEST_HEADERS, AttachmentValue::mapEntry(wide, wide));
    set(*r, W::REQUEST_HEADERS, entry("B", "plain"));
    set(*r, W::REQUEST_HEADERS, AttachmentValue::mapEntry(util::HashableString("C"), hashed));
    set(*r, W::REQUEST_HEADERS, entry("C", ""));
    // Alone under their names, as most headers are: the marks still go with them, and a text
    // too long for the short form keeps its bytes.
    set(*r, W::REQUEST_HEADERS, AttachmentValue::mapEntry(util::HashableString("D"), cut));
    set(*r, W::REQUEST_HEADERS, AttachmentValue::mapEntry(util::HashableString("E"), hashed));
    const std::string longValue(200, 'l');
    set(*r, W::REQUEST_HEADERS, entry("F", longValue.c_str()));
    const util::HashableString wideAlone(
        basics::string::EncodedString(std::string("z\0", 2), util::ccsid::UTF16));
    set(*r, W::REQUEST_HEADERS, AttachmentValue::mapEntry(wideAlone, util::HashableString("w")));
    // Per text (keys and values in wire order): its bytes, CCSID (0: the default), truncated
    // mark and whether it went as a hash.
    std::vector<std::string> texts;
    const Record out = record(*r, true);
    for (auto [it, end] = out.fields.equal_range(8); it != end; ++it) {
        for (const wire::Field& text : wire::parse(it->second.bytes)) {
            // Collects one line per text. For the truncated value under A that is value:, the
            // bytes, /0 for the default character set and /cut.
            std::string line = text.number == 1 ? "key:" : "value:";
            std::uint64_t ccsid = 0;
            bool truncated = false;
            bool hash = false;
            for (const wire::Field& f : wire::parse(text.bytes)) {
                if (f.number == 3) {
                    line += f.bytes;
                } else if (f.number == 2) {
                    ccsid = f.value;
                } else if (f.number == 4) {
                    truncated = f.value != 0;
                } else if (f.number == 1) {
                    hash = true;
                }
            }
            texts.push_back(line + "/" + std::to_string(ccsid) + (truncated ? "/cut" : "") +
                            (hash ? "/hash" : ""));
        }
    }
    std::sort(texts.begin(), texts.end());
    // Expected texts with zero bytes need their length spelled out: 13 is four for key:, four for
    // the UTF-16 bytes and five for /1205. The one bare value:/0 is the empty value of C, which
    // must not take over the hash of the value set just before it.
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "key:A/0", "key:B/0", "key:C/0", "key:D/0", "key:E/0", "key:F/0",
                         std::string("key:k\0v\0/1205", 13), std::string("key:z\0/1205", 11),
                         "value:/0", "value:/0/hash", "value:/0/hash",
                         "value:a long header value that was cut short by the sensor/0/cut",
                         "value:a long header value that was cut short by the sensor/0/cut",
                         std::string("value:k\0v\0/1205", 15), "value:" + longValue + "/0",
                         "value:plain/0", "value:short/0", "value:w/0"}));
}

TEST_F(WebRequestMessageTest, EntriesWaitingForTheLastPassSurviveTheEarlierPasses)
{
    // The response headers wait for the last pass while the request headers of every pass are
    // written and consumed: the storage they share must not be taken back for the newer texts.
    auto r = make();
    // Long enough to live outside the string object in common libraries, so that storage reused
    // too early would show as damaged text.
    const std::string server = "response header value longer than a short string";
    set(*r, W::RESPONSE_HEADERS, entry("Server", server.c_str()));
    set(*r, W::REQUEST_HEADERS, entry("Accept", "text/html"));
    const Record first = record(*r, false);
    EXPECT_EQ(first.entries(8), std::vector<std::string>{"Accept=text/html"});
    EXPECT_EQ(first.fields.count(18), 0u) << "response headers wait for the last pass";

    std::vector<std::string> expected;
    for (int i = 0; i < 12; ++i) {
        const std::string name = "X-Later-" + std::to_string(i);
        // Forty equal letters, a for i = 0 up to l for i = 11, so a mixed-up or overwritten value
        // can be told by its letter.
        const std::string value(40, static_cast<char>('a' + i));
        set(*r, W::REQUEST_HEADERS, entry(name.c_str(), value.c_str()));
        expected.push_back(name + "=" + value);
    }
    set(*r, W::REQUEST_COOKIES, entry("sid", "abc"));
    const Record last = record(*r, true);
    EXPECT_EQ(last.entries(8), expected);
    // Set before the first pass and written in the second: the text has to come through the twelve
    // headers added in between.
    EXPECT_EQ(last.entries(18), std::vector<std::string>{"Server=" + server});
    EXPECT_EQ(last.entries(14), std::vector<std::string>{"sid=<masked-value-qv>"});

    // Everything consumed: the storage starts over and serves the next entries.
    set(*r, W::REQUEST_HEADERS, entry("After", "all"));
    EXPECT_EQ(record(*r, true).entries(8), std::vector<std::string>{"After=all"});
}

TEST_F(WebRequestMessageTest, UriMethodTextAndUriProcessing)
{
    auto r = make();
    EXPECT_EQ(r->toUriMethodString(), "URI='<none>', METHOD='<none>'");
    set(*r, W::REQUEST_METHOD, str("GET"));
    set(*r, W::URI, str("http://user:pw@shop.example/a"));
    EXPECT_TRUE(r->isUriPending());
    // Processing rewrites the stored URI: the user information in front of the host is removed,
    // the rest stays, and the pending mark goes.
    r->processUri(*core);
    EXPECT_FALSE(r->isUriPending());
    ASSERT_TRUE(r->uri().has_value());
    EXPECT_EQ(r->uri()->text(), "http://shop.example/a");
    const std::string text = r->toUriMethodString();
    EXPECT_EQ(text.find("shop.example"), std::string::npos)
        << "the URI by length and hash: " << text;
    EXPECT_NE(text.find("METHOD='GET'"), std::string::npos) << text;
}

} // namespace webrequestmessagetest
