// Malformed and random texts for the address parsers, from a fixed seed. Every input sits in a
// heap block of exactly its size (plus the terminator for the C-string forms), so that
// AddressSanitizer reports any read past the end. Where the C library's own conversions apply
// they serve as the reference: whatever they accept must be accepted here with the same bytes.

#include <basics/net/AddressMasking.h>
#include <basics/net/HostPort.h>
#include <basics/net/Inet.h>
#include <basics/net/IpAddress.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kInputs = 6000;

// An exact-size copy of a text; the view covers the whole block.
class ExactBuffer {
public:
    explicit ExactBuffer(const std::string& text, bool terminated)
        : m_size(text.size()), m_data(new char[text.size() + (terminated ? 1 : 0)])
    {
        std::memcpy(m_data.get(), text.data(), text.size());
        if (terminated) {
            m_data[text.size()] = '\0';
        }
    }
    std::string_view view() const { return {m_data.get(), m_size}; }
    const char* cString() const { return m_data.get(); }

private:
    std::size_t m_size;
    std::unique_ptr<char[]> m_data;
};

class TextGenerator {
public:
    explicit TextGenerator(std::uint64_t seed) : m_engine(seed) {}

    std::string next()
    {
        static const std::vector<std::string> seeds = {
            "1.2.3.4",
            "255.255.255.255",
            "01.002.3.4",
            "::",
            "::1",
            "fe80::1",
            "::ffff:1.2.3.4",
            "1:2:3:4:5:6:7:8",
            "2001:db8::1",
            "1::2:",
            "10.1.2.3:8080",
            "[fe80::1]:443",
            "[2001:db8::1]",
            "1:2:3:4:5:6:1.2.3.4",
        };
        static const std::string alphabet = "0123456789abcdefABCDEFxg:.[]%-+ \t";
        switch (pick(4)) {
        case 0: { // random characters of the address alphabet
            std::string s(pick(48), ' ');
            for (char& c : s) {
                c = alphabet[pick(alphabet.size())];
            }
            return s;
        }
        case 1: { // random bytes, zeros and high bytes included
            std::string s(pick(24), ' ');
            for (char& c : s) {
                c = static_cast<char>(pick(256));
            }
            return s;
        }
        default: { // a valid text with a few edits
            std::string s = seeds[pick(seeds.size())];
            const std::size_t edits = 1 + pick(3);
            for (std::size_t e = 0; e < edits; ++e) {
                const std::size_t at = s.empty() ? 0 : pick(s.size());
                switch (pick(4)) {
                case 0:
                    s.insert(at, 1, alphabet[pick(alphabet.size())]);
                    break;
                case 1:
                    if (!s.empty()) {
                        s.erase(at, 1);
                    }
                    break;
                case 2:
                    if (!s.empty()) {
                        s[at] = alphabet[pick(alphabet.size())];
                    }
                    break;
                default:
                    s.resize(at); // cut short
                    break;
                }
            }
            return s;
        }
        }
    }

    std::size_t pick(std::size_t bound) { return bound == 0 ? 0 : m_engine() % bound; }
    std::uint64_t raw() { return m_engine(); }

private:
    std::mt19937_64 m_engine;
};

TEST(NetRandomInput, ParsersStayInsideTheirInputAndAgreeWithTheCLibrary)
{
    TextGenerator generator(0x5eed1108);
    int accepted = 0;
    int withPort = 0;
    for (int n = 0; n < kInputs; ++n) {
        const std::string text = generator.next();
        SCOPED_TRACE(::testing::PrintToString(text));
        const ExactBuffer exact(text, false);
        const ExactBuffer terminated(text, true);

        std::uint8_t v6[16];
        std::uint8_t v4[4];
        const int r6 = basics::net::inetPton(10, exact.view(), v6);
        const int r4 = basics::net::inetPton(2, exact.view(), v4);
        ASSERT_TRUE(r6 == 0 || r6 == 1);
        ASSERT_TRUE(r4 == 0 || r4 == 1);
        // IpAddress::parse takes the first family that reads: no text may read as both.
        ASSERT_FALSE(r6 == 1 && r4 == 1);

        if (text.find('\0') == std::string::npos) {
            // The C-string forms read up to the terminator and agree with the views.
            std::uint8_t c6[16];
            std::uint8_t c4[4];
            ASSERT_EQ(basics::net::inetPton(10, terminated.cString(), c6), r6);
            ASSERT_EQ(basics::net::inetPton4(terminated.cString(), c4), r4);

            std::uint8_t libc6[16];
            std::uint8_t libc4[4];
            if (inet_pton(AF_INET6, terminated.cString(), libc6) == 1) {
                ASSERT_EQ(r6, 1);
                ASSERT_EQ(0, std::memcmp(v6, libc6, 16));
            }
            if (inet_pton(AF_INET, terminated.cString(), libc4) == 1) {
                ASSERT_EQ(r4, 1);
                ASSERT_EQ(0, std::memcmp(v4, libc4, 4));
            }
        }

        basics::net::IpAddress address;
        const bool parsed = address.parse(exact.view());
        ASSERT_EQ(parsed, r6 == 1 || r4 == 1);
        accepted += parsed ? 1 : 0;
        if (parsed) {
            // What is printed parses back to the same address.
            basics::net::IpAddress again;
            ASSERT_TRUE(again.parse(address.toString()));
            ASSERT_EQ(again, address);
        } else {
            ASSERT_TRUE(address.isNone());
        }

        const auto hostPort = basics::net::parseHostPort(exact.view());
        const auto masked = basics::net::maskAddressText(exact.view(), (n & 1) != 0);
        ASSERT_EQ(hostPort.has_value(), masked.has_value());
        if (hostPort) {
            ASSERT_FALSE(hostPort->address.isNone());
            ASSERT_NE(hostPort->port, 0);
            withPort += hostPort->port != -1 ? 1 : 0;
        }
        (void)basics::net::parseIpMaskingMode(exact.view(), basics::net::IpMaskingMode::None);
    }
    // The mix must reach the accepting paths too, or the checks above prove little.
    EXPECT_GT(accepted, kInputs / 40);
    EXPECT_LT(accepted, kInputs / 2);
    EXPECT_GT(withPort, kInputs / 200);
}

TEST(NetRandomInput, PrintingMatchesTheCLibraryAndParsesBack)
{
    TextGenerator generator(0x5eed6108);
    static const std::uint16_t interesting[] = {0, 0, 0, 0xffff, 1};
    for (int n = 0; n < kInputs; ++n) {
        // Mostly zero words, so that runs of every length and place occur.
        std::array<std::uint8_t, 16> bytes{};
        for (int w = 0; w < 8; ++w) {
            const std::uint16_t word = generator.pick(3) == 0
                                           ? static_cast<std::uint16_t>(generator.raw())
                                           : interesting[generator.pick(std::size(interesting))];
            bytes[2 * w] = static_cast<std::uint8_t>(word >> 8);
            bytes[2 * w + 1] = static_cast<std::uint8_t>(word);
        }
        char ours[46];
        char libc[INET6_ADDRSTRLEN];
        ASSERT_NE(basics::net::inetNtop(10, bytes.data(), ours, sizeof ours), nullptr);
        ASSERT_NE(inet_ntop(AF_INET6, bytes.data(), libc, sizeof libc), nullptr);
        ASSERT_STREQ(ours, libc);

        std::array<std::uint8_t, 16> back{};
        ASSERT_EQ(basics::net::inetPton(10, ours, back.data()), 1) << ours;
        ASSERT_EQ(back, bytes) << ours;

        char ours4[16];
        char libc4[INET_ADDRSTRLEN];
        ASSERT_STREQ(basics::net::inetNtop(2, bytes.data() + 12, ours4, sizeof ours4),
                     inet_ntop(AF_INET, bytes.data() + 12, libc4, sizeof libc4));
    }
}

} // namespace
