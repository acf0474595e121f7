// Malformed and random header values for the header parsers, from a fixed seed. Every value
// sits in a heap block of exactly its size, so that AddressSanitizer reports any read past
// the end of the view.

#include <util/ForwardedHeaders.h>
#include <util/IpContainer.h>
#include <util/XzqcParser.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Rounds per test. In each round a Mutator makes one text, an ExactBuffer copies it into a block
// of exactly that length, and the parsers run on a view of the copy. Accepted results are counted,
// and each count must exceed kInputs / 50, so with 5000 rounds at least 101 must succeed.
constexpr int kInputs = 5000;

// Holds the text without a terminating NUL, so a parser that looks for one runs off the block. An
// empty text still gets its own zero-length allocation. Views are valid only while this object
// lives.
class ExactBuffer {
public:
    explicit ExactBuffer(const std::string& text)
        : m_size(text.size()), m_data(new char[text.size()])
    {
        std::memcpy(m_data.get(), text.data(), text.size());
    }
    std::string_view view() const { return {m_data.get(), m_size}; }

private:
    std::size_t m_size;
    std::unique_ptr<char[]> m_data;
};

// Repeatable for a given seed: std::mt19937_64 yields the same sequence on every standard library,
// and pick() reduces it with a plain modulo instead of a library distribution, whose results may
// differ. The seed list must not be empty, because next() indexes it even when pick() gets a bound
// of 0.
class Mutator {
public:
    Mutator(std::uint64_t seed, std::vector<std::string> seeds, std::string alphabet)
        : m_engine(seed), m_seeds(std::move(seeds)), m_alphabet(std::move(alphabet))
    {
    }

    std::string next()
    {
        // About one text in five is built from nothing, 0 to 39 characters long; a quarter of its
        // characters may be any byte, NUL included. The others start from a seed and keep most of
        // its structure.
        if (pick(5) == 0) {
            std::string s(pick(40), ' ');
            for (char& c : s) {
                c = pick(4) == 0 ? static_cast<char>(pick(256))
                                 : m_alphabet[pick(m_alphabet.size())];
            }
            return s;
        }
        std::string s = m_seeds[pick(m_seeds.size())];
        const std::size_t edits = 1 + pick(4);
        for (std::size_t e = 0; e < edits; ++e) {
            // Always before an existing character, or 0 once earlier edits have emptied the
            // string, so the cases that index or erase check for empty first.
            const std::size_t at = s.empty() ? 0 : pick(s.size());
            switch (pick(5)) {
            case 0:
                s.insert(at, 1, m_alphabet[pick(m_alphabet.size())]);
                break;
            case 1:
                if (!s.empty()) {
                    s.erase(at, 1);
                }
                break;
            case 2:
                if (!s.empty()) {
                    s[at] = m_alphabet[pick(m_alphabet.size())];
                }
                break;
            case 3:
                s.resize(at);
                break;
            default: // repeat a piece
                // Copies up to 7 characters, fewer near the end: "abcd" with at 1 and length 2
                // becomes "abcbcd".
                s.insert(at, s.substr(at, pick(8)));
                break;
            }
        }
        return s;
    }

private:
    std::size_t pick(std::size_t bound) { return bound == 0 ? 0 : m_engine() % bound; }

    std::mt19937_64 m_engine;
    std::vector<std::string> m_seeds;
    std::string m_alphabet;
};

TEST(UtilParserRandomInput, ForwardedHeadersStayInsideTheValue)
{
    Mutator mutator(0x5eed2155,
                    {"203.0.113.7, 10.0.0.1", "[2001:db8::1]:443", "203.0.113.7:8080",
                     "for=192.0.2.60;proto=http;by=203.0.113.43",
                     "For=\"[2001:db8:cafe::17]:4711\", for=192.0.2.43", "host=x;for=\"::1\""},
                    "0123456789abcdefFORfor=\"[]:.,; \t\nbyhostproto");
    int accepted[2] = {0, 0};
    for (int n = 0; n < kInputs; ++n) {
        const std::string text = mutator.next();
        SCOPED_TRACE(::testing::PrintToString(text));
        const ExactBuffer exact(text);
        const basics::string::EncodedStringView view(exact.view(), util::ccsid::UTF8);

        int which = 0;
        for (auto parse : {&util::parseHTTPHeaderRemoteAddress, &util::parseHTTPHeaderForwarded}) {
            // Starts with two elements so that a failed parse that clears or appends shows up as a
            // changed size.
            std::vector<util::IpContainer> out(2);
            const bool ok = parse(view, out);
            accepted[which++] += ok ? 1 : 0;
            if (!ok) {
                ASSERT_EQ(out.size(), 2u) << "output changed on failure";
                continue;
            }
            for (const util::IpContainer& container : out) {
                ASSERT_EQ(container.addresses().size(), 1u);
                ASSERT_NE(container.port(), 0);
            }
        }
        // The result is ignored; this call only exercises the reads.
        util::IpContainer container;
        (void)util::IpContainer::parseAddress(view, container);
    }
    // The mix must reach the accepting paths too, or the checks above prove little.
    EXPECT_GT(accepted[0], kInputs / 50);
    EXPECT_GT(accepted[1], kInputs / 50);
}

TEST(UtilParserRandomInput, XzqcParserStaysInsideTheValue)
{
    Mutator mutator(0x5eed2146,
                    {R"(sn="v_4_srv_12_sn_AB", app="x")", R"(a="x,y", sn="srv_-7_")",
                     R"( sn = "srv_2147483647" )", R"(sn="srv_1_",sn="srv_2_")"},
                    "0123456789-_srvn=\", \t\r\nabx");
    int found = 0;
    for (int n = 0; n < kInputs; ++n) {
        const std::string text = mutator.next();
        SCOPED_TRACE(::testing::PrintToString(text));
        const ExactBuffer exact(text);
        const std::string_view view = exact.view();
        const char* const begin = view.data();
        const char* const end = begin + view.size();
        util::XzqcParser::forEachPair(view, [&](std::string_view key, std::string_view value) {
            // Keys and values are views into the header itself.
            for (const std::string_view part : {key, value}) {
                // An empty view may point anywhere, even to null, so only non-empty parts are
                // checked against the range.
                if (!part.empty()) {
                    ASSERT_TRUE(part.data() >= begin && part.data() + part.size() <= end);
                }
            }
            // A failed ASSERT leaves only the lambda; the failure is recorded, but the walk over
            // the pairs continues.
            ASSERT_EQ(value.find('"'), std::string_view::npos);
        });
        found += util::XzqcParser::parseServerIdFromXzqc(view).has_value() ? 1 : 0;
    }
    EXPECT_GT(found, kInputs / 50);
}

} // namespace
