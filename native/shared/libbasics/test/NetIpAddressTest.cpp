/*
 * Pins down the behaviour of the address library from the bottom up: text to bytes and back, the
 * address class built on that, then host-and-port splitting and masking of address texts. Most
 * tests loop over a local table of inputs and expected results, with the input as trace so that a
 * failure names its row. Expected bytes are in network order, and two helpers build them from
 * words or from a dotted tail. Many rows sit on either side of a limit, so changing a range or an
 * accepted spelling shows up as a single failing row.
 */
#include <basics/net/AddressMasking.h>
#include <basics/net/HostPort.h>
#include <basics/net/Inet.h>
#include <basics/net/IpAddress.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>

namespace {

using basics::net::IpAddress;
using Bytes = std::array<std::uint8_t, 16>;

// These are Linux's family numbers. The IPv6 number differs between systems, so the tests pass
// these values rather than the host's constants.
constexpr int kAfInet = 2;
constexpr int kAfInet6 = 10;

// Builds the 16 address bytes from eight groups as they are written in text, high byte first:
// 0xfe80 becomes 0xfe, 0x80 on any host byte order.
Bytes words(std::array<std::uint16_t, 8> w)
{
    Bytes b{};
    for (std::size_t i = 0; i < 8; ++i) {
        b[2 * i] = static_cast<std::uint8_t>(w[i] >> 8);
        b[2 * i + 1] = static_cast<std::uint8_t>(w[i]);
    }
    return b;
}

// Without the mapped flag bytes 10 and 11 stay zero. That is both the IPv6 address ::a.b.c.d and
// the layout in which IpAddress keeps an IPv4 address.
Bytes v4Mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, bool mapped)
{
    Bytes out{};
    if (mapped) {
        out[10] = 0xff;
        out[11] = 0xff;
    }
    out[12] = a;
    out[13] = b;
    out[14] = c;
    out[15] = d;
    return out;
}

TEST(NetInetPton, Ipv4Texts)
{
    const struct {
        const char* text;
        std::optional<std::array<std::uint8_t, 4>> bytes;
    } cases[] = {
        {"1.2.3.4", {{1, 2, 3, 4}}},
        {"0.0.0.0", {{0, 0, 0, 0}}},
        {"255.255.255.255", {{255, 255, 255, 255}}},
        {"01.002.3.4", {{1, 2, 3, 4}}},
        {"1.2.3.04", {{1, 2, 3, 4}}},
        {"000000001.2.3.4", {{1, 2, 3, 4}}},
        {"256.1.1.1", std::nullopt},
        {"1.2.3.256", std::nullopt},
        {"1.2.3", std::nullopt},
        {"1..2.3", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"1.2.3.", std::nullopt},
        {".1.2.3", std::nullopt},
        {"1.2.3.4.", std::nullopt},
        {"", std::nullopt},
        {"1.2.3.4 ", std::nullopt},
        {" 1.2.3.4", std::nullopt},
        {"1.2.3.-4", std::nullopt},
        {"1.2.3.0x4", std::nullopt},
        {"a.b.c.d", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // No row expects four nines, so an output still holding them shows that a failed call
        // wrote nothing, not even the parts read before the error.
        std::array<std::uint8_t, 4> out = {9, 9, 9, 9};
        const int result = basics::net::inetPton(kAfInet, c.text, out.data());
        if (c.bytes) {
            EXPECT_EQ(result, 1);
            EXPECT_EQ(out, *c.bytes);
        } else {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(out, (std::array<std::uint8_t, 4>{9, 9, 9, 9})) << "written on failure";
        }
        // The IPv4-only entry point must accept and reject exactly the same rows.
        std::array<std::uint8_t, 4> out4{};
        EXPECT_EQ(basics::net::inetPton4(c.text, out4.data()), result);
    }
}

TEST(NetInetPton, Ipv6Texts)
{
    const struct {
        const char* text;
        std::optional<Bytes> bytes;
    } cases[] = {
        {"::", Bytes{}},
        {"::1", words({0, 0, 0, 0, 0, 0, 0, 1})},
        {"1::", words({1, 0, 0, 0, 0, 0, 0, 0})},
        {"fe80::1", words({0xfe80, 0, 0, 0, 0, 0, 0, 1})},
        {"FE80::AbCd", words({0xfe80, 0, 0, 0, 0, 0, 0, 0xabcd})},
        {"1:2:3:4:5:6:7:8", words({1, 2, 3, 4, 5, 6, 7, 8})},
        {"1:2:3:4:5:6::7", words({1, 2, 3, 4, 5, 6, 0, 7})},
        {"::ffff:1.2.3.4", v4Mapped(1, 2, 3, 4, true)},
        {"::1.2.3.4", v4Mapped(1, 2, 3, 4, false)},
        {"1:2:3:4:5:6:1.2.3.4", words({1, 2, 3, 4, 5, 6, 0x0102, 0x0304})},
        // A trailing ':' after a group is accepted.
        {"1::2:", words({1, 0, 0, 0, 0, 0, 0, 2})},
        {"1:2:3:4:5:6:7:8:", words({1, 2, 3, 4, 5, 6, 7, 8})},
        // Digits are not counted, only the group's value.
        {"0:0:0:0:0:0:0:00001", words({0, 0, 0, 0, 0, 0, 0, 1})},
        {":::1", std::nullopt},
        {"1:::2", std::nullopt},
        {"1::2::3", std::nullopt},
        {":1::", std::nullopt},
        {":", std::nullopt},
        {"", std::nullopt},
        {"1:2:3:4:5:6:7:", std::nullopt},
        {"1:2:3:4:5:6:7:10000", std::nullopt},
        {"1:2:3:4:5:6:7:8:9", std::nullopt},
        {"1:2:3:4:5:6:7", std::nullopt},
        // "::" must stand for at least one zero group.
        {"1:2:3:4:5:6:7::8", std::nullopt},
        {"1:2:3:4:5:6:7:8::", std::nullopt},
        {"1:2:3:4:5:6:7:1.2.3.4", std::nullopt},
        {"::ffff:1.2.3", std::nullopt},
        {"::ffff:1.2.3.4:5", std::nullopt},
        {"::ffff:abc.1.2.3", std::nullopt},
        {"fe80::1%eth0", std::nullopt},
        {"[::1]", std::nullopt},
        {"g::1", std::nullopt},
        {"1.2.3.4", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Bytes out;
        // 0x99 occurs in no expected result, so it marks bytes that were not written.
        out.fill(0x99);
        const int result = basics::net::inetPton(kAfInet6, c.text, out.data());
        if (c.bytes) {
            EXPECT_EQ(result, 1);
            EXPECT_EQ(out, *c.bytes);
        } else {
            EXPECT_EQ(result, 0);
            Bytes untouched;
            untouched.fill(0x99);
            EXPECT_EQ(out, untouched) << "written on failure";
        }
    }
}

TEST(NetInetPton, ViewsAreReadToTheirEndOnly)
{
    // The view stops inside a longer text: only its bytes count.
    const std::string text = "10.1.2.3:8080";
    std::array<std::uint8_t, 4> out{};
    EXPECT_EQ(basics::net::inetPton(kAfInet, std::string_view(text).substr(0, 8), out.data()), 1);
    EXPECT_EQ(out, (std::array<std::uint8_t, 4>{10, 1, 2, 3}));
    // An embedded zero is a character like any other, not an end.
    const std::string withZero("1.2.3.4\0"
                               "5",
                               9);
    // The explicit length 9 covers seven characters, the zero and the '5'. The literal is split in
    // two because "\05" would be read as one octal escape.
    EXPECT_EQ(basics::net::inetPton(kAfInet, std::string_view(withZero), out.data()), 0);
    EXPECT_FALSE(IpAddress().parse(withZero));
}

// Two kinds of failure are kept apart: an unknown family gives -1 and sets errno, while null text
// counts as malformed and gives 0.
TEST(NetInetPton, RejectsOtherFamiliesAndNullText)
{
    Bytes out{};
    // Cleared first so that a value left by an earlier call cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(basics::net::inetPton(3, "1.2.3.4", out.data()), -1);
    EXPECT_EQ(errno, EAFNOSUPPORT);
    EXPECT_EQ(basics::net::inetPton(kAfInet, static_cast<const char*>(nullptr), out.data()), 0);
    EXPECT_EQ(basics::net::inetPton(kAfInet6, static_cast<const char*>(nullptr), out.data()), 0);
}

// The longest run of zero words is compressed: in 1:0:0:1:0:0:0:1 the run of three wins over the
// run of two. The dotted tail appears for ::a.b.c.d and ::ffff:a.b.c.d, but ::1 stays in hex
// because its zero run is seven words long.
TEST(NetInetNtop, Texts)
{
    const struct {
        Bytes bytes;
        const char* text;
    } cases[] = {
        {Bytes{}, "::"},
        {words({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
        {words({0xfe80, 0, 0, 0, 0, 0, 0, 1}), "fe80::1"},
        {v4Mapped(10, 0, 0, 1, true), "::ffff:10.0.0.1"},
        {v4Mapped(1, 2, 3, 4, false), "::1.2.3.4"},
        // Equally long runs: the first is compressed.
        {words({1, 0, 0, 1, 0, 0, 1, 1}), "1::1:0:0:1:1"},
        {words({1, 0, 0, 1, 0, 0, 0, 1}), "1:0:0:1::1"},
        {words({0x2001, 0xdb8, 0, 0, 0, 0, 0, 0}), "2001:db8::"},
        // A single zero word is not compressed.
        {words({1, 0, 2, 3, 4, 5, 6, 7}), "1:0:2:3:4:5:6:7"},
        {words({0xabcd, 0xef01, 0x2345, 0x6789, 0xabcd, 0xef01, 0x2345, 0x6789}),
         "abcd:ef01:2345:6789:abcd:ef01:2345:6789"},
        // Only runs from word 0 give the dotted tail.
        {words({1, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304}), "1::ffff:102:304"},
        {words({0, 0, 0, 0, 0, 0xfffe, 0x0102, 0x0304}), "::fffe:102:304"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // 45 characters for the longest IPv6 text form, plus the terminator.
        char buffer[46];
        EXPECT_STREQ(basics::net::inetNtop(kAfInet6, c.bytes.data(), buffer, sizeof buffer),
                     c.text);
        // And back.
        Bytes parsed{};
        // Printing must lose nothing: the text has to parse to the very bytes it came from.
        EXPECT_EQ(basics::net::inetPton(kAfInet6, c.text, parsed.data()), 1);
        EXPECT_EQ(parsed, c.bytes);
    }
    const std::uint8_t v4[] = {192, 0, 2, 255};
    char buffer[16];
    EXPECT_STREQ(basics::net::inetNtop(kAfInet, v4, buffer, sizeof buffer), "192.0.2.255");
    EXPECT_STREQ(basics::net::inetNtop4(v4, buffer, sizeof buffer), "192.0.2.255");
}

TEST(NetInetNtop, ReportsTooSmallBuffersAndOtherFamilies)
{
    const std::uint8_t v4[] = {255, 255, 255, 255}; // 15 characters
    char buffer[20];
    std::memset(buffer, '#', sizeof buffer);
    errno = 0;
    // The size must include the terminator, so 15 is one byte short for these 15 characters and 16
    // is just enough.
    EXPECT_EQ(basics::net::inetNtop(kAfInet, v4, buffer, 15), nullptr);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(buffer[0], '#') << "nothing written when it does not fit";
    EXPECT_STREQ(basics::net::inetNtop(kAfInet, v4, buffer, 16), "255.255.255.255");

    const Bytes loopback = words({0, 0, 0, 0, 0, 0, 0, 1});
    errno = 0;
    // "::1" needs four bytes with its terminator, so 3 fails and 4 succeeds.
    EXPECT_EQ(basics::net::inetNtop(kAfInet6, loopback.data(), buffer, 3), nullptr);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_STREQ(basics::net::inetNtop(kAfInet6, loopback.data(), buffer, 4), "::1");

    errno = 0;
    // The buffer is large enough here, so only the family can cause the failure.
    EXPECT_EQ(basics::net::inetNtop(17, v4, buffer, sizeof buffer), nullptr);
    EXPECT_EQ(errno, EAFNOSUPPORT);
}

TEST(NetIpAddress, ParseSetsFamilyAndLayout)
{
    IpAddress address;
    EXPECT_TRUE(address.isNone());
    EXPECT_EQ(address.toString(), "<undefined>");

    ASSERT_TRUE(address.parse(std::string("10.0.0.1")));
    EXPECT_TRUE(address.isV4());
    EXPECT_EQ(address.family(), 4);
    EXPECT_EQ(address.bytes(), v4Mapped(10, 0, 0, 1, false)) << "IPv4 in bytes 12 to 15";
    const std::uint8_t inMemory[] = {10, 0, 0, 1};
    std::uint32_t value;
    // The value keeps network order in memory, so its number depends on the host: 0x0100000a on a
    // little-endian machine. Copying the bytes gives the right expectation on either kind.
    std::memcpy(&value, inMemory, 4);
    EXPECT_EQ(address.ipv4Value(), value);
    // Unlike bytes(), the raw form puts an IPv4 address at the front, and its length says how many
    // bytes count: 4, 16, or 0 for none.
    IpAddress::Raw raw = address.raw();
    EXPECT_EQ(raw.length, 4);
    EXPECT_EQ(0, std::memcmp(raw.bytes.data(), inMemory, 4));
    EXPECT_EQ(address.toString(), "10.0.0.1");

    // The mapped form is an IPv6 text and stays IPv6.
    ASSERT_TRUE(address.parse(std::string_view("::ffff:1.2.3.4")));
    EXPECT_TRUE(address.isV6());
    EXPECT_EQ(address.toString(), "::ffff:1.2.3.4");
    raw = address.raw();
    EXPECT_EQ(raw.length, 16);
    EXPECT_EQ(raw.bytes, v4Mapped(1, 2, 3, 4, true));

    // A failed parse leaves no trace of the previous address.
    EXPECT_FALSE(address.parse("example.com"));
    EXPECT_TRUE(address.isNone());
    EXPECT_EQ(address, IpAddress());
    EXPECT_EQ(address.raw().length, 0);
    EXPECT_TRUE(address.isUnspecified());

    std::ostringstream out;
    address.parse("2001:db8::1");
    out << address << ' ' << IpAddress();
    EXPECT_EQ(out.str(), "2001:db8::1 <undefined>");
}

TEST(NetIpAddress, Classification)
{
    // One bit per class lets a row state every predicate at once. A row with 0 is a public
    // address, for which isNonPublic must be false.
    enum : unsigned { U = 1, L = 2, LL = 4, P = 8 };
    const struct {
        const char* text;
        unsigned classes;
    } cases[] = {
        {"0.0.0.0", U},
        {"::", U},
        {"0.0.0.1", 0},
        {"::2", 0},
        {"127.0.0.1", L},
        {"127.255.0.9", L},
        {"128.0.0.1", 0},
        {"::1", L},
        {"169.254.1.1", LL},
        {"169.253.1.1", 0},
        {"169.255.1.1", 0},
        {"fe80::1", LL},
        {"febf:ffff::1", LL},
        {"fe7f::1", 0},
        {"fec0::1", P},
        {"feff::1", P},
        {"10.1.2.3", P},
        {"11.1.2.3", 0},
        {"172.16.0.1", P},
        {"172.31.255.255", P},
        {"172.15.0.1", 0},
        {"172.32.0.1", 0},
        {"192.168.0.1", P},
        {"192.169.0.1", 0},
        {"8.8.8.8", 0},
        {"2001:db8::1", 0},
        // Mapped addresses are judged as IPv6.
        {"::ffff:10.0.0.1", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        IpAddress a;
        ASSERT_TRUE(a.parse(c.text));
        EXPECT_EQ(a.isUnspecified(), (c.classes & U) != 0);
        EXPECT_EQ(a.isLoopback(), (c.classes & L) != 0);
        EXPECT_EQ(a.isLinkLocal(), (c.classes & LL) != 0);
        EXPECT_EQ(a.isPrivate(), (c.classes & P) != 0);
        EXPECT_EQ(a.isNonPublic(), c.classes != 0);
    }
    const IpAddress none;
    EXPECT_TRUE(none.isUnspecified());
    EXPECT_FALSE(none.isLoopback() || none.isLinkLocal() || none.isPrivate());
}

// Anonymizing zeroes the last byte of an IPv4 address and keeps the first three groups, 48 bits,
// of an IPv6 one. The flag in each row says whether mask does this without force, which it does
// for public addresses only.
TEST(NetIpAddress, AnonymizeAndMask)
{
    const struct {
        const char* text;
        const char* anonymized;
        bool maskedUnforced;
    } cases[] = {
        {"203.0.113.77", "203.0.113.0", true},
        {"192.168.1.10", "192.168.1.0", false},
        {"127.0.0.1", "127.0.0.0", false},
        {"2001:db8:1:2::5", "2001:db8:1::", true},
        {"2001:db8:1:ffff:ffff:ffff:ffff:ffff", "2001:db8:1::", true},
        {"fe80::1:2:3", "fe80::", false},
        {"::", "::", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        IpAddress a;
        ASSERT_TRUE(a.parse(c.text));
        const IpAddress anonymized = a.anonymized();
        EXPECT_EQ(anonymized.family(), a.family());
        EXPECT_EQ(anonymized.toString(), c.anonymized);

        // mask changes the object in place, unlike anonymized, so each call gets its own copy.
        IpAddress unforced = a;
        EXPECT_EQ(unforced.mask(false), c.maskedUnforced);
        EXPECT_EQ(unforced, c.maskedUnforced ? anonymized : a);

        IpAddress forced = a;
        // The result reports that masking was applied, not that bytes changed: "::" stays "::" and
        // still returns true.
        EXPECT_TRUE(forced.mask(true));
        EXPECT_EQ(forced, anonymized);
    }
    IpAddress none;
    // Force does not help when there is no address to mask.
    EXPECT_FALSE(none.mask(true));
    EXPECT_FALSE(none.mask(false));
    EXPECT_EQ(none.anonymized(), IpAddress());
}

// A port of -1 means none was given or none could be read: "abc", an empty port and 0 all end
// there. Reading stops at the first non-digit, so "80x" gives 80, and numbers too large for an int
// are clamped. Without brackets an IPv6 text is taken whole, so the 1 in "fe80::1" is not a port.
// Brackets are accepted around IPv6 only.
TEST(NetHostPort, Forms)
{
    const struct {
        const char* text;
        const char* address; // null: no result
        int port;
    } cases[] = {
        {"10.1.2.3:8080", "10.1.2.3", 8080},
        {"10.1.2.3", "10.1.2.3", -1},
        {"[fe80::1]:443", "fe80::1", 443},
        {"fe80::1", "fe80::1", -1},
        {"[fe80::1]", "fe80::1", -1},
        {"10.1.2.3:abc", "10.1.2.3", -1},
        {"10.1.2.3:0", "10.1.2.3", -1},
        {"10.1.2.3:", "10.1.2.3", -1},
        {"10.1.2.3:80x", "10.1.2.3", 80},
        {"10.1.2.3: 80", "10.1.2.3", 80},
        {"10.1.2.3:-5", "10.1.2.3", -5},
        {"10.1.2.3:99999999999999999999", "10.1.2.3", INT_MAX},
        {"10.1.2.3:-99999999999999999999", "10.1.2.3", INT_MIN},
        {"[::1]:", "::1", -1},
        {"[2001:db8::1]:65535", "2001:db8::1", 65535},
        // Only a ':' right after the bracket introduces a port.
        {"[2001:db8::1]x:443", "2001:db8::1", -1},
        {"::ffff:1.2.3.4", "::ffff:1.2.3.4", -1},
        {"example.com:80", nullptr, 0},
        {"example.com", nullptr, 0},
        {"[10.1.2.3]:80", nullptr, 0},
        {"fe80::1:443x", nullptr, 0},
        {"[fe80::1", nullptr, 0},
        {"", nullptr, 0},
        {":80", nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<basics::net::HostPort> result = basics::net::parseHostPort(c.text);
        if (c.address == nullptr) {
            EXPECT_FALSE(result.has_value());
            // There is no value to look into, and the port in such a row means nothing.
            continue;
        }
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->address.toString(), c.address);
        EXPECT_EQ(result->port, c.port);
    }
}

TEST(NetAddressMasking, MaskAddressText)
{
    const struct {
        const char* text;
        bool force;
        std::optional<std::string> result;
    } cases[] = {
        {"203.0.113.77", false, "203.0.113.0"},
        {"203.0.113.77", true, "203.0.113.0"},
        {"203.0.113.77:8080", false, "203.0.113.0"},
        {"192.168.1.10", false, "192.168.1.10"},
        {"192.168.1.10:8080", false, "192.168.1.10:8080"},
        {"192.168.1.10", true, "192.168.1.0"},
        {"2001:db8:1:2::5", true, "2001:db8:1::"},
        {"[2001:db8:1:2::5]:443", false, "2001:db8:1::"},
        {"[::1]:443", false, "[::1]:443"},
        {"example.com", false, std::nullopt},
        {"example.com", true, std::nullopt},
        {"", true, std::nullopt},
    };
    for (const auto& c : cases) {
        // The same text occurs with and without force, so the trace has to name both.
        SCOPED_TRACE(std::string(c.text) + (c.force ? " forced" : ""));
        EXPECT_EQ(basics::net::maskAddressText(c.text, c.force), c.result);
    }
}

// Names must match exactly, including case and spaces; anything else yields the caller's fallback.
// That is why "public" gives All in this table.
TEST(NetAddressMasking, ParseIpMaskingMode)
{
    using basics::net::IpMaskingMode;
    const struct {
        const char* text;
        IpMaskingMode mode;
    } cases[] = {
        {"None", IpMaskingMode::None},     {"All", IpMaskingMode::All},
        {"Public", IpMaskingMode::Public}, {"public", IpMaskingMode::All},
        {"ALL", IpMaskingMode::All},       {" None", IpMaskingMode::All},
        {"", IpMaskingMode::All},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(basics::net::parseIpMaskingMode(c.text, IpMaskingMode::All), c.mode);
    }
    // A different fallback shows that the argument is returned, not a fixed mode.
    EXPECT_EQ(basics::net::parseIpMaskingMode("x", IpMaskingMode::Public), IpMaskingMode::Public);
    // Pins the numeric values, so reordering the enumerators fails here.
    EXPECT_EQ(static_cast<int>(IpMaskingMode::None), 0);
    EXPECT_EQ(static_cast<int>(IpMaskingMode::All), 1);
    EXPECT_EQ(static_cast<int>(IpMaskingMode::Public), 2);
}

} // namespace
