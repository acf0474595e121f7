/*
 * Renders containers to short strings through the describe overloads, so that one comparison
 * covers address order, family and port together. The first tests build addresses and containers
 * directly and pin down their assertions, defaults and duplicate handling. The later ones feed
 * text through the address parser and then through the header parsers, which fill vectors of
 * containers. Header rows run against an output list that already holds a known entry, which shows
 * both that success replaces the old content and that failure leaves it alone.
 */
#include <util/AssertionErrorException.h>
#include <util/ForwardedHeaders.h>
#include <util/IpContainer.h>

#include <basics/net/Inet.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using basics::string::EncodedStringView;
using util::IpContainer;

EncodedStringView utf8(std::string_view text)
{
    return EncodedStringView(text, util::ccsid::UTF8);
}

// Goes through the binary bytes rather than any stored text, so what is compared is the parsed
// address itself. The buffer of 46 bytes holds the longest textual IPv6 address, 45 characters,
// and its closing NUL.
std::string describe(const IpContainer::Address& address)
{
    char text[46];
    const int family = address.type() == IpContainer::IPv4 ? 2 : 10;
    const char* written = basics::net::inetNtop(family, address.bytes().data(), text, sizeof text);
    // A failed conversion shows up as "?" in the comparison, because building a std::string from a
    // null pointer would be undefined.
    return (address.type() == IpContainer::IPv4 ? "v4 " : "v6 ") +
           std::string(written == nullptr ? "?" : written);
}

// "v4 1.2.3.4 v6 ::1 port 80": every address in order, then the port.
std::string describe(const IpContainer& container)
{
    std::string out;
    for (const IpContainer::Address& address : container.addresses()) {
        // The space follows each address, so a container without addresses reads as "port -1" with
        // nothing in front.
        out += describe(address) + ' ';
    }
    return out + "port " + std::to_string(container.port());
}

std::vector<std::string> describe(const std::vector<IpContainer>& list)
{
    std::vector<std::string> out;
    for (const IpContainer& container : list) {
        out.push_back(describe(container));
    }
    return out;
}

// A list that the parsers must leave alone when they fail.
std::vector<IpContainer> sentinelList()
{
    std::vector<IpContainer> list(1);
    EXPECT_TRUE(IpContainer::parseAddress(utf8("198.51.100.1:1"), list[0]));
    return list;
}

TEST(UtilIpContainer, AddressCopiesOnlyTheBytesOfItsType)
{
    std::array<std::uint8_t, 16> source;
    for (std::size_t i = 0; i < source.size(); ++i) {
        // Gives the bytes 0xa0 to 0xaf, all different, so a copy from the wrong offset or of the
        // wrong length would show.
        source[i] = static_cast<std::uint8_t>(0xa0 + i);
    }
    const IpContainer::Address v4(IpContainer::IPv4, source.data());
    EXPECT_EQ(v4.type(), 4);
    EXPECT_EQ(v4.size(), 4u);
    // The expected array names four bytes and the language sets the other twelve to zero, so the
    // tail of an IPv4 address has to be zero and not 0xa4 onwards.
    EXPECT_EQ(v4.bytes(), (std::array<std::uint8_t, 16>{0xa0, 0xa1, 0xa2, 0xa3}));

    const IpContainer::Address v6(IpContainer::IPv6, source.data());
    EXPECT_EQ(v6.type(), 6);
    EXPECT_EQ(v6.size(), 16u);
    EXPECT_EQ(v6.bytes(), source);

    // Equal only with the same type.
    EXPECT_EQ(v4, IpContainer::Address(IpContainer::IPv4, source.data()));
    // Both addresses come from the same source, but one holds 4 bytes and the other 16.
    EXPECT_FALSE(v4 == IpContainer::Address(IpContainer::IPv6, source.data()));
}

TEST(UtilIpContainer, AddressAssertsTypeAndBuffer)
{
    const std::uint8_t bytes[16] = {};
    // Each row breaks one condition only: a bad type comes with a valid buffer, and a null buffer
    // with a valid type, so the message tells which check fired.
    const struct {
        std::int32_t type;
        const std::uint8_t* buffer;
        const char* message;
    } cases[] = {
        {5, bytes, "Assertion \"type == IPv4 || type == IPv6\" failed."},
        {0, bytes, "Assertion \"type == IPv4 || type == IPv6\" failed."},
        {IpContainer::IPv4, nullptr, "Assertion \"ipBuffer != nullptr\" failed."},
        {IpContainer::IPv6, nullptr, "Assertion \"ipBuffer != nullptr\" failed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            IpContainer::Address address(c.type, c.buffer);
            // Reached only if the constructor returned normally. The failure is recorded and the
            // remaining rows still run.
            ADD_FAILURE() << "no assertion";
        } catch (const util::AssertionErrorException& e) {
            EXPECT_EQ(e.getMessage(), c.message);
        }
    }
}

TEST(UtilIpContainer, FreshContainer)
{
    const IpContainer container;
    EXPECT_TRUE(container.text().empty());
    EXPECT_EQ(container.text().ccsid(), util::ccsid::UTF8);
    EXPECT_TRUE(container.addresses().empty());
    // -1 stands for "no port" throughout these tests. The stale flags start out false because no
    // address has been added yet.
    EXPECT_EQ(container.port(), -1);
    EXPECT_TRUE(container.ipv4Text().empty());
    EXPECT_FALSE(container.isIpv4TextStale());
    EXPECT_TRUE(container.ipv6Text().empty());
    EXPECT_FALSE(container.isIpv6TextStale());
}

TEST(UtilIpContainer, AddAddressKeepsEachAddressOnceAndMarksItsFamilyText)
{
    IpContainer container;
    // Sixteen bytes long although IPv4 uses four, because the same buffer is later added as an
    // IPv6 address too.
    const std::uint8_t a[16] = {10, 0, 0, 1};
    const std::uint8_t b[16] = {10, 0, 0, 2};

    container.addAddress(IpContainer::IPv4, a);
    EXPECT_TRUE(container.isIpv4TextStale());
    EXPECT_FALSE(container.isIpv6TextStale());

    container.addAddress(IpContainer::IPv4, b);
    // Adding the first address again changes nothing: it appears once in the result and keeps its
    // place ahead of 10.0.0.2.
    container.addAddress(IpContainer::IPv4, a);
    // The same bytes as another type are another address.
    container.addAddress(IpContainer::IPv6, a);
    EXPECT_TRUE(container.isIpv6TextStale());
    // Read as IPv6, the bytes 10, 0, 0, 1 form the groups 0x0a00 and 0x0001 followed by zeros,
    // hence "a00:1::".
    EXPECT_EQ(describe(container), "v4 10.0.0.1 v4 10.0.0.2 v6 a00:1:: port -1");
}

TEST(UtilIpContainer, ParseAddress)
{
    // A port after an IPv6 address needs the brackets, since the bare form already consists of
    // colons: "2001:db8::1" is all address. For IPv4 one colon starts the port and a second one
    // makes the text fail.
    const struct {
        const char* text;
        const char* result; // null: fails
    } cases[] = {
        {"203.0.113.7", "v4 203.0.113.7 port -1"},
        {"203.0.113.7:8080", "v4 203.0.113.7 port 8080"},
        {"[2001:db8::1]:443", "v6 2001:db8::1 port 443"},
        {"2001:db8::1", "v6 2001:db8::1 port -1"},
        {"::ffff:192.0.2.1", "v6 ::ffff:192.0.2.1 port -1"},
        // Ports that read as 0 or below are no ports.
        {"203.0.113.7:0", "v4 203.0.113.7 port -1"},
        {"203.0.113.7:-5", "v4 203.0.113.7 port -1"},
        {"unknown", nullptr},
        {"", nullptr},
        {"203.0.113.7:80:90", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        IpContainer container;
        const bool ok = IpContainer::parseAddress(utf8(c.text), container);
        if (c.result == nullptr) {
            EXPECT_FALSE(ok);
            // A failed parse must leave the fresh container without an address and without a port.
            EXPECT_EQ(describe(container), "port -1");
        } else {
            EXPECT_TRUE(ok);
            EXPECT_EQ(describe(container), c.result);
        }
    }
}

TEST(UtilIpContainer, ParseAddressAddsToWhatIsThere)
{
    IpContainer container;
    ASSERT_TRUE(IpContainer::parseAddress(utf8("192.0.2.1:80"), container));
    ASSERT_TRUE(IpContainer::parseAddress(utf8("192.0.2.1"), container));
    // The address is a duplicate and is not added a second time, and the missing port does not
    // reset 80 to -1.
    EXPECT_EQ(describe(container), "v4 192.0.2.1 port 80") << "no port keeps the old one";
    ASSERT_TRUE(IpContainer::parseAddress(utf8("[::1]:81"), container));
    // The bad address makes the whole text fail, so port 82 is not taken over either and 81 from
    // the call before stays.
    EXPECT_FALSE(IpContainer::parseAddress(utf8("[::1x]:82"), container));
    EXPECT_EQ(describe(container), "v4 192.0.2.1 v6 ::1 port 81");
}

struct HeaderCase {
    const char* value;
    bool ok;
    std::vector<std::string> containers; // when ok
};

// Takes the parser as a function pointer so that both header formats share the same checks. An ok
// row must yield exactly its own containers, without the sentinel entry; a row with an empty list
// therefore shows that success clears the output.
void checkHeaderCases(const std::vector<HeaderCase>& cases,
                      bool (*parse)(const EncodedStringView&, std::vector<IpContainer>&))
{
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.value);
        std::vector<IpContainer> out = sentinelList();
        EXPECT_EQ(parse(utf8(c.value), out), c.ok);
        if (c.ok) {
            EXPECT_EQ(describe(out), c.containers);
            for (const IpContainer& container : out) {
                EXPECT_TRUE(container.text().empty());
                EXPECT_EQ(container.text().ccsid(), util::ccsid::UTF8);
            }
        } else {
            EXPECT_EQ(describe(out), describe(sentinelList())) << "output changed on failure";
        }
    }
}

TEST(UtilForwardedHeaders, RemoteAddressList)
{
    // Spaces, tabs and commas separate entries and empty pieces between them are skipped, while a
    // semicolon or a newline is no separator. One unreadable entry fails the whole header,
    // wherever it stands.
    const std::vector<HeaderCase> cases = {
        {"203.0.113.7, 10.0.0.1", true, {"v4 203.0.113.7 port -1", "v4 10.0.0.1 port -1"}},
        {"203.0.113.7:8080", true, {"v4 203.0.113.7 port 8080"}},
        {"[2001:db8::1]:443", true, {"v6 2001:db8::1 port 443"}},
        {" 192.0.2.1,\t,,2001:db8::2 ", true, {"v4 192.0.2.1 port -1", "v6 2001:db8::2 port -1"}},
        // Duplicates are merged only inside one container.
        {"192.0.2.1 192.0.2.1", true, {"v4 192.0.2.1 port -1", "v4 192.0.2.1 port -1"}},
        {"::ffff:192.0.2.1", true, {"v6 ::ffff:192.0.2.1 port -1"}},
        {"", true, {}},
        {" ,\t, ", true, {}},
        {"203.0.113.7, unknown", false, {}},
        {"unknown, 203.0.113.7", false, {}},
        {"unknown", false, {}},
        {"192.0.2.1;192.0.2.2", false, {}},
        {"192.0.2.1\n192.0.2.2", false, {}},
        {"for=192.0.2.1", false, {}},
    };
    checkHeaderCases(cases, &util::parseHTTPHeaderRemoteAddress);

    // The first element alone, as the list gives it; a list without one is a failure.
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.value);
        IpContainer first;
        const bool expected = c.ok && !c.containers.empty();
        EXPECT_EQ(util::parseHTTPHeaderFirstRemoteAddress(utf8(c.value), first), expected);
        // On failure the container must still look like a default one, that is "port -1".
        EXPECT_EQ(describe(first), expected ? c.containers.front() : describe(IpContainer()));
        EXPECT_TRUE(first.text().empty());
        EXPECT_EQ(first.text().ccsid(), util::ccsid::UTF8);
    }
}

TEST(UtilForwardedHeaders, ForwardedHeader)
{
    // Commas and newlines both separate elements, and parameter names match in any case. A header
    // without "for" succeeds with no containers, while an unknown parameter such as "level",
    // spaces around '=' or an unclosed quote fails all of it.
    checkHeaderCases(
        {
            {"for=192.0.2.60;proto=http;by=203.0.113.43", true, {"v4 192.0.2.60 port -1"}},
            {"For=\"[2001:db8:cafe::17]:4711\"", true, {"v6 2001:db8:cafe::17 port 4711"}},
            {"for=192.0.2.43, for=198.51.100.17",
             true,
             {"v4 192.0.2.43 port -1", "v4 198.51.100.17 port -1"}},
            {"FOR=\"192.0.2.43:80\"\nfor=192.0.2.43",
             true,
             {"v4 192.0.2.43 port 80", "v4 192.0.2.43 port -1"}},
            {"for=\"[2001:db8::1]\"", true, {"v6 2001:db8::1 port -1"}},
            {"host=example.com; Proto=https; BY=10.0.0.1", true, {}},
            {"", true, {}},
            {"for=192.0.2.60;level=x", false, {}},
            {"for=", false, {}},
            {"for=\"", false, {}},
            {"for=\"\"", false, {}},
            {"for=unknown", false, {}},
            {"for=_hidden", false, {}},
            {"for=\"[2001:db8::1]:443", false, {}},
            {"for = 192.0.2.1", false, {}},
        },
        &util::parseHTTPHeaderForwarded);
}

TEST(UtilForwardedHeaders, KeepsTheHeaderCcsidOutOfTheContainers)
{
    // The element text is read as it is; the containers always carry an empty UTF-8 text.
    std::vector<IpContainer> out;
    ASSERT_TRUE(util::parseHTTPHeaderRemoteAddress(
        EncodedStringView(std::string_view("192.0.2.1"), util::ccsid::ASCII7), out));
    // Must stop the test on a mismatch, since the next line reads the first element.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].text().ccsid(), util::ccsid::UTF8);
}

} // namespace
