// Masking of URLs, query strings and messages: one table of cases, each run through the 8-bit
// path (UTF-8) and the UTF-16 path; the character-set handling of the entry points; the
// placeholder switch; the word predicates on their edges.

#include <correlation/attachments/DataMasking.h>

#include <util/RuntimeConfig.h>
#include <util/ccsid/Ccsid.h>
#include <util/encoding/convert/Convert.h>

#include <basics/string/EncodedStringView.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace datamaskingtest {

using correlation::UrlMaskingSettings;
namespace masking = correlation::masking;

enum class Mode { URL, QUERY, MESSAGE };

struct Switches {
    bool query = false;
    bool email = false;
    bool financial = false;
    unsigned minDigits = 0;
};

/// "{V}", "{E}", "{F}" and "{D}" stand for the annotated placeholders.
std::string expand(std::string_view pattern)
{
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '{' && i + 2 < pattern.size() && pattern[i + 2] == '}') {
            switch (pattern[i + 1]) {
            case 'V': out += "<masked-value-qv>"; i += 2; continue;
            case 'E': out += "<masked-email-qv>"; i += 2; continue;
            case 'F': out += "<masked-financial-qv>"; i += 2; continue;
            case 'D': out += "<masked-digits-qv>"; i += 2; continue;
            default: break;
            }
        }
        out += pattern[i];
    }
    return out;
}

util::HashableString utf16(std::string_view utf8)
{
    return util::HashableString(util::encoding::convert::to(
        basics::string::EncodedStringView(utf8, util::ccsid::UTF8), util::ccsid::UTF16));
}

class DataMaskingTest : public ::testing::Test {
protected:
    util::RuntimeConfig config;
    UrlMaskingSettings settings{config};

    void use(const Switches& s)
    {
        settings.maskQueryParameters = s.query ? 1 : 0;
        settings.maskEmail = s.email ? 1 : 0;
        settings.maskFinancial = s.financial ? 1 : 0;
        settings.maskedNumberMinDigits = static_cast<std::uint8_t>(s.minDigits);
    }

    util::HashableString mask(Mode mode, const util::HashableString& text) const
    {
        switch (mode) {
        case Mode::URL: return masking::maskUrl(text, settings);
        case Mode::QUERY: return masking::maskQueryString(text, settings);
        case Mode::MESSAGE: break;
        }
        return masking::maskMessage(text, settings);
    }
};

TEST_F(DataMaskingTest, CaseTableThroughBothPaths)
{
    const Switches q{true, false, false, 0};
    const Switches e{false, true, false, 0};
    const Switches f{false, false, true, 0};
    const Switches m4{false, false, false, 4};
    const Switches fm4{false, false, true, 4};
    const struct {
        Mode mode;
        Switches switches;
        const char* input;
        const char* expected;
    } cases[] = {
        // Query values.
        {Mode::URL, q, "/search?q=alice&page=2", "/search?q={V}&page={V}"},
        {Mode::URL, q, "/a=b/c?x=1", "/a=b/c?x={V}"},
        {Mode::URL, q, "?token=abc", "?token={V}"},
        // A "/" in a value does not end the query: the later parameter is masked too.
        {Mode::URL, q, "/r?next=/home/secret&b=2", "/r?next={V}&b={V}"},
        {Mode::URL, q, "/p?a=1#frag=2", "/p?a={V}#frag=2"},
        {Mode::QUERY, q, "a=1&b=2", "a={V}&b={V}"},
        {Mode::QUERY, q, "a=1&flag&c=", "a={V}&flag&c={V}"},
        {Mode::QUERY, q, "plain", "plain"},
        // Authorities and their user information.
        {Mode::URL, e, "https://john:pw@example.com/x", "https://{E}@example.com/x"},
        {Mode::URL, e, "https://user:p@ss@host.example/", "https://{E}@host.example/"},
        {Mode::URL, m4, "https://john:pw@example.com/x", "https://example.com/x"},
        {Mode::URL, m4, "//host12345.example/1234567", "//host12345.example/{D}"},
        {Mode::URL, m4, "http://10.1.2.3:8080/a?id=123456", "http://10.1.2.3:8080/a?id={D}"},
        // An empty path segment starts no authority: what follows it is still masked.
        {Mode::URL, m4, "/a//12345/b", "/a//{D}/b"},
        {Mode::URL, m4, "/a//john:pw@x/b", "/a//john:pw@x/b"},
        // Digit runs.
        {Mode::URL, m4, "/orders/1234567890", "/orders/{D}"},
        {Mode::URL, Switches{false, false, false, 11}, "/orders/1234567890", "/orders/1234567890"},
        {Mode::URL, Switches{false, false, false, 32}, "/u/123e4567-e89b-12d3-a456-426614174000",
         "/u/{D}"},
        {Mode::URL, Switches{false, false, false, 33}, "/u/123e4567-e89b-12d3-a456-426614174000",
         "/u/123e4567-e89b-12d3-a456-426614174000"},
        {Mode::URL, m4, "/deadbeef/mydeadbeef/deadbeefxyz", "/{D}/mydeadbeef/deadbeefxyz"},
        {Mode::URL, m4, "/v1.2.3.4/ab12-", "/v{D}/{D}-"},
        {Mode::URL, m4, "/x/g1234-/b", "/x/g{D}-/b"},
        {Mode::URL, m4, "/x/\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4\xd9\xa5",
         "/x/\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4\xd9\xa5"},
        // E-mail addresses.
        {Mode::URL, e, "/users/john.doe@example.com/profile", "/users/{E}/profile"},
        {Mode::URL, e, "/a/john%40example.com", "/a/{E}"},
        {Mode::URL, e, "/mailto:john@example.com", "/mailto:{E}"},
        {Mode::URL, e, "/a/john..doe@example.com", "/a/john..doe@example.com"},
        {Mode::QUERY, e, "email=john@example.com", "email={E}"},
        // Financial numbers; an IBAN with financial masking off is still digits.
        {Mode::URL, f, "/pay/4111111111111111", "/pay/{F}"},
        {Mode::URL, f, "/pay/4111111111111112", "/pay/4111111111111112"},
        {Mode::URL, f, "/iban/DE89370400440532013000", "/iban/{F}"},
        {Mode::URL, m4, "/iban/DE89370400440532013000", "/iban/{D}"},
        {Mode::URL, f, "/x/        /y", "/x/        /y"},
        // Messages.
        {Mode::MESSAGE, f, "Card 4111111111111111 declined", "Card {F} declined"},
        {Mode::MESSAGE, f, "Card 4111 1111 1111 1111 declined", "Card {F} declined"},
        {Mode::MESSAGE, fm4, "Card 4111111111111111.", "Card {F}."},
        {Mode::MESSAGE, fm4, "paid 4111 1111 1111 1111.", "paid {F}."},
        {Mode::MESSAGE, m4, "order 12345 failed: retry", "order {D} failed: retry"},
        {Mode::MESSAGE, m4, "12345 failed:", "{D} failed:"},
        {Mode::MESSAGE, m4, "ids (1234 5678) and x=12 34", "ids ({D}) and x={D}"},
        {Mode::MESSAGE, m4, "xyz1 2345 7", "xyz1 {D}"},
        {Mode::MESSAGE, e, "mail john@example.com.", "mail {E}."},
        {Mode::MESSAGE, e, "see https://bob:secret@example.com/a", "see https://{E}@example.com/a"},
        {Mode::MESSAGE, m4, "line1\nline2\t12345!", "line1\nline2\t{D}!"},
        {Mode::MESSAGE, m4, "", ""},
    };
    for (const auto& c : cases) {
        use(c.switches);
        const std::string expected = expand(c.expected);
        const util::HashableString narrow = mask(c.mode, util::HashableString(c.input));
        EXPECT_EQ(narrow.text(), expected) << "8-bit: \"" << c.input << '"';
        if (c.input[0] == '\0') {
            continue;
        }
        EXPECT_EQ(narrow.ccsid(), util::ccsid::UTF8);
        const util::HashableString wide = mask(c.mode, utf16(c.input));
        EXPECT_EQ(wide, utf16(expected)) << "UTF-16: \"" << c.input << '"';
    }
}

TEST_F(DataMaskingTest, OffOrEmptyGivesTheInputWithItsHashAndMarks)
{
    util::HashableString text("/orders/1234567890");
    text.setHash(util::HashableString::hashBytes(text.data(), text.length(), util::ccsid::UTF8));
    text.setTruncated(true);
    const util::HashableString off = masking::maskUrl(text, settings);
    EXPECT_EQ(off, text);
    EXPECT_EQ(off.hash(), text.hash());
    EXPECT_TRUE(off.truncated());
    EXPECT_FALSE(masking::isMaskingEnabled(settings));

    settings.maskedNumberMinDigits = 4;
    EXPECT_TRUE(masking::isMaskingEnabled(settings));
    const util::HashableString masked = masking::maskUrl(text, settings);
    EXPECT_EQ(masked.text(), "/orders/<masked-digits-qv>");
    EXPECT_EQ(masked.hash(), 0u) << "a masked text is a new text";
    EXPECT_FALSE(masked.truncated());

    util::HashableString hashOnly;
    hashOnly.setHash(42);
    EXPECT_EQ(masking::maskMessage(hashOnly, settings).hash(), 42u);
}

TEST_F(DataMaskingTest, OtherCharacterSetsGoThroughUtf16)
{
    settings.maskedNumberMinDigits = 4;
    const basics::string::EncodedString bigEndian = util::encoding::convert::to(
        basics::string::EncodedStringView(std::string_view("/orders/1234567"), util::ccsid::UTF8),
        util::ccsid::UTF16BE);
    const util::HashableString masked =
        masking::maskUrl(util::HashableString(bigEndian), settings);
    EXPECT_EQ(masked, utf16("/orders/<masked-digits-qv>"));

    // A character set without a conversion: the text goes out as it came.
    const util::HashableString ebcdic(basics::string::EncodedString("\xf1\xf2\xf3\xf4\xf5", 37));
    EXPECT_EQ(masking::maskMessage(ebcdic, settings), ebcdic);
    // Half a code unit is no UTF-16 text to read.
    const util::HashableString odd(basics::string::EncodedString(std::string("1\0002", 3),
                                                                 util::ccsid::UTF16));
    EXPECT_EQ(masking::maskMessage(odd, settings), odd);
}

// Every header name of every sent request is asked: the same answer whatever character set
// the name comes in, for the credential names (any case, with or without "x-"), their near
// misses of the same lengths and names that are no ASCII text.
TEST_F(DataMaskingTest, CredentialHeaderNamesInEveryCharacterSet)
{
    const struct {
        const char* name;
        bool redacted;
    } cases[] = {
        {"Authorization", true},        {"proxy-authorization", true}, {"COOKIE", true},
        {"Set-Cookie", true},           {"api-key", true},             {"Api_Key", true},
        {"apikey", true},               {"X-Api-Key", true},           {"x-authorization", true},
        {"X-Set-Cookie", true},         {"Accept", false},             {"Cookies", false},
        {"Set-Cookie2", false},         {"Authorisation", false},      {"x-", false},
        {"X-Request-Id", false},        {"Host", false},               {"", false},
        {"xxapikey", false},            {"Co\xc3\xb6kie", false},      {"api-ke\xc3\xbf", false},
    };
    const auto in = [](std::string_view utf8, std::uint16_t ccsid) {
        return util::HashableString(util::encoding::convert::to(
            basics::string::EncodedStringView(utf8, util::ccsid::UTF8), ccsid));
    };
    for (const auto& c : cases) {
        const std::string_view name(c.name);
        const bool ascii = std::all_of(name.begin(), name.end(),
                                       [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
        SCOPED_TRACE(name);
        EXPECT_EQ(masking::isRedactedHeader(settings, util::HashableString(name)), c.redacted);
        EXPECT_EQ(masking::isRedactedHeader(settings, name), c.redacted) << "as UTF-8 bytes";
        EXPECT_EQ(masking::isRedactedHeader(settings, utf16(name)), c.redacted);
        // Converted first: the reference the direct readings must agree with.
        EXPECT_EQ(masking::isRedactedHeader(settings, in(name, util::ccsid::UTF16BE)), c.redacted);
        if (ascii) {
            EXPECT_EQ(masking::isRedactedHeader(
                          settings, util::HashableString(basics::string::EncodedString(
                                        std::string(name), util::ccsid::ASCII7))),
                      c.redacted);
        }
    }
    // An allowed credential header passes, under its own name only.
    UrlMaskingSettings allowing = settings;
    allowing.allowedCredentialHeaders =
        std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"x-api-key"});
    EXPECT_FALSE(masking::isRedactedHeader(allowing, util::HashableString("X-Api-Key")));
    EXPECT_FALSE(masking::isRedactedHeader(allowing, utf16("x-API-key")));
    EXPECT_TRUE(masking::isRedactedHeader(allowing, util::HashableString("Api-Key")));
    EXPECT_FALSE(masking::isRedactedHeader(allowing, std::string_view("X-Api-Key")));
    EXPECT_TRUE(masking::isRedactedHeader(allowing, std::string_view("Api-Key")));
}

TEST_F(DataMaskingTest, PlaceholderSwitchTakesEffectOnTheNextMasking)
{
    settings.maskQueryParameters = 1;
    settings.maskedNumberMinDigits = 4;
    const util::HashableString url("/o/12345?a=1");
    EXPECT_EQ(masking::maskUrl(url, settings).text(),
              "/o/<masked-digits-qv>?a=<masked-value-qv>");
    config.setBoolean("optionEnableAnnotatedMaskingNative", false, 100, false);
    EXPECT_EQ(masking::maskUrl(url, settings).text(), "/o/<masked>?a=<masked>");
    EXPECT_EQ(masking::maskUrl(utf16("/o/12345"), settings), utf16("/o/<masked>"));
    EXPECT_EQ(masking::getMaskPlaceholder(settings, masking::MaskType::EMAIL), "<masked>");
    config.setBoolean("optionEnableAnnotatedMaskingNative", true, 100, false);
    EXPECT_EQ(masking::getMaskPlaceholder(settings, masking::MaskType::FINANCIAL),
              "<masked-financial-qv>");
    EXPECT_EQ(masking::getMaskPlaceholder(settings, static_cast<masking::MaskType>(9)),
              "<masked-<unknown>-qv>");
}

TEST_F(DataMaskingTest, WordPredicatesOnTheirEdges)
{
    using V = std::string_view;
    for (const V w : {V("a@b"), V("john.doe+tag@example.com"), V("x_y@z.org"),
                      V("%40abc"), V("a%40b.c")}) {
        EXPECT_TRUE(masking::isEmailAddress(w)) << w;
    }
    for (const V w : {V("@ab"), V(".a@b"), V("a.@b"), V("a@b."), V("a@@b"), V("a@b@c"),
                      V("a+b+c@d"), V("a@b+c"), V("a@b_c"), V("a b@c"), V("a%41@b"), V("ab"),
                      V("ab%40")}) {
        EXPECT_FALSE(masking::isEmailAddress(w)) << w;
    }
    EXPECT_FALSE(masking::isEmailAddress(V(std::string(250, 'a') + "@b.cd")));

    EXPECT_TRUE(masking::isIban(V("DE89370400440532013000")));
    EXPECT_TRUE(masking::isIban(V("GB82 WEST 1234 5698 7654 32")));
    EXPECT_TRUE(masking::isIban(V("gb82west12345698765432")));
    EXPECT_FALSE(masking::isIban(V("DE89370400440532013001"))) << "check digits";
    EXPECT_FALSE(masking::isIban(V("DE8937040044053"))) << "fails the check at 15";
    EXPECT_FALSE(masking::isIban(V("1E89370400440532013000")));
    EXPECT_FALSE(masking::isIban(V("DE89-370400440532013000")));
    // 36 letters and digits: one past the limit, whatever the check says.
    EXPECT_FALSE(masking::isIban(V("DE89" + std::string(32, '0'))));

    EXPECT_TRUE(masking::passesLuhnCheck(V("4111111111111111")));
    EXPECT_TRUE(masking::passesLuhnCheck(V("4111 1111 1111 1111")));
    EXPECT_TRUE(masking::passesLuhnCheck(V("0000000")));
    EXPECT_FALSE(masking::passesLuhnCheck(V("4111111111111112")));
    EXPECT_FALSE(masking::passesLuhnCheck(V("000000"))) << "too short";
    EXPECT_FALSE(masking::passesLuhnCheck(V("          "))) << "spaces are no number";
    EXPECT_FALSE(masking::passesLuhnCheck(V(" 4111111111111111")));
    EXPECT_FALSE(masking::passesLuhnCheck(V(std::string(51, '0'))));

    // The 16-bit forms agree.
    EXPECT_TRUE(masking::isIban(std::u16string_view(u"DE89370400440532013000")));
    EXPECT_TRUE(masking::isEmailAddress(std::u16string_view(u"a%40b.c")));
    EXPECT_TRUE(masking::isEmailAddress(std::u16string_view(u"\u00e9@b"))) << "not ASCII: a letter";
}

TEST_F(DataMaskingTest, SplittersKeepDelimitersAsTokens)
{
    const auto split = [](std::string_view text, std::string_view delimiters, bool message) {
        std::vector<std::string> tokens;
        const auto sink = [&](std::string_view token) { tokens.emplace_back(token); };
        if (message) {
            masking::splitMessageWords(text, delimiters, sink);
        } else {
            masking::splitKeepingDelimiters(text, delimiters, sink);
        }
        return tokens;
    };
    using L = std::vector<std::string>;
    EXPECT_EQ(split("/a//b", "/", false), (L{"/", "a", "/", "/", "b"}));
    EXPECT_EQ(split("", "/", false), L{});
    EXPECT_EQ(split("x 4111 1111 y", " ", true), (L{"x", " ", "4111 1111", " ", "y"}));
    EXPECT_EQ(split("a1 2", " ", true), (L{"a1", " ", "2"}));
    EXPECT_EQ(split("=1 2:3 4", " ", true), (L{"=1 2:3 4"}));
    EXPECT_EQ(split("1 2 ", " ", true), (L{"1 2", " "}));
    // Without a space among the delimiters it is the plain split.
    EXPECT_EQ(split("1 2,3", ",", true), split("1 2,3", ",", false));
}

} // namespace datamaskingtest
