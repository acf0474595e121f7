#include <util/tracecontext/TraceContext.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace tc = util::tracecontext;

namespace {

constexpr const char* kTraceId = "0af7651916cd43dd8448eb211c80319c";
constexpr const char* kParentId = "b7ad6b7169203331";

std::string traceParent(const std::string& version, const std::string& traceId = kTraceId,
                        const std::string& parentId = kParentId, const std::string& flags = "01")
{
    return version + "-" + traceId + "-" + parentId + "-" + flags;
}

// "k0=v0,k1=v1,..." with `count` entries.
std::string numberedList(int count, const std::string& valueSuffix = "")
{
    std::string list;
    for (int i = 0; i < count; ++i) {
        list += (i == 0 ? "" : ",") + ("k" + std::to_string(i)) + "=v" + valueSuffix;
    }
    return list;
}

// A list cut to at most `max` entries.
struct TraceStateLimitCase {
    std::string list;
    std::size_t max;
    std::string result;
};

void expectTraceStateLimited(std::initializer_list<TraceStateLimitCase> cases)
{
    for (const TraceStateLimitCase& c : cases) {
        std::string list = c.list;
        tc::limitTraceStateEntries(list, c.max);
        EXPECT_EQ(list, c.result) << '"' << c.list << "\" to " << c.max;
    }
}

// The W3C rules of a tracestate key and of a whole list, written out plainly: the list checks
// are held to them.
bool isKeyCharacterByRule(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '*' ||
           c == '/';
}

bool isKeyByRule(const std::string& key)
{
    const auto isLetter = [](char c) { return c >= 'a' && c <= 'z'; };
    const std::size_t at = key.find('@');
    if (key.find('@', at == std::string::npos ? key.size() : at + 1) != std::string::npos) {
        return false;
    }
    for (std::size_t i = 0; i < key.size(); ++i) {
        if (i != at && !isKeyCharacterByRule(key[i])) {
            return false;
        }
    }
    if (at == std::string::npos) {
        return !key.empty() && key.size() <= 256 && isLetter(key[0]);
    }
    const std::string tenant = key.substr(0, at);
    const std::string system = key.substr(at + 1);
    return !tenant.empty() && tenant.size() <= 241 &&
           (isLetter(tenant[0]) || (tenant[0] >= '0' && tenant[0] <= '9')) && !system.empty() &&
           system.size() <= 14 && isLetter(system[0]);
}

// Members between commas, blanks around them left out, empty ones skipped; each "key=value"
// with a key by the rule above and a value of 1 to 256 printable characters but "," and "=";
// at most 32 of them, no key twice.
bool isListByRule(const std::string& list)
{
    std::vector<std::string> keys;
    for (std::size_t start = 0; start <= list.size();) {
        const std::size_t comma = std::min(list.find(',', start), list.size());
        std::string member = list.substr(start, comma - start);
        start = comma + 1;
        member.erase(0, std::min(member.find_first_not_of(" \t"), member.size()));
        member.erase(member.find_last_not_of(" \t") + 1);
        if (member.empty()) {
            continue;
        }
        const std::size_t equals = member.find('=');
        if (equals == std::string::npos || !isKeyByRule(member.substr(0, equals))) {
            return false;
        }
        const std::string value = member.substr(equals + 1);
        if (value.empty() || value.size() > 256) {
            return false;
        }
        for (const char c : value) {
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e ||
                c == '=') {
                return false;
            }
        }
        if (std::find(keys.begin(), keys.end(), member.substr(0, equals)) != keys.end()) {
            return false;
        }
        keys.push_back(member.substr(0, equals));
    }
    return keys.size() <= 32;
}

// Checks that `layout` lays `list` out as splitting it at its commas gives its members (start,
// end, key length, the marks of the keys ending in "zq"); the number of those keys.
std::size_t expectLaidOutAsSplit(const std::string& list, const tc::TraceStateLayout& layout)
{
    std::size_t member = 0;
    std::size_t vendorKeys = 0;
    for (std::size_t start = 0; start <= list.size(); ++member) {
        const std::size_t comma = std::min(list.find(',', start), list.size());
        if (member >= layout.count) {
            ADD_FAILURE() << "more members than " << layout.count << " in " << list;
            return vendorKeys;
        }
        EXPECT_EQ(layout.starts[member], start) << list;
        EXPECT_EQ(layout.ends[member], comma) << list;
        const std::size_t keyLength = list.find('=', start) - start;
        EXPECT_EQ(layout.keyLengths[member], keyLength) << list;
        const bool vendor = keyLength >= 2 && list.compare(start + keyLength - 2, 2, "zq") == 0;
        EXPECT_EQ((layout.vendorKeys >> member & 1) != 0, vendor) << member << " of " << list;
        vendorKeys += vendor ? 1 : 0;
        start = comma + 1;
    }
    EXPECT_EQ(layout.count, member) << list;
    return vendorKeys;
}

struct Parsed {
    bool valid = false;
    std::uint8_t version = 0xaa;
    std::array<std::uint8_t, 16> traceId{};
    std::array<std::uint8_t, 8> parentId{};
    std::uint8_t flags = 0xaa;
};

Parsed parse(const std::string& text)
{
    Parsed p;
    p.traceId.fill(0xaa);
    p.parentId.fill(0xaa);
    p.valid = tc::parseTraceParent(text, p.version, p.traceId, p.parentId, p.flags);
    return p;
}

} // namespace

TEST(TraceContextParseTest, DecodesAllFields)
{
    const Parsed p = parse(traceParent("00"));
    ASSERT_TRUE(p.valid);
    EXPECT_EQ(p.version, 0);
    EXPECT_EQ(p.flags, 1);
    const std::array<std::uint8_t, 16> traceId = {0x0a, 0xf7, 0x65, 0x19, 0x16, 0xcd, 0x43, 0xdd,
                                                  0x84, 0x48, 0xeb, 0x21, 0x1c, 0x80, 0x31, 0x9c};
    const std::array<std::uint8_t, 8> parentId = {0xb7, 0xad, 0x6b, 0x71, 0x69, 0x20, 0x33, 0x31};
    EXPECT_EQ(p.traceId, traceId);
    EXPECT_EQ(p.parentId, parentId);

    // Upper-case digits decode to the same bytes.
    const Parsed upper =
        parse(traceParent("00", "0AF7651916CD43DD8448EB211C80319C", "B7AD6B7169203331", "0F"));
    ASSERT_TRUE(upper.valid);
    EXPECT_EQ(upper.traceId, traceId);
    EXPECT_EQ(upper.parentId, parentId);
    EXPECT_EQ(upper.flags, 0x0f);
}

TEST(TraceContextParseTest, ValidityByVersionLengthAndContent)
{
    const std::string zeroTrace(32, '0');
    const std::string zeroParent(16, '0');
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {traceParent("00"), true},
        {traceParent("00") + "x", false},  // version 0 is exactly 55 characters
        {traceParent("00") + "-x", false}, // ... even with a field separator
        {traceParent("01") + "-", true},   // later versions may append fields after "-"
        {traceParent("01") + "-anything", true},
        {traceParent("01") + "x", false},
        {traceParent("cc"), true},
        {traceParent("ff"), false}, // version 255 is forbidden
        {traceParent("ff") + "-", false},
        {traceParent("00", zeroTrace), false},
        {traceParent("00", kTraceId, zeroParent), false},
        {traceParent("00").substr(0, 54), false},
        {"", false},
        {traceParent("0g"), false},
        {traceParent("00", kTraceId, kParentId, "0z"), false},
        {traceParent("00", kTraceId, kParentId, "+1"), false},
        {traceParent("00", std::string(31, 'a') + " "), false},
        {traceParent("00", std::string(31, 'a') + "\xe1"), false}, // a byte above 0x7f
        {traceParent("00", kTraceId, std::string(15, 'a') + "-"), false},
        {"00_0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01", false},
        {"00-0af7651916cd43dd8448eb211c80319c_b7ad6b7169203331-01", false},
        {"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331_01", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse(c.text).valid, c.valid) << '"' << c.text << '"';
    }
}

TEST(TraceContextParseTest, FailedIdsAreZeroedAndEarlierFieldsKept)
{
    const Parsed badTrace = parse(traceParent("00", std::string(31, '1') + "x"));
    EXPECT_FALSE(badTrace.valid);
    EXPECT_EQ(badTrace.version, 0);
    EXPECT_EQ(badTrace.traceId, (std::array<std::uint8_t, 16>{}));
    EXPECT_EQ(badTrace.parentId[0], 0xaa); // not reached

    const Parsed badParent = parse(traceParent("00", kTraceId, "x" + std::string(15, '1')));
    EXPECT_FALSE(badParent.valid);
    EXPECT_EQ(badParent.traceId[0], 0x0a);
    EXPECT_EQ(badParent.parentId, (std::array<std::uint8_t, 8>{}));
    EXPECT_EQ(badParent.flags, 0xaa);
}

TEST(TraceContextStateTest, FindEntry)
{
    constexpr auto none = tc::NOT_FOUND;
    const struct {
        std::string list;
        std::string key;
        std::size_t start;
        std::size_t end;
    } cases[] = {
        {"a=1,k=2,b=3", "k", 4, 7},
        {"k=2,a=1", "k", 0, 3},
        {"k=2", "k", 0, 3},
        {"k=", "k", 0, 2},
        {"a=1, k=2", "k", 5, 8},
        {"a=1,\tk=2,b=3", "k", 5, 8},
        {"ak=1,k=2", "k", 5, 8}, // "k" inside another key is skipped
        {"a=k,k=2", "k", 4, 7},  // ... and inside a value
        {"kk=1,k=2", "k", 5, 8}, // a key that starts with the key is another key
        {"a@zq=1,b@zq=2", "b@zq", 7, 13},
        {"xk=2", "k", none, none},  // no separator before the key
        {"a=1,k", "k", none, none}, // the key ends the list
        {"a=1,k ,b=2", "k", none, none},
        {"k", "k", none, none},
        {"", "k", none, none},
    };
    for (const auto& c : cases) {
        const auto [start, end] = tc::findTraceStateEntry(c.list, c.key);
        EXPECT_EQ(start, c.start) << c.list << " / " << c.key;
        EXPECT_EQ(end, c.end) << c.list << " / " << c.key;
    }
}

TEST(TraceContextStateTest, FilterOwnEntries)
{
    const struct {
        std::string list;
        std::string own;
    } cases[] = {
        {"a=1,t1@zq=x y,b=2", "t1@zq=x"}, // a value ends at its first blank
        {"1@zq=a,x=1, 2@zq=b", "1@zq=a,2@zq=b"},
        {"1@zq=a,2@zqx=b", "1@zq=a,2@zqx=b"}, // once the list has "@zq=", any key with "@zq"
        {"a@zqx=1,b=2", ""},                  // no "@zq=" anywhere
        {"a=1,b=2", ""},
        {"", ""},
        {"1@zq=a\t,b=2", "1@zq=a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tc::filterOwnTraceStateEntries(c.list), c.own) << c.list;
    }
}

TEST(TraceContextStateTest, RemoveKeys)
{
    const struct {
        std::string source;
        std::string target;
        std::string result;
    } cases[] = {
        {"k=1", "a=1,k=2,b=3", "a=1,b=3"},
        {"k=1", "a=1,k=2", "a=1,"},
        {"k=1", "k=2,a=1", "a=1"},
        {"a=9, b=9", "a=1,b=2,c=3", "c=3"},
        {"z=1", "a=1,b=2", "a=1,b=2"},
        {"", "a=1", "a=1"},
        {"k=1", "", ""},
        // Another vendor's key that merely contains the key, and a value equal to it, stay.
        {"k=1", "ak=1,k=2", "ak=1,"},
        {"k=1", "ak=1,b=2", "ak=1,b=2"},
        {"k=1", "x=k=1,b=2", "x=k=1,b=2"},
        {"k=1", "kk=1,k=2,b=3", "kk=1,b=3"},
    };
    for (const auto& c : cases) {
        std::string target = c.target;
        tc::removeTraceStateKeys(c.source, target);
        EXPECT_EQ(target, c.result) << c.source << " from " << c.target;
    }
}

TEST(TraceContextStateTest, LimitEntries)
{
    std::string list33 = numberedList(33);
    tc::limitTraceStateEntries(list33, 32);
    EXPECT_EQ(list33, numberedList(32));

    std::string list32 = numberedList(32);
    tc::limitTraceStateEntries(list32, 32);
    EXPECT_EQ(list32, numberedList(32));

    std::string list3 = "a=1, b=2 ,c=3";
    tc::limitTraceStateEntries(list3, 1);
    EXPECT_EQ(list3, "a=1");

    std::string none = "a=1,b=2";
    tc::limitTraceStateEntries(none, 0);
    EXPECT_EQ(none, "");

    std::string empty;
    tc::limitTraceStateEntries(empty, 32);
    EXPECT_EQ(empty, "");
}

TEST(TraceContextStateTest, LimitCountsEntriesNotEqualsSigns)
{
    // Values may hold "=" (base64 padding): such a list must be cut by its entries.
    std::string padded = numberedList(33, "==");
    tc::limitTraceStateEntries(padded, 32);
    EXPECT_EQ(padded, numberedList(32, "=="));

    std::string withinLimit = "a=x=y,b=1";
    tc::limitTraceStateEntries(withinLimit, 2);
    EXPECT_EQ(withinLimit, "a=x=y,b=1");

    // One entry full of "=" has nowhere to cut and needs no cut.
    std::string single = "a=b=c=d";
    tc::limitTraceStateEntries(single, 2);
    EXPECT_EQ(single, "a=b=c=d");
}

TEST(TraceContextStateTest, LimitCountsOnlyMembersWithAKey)
{
    // Empty and blank members are allowed in a list but are no entries; a cut ends at the last
    // kept entry, without the separators after it.
    expectTraceStateLimited({
        {"a=1,,b=2", 2, "a=1,,b=2"},
        {"a=1, ,\t,b=2", 2, "a=1, ,\t,b=2"},
        {",a=1,b=2", 1, ",a=1"},
        {"a=1,,b=2,c=3", 2, "a=1,,b=2"},
        {"a=1 ,b=2", 1, "a=1"},
        {"a=1,,,", 1, "a=1,,,"},
        {"a=1,b=2,,", 1, "a=1"},
        {",,", 0, ",,"},
        {",a=1", 0, ""},
    });

    // 32 entries and one empty member are within the limit; one more entry is cut off.
    std::string withGap =
        numberedList(16) + ",," + numberedList(32).substr(numberedList(16).size() + 1);
    std::string unchanged = withGap;
    tc::limitTraceStateEntries(unchanged, 32);
    EXPECT_EQ(unchanged, withGap);
    std::string cut = withGap + ",k32=v";
    tc::limitTraceStateEntries(cut, 32);
    EXPECT_EQ(cut, withGap);
}

TEST(TraceContextStateTest, PutEntryFirstLeavesNoEmptyTail)
{
    const struct {
        std::string list;
        std::string result;
    } cases[] = {
        {", k=2", "k=9"}, {"k=2,", "k=9"},         {"k=2, ,", "k=9"},      {",", "k=9"},
        {" \t", "k=9"},   {"a=1,,k=2", "k=9,a=1"}, {",,a=1", "k=9,,,a=1"}, // empty members between
                                                                           // entries stay
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tc::putTraceStateEntryFirst(c.list, "k", "9"), c.result) << '"' << c.list << '"';
    }
    // The empty member does not cost the 32nd entry its place.
    const std::string list =
        numberedList(10) + ",," + numberedList(31).substr(numberedList(10).size() + 1);
    EXPECT_EQ(tc::putTraceStateEntryFirst(list, "k", "9"), "k=9," + list);
}

TEST(TraceContextStateTest, PutEntryFirst)
{
    const struct {
        std::string list;
        std::string result;
    } cases[] = {
        {"a=1,k=2,b=3", "k=9,a=1,b=3"},
        {"k=2,a=1", "k=9,a=1"},
        {"a=1, k=2", "k=9,a=1"},
        {"a=1,\t k=2", "k=9,a=1"},
        {"k=2", "k=9"},
        {"", "k=9"},
        {"a=1", "k=9,a=1"},
        {"a=1, k=2, b=3", "k=9,a=1,  b=3"}, // the blanks on both sides of the old entry stay
        {"ak=1,b=2", "k=9,ak=1,b=2"},       // another vendor's key is no match
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tc::putTraceStateEntryFirst(c.list, "k", "9"), c.result) << c.list;
    }
}

TEST(TraceContextStateTest, PutEntryFirstKeepsTheW3cLimit)
{
    // A new key pushes the last entry out.
    EXPECT_EQ(tc::putTraceStateEntryFirst(numberedList(32), "k", "9"), "k=9," + numberedList(31));
    // A key already present replaces its entry: nothing else is lost.
    const std::string list = numberedList(32);
    const std::string moved = tc::putTraceStateEntryFirst(list, "k5", "x");
    std::string expected = "k5=x";
    for (int i = 0; i < 32; ++i) {
        if (i != 5) {
            expected += ",k" + std::to_string(i) + "=v";
        }
    }
    EXPECT_EQ(moved, expected);
    // An incoming list with "=" in its values is cut by entries as well.
    EXPECT_EQ(tc::putTraceStateEntryFirst(numberedList(40, "=="), "k", "9"),
              "k=9," + numberedList(31, "=="));
}

TEST(TraceContextStateTest, PutEntryFirstInPlaceMatchesTheSplitForm)
{
    // The entry written whole and the list appended to it give the same text as key and value
    // given apart; the key ends at the entry's first "=".
    const std::string lists[] = {"",
                                 "a=1,k=2,b=3",
                                 "k=2,a=1",
                                 "a=1, k=2",
                                 "a=1,\t k=2",
                                 "k=2",
                                 "a=1, k=2, b=3",
                                 ", k=2",
                                 "k=2, ,",
                                 ",,a=1",
                                 "ak=1,k=1,k=2",
                                 "x=k=1,k=3",
                                 numberedList(32),
                                 numberedList(40, "=="),
                                 numberedList(31) + ",k=2"};
    const std::pair<std::string, std::string> entries[] = {
        {"k", "9"}, {"k", "a=b"}, {"k", ""}, {"k5", "x"}};
    for (const auto& list : lists) {
        for (const auto& [key, value] : entries) {
            std::string entry = key + "=" + value;
            tc::putTraceStateEntryFirst(entry, list);
            EXPECT_EQ(entry, tc::putTraceStateEntryFirst(list, key, value))
                << key << "=" << value << " before \"" << list << '"';
        }
    }
    // An entry without a key has no old entry to replace and nothing follows it.
    for (const std::string keyless : {"=9", "k9", ""}) {
        std::string entry = keyless;
        tc::putTraceStateEntryFirst(entry, "a=1,k9=2");
        EXPECT_EQ(entry, keyless);
    }
}

TEST(TraceContextStateTest, RemoveKeysInPlaceOnABuffer)
{
    const struct {
        std::string source;
        std::string target;
        std::string result;
    } cases[] = {
        {"k=1", "a=1,k=2,b=3", "a=1,b=3"},
        {"k=1", "a=1,k=2", "a=1,"},
        {"a=9, b=9, c=9", "c=3, b=2,a=1", " "},
        {"k=1", "kk=1,k=2,b=3", "kk=1,b=3"},
        {"z=1", "a=1", "a=1"},
        {"a=1", "", ""},
    };
    for (const auto& c : cases) {
        // Guard bytes after the target show that nothing beyond its size is touched.
        std::string buffer = c.target + "#guard";
        const std::size_t size = tc::removeTraceStateKeys(c.source, buffer.data(), c.target.size());
        EXPECT_EQ(buffer.substr(0, size), c.result) << c.source << " from " << c.target;
        EXPECT_EQ(buffer.substr(buffer.size() - 6), "#guard");
    }
}

TEST(TraceContextStateTest, LimitByCommaCountAtTheBoundary)
{
    // At most maxCount commas cannot hold more entries than maxCount + 1 members; exactly
    // maxCount + 1 keyed members are cut, and blank members do not count.
    expectTraceStateLimited({
        {"a=1,b=2", 1, "a=1"},
        {"a=1,", 1, "a=1,"},
        {"a=1", 0, ""},
        {"a=1,b=2,c", 2, "a=1,b=2,c"},
        {"a=1,b=2, c=3", 2, "a=1,b=2"},
        {",,", 2, ",,"},
    });
    // Long lists (long values) are walked without the count, with the same result.
    const std::string longValue(40, 'x');
    std::string longFull = numberedList(33, longValue);
    tc::limitTraceStateEntries(longFull, 32);
    EXPECT_EQ(longFull, numberedList(32, longValue));
    std::string longWithin = numberedList(20, longValue);
    tc::limitTraceStateEntries(longWithin, 32);
    EXPECT_EQ(longWithin, numberedList(20, longValue));
}

TEST(TraceContextStateTest, FindEntryMatchesItsRuleOnRandomLists)
{
    // The rule written out plainly: the key at the start with "=" after it, else the first
    // occurrence from position 1 with a separator before it and "=" after it.
    const auto byRule = [](std::string_view list, std::string_view key) -> std::size_t {
        if (key.size() < list.size() && list.starts_with(key) && list[key.size()] == '=') {
            return 0;
        }
        for (std::size_t i = 1; i + key.size() < list.size(); ++i) {
            const char before = list[i - 1];
            if ((before == ',' || before == ' ' || before == '\t') &&
                list.substr(i, key.size()) == key && list[i + key.size()] == '=') {
                return i;
            }
        }
        return tc::NOT_FOUND;
    };
    std::mt19937 random(1216);
    const std::string_view pieces[] = {"k", "k", "a", "=", ",", " ", "\t", "7", "k="};
    const std::string_view keys[] = {"k", "kk", "k=", "", "a,k", " k", "7"};
    for (int round = 0; round < 20000; ++round) {
        std::string list;
        for (int n = static_cast<int>(random() % 16); n > 0; --n) {
            list += pieces[random() % std::size(pieces)];
        }
        for (const std::string_view key : keys) {
            const std::size_t expected = byRule(list, key);
            ASSERT_EQ(tc::findTraceStateEntry(list, key).first, expected)
                << '"' << key << "\" in \"" << list << '"';
        }
    }
}

TEST(TraceContextStateTest, AllowedMembersOfRandomListsFormAnAllowedList)
{
    // Lists of few keys and many separators and forbidden characters: what is kept of any of
    // them is a list the W3C allows, a list it allows keeps all its members, and a member is
    // kept only from the list itself.
    std::mt19937 random(1217);
    const std::string_view pieces[] = {"k", "a", "=",  "=", ",", ",",   " ",     "\t",
                                       "7", "@", "@z", "K", ".", "v=1", "x=y z", "k=1"};
    for (int round = 0; round < 20000; ++round) {
        std::string list;
        for (int n = static_cast<int>(random() % 24); n > 0; --n) {
            list += pieces[random() % std::size(pieces)];
        }
        const std::string allowed = tc::allowedTraceStateMembers(list);
        ASSERT_TRUE(tc::isValidTraceStateList(allowed))
            << '"' << list << "\" -> \"" << allowed << '"';
        for (std::size_t start = 0; start < allowed.size();) {
            const std::size_t comma = std::min(allowed.find(',', start), allowed.size());
            ASSERT_NE(list.find(allowed.substr(start, comma - start)), std::string::npos) << list;
            start = comma + 1;
        }
        if (tc::isValidTraceStateList(list)) {
            std::string members;
            for (std::size_t start = 0; start <= list.size();) {
                const std::size_t comma = std::min(list.find(',', start), list.size());
                std::string member = list.substr(start, comma - start);
                start = comma + 1;
                member.erase(0, member.find_first_not_of(" \t"));
                member.erase(member.find_last_not_of(" \t") + 1);
                if (!member.empty()) {
                    members += (members.empty() ? "" : ",") + member;
                }
            }
            ASSERT_EQ(allowed, members) << '"' << list << '"';
        }
    }
}

TEST(TraceContextStateTest, ListGivenAgainIsTakenWholeOnlyWhenItIsTheSameText)
{
    // The thread remembers the last list it found allowed as a whole; any other text, however
    // close to that one, is walked.
    std::string longList;
    for (int i = 0; longList.size() <= 1024; ++i) {
        longList += (i == 0 ? "" : ",") + ("v" + std::to_string(i)) + "=" + std::string(40, 'x');
    }
    std::string longBroken = longList;
    longBroken[longBroken.rfind('v')] = 'V'; // the last member's key is not allowed
    struct Case {
        std::string before;
        std::string again;
        std::string kept;
    };
    const Case cases[] = {
        {"a=1,b=2", "a=1,b=2", "a=1,b=2"},
        {"a=1,b=2", "a=1,B=2", "a=1"},
        {"a=1,b=2", "a=1,b=2,a=3", "a=1,b=2"},
        {"a=1,b=2", "a=1", "a=1"},
        {"a=1 , b=2", "a=1,b=2", "a=1,b=2"},
        {"a=1,b=2,a=3", "a=1,b=2,a=3", "a=1,b=2"},
        {longList, longBroken, longList.substr(0, longList.rfind(','))},
    };
    for (const Case& c : cases) {
        std::string cleaned;
        tc::allowedTraceState(c.before, cleaned);
        std::string again;
        EXPECT_EQ(tc::allowedTraceStateAgain(c.again, again), c.kept)
            << '"' << c.before << "\" then \"" << c.again << '"';
    }
    // Random lists, each after another: taken again or walked, the same members are kept.
    std::mt19937 random(1218);
    const std::string_view pieces[] = {"k", "a", "=", ",", " ", "7", "@", "K", "v=1", "k=1"};
    std::string previous;
    for (int round = 0; round < 5000; ++round) {
        std::string list;
        for (int n = static_cast<int>(random() % 12); n > 0; --n) {
            list += pieces[random() % std::size(pieces)];
        }
        std::string cleaned;
        tc::allowedTraceState(round % 2 == 0 ? list : previous, cleaned);
        std::string again;
        std::string walked;
        ASSERT_EQ(tc::allowedTraceStateAgain(list, again), tc::allowedTraceState(list, walked))
            << '"' << list << '"';
        previous = std::move(list);
    }
}

TEST(TraceContextStateTest, QuickListCheckAgreesWithTheMemberWalk)
{
    // The quick pass reads values eight characters at a time: every character a value may or
    // may not hold is put at each place of a word, and at the end of the list, where a word
    // is only partly the list's.
    const std::string value(20, 'v');
    std::vector<std::string> lists;
    for (int c = 0; c < 256; ++c) {
        for (std::size_t at = 0; at <= 9; ++at) {
            std::string changed = value.substr(0, 9);
            changed[at == 9 ? 8 : at] = static_cast<char>(c);
            lists.push_back("a=" + changed + ",b=" + value);
            lists.push_back("a=" + value + ",b=" + changed);
            lists.push_back("k=" + changed.substr(0, at + 1));
        }
    }
    // Limits, duplicates and separators around the members.
    const std::string many = numberedList(32);
    lists.insert(lists.end(), {"",
                               ",",
                               "a=1,",
                               ",a=1",
                               "a=1,,b=2",
                               "a=1 ,b=2",
                               "a=1, b=2",
                               "a=1\t",
                               "a=",
                               "a=1,a=2",
                               "abcdefgh=1,abcdefgh=2",
                               "abcdefghi=1,abcdefghj=2",
                               "a@b=1,a@c=1",
                               "a=" + std::string(256, 'x'),
                               "a=" + std::string(257, 'x'),
                               many,
                               many + ",k32=v",
                               many + ",k0=v",
                               "k=v x",
                               "k=v=x",
                               "@k=1",
                               "k@=1",
                               "0a@b=1",
                               std::string(256, 'k') + "=1",
                               std::string(257, 'k') + "=1"});
    std::mt19937 random(1219);
    const std::string_view pieces[] = {"k", "k",        "a",   "=",   "=v", ",", ",",
                                       " ", "\t",       "@",   "7",   "K",  "~", "\x7f",
                                       "é", "xyzxyzxy", "k=1", "k=1", "z=2"};
    for (int round = 0; round < 30000; ++round) {
        std::string list;
        for (int n = static_cast<int>(random() % 24); n > 0; --n) {
            list += pieces[random() % std::size(pieces)];
        }
        lists.push_back(std::move(list));
    }
    for (const std::string& list : lists) {
        ASSERT_EQ(tc::isValidTraceStateList(list), tc::detail::isValidTraceStateListByMembers(list))
            << '"' << list << '"';
    }
}

TEST(TraceContextStateTest, LayoutOfTheListCheckIsTheListsMembers)
{
    // The list check lays out the plain lists it allows (no blanks, no empty members): each
    // member as splitting the list at its commas gives it, and the member of a key where a
    // search finds the key's entry. Any other list is not laid out.
    // The keys that end in "zq" (the vendor's) are marked, and found among the marked ones.
    // Only lists of at most MAX_LAID_OUT_LIST characters are laid out.
    std::mt19937 random(1220);
    const std::string_view pieces[] = {
        "k",   "a",   "=",     ",",   ",",      " ",    "@",     "7", "K",
        "v=1", "k=1", "z@y=2", "b==", "x@zq=3", "zq=4", "yzq=5", "q", "a=xyzxyzxyzxyzxyzxyz"};
    // Eight members of 256 characters (with the commas), the list's size set by the last one.
    const auto longList = [](std::size_t size) {
        std::string list;
        for (int i = 0; i < 8; ++i) {
            const std::string key = "k" + std::to_string(i) + "=";
            list += (i == 0 ? "" : ",") + key + std::string(i == 7 ? 0 : 256 - key.size() - 1, 'v');
        }
        return list + std::string(size - list.size(), 'w');
    };
    std::vector<std::string> lists = {numberedList(32), numberedList(33), "a=1",         "a=1,b=2,",
                                      longList(2047),   longList(2048),   longList(2049)};
    for (int round = 0; round < 30000; ++round) {
        std::string list;
        for (int n = static_cast<int>(random() % 24); n > 0; --n) {
            list += pieces[random() % std::size(pieces)];
        }
        lists.push_back(std::move(list));
    }
    const std::string_view keys[] = {"k", "a", "z@y", "b", "k31", "kk", "x@zq", "zq", "yzq", "q"};
    std::size_t laidOut = 0;
    std::size_t vendorKeys = 0;
    for (const std::string& list : lists) {
        tc::TraceStateLayout layout;
        const bool valid = tc::isValidTraceStateList(list, layout);
        ASSERT_EQ(valid, tc::isValidTraceStateList(list)) << '"' << list << '"';
        const bool plain =
            valid && !list.empty() && list.find_first_of(" \t") == std::string::npos &&
            list.find(",,") == std::string::npos && list.front() != ',' && list.back() != ',' &&
            list.size() <= tc::TraceStateLayout::MAX_LAID_OUT_LIST;
        ASSERT_EQ(layout.plain, plain) << '"' << list << '"';
        if (!plain) {
            continue;
        }
        ++laidOut;
        vendorKeys += expectLaidOutAsSplit(list, layout);
        for (const std::string_view key : keys) {
            const std::size_t found = layout.find(list, key);
            const std::size_t searched = tc::findTraceStateEntry(list, key).first;
            EXPECT_EQ(found == layout.count ? tc::NOT_FOUND : layout.starts[found], searched)
                << '"' << key << "\" in \"" << list << '"';
        }
    }
    EXPECT_GT(laidOut, 500u);
    EXPECT_GT(vendorKeys, 100u);
}

TEST(TraceContextParseTest, TraceParentGivenAgainIsTakenAsItWasParsed)
{
    // The thread remembers the last traceparent parsed and remembered; the same text is taken
    // without a parse, any other is parsed (and a valid one remembered in its place).
    const std::string first = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
    const std::string second = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203332-00";
    const std::string invalid = "00-0af7651916cd43dd8448eb211c80319c-0000000000000000-01";
    const auto parsed = [](const std::string& text, bool again) {
        std::uint8_t version = 0xee, flags = 0xee;
        std::array<std::uint8_t, 16> traceId{};
        std::array<std::uint8_t, 8> parentId{};
        const bool valid =
            again ? tc::parseTraceParentAgain(text, version, traceId, parentId, flags)
                  : tc::parseTraceParent(text, version, traceId, parentId, flags);
        return std::make_tuple(valid, version, flags, traceId, parentId);
    };
    std::uint8_t version = 0, flags = 0;
    std::array<std::uint8_t, 16> traceId{};
    std::array<std::uint8_t, 8> parentId{};
    ASSERT_TRUE(tc::parseTraceParentRemembered(first, version, traceId, parentId, flags));
    for (const std::string* text : {&first, &second, &invalid, &first, &second, &second}) {
        EXPECT_EQ(parsed(*text, true), parsed(*text, false)) << *text;
    }
}

TEST(TraceContextStateTest, KeyPartsAtTheirLengthLimits)
{
    // Random keys rarely reach a limit exactly: each part at its longest and one longer.
    struct Case {
        std::string key;
        bool valid;
    };
    const std::vector<Case> cases = {
        {std::string(256, 'k'), true},
        {std::string(257, 'k'), false},
        {std::string(241, 't') + "@" + std::string(14, 's'), true},
        {std::string(242, 't') + "@" + std::string(14, 's'), false},
        {"t@" + std::string(14, 's'), true},
        {"t@" + std::string(15, 's'), false},
        {"0@s" + std::string(13, '9'), true},
        {"0@9" + std::string(13, 's'), false},
    };
    for (const Case& c : cases) {
        const std::string list = c.key + "=v";
        ASSERT_EQ(c.valid, isKeyByRule(c.key)) << c.key;
        EXPECT_EQ(c.valid, tc::isValidTraceStateList(list)) << c.key;
        EXPECT_EQ(c.valid, tc::detail::isValidTraceStateListByMembers(list)) << c.key;
        EXPECT_EQ(c.valid, tc::isValidTraceStateList("a=1," + list + ",b=2")) << c.key;
    }
}

TEST(TraceContextStateTest, KeysOfEveryShapeAgainstTheirRuleWrittenOut)
{
    // Keys are read sixteen characters at a time where the list goes on that far: random keys
    // of the key characters, "@" and a few others, before a short and a long value, against
    // the rule of a key written out plainly.
    std::mt19937 random(1221);
    const std::string_view characters = "az09_-*/@@A. \x80";
    for (int round = 0; round < 40000; ++round) {
        std::string key;
        for (int n = static_cast<int>(random() % 22); n > 0; --n) {
            key += characters[random() % characters.size()];
        }
        // Blanks before a member are no part of it.
        const std::string trimmed = key.substr(std::min(key.find_first_not_of(' '), key.size()));
        for (const std::string value : {"v", "vvvvvvvvvvvvvvvvvvvv"}) {
            const std::string list = key + "=" + value;
            ASSERT_EQ(tc::isValidTraceStateList(list), isKeyByRule(trimmed)) << '"' << list << '"';
            ASSERT_EQ(tc::detail::isValidTraceStateListByMembers(list), isKeyByRule(trimmed))
                << '"' << list << '"';
            ASSERT_EQ(tc::isValidTraceStateList("x=1," + list),
                      isKeyByRule(trimmed) && trimmed != "x")
                << '"' << list << '"';
        }
    }
}

TEST(TraceContextStateTest, MembersAcrossTheSixteenCharacterChunksAgreeWithTheMemberWalk)
{
    // The quick pass reads sixteen characters at a time, and near the list's end the list's
    // last sixteen. Every key and value length across a chunk, with one character changed at
    // each place, a member starting at several places, against the member walk; and the plain
    // lists among them laid out as their members lie.
    const std::string_view changes = "=, @A\x7fz-\x80";
    // The last prefix puts the members across the first 64 characters, which the pass marks
    // as one word.
    const std::string_view before[] = {"", "p=1,", "p=xxxxxxxxxxx,", "p=xxxxxxxxxxxxxxxxxxxxxx,",
                                       "p=xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx,"};
    std::size_t allowed = 0;
    for (const std::string_view prefix : before) {
        for (std::size_t keyLength = 1; keyLength <= 18; ++keyLength) {
            for (std::size_t valueLength = 1; valueLength <= 18; ++valueLength) {
                const std::string member =
                    std::string(keyLength, 'k') + "=" + std::string(valueLength, 'v');
                for (std::size_t at = 0; at <= member.size(); ++at) {
                    for (const char change : changes) {
                        std::string changed = member;
                        if (at < member.size()) {
                            changed[at] = change;
                        }
                        for (const std::string& list : {std::string(prefix) + changed,
                                                        std::string(prefix) + changed + ",q=2"}) {
                            tc::TraceStateLayout layout;
                            const bool valid = tc::isValidTraceStateList(list, layout);
                            ASSERT_EQ(valid, tc::detail::isValidTraceStateListByMembers(list))
                                << '"' << list << '"';
                            if (!layout.plain) {
                                continue;
                            }
                            ++allowed;
                            const std::size_t start = prefix.size();
                            const std::size_t index = prefix.empty() ? 0 : 1;
                            ASSERT_GT(layout.count, index) << list;
                            EXPECT_EQ(layout.starts[index], start) << list;
                            EXPECT_EQ(layout.ends[index], start + changed.size()) << list;
                            EXPECT_EQ(layout.keyLengths[index], changed.find('=')) << list;
                        }
                        if (at == member.size()) {
                            break;
                        }
                    }
                }
            }
        }
    }
    EXPECT_GT(allowed, 10000u);
}

TEST(TraceContextStateTest, LongRandomListsAgainstTheListRuleWrittenOut)
{
    // Lists of up to 34 members, some thousands of characters: keys of every shape and
    // values up to past the limit, now and then a character no key or value may hold, a blank
    // or an empty member, a key given twice. Against the rule written out plainly, and the
    // plain lists laid out as their members lie.
    std::mt19937 random(1222);
    const auto pick = [&random](std::string_view from) { return from[random() % from.size()]; };
    const auto text = [&](std::string_view from, std::size_t length) {
        std::string made;
        for (std::size_t i = 0; i < length; ++i) {
            made += pick(from);
        }
        return made;
    };
    const std::string_view keyCharacters = "abcxyz0189_-*/";
    const std::string_view valueCharacters = "abcXYZ0189!#;:~/+-_.()[]{}@";
    const std::string_view faults = "\x7f\x80\x1f \t=A@,";
    std::size_t allowed = 0;
    std::size_t laidOut = 0;
    for (int round = 0; round < 3000; ++round) {
        std::vector<std::string> keys;
        std::string list;
        const int members = 1 + static_cast<int>(random() % 34);
        for (int m = 0; m < members; ++m) {
            std::string key = std::string(1, pick("abz")) + text(keyCharacters, random() % 20);
            if (random() % 3 == 0) {
                key += "@" + std::string(1, pick("az")) + text(keyCharacters, random() % 14);
            }
            if (!keys.empty() && random() % 40 == 0) {
                key = keys[random() % keys.size()];
            }
            keys.push_back(key);
            std::string member =
                key + "=" + text(valueCharacters, 1 + random() % (random() % 8 == 0 ? 260 : 60));
            if (random() % 60 == 0) {
                member[random() % member.size()] = pick(faults);
            }
            const std::uint32_t gap = random() % 80; // now and then a blank or empty member
            list += (m == 0 ? "" : gap == 0 ? ", " : gap == 1 ? ",," : ",") + member;
        }
        tc::TraceStateLayout layout;
        const bool valid = tc::isValidTraceStateList(list, layout);
        ASSERT_EQ(valid, isListByRule(list)) << '"' << list << '"';
        allowed += valid ? 1 : 0;
        if (!layout.plain) {
            continue;
        }
        ++laidOut;
        ASSERT_TRUE(valid);
        expectLaidOutAsSplit(list, layout);
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
    EXPECT_GT(allowed, 300u);
    EXPECT_GT(laidOut, 200u);
}

TEST(TraceContextStateTest, ShortPrefixCompareAgreesWithStartsWith)
{
    // Four to sixteen characters are compared as two overlapping words: a prefix of every
    // length up to past that, against texts a little shorter and longer, with one character
    // changed at each place of the prefix.
    const std::string characters = "abcdefghijklmnopqrstuvwxyz";
    for (std::size_t size = 0; size <= 20; ++size) {
        const std::string prefix = characters.substr(0, size);
        for (std::size_t textSize = size == 0 ? 0 : size - 1; textSize <= size + 2; ++textSize) {
            const std::string text = (characters + characters).substr(0, textSize);
            for (std::size_t changed = 0; changed <= textSize; ++changed) {
                std::string other = text;
                if (changed < textSize) {
                    other[changed] = '@';
                }
                EXPECT_EQ(tc::startsWithShort(other, prefix), other.starts_with(prefix))
                    << '"' << other << "\" and \"" << prefix << '"';
            }
        }
    }
}
