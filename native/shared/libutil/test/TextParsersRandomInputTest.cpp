// Feeds the text parsers and masks a few thousand malformed inputs from a fixed-seed
// generator. Each input lives in a heap block of exactly its own size, so that under
// AddressSanitizer a parser that reads one byte past its input fails the test. The checks after
// each call are invariants that hold for every input.

#include <util/JsonNormalizer.h>
#include <util/Masking.h>
#include <util/http/HeaderRedaction.h>
#include <util/normalizer/UrlNormalizer.h>
#include <util/normalizer/sql/Normalizer.h>
#include <util/tracecontext/TraceContext.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Constant seeds and a fixed number of rounds mean that a failure comes back when the same test
// runs again.
constexpr int kInputsPerParser = 4000;

// A copy of the text in a block of exactly its size (plus a NUL when asked for).
class ExactBufferTextParsersRandomInput {
public:
    // An empty text without a NUL still gets a block of its own: new char[0] gives a non-null
    // pointer that may not be read. With the NUL, "abc" takes four bytes and the NUL sits at index
    // 3, the last byte of the block.
    ExactBufferTextParsersRandomInput(const std::string& text, bool withNul)
        : m_size(text.size()), m_bytes(new char[text.size() + (withNul ? 1 : 0)])
    {
        std::memcpy(m_bytes.get(), text.data(), text.size());
        if (withNul) {
            m_bytes[text.size()] = '\0';
        }
    }
    const char* data() const { return m_bytes.get(); }
    // The length comes from m_size and not from a search for a NUL, so zero bytes inside the text
    // stay in the view and the added NUL stays out.
    std::string_view view() const { return std::string_view(m_bytes.get(), m_size); }

private:
    std::size_t m_size;
    // Owns the block, so views and pointers into it end with this object.
    std::unique_ptr<char[]> m_bytes;
};

// Inputs made of pieces of valid texts, syntax bytes and random bytes, cut and mutated.
class InputGenerator {
public:
    // At least one seed text is needed: with none, pick(0) gives 0 and next() would index an empty
    // vector.
    InputGenerator(std::uint64_t seed, std::vector<std::string> seeds, std::string alphabet)
        : m_random(seed), m_seeds(std::move(seeds)), m_alphabet(std::move(alphabet))
    {
    }

    // Picks one of four shapes with about equal chance. Empty results are possible and wanted, as
    // the parsers have to cope with them too.
    std::string next()
    {
        std::string text;
        switch (pick(4)) {
        case 0: // a valid text, mutated
            text = m_seeds[pick(m_seeds.size())];
            // One to four edits, which leave the text close enough to valid to get past a parser's
            // first checks.
            mutate(text, 1 + pick(4));
            break;
        case 1: // a valid text cut short
            text = m_seeds[pick(m_seeds.size())];
            // The bound is size + 1, so both the empty text and the whole one can come out: "k=2"
            // is cut to a length from 0 to 3.
            text.resize(pick(text.size() + 1));
            break;
        case 2: // syntax soup
            // Zero to 79 bytes, all from the alphabet.
            for (std::size_t n = pick(80); n > 0; --n) {
                text += m_alphabet[pick(m_alphabet.size())];
            }
            break;
        default: // pieces of valid texts glued together, then mutated
            for (std::size_t n = 1 + pick(4); n > 0; --n) {
                const std::string& s = m_seeds[pick(m_seeds.size())];
                // from may equal s.size(), which substr accepts and answers with an empty piece.
                // For "k=2" and from = 1, the length is then picked from 0 to 2, so a piece never
                // runs past its seed.
                const std::size_t from = pick(s.size() + 1);
                text += s.substr(from, pick(s.size() - from + 1));
            }
            // Zero to two edits, so some of the glued texts keep their pieces unchanged.
            mutate(text, pick(3));
            break;
        }
        return text;
    }

private:
    // Gives 0 to bound - 1, and 0 for a bound of 0, where the remainder would be undefined. The
    // plain remainder also keeps the sequence independent of the standard library: the engine's
    // output is fixed by the standard, that of its distributions is not.
    std::size_t pick(std::size_t bound) { return bound == 0 ? 0 : m_random() % bound; }

    // Makes up to count edits, each an insertion, a replacement or a removal. The position is
    // picked anew from the current length, so it stays valid after the text has grown or shrunk.
    void mutate(std::string& text, std::size_t count)
    {
        for (; count > 0; --count) {
            // One byte in four comes from the full range, NUL and values above 0x7f included. The
            // others come from the alphabet and so tend to hit the syntax being parsed.
            const char c =
                pick(4) == 0 ? static_cast<char>(pick(256)) : m_alphabet[pick(m_alphabet.size())];
            // May equal text.size(): an insertion then appends, while the other two edits have no
            // byte to work on and do nothing.
            const std::size_t at = pick(text.size() + 1);
            switch (pick(3)) {
            case 0:
                text.insert(at, 1, c);
                break;
            case 1:
                if (at < text.size()) {
                    text[at] = c;
                }
                break;
            default:
                if (at < text.size()) {
                    text.erase(at, 1);
                }
                break;
            }
        }
    }

    // Each pick advances this state, so one more call of next() or pick() changes all the inputs
    // that follow from the same generator.
    std::mt19937_64 m_random;
    std::vector<std::string> m_seeds;
    std::string m_alphabet;
};

// The end of the text counts as inside, since an end pointer or an empty token may stand one past
// the last byte.
bool within(const char* p, std::string_view text)
{
    return p >= text.data() && p <= text.data() + text.size();
}

// The members of a tracestate list that hold a key: something other than blanks before an "=".
std::size_t entryCount(std::string_view list)
{
    std::size_t count = 0;
    std::size_t start = 0;
    // With <= the loop also visits the empty member after a closing comma. For "a=1," it runs at
    // start 0 and 4 and ends at 5.
    while (start <= list.size()) {
        // When no comma is left, find gives npos, the largest value, and min turns it into the end
        // of the list.
        const std::size_t comma = std::min(list.find(',', start), list.size());
        const std::string_view member = list.substr(start, comma - start);
        const std::size_t key = member.find_first_not_of(" \t");
        // "ak=1,,k= v ," counts 2: the two empty members have no key. "=v" and a bare "x" do not
        // count either, but "k=" does, as its value may be empty.
        if (key != std::string_view::npos && member[key] != '=' &&
            member.find('=', key) != std::string_view::npos) {
            ++count;
        }
        start = comma + 1;
    }
    return count;
}

} // namespace

TEST(TraceContextRandomInputTest, ParsersStayInsideTheirInput)
{
    InputGenerator traceParents(1,
                                {"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01",
                                 "01-0AF7651916CD43DD8448EB211C80319C-B7AD6B7169203331-00-extra"},
                                "0123456789abcdefABCDEF-xg ");
    for (int i = 0; i < kInputsPerParser; ++i) {
        const ExactBufferTextParsersRandomInput text(traceParents.next(), false);
        std::uint8_t version = 0;
        std::uint8_t flags = 0;
        std::array<std::uint8_t, 16> traceId{};
        std::array<std::uint8_t, 8> parentId{};
        // A refusal is a correct answer for a malformed text, so only accepted ones are checked
        // further.
        if (util::tracecontext::parseTraceParent(text.view(), version, traceId, parentId, flags)) {
            // The shortest valid form has 2 + 1 + 32 + 1 + 16 + 1 + 2 = 55 characters: version,
            // trace id, parent id and flags with the dashes between them.
            EXPECT_GE(text.view().size(), 55U);
            // Trace Context rules out version ff and a trace id of zeros only, so neither may come
            // out of an accepted text.
            EXPECT_NE(version, 0xff);
            EXPECT_NE(traceId, (std::array<std::uint8_t, 16>{}));
        }
    }

    InputGenerator lists(2, {"a=1,k=2,b=3", "1@zq=a, x=y==\t,2@zq=b", "k=2", "ak=1,,k= v ,"},
                         "k=,@zq \taxy1");
    // Supplies both keys and values, some of them with commas, equals signs or blanks that a valid
    // key would not hold.
    InputGenerator keys(3, {"k", "1@zq", "ak"}, "k=,@ a");
    for (int i = 0; i < kInputsPerParser; ++i) {
        const ExactBufferTextParsersRandomInput list(lists.next(), false);
        const ExactBufferTextParsersRandomInput key(keys.next(), false);
        const ExactBufferTextParsersRandomInput value(keys.next(), false);

        const auto [start, end] = util::tracecontext::findTraceStateEntry(list.view(), key.view());
        if (start != util::tracecontext::NOT_FOUND) {
            // These two bounds have to hold before the substr below, which throws when start lies
            // past the end of the list.
            ASSERT_LE(start, end);
            ASSERT_LE(end, list.view().size());
            EXPECT_EQ(list.view().substr(start, key.view().size()), key.view());
        }

        const std::string own = util::tracecontext::filterOwnTraceStateEntries(list.view());
        EXPECT_LE(own.size(), list.view().size());

        // The call edits its second argument in place, so it works on a copy and the list stays as
        // the reference for the size. The keys to remove come from the list generator and are
        // malformed as well.
        std::string target(list.view());
        util::tracecontext::removeTraceStateKeys(lists.next(), target);
        EXPECT_LE(target.size(), list.view().size());

        const std::string first =
            util::tracecontext::putTraceStateEntryFirst(list.view(), key.view(), value.view());
        if (key.view().find(',') == std::string_view::npos &&
            value.view().find(',') == std::string_view::npos) {
            // Only a key or value with commas of its own may be cut by the entry limit.
            EXPECT_EQ(first.compare(0, key.view().size(), key.view()), 0);
        }
        // Holds for any input, even when the list, key or value brings in additional commas.
        EXPECT_LE(entryCount(first), util::tracecontext::MAX_TRACE_STATE_ENTRIES);

        std::string limited(list.view());
        // Runs through 0 to 3, so the limit of no entries at all is covered too.
        const std::size_t max = i % 4;
        util::tracecontext::limitTraceStateEntries(limited, max);
        EXPECT_LE(entryCount(limited), max);
        // Limiting may only cut at the end: what is left has to be an unchanged start of the list.
        EXPECT_EQ(list.view().substr(0, limited.size()), limited);
        // A list that was not cut may still end in a comma or blank of its own, and back() must
        // not be called on an empty string.
        if (limited.size() < list.view().size() && !limited.empty()) {
            // A cut ends with the last kept entry.
            EXPECT_EQ(std::string_view(", \t").find(limited.back()), std::string_view::npos)
                << limited;
        }
    }
}

TEST(JsonNormalizerRandomInputTest, ScannerAndWriterStayInsideTheirInput)
{
    // Counts the bytes written and drops them, as the test only asks whether anything was written.
    class Counter : public util::JsonNormalizer::IStringAppender {
    public:
        void append(const char*, std::size_t length) override { m_count += length; }
        void append(char) override { ++m_count; }
        std::size_t m_count = 0;
    };

    InputGenerator generator(4,
                             {R"({"a": 1, "b": [1, {"c": "x\"y"}], 'd': true})",
                              R"([1, 2.5e3, "\u00e9", null])", R"({"k\\": {"n": [[[]]]}})"},
                             "{}[]\"':,\\u0a \t\n");
    // Shared by all rounds. Tokens left over from an earlier input would point into a freed block
    // and fail the bounds check below.
    util::JsonNormalizer::TokenVector tokens;
    for (int i = 0; i < kInputsPerParser; ++i) {
        const std::string input = generator.next();
        const ExactBufferTextParsersRandomInput text(input, false);
        const std::string_view v = text.view();

        const unsigned scanned = util::JsonNormalizer::scan(v.data(), v.data() + v.size(), tokens);
        ASSERT_LE(scanned, 4U);
        // Relies on the numeric order of the result codes: the token list is checked for codes up
        // to INCOMPLETE and ignored for higher ones.
        if (scanned <= util::JsonNormalizer::INCOMPLETE) {
            for (const auto& t : tokens) {
                // The length is signed, so it is checked before it is added to a pointer.
                ASSERT_GE(t.length, 0) << input;
                ASSERT_TRUE(within(t.start, v) && within(t.start + t.length, v)) << input;
            }
        }

        Counter counter;
        // Starts as null, which is not within the text, so normalize has to set it whatever its
        // result is.
        const char* end = nullptr;
        const unsigned result =
            util::JsonNormalizer::normalize(tokens, v.data(), v.size(), end, counter, "[L]");
        ASSERT_LE(result, 4U);
        ASSERT_TRUE(within(end, v)) << input;
        if (result != util::JsonNormalizer::COMPLETE) {
            // The output is all or nothing: unless the text was complete, not a single byte may
            // reach the appender.
            EXPECT_EQ(counter.m_count, 0U) << input;
        }
    }
}

TEST(SqlNormalizerRandomInputTest, NormalizerStaysInsideItsInputAndOutput)
{
    InputGenerator generator(
        5,
        {"SELECT * FROM t WHERE id IN (?, ?, ?, ?) AND name = 'bo\\'b' -- c",
         "INSERT INTO \"s\".\"t\" (a, b) VALUES (1.5e3, 'x''y') /* c */",
         R"(SELECT JSON '{"a": [1, 2]}' FROM t WHERE c = {"k": "v", 'x': 0x1f})",
         "ALTER USER bob IDENTIFIED BY 'pw'", "XA START 'a'", "EXEC p @p__linq__12, -3",
         "SELECT a FROM t WHERE b LIKE 'x' ESCAPE '\\' LIMIT 10"},
        "SELECT INWHERE(),?'\"`{}[]:=>-+.0x1e\\/*%_ \t\n@");
    // One object and one output string serve all rounds, so anything kept from an earlier
    // statement would show up in the comparison below.
    util::normalizer::sql::Normalizer normalizer;
    std::string out;
    std::string command;
    for (int i = 0; i < kInputsPerParser; ++i) {
        const std::string input = generator.next();
        // The normaliser reads up to the NUL, so the NUL is the last byte of the block; any
        // NUL inside the input ends it sooner.
        const ExactBufferTextParsersRandomInput text(input, true);
        const std::size_t length = std::strlen(text.data());
        // Every third round gets a tight limit from 0 to 39, so that the output is cut at many
        // different places. For example, i = 45 gives a limit of 5 with jsonLiterals off.
        const std::size_t maxLength = i % 3 == 0 ? static_cast<std::size_t>(i % 40) : 1024;
        const bool jsonLiterals = i % 2 == 0;

        // Emptied first, so that a command found in an earlier input is not looked for in this
        // one.
        command.clear();
        normalizer.normalize(text.data(), maxLength, jsonLiterals, out, &command);
        ASSERT_LE(out.size(), maxLength) << input;
        if (!command.empty()) {
            // A command has to be a verbatim piece of the text before the first NUL.
            EXPECT_NE(std::string_view(text.data(), length).find(command), std::string::npos);
        }
        // The same call again gives the same text: nothing carries over between calls.
        std::string again;
        // Leaves out the command argument, so the text may not depend on whether the command was
        // asked for.
        normalizer.normalize(text.data(), maxLength, jsonLiterals, again);
        ASSERT_EQ(again, out) << input;
    }
}

TEST(UrlNormalizerRandomInputTest, UrlFunctionsStayInsideTheirInput)
{
    InputGenerator generator(
        6,
        {"https://user:pw@host/item/123e4567-e89b-12d3-a456-426614174000/v?x=1",
         "/x/[2001:db8::1]/y/[1:2:3:4:5:6:10.0.0.1]", "/app;jsessionid=AB12?ip=10.1.2.3",
         "s://a\\b@c"},
        "[]:.0123456789abcdefABCDEF-/@?;jsessionid=\\");
    for (int i = 0; i < kInputsPerParser; ++i) {
        const ExactBufferTextParsersRandomInput url(generator.next(), false);
        std::string out;
        util::normalizer::replaceIds(url.view(), out, true);
        // With true as the last argument the query has to be gone, including its question mark.
        // The call with false below is made for its memory accesses alone.
        EXPECT_EQ(out.find('?'), std::string::npos);
        out.clear();
        util::normalizer::replaceIds(url.view(), out, false);

        std::string withoutUser;
        if (util::normalizer::removeUserInfo(url.view(), withoutUser)) {
            // A true result means that something was removed, so the text has to be shorter, while
            // the "//" before the host stays.
            EXPECT_LT(withoutUser.size(), url.view().size());
            EXPECT_NE(withoutUser.find("//"), std::string::npos);
        }
    }
}

// Masking is applied to whatever a log line holds. Besides staying inside the text, a mask is
// stable: masking its own output again changes nothing, which fails when a value's end or the
// place where the search goes on is miscounted.
TEST(MaskingRandomInputTest, MasksStayInsideTheTextAndAreStable)
{
    // The seeds hold cases where a value's end is hard to find: escaped quotes, JSON inside a JSON
    // string, an unterminated quote and a folded header line.
    InputGenerator generator(
        7,
        {R"({"password": "a\"b", "tenantToken":'x y'})", R"("{\"password\":\"a\\\"b\"}")",
         "password = x,tenanttoken:y\r\nPassword\n= z", R"(password="unterminated \)",
         "GET /p?a=1&b=;c#d?e=f HTTP/1.1\r\nCookie: k=v\r\n  folded\r\nAccept: */*\r\n",
         "proxy 'http://u:p@h:1' and s://x@y"},
        "\"'\\:=, \t\r\n{}passwordtenantokenPT?&;#@/x<>");
    for (int i = 0; i < kInputsPerParser; ++i) {
        const ExactBufferTextParsersRandomInput text(generator.next(), false);
        // This mask is handed a std::string copy, the other four the view of the exact-size block.
        const std::string passwords = util::maskPasswords(std::string(text.view()));
        EXPECT_EQ(util::maskPasswords(passwords), passwords) << text.view();
        const std::string token = util::maskTenantToken(text.view());
        EXPECT_EQ(util::maskTenantToken(token), token) << text.view();
        const std::string query = util::maskQueryValues(text.view());
        EXPECT_EQ(util::maskQueryValues(query), query) << text.view();
        const std::string headers = util::http::redactSecretHeaders(text.view());
        EXPECT_EQ(util::http::redactSecretHeaders(headers), headers) << text.view();
        const std::string trace = util::http::redactTraceText(text.view());
        EXPECT_EQ(util::http::redactTraceText(trace), trace) << text.view();
    }
}
