// W3C trace context rules: which traceparents are valid, repeatable ids of new traces, the bound
// of a received tracestate, the outgoing tracestate against the request's own trace context,
// the tag texts by kind and mode, the debug texts of incoming tags and the ignored links.

#include "LinkTagTestSupport.h"

#include <correlation/linking/CustomLink.h>
#include <correlation/linking/IgnoredLinks.h>
#include <correlation/linking/IncomingTags.h>
#include <correlation/linking/MissingTraceParentException.h>
#include <correlation/linking/SyntaxErrorTraceParentException.h>
#include <correlation/linking/TagOutput.h>
#include <correlation/linking/TraceContextLink.h>
#include <correlation/linking/TraceParent.h>
#include <correlation/linking/ZemboLink.h>
#include <correlation/linking/ZemboV4Link.h>

#include <agent/communication/AgentId64.h>
#include <basics/random/Random.h>
#include <util/tracecontext/TraceContext.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace correlation;

const std::string TRACE_ID_RULES = "0af7651916cd43dd8448eb211c80319c";
const std::string PARENT_ID_RULES = "b7ad6b7169203331";

/// Seeds the calling thread's generator for one test and gives the old state back after it.
class SeededGenerator {
public:
    explicit SeededGenerator(std::uint64_t seed) : m_saved(basics::random::threadGenerator())
    {
        basics::random::threadGenerator() = basics::random::Generator(seed, seed + 1, seed + 2, 1);
    }
    ~SeededGenerator() { basics::random::threadGenerator() = m_saved; }
    SeededGenerator(const SeededGenerator&) = delete;
    SeededGenerator& operator=(const SeededGenerator&) = delete;

private:
    basics::random::Generator m_saved;
};

TEST(TraceContextRulesTest, TraceParentValidityOfEachVersion)
{
    const std::string ids = TRACE_ID_RULES + "-" + PARENT_ID_RULES;
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"00-" + ids + "-01", true},
        {"00-" + ids + "-00", true},
        {"00-" + ids + "-01x", false},   // version 00 is exactly 55 characters
        {"00-" + ids + "-01-", false},   // even with a further field
        {"01-" + ids + "-01-xyz", true}, // a newer version may add fields after a hyphen
        {"01-" + ids + "-01", true},
        {"01-" + ids + "-01x", false},
        {"fe-" + ids + "-01", true},
        {"ff-" + ids + "-01", false},
        {"00-" + std::string(32, '0') + "-" + PARENT_ID_RULES + "-01", false},
        {"00-" + TRACE_ID_RULES + "-" + std::string(16, '0') + "-01", false},
        {"00-0AF7651916CD43DD8448EB211C80319C-B7AD6B7169203331-01", true}, // upper case accepted
        {"00-0af7651916cd43dd8448eb211c80319g-" + PARENT_ID_RULES + "-01", false},
        {"00_" + ids + "-01", false},
        {"00-" + ids + "-0", false},
        {"0-" + ids + "-01", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        if (!c.valid) {
            EXPECT_THROW(linktagtest::readTextTags(nullptr, c.text.c_str()),
                         SyntaxErrorTraceParentException);
            continue;
        }
        auto link = linktagtest::readTextTags(nullptr, c.text.c_str());
        ASSERT_TRUE(link);
        // Whatever was received goes on as version 00 and sampled (no own tag says otherwise).
        EXPECT_EQ(link->getTraceParent(nullptr).text(), "00-" + ids + "-01");
        EXPECT_EQ(link->getTraceParent(nullptr).ccsid(), 367);
    }
    // An invalid traceparent with an own tag starts a new trace that still carries the tag.
    auto fallback =
        linktagtest::readTextTags("FW2;43;9;2748;5;17;26", ("ff-" + ids + "-01").c_str());
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->getLinkType(), Link::TYPE_FW2);
    EXPECT_NE(fallback->getTraceId()->toString(), TRACE_ID_RULES);
    EXPECT_THROW(linktagtest::readTextTags(nullptr, nullptr, "a=1"), MissingTraceParentException);
}

TEST(TraceContextRulesTest, WrittenTraceParentIsLowerCaseVersionZeroAndParsesBack)
{
    TraceId::Bytes traceBytes{};
    for (std::size_t i = 0; i < traceBytes.size(); ++i) {
        traceBytes[i] = static_cast<std::uint8_t>(0xF0 - 0x0F * i); // every nibble value
    }
    const TraceId traceId(traceBytes);
    const SpanId spanId = {0xb7, 0xad, 0x6b, 0x71, 0x69, 0x20, 0x33, 0x01};
    for (const std::uint8_t flags : {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{0xAB}}) {
        std::array<char, TRACE_PARENT_LENGTH> buffer;
        buffer.fill('#');
        writeTraceParent(buffer, traceId, spanId, flags);
        const std::string text(buffer.data(), buffer.size());
        EXPECT_EQ(text, "00-" + traceId.toString() + "-" + toHexString(spanId) + "-" +
                            (flags == 0   ? "00"
                             : flags == 1 ? "01"
                                          : "ab"));
        EXPECT_EQ(formatTraceParent(traceId, spanId, flags), text);

        std::uint8_t version = 0xFF;
        std::uint8_t parsedFlags = 0;
        std::array<std::uint8_t, 16> parsedTrace{};
        std::array<std::uint8_t, 8> parsedParent{};
        ASSERT_TRUE(util::tracecontext::parseTraceParent(text, version, parsedTrace, parsedParent,
                                                         parsedFlags));
        EXPECT_EQ(version, 0);
        EXPECT_EQ(parsedTrace, traceBytes);
        EXPECT_EQ(parsedParent, spanId);
        EXPECT_EQ(parsedFlags, flags);
    }
}

TEST(TraceContextRulesTest, NewTraceIdsAreRepeatableUnderASeed)
{
    const auto fallbackIds = [](std::uint64_t seed) {
        SeededGenerator seeded(seed);
        auto link = linktagtest::readTextTags("FW2;43;9;2748;5;17;26", "garbage");
        return link->getTraceParent(nullptr).text();
    };
    const std::string first = fallbackIds(42);
    EXPECT_EQ(first.size(), 55u);
    EXPECT_EQ(fallbackIds(42), first);
    EXPECT_NE(fallbackIds(43), first);

    // The outgoing child of a W3C parent keeps the trace and draws only its parent id.
    const auto childIds = [](std::uint64_t seed) {
        SeededGenerator seeded(seed);
        auto parent = linktagtest::readTextTags(
            nullptr, ("00-" + TRACE_ID_RULES + "-" + PARENT_ID_RULES + "-00").c_str());
        TraceContextLink::CreationOptions options;
        auto child = TraceContextLink::create(
            parent.get(), ZemboLink::create(linktagtest::ownTagIds(), 3), options);
        return child->getTraceParent(nullptr).text();
    };
    const std::string child = childIds(7);
    EXPECT_EQ(child, childIds(7));
    EXPECT_EQ(child.substr(0, 36), "00-" + TRACE_ID_RULES + "-");
    EXPECT_NE(child.substr(36, 16), PARENT_ID_RULES);
}

/// `count` (at most 90) members of 272 characters each, as long as the W3C lets a value be: 30
/// of them fill the stored bound but for 3 bytes, 31 go past it.
std::string longEntries(int count)
{
    std::string list;
    for (int i = 10; i < 10 + count; ++i) {
        list += (i > 10 ? ",k" : "k") + std::to_string(i) + std::string(13, 'k') + "=" +
                std::string(255, 'v');
    }
    return list;
}

TEST(TraceContextRulesTest, ReceivedTracestateIsBoundedBeforeItIsStored)
{
    const std::string traceParent = "00-" + TRACE_ID_RULES + "-" + PARENT_ID_RULES + "-01";
    // With the own entry, the 32 members the W3C allows.
    const std::string manyEntries = longEntries(31);
    // The own entry after the bound is still read: only the stored part is cut.
    const std::string own =
        ZemboLink::create(linktagtest::ownTagIds(), 17)->toTagText(0, Link::TAG_TEXT_ENTRY);
    const std::string state = manyEntries + "," + own;

    const Link::TraceStateDrops before = Link::droppedTraceState();
    auto link = linktagtest::readTextTags(nullptr, traceParent.c_str(), state.c_str());
    ASSERT_TRUE(link);
    EXPECT_EQ(link->getLinkType(), Link::TYPE_FW2);
    const std::string stored = link->getRawTraceState();
    EXPECT_LE(stored.size(), Link::MAX_STORED_TRACE_STATE);
    EXPECT_GT(stored.size(), Link::MAX_STORED_TRACE_STATE - 100);
    EXPECT_EQ(manyEntries.rfind(stored, 0), 0u); // a prefix of the received entries
    EXPECT_EQ(manyEntries[stored.size()], ',');  // ending at an entry boundary
    const Link::TraceStateDrops after = Link::droppedTraceState();
    EXPECT_EQ(after.texts, before.texts + 1);
    EXPECT_EQ(after.bytes, before.bytes + manyEntries.size() - stored.size());

    // The kept copy of the whole text is bounded the same way.
    link->keepTraceState(state);
    EXPECT_EQ(*link->getKeptTraceState(), stored);

    // A first entry longer than the bound leaves nothing; a text within it is kept whole.
    std::string huge = "k=" + std::string(Link::MAX_STORED_TRACE_STATE, 'v') + ",b=1";
    Link::boundTraceState(huge);
    EXPECT_EQ(huge, "");
    std::string exact = "k=" + std::string(Link::MAX_STORED_TRACE_STATE - 2, 'v');
    Link::boundTraceState(exact);
    EXPECT_EQ(exact.size(), Link::MAX_STORED_TRACE_STATE);

    // A foreign vendor entry is stored too: an oversized one is dropped.
    const std::string foreign = "5-6@zq=" + std::string(Link::MAX_STORED_TRACE_STATE, 'f');
    EXPECT_FALSE(TraceContextLink::foreignFromTraceStateString("1a-2b@zq=", "a=1," + foreign));
    EXPECT_TRUE(TraceContextLink::foreignFromTraceStateString("1a-2b@zq=", "a=1,5-6@zq=fw2;1"));
}

TEST(TraceContextRulesTest, DropCountsAddUpAcrossThreads)
{
    // Links are read on every application thread: each cut is counted once, none is lost.
    constexpr int THREADS = 4;
    constexpr int CUTS = 50;
    const std::string traceParent = "00-" + TRACE_ID_RULES + "-" + PARENT_ID_RULES + "-01";
    const std::string state = longEntries(31);
    const std::string kept = longEntries(30);
    const Link::TraceStateDrops before = Link::droppedTraceState();
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < CUTS; ++i) {
                auto link = linktagtest::readTextTags(nullptr, traceParent.c_str(), state.c_str());
                EXPECT_EQ(link->getRawTraceState(), kept);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const Link::TraceStateDrops after = Link::droppedTraceState();
    EXPECT_EQ(after.texts - before.texts, std::uint64_t{THREADS * CUTS});
    EXPECT_EQ(after.bytes - before.bytes,
              std::uint64_t{THREADS * CUTS} * (state.size() - kept.size()));
}

TEST(TraceContextRulesTest, OutgoingTracestateAgainstTheRequestsTraceContext)
{
    const std::string traceParent = "00-" + TRACE_ID_RULES + "-" + PARENT_ID_RULES + "-01";
    auto parent = linktagtest::readTextTags(nullptr, traceParent.c_str(), "a=1,b=2");
    TraceContextLink::CreationOptions options;
    auto traceId = TraceId(TraceId::Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    auto ra4 = ZemboV4Link::create(linktagtest::ownTagIds(), 3, 7, {}, 0, nullptr, traceId,
                                   SpanId{1, 1, 1, 1, 1, 1, 1, 1}, {});
    auto out = TraceContextLink::create(parent.get(), std::move(ra4), options);
    const std::string ownWithTraceId = out->ownLink()->toTagText(0, Link::TAG_TEXT_ENTRY);
    const std::string ownWithout = out->ownLink()->toTagText(1, Link::TAG_TEXT_ENTRY);

    struct Case {
        const char* name;
        const char* extTraceParent;
        const char* extTraceState;
        std::string expected;
    };
    const std::string sameTrace = "00-0102030405060708090a0b0c0d0e0f10-" + PARENT_ID_RULES + "-01";
    const Case cases[] = {
        // No request context: the own entry, then the stored entries.
        {"none", nullptr, nullptr, ownWithTraceId + ",a=1,b=2"},
        // Another trace: the custom blob bit is set (options 1), the request's entries follow
        // the own one, and an old own entry is replaced.
        {"other trace", traceParent.c_str(), "x=1,1a-2b@zq=old,y=2",
         ownWithout + ",x=1,y=2,a=1,b=2"},
        // The request's trace id equals the own one: the options stay (bit 0 cleared).
        {"same trace", sameTrace.c_str(), "x=1", ownWithTraceId + ",x=1,a=1,b=2"},
        // A traceparent alone: the own entry text.
        {"traceparent only", sameTrace.c_str(), nullptr, ownWithTraceId + ",a=1,b=2"},
    };
    for (const Case& c : cases) {
        const auto ext =
            Link::ExternalTraceContextData::fromTexts(c.extTraceParent, c.extTraceState);
        EXPECT_EQ(out->getTraceState(&ext, 0).text(), c.expected) << c.name;
        // Texts handed in with their lengths read as the measured ones.
        const std::string parentText = c.extTraceParent != nullptr ? c.extTraceParent : "";
        const std::string stateText = c.extTraceState != nullptr ? c.extTraceState : "";
        const auto measured = Link::ExternalTraceContextData::fromTexts(
            std::string_view(parentText), std::string_view(stateText));
        EXPECT_EQ(measured.toString(), ext.toString()) << c.name;
        EXPECT_EQ(out->getTraceState(&measured, 0).text(), c.expected) << c.name;
    }
    // A tracestate without a valid traceparent is not read: a W3C peer would not read it either.
    for (const char* parent : {static_cast<const char*>(nullptr), "", "broken",
                               "00-00000000000000000000000000000000-b7ad6b7169203331-01"}) {
        EXPECT_EQ(Link::ExternalTraceContextData::fromTexts(parent, "x=1").toString(),
                  "ExternalTraceContextData(traceparent=empty, tracestate=empty)")
            << (parent == nullptr ? "null" : parent);
    }
    EXPECT_EQ(Link::ExternalTraceContextData::fromTexts(sameTrace.c_str(), "x=1").toString(),
              "ExternalTraceContextData(traceparent=" + sameTrace + ", tracestate=x=1)");
}

/// "v0=x0,v1=x1,..." with the members `from` to `to` (not included).
std::string vendorEntries(int from, int to)
{
    std::string list;
    for (int i = from; i < to; ++i) {
        list += (i == from ? "v" : ",v") + std::to_string(i) + "=x" + std::to_string(i);
    }
    return list;
}

/// The own entry of an upstream service of this environment.
std::string upstreamEntry()
{
    return ZemboLink::create(linktagtest::ownTagIds(), 17)->toTagText(0, Link::TAG_TEXT_ENTRY);
}

/// Received tracestates, each with the list stored of it without the own entry and what an
/// outgoing call sends after the own entry.
struct ReceivedListCase {
    const char* name;
    std::string incoming;
    std::string stored;
    std::optional<std::string> sentOn; // none: the stored list
};

std::vector<ReceivedListCase> receivedListCases()
{
    const std::string upstream = upstreamEntry();
    const std::string allValueCharacters =
        "!\"#$%&'()*+-./0123456789:;<>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz"
        "{|}~";
    const std::string allKeys = "abcdefghijklmnopqrstuvwxyz0123456789_-*/=" + allValueCharacters +
                                ",0123456789_-*/abcdefghijklmnopqrstuvwxyz@a012345678_-*/=a b";
    const std::string key256 = "k" + std::string(255, 'y');
    const std::string tenantKey = "t" + std::string(240, '9') + "@s" + std::string(13, '*');
    const std::string longest = key256 + "=1," + tenantKey + "=2,k=" + std::string(255, 'v') + "!";
    return {
        {"plain", "foo=1,bar=2", "foo=1,bar=2", {}},
        {"blanks around commas, empty members",
         "foo=1 \t, \t bar=2,, ,baz=3",
         "foo=1 \t, \t bar=2,, ,baz=3",
         {}},
        {"every character a key and a value may have", allKeys, allKeys, {}},
        {"longest keys and value", longest, longest, {}},
        {"the own entry among others", "a=1," + upstream + ",b=2", "a=1,b=2", {}},
        // The own entry added: the right end makes room.
        {"32 members", vendorEntries(0, 32), vendorEntries(0, 32), vendorEntries(0, 31)},
        {"32 members with the own entry",
         vendorEntries(0, 16) + "," + upstream + "," + vendorEntries(16, 31),
         vendorEntries(0, 31),
         {}},
        // Members dropped.
        {"blank in a key", "foo =1,bar=2", "bar=2", {}},
        {"upper case key", "bar=2,FOO=1", "bar=2", {}},
        {"dot in a key", "foo.bar=1,bar=2", "bar=2", {}},
        {"key starting with @", "@foo=1,bar=2", "bar=2", {}},
        {"no system after @", "foo@=1,bar=2", "bar=2", {}},
        {"two @", "foo@bar@baz=1,bar=2", "bar=2", {}},
        {"simple key starting with a digit", "1foo=1", "", {}},
        {"key starting with _", "_foo=1", "", {}},
        {"key of 257", key256 + "y=1,bar=2", "bar=2", {}},
        {"tenant of 242", "9" + tenantKey + "=1", "", {}},
        {"system of 15", tenantKey + "x=1", "", {}},
        {"= in a value", "foo=bar=baz,bar=2", "bar=2", {}},
        {"empty value", "bar=2,foo=", "bar=2", {}},
        {"value of 257", "foo=" + std::string(257, 'v'), "", {}},
        {"tab in a value", "foo=a\tb", "", {}},
        {"non-ASCII value", "foo=caf\xc3\xa9", "", {}},
        {"control character in a value", "foo=a\x7f", "", {}},
        {"member without =", "foo,bar=2", "bar=2", {}},
        {"a dropped member among blanks", "foo=1 \t, \t bar =2,, ,baz=3", "foo=1,baz=3", {}},
        // The first of two equal keys is the latest.
        {"duplicate key", "foo=1,bar=2,foo=2", "foo=1,bar=2", {}},
        {"duplicate member", "foo=1,foo=1", "foo=1", {}},
        {"own entry twice", upstream + ",a=1," + upstream, "a=1", {}},
        {"33 members", vendorEntries(0, 33), vendorEntries(0, 32), vendorEntries(0, 31)},
        {"33 members with the own entry",
         upstream + "," + vendorEntries(0, 32),
         vendorEntries(0, 31),
         {}},
        {"invalid member after the own entry", "a=1," + upstream + ",b =2", "a=1", {}},
    };
}

TEST(TraceContextRulesTest, ReceivedTracestateIsSentOnOnlyAsTheW3CAllowsIt)
{
    // Incoming tracestate -> the list stored without the own entry, and what an outgoing call
    // sends after the own entry, both from the stored list and merged with the request's own
    // context. Members a W3C list may not hold are dropped, the others kept in their order.
    const std::string traceParent = "00-" + TRACE_ID_RULES + "-" + PARENT_ID_RULES + "-01";
    const std::string upstream = upstreamEntry();
    for (const ReceivedListCase& c : receivedListCases()) {
        SCOPED_TRACE(c.name);
        auto incoming = linktagtest::readTextTags(nullptr, traceParent.c_str(), c.incoming.c_str());
        ASSERT_TRUE(incoming);
        // The own entry is read whatever the rest of the list is.
        EXPECT_EQ(incoming->getLinkType(),
                  c.incoming.find(upstream) != std::string::npos ? Link::TYPE_FW2 : 0);
        EXPECT_EQ(incoming->getRawTraceState(), c.stored);

        TraceContextLink::CreationOptions options;
        auto own = ZemboV4Link::create(linktagtest::ownTagIds(), 3, 7, {}, 0, nullptr,
                                       incoming->getTraceId(), SpanId{1, 1, 1, 1, 1, 1, 1, 1}, {});
        const std::string ownEntry = own->toTagText(0, Link::TAG_TEXT_ENTRY);
        auto out = TraceContextLink::create(incoming.get(), std::move(own), options);
        const std::string sentOn = c.sentOn.value_or(c.stored);
        const std::string expected = ownEntry + (sentOn.empty() ? "" : "," + sentOn);
        EXPECT_EQ(out->getTraceState(nullptr, 0).text(), expected);
        const auto request =
            Link::ExternalTraceContextData::fromTexts(traceParent.c_str(), c.incoming.c_str());
        EXPECT_EQ(out->getTraceState(&request, 0).text(), expected);
    }
    // The copy kept whole for the server holds the allowed members too.
    auto link = linktagtest::readTextTags(nullptr, traceParent.c_str(), "a=1");
    link->keepTraceState("foo=1 ,FOO=2, bar=3,foo=4");
    EXPECT_EQ(*link->getKeptTraceState(), "foo=1,bar=3");
    link->keepTraceState("foo=1 , bar=3");
    EXPECT_EQ(*link->getKeptTraceState(), "foo=1 , bar=3");
}

// An outgoing call usually hands in the list its request was read with, whose own entry the
// read found: the outgoing list is then made from that place, not from a search. For every
// received list above the recorded place is the one a search finds, and the list sent on is
// the one the search gives, also for lists of the same size that differ from the received one
// where the place would mislead (a member split off the own entry, a changed stored member).
TEST(TraceContextRulesTest, RecordedPlaceOfTheReceivedListAgreesWithASearch)
{
    namespace tc = util::tracecontext;
    const std::string traceParent = "00-" + TRACE_ID_RULES + "-" + PARENT_ID_RULES + "-01";
    const std::string upstream = upstreamEntry();
    const std::string ownKey = upstream.substr(0, upstream.find('='));
    std::size_t known = 0;
    for (const ReceivedListCase& c : receivedListCases()) {
        SCOPED_TRACE(c.name);
        auto incoming = linktagtest::readTextTags(nullptr, traceParent.c_str(), c.incoming.c_str());
        const auto* read = dynamic_cast<const TraceContextLink*>(incoming.get());
        ASSERT_NE(read, nullptr);
        const TraceContextLink::ReceivedList& received = read->receivedList();
        const auto [start, end] = tc::findTraceStateEntry(c.incoming, ownKey);
        if (received.known) {
            ++known;
            EXPECT_EQ(std::string_view(received.ownKey, received.ownKeyLength), ownKey);
            EXPECT_EQ(received.size, c.incoming.size());
            EXPECT_EQ(received.ownStart, start == tc::NOT_FOUND ? c.incoming.size() : start);
            EXPECT_EQ(received.ownEnd, end == tc::NOT_FOUND ? c.incoming.size() : end);
            const auto storedMembers = static_cast<std::size_t>(
                c.stored.empty() ? 0 : std::count(c.stored.begin(), c.stored.end(), ',') + 1);
            EXPECT_EQ(received.storedMembers, storedMembers);
        }
        auto own = ZemboV4Link::create(linktagtest::ownTagIds(), 3, 7, {}, 0, nullptr,
                                       incoming->getTraceId(), SpanId{1, 1, 1, 1, 1, 1, 1, 1}, {});
        const std::string ownEntry = own->toTagText(0, Link::TAG_TEXT_ENTRY);
        auto out = TraceContextLink::create(incoming.get(), std::move(own), {});
        EXPECT_EQ(out->receivedList().known, received.known);

        std::vector<std::string> lists = {c.incoming};
        for (std::size_t at = 0; at < c.incoming.size(); ++at) {
            std::string changed = c.incoming;
            changed[at] = changed[at] == 'q' ? 'r' : 'q';
            lists.push_back(changed);
            if (at + 2 < c.incoming.size()) {
                changed = c.incoming;
                changed.replace(at, 3, ",c=");
                lists.push_back(changed);
            }
        }
        for (const std::string& list : lists) {
            const auto request =
                Link::ExternalTraceContextData::fromTexts(traceParent.c_str(), list.c_str());
            std::string searched = ownEntry;
            if (request.traceState) {
                tc::putTraceStateEntryFirst(searched, request.traceState.text());
            }
            EXPECT_EQ(out->getTraceState(&request, 0).text(),
                      TraceContextLink::mergeTraceState(searched, read->getRawTraceState()))
                << list;
        }
    }
    EXPECT_GE(known, 5u); // the plain lists
}

TEST(TraceContextRulesTest, ForeignVendorEntryOnlyFromAnAllowedMember)
{
    // Only the first member whose key ends in "zq" is looked at: none is taken where that is
    // the own entry or a key "zq" alone. Each list is read plain (its members laid out by the
    // list check) and with a blank member before it (searched).
    const std::string traceParent = "00-" + TRACE_ID_RULES + "-" + PARENT_ID_RULES + "-01";
    const std::pair<std::string, std::string> cases[] = {
        {"a=1,5-6@zq=fw2;1", "ForeignLink[5-6@zq=fw2;1]"},
        {"5-6@zq=fw2;1,5-6@zq=fw2;2", "ForeignLink[5-6@zq=fw2;1]"},
        {"a=1,5-6@zq=fw2;1=x", ""},
        {vendorEntries(0, 32) + ",5-6@zq=fw2;1", ""},
        {"1a-2b@zq=x,5-6@zq=fw2;1", ""},
        {"5-6@zq=fw2;1,1a-2b@zq=x", "ForeignLink[5-6@zq=fw2;1]"},
        {"zq=1,5-6@zq=fw2;1", ""},
        {"xzq=1,5-6@zq=fw2;1", "ForeignLink[xzq=1]"},
        {"a=zq,1a-2b@zqq=1,5-6@zq=fw2;1", "ForeignLink[5-6@zq=fw2;1]"},
    };
    for (const auto& [plain, foreign] : cases) {
        for (const std::string& traceState : {plain, "b =2," + plain}) {
            auto link = linktagtest::readTextTags(nullptr, traceParent.c_str(), traceState.c_str());
            ASSERT_TRUE(link);
            std::shared_ptr<Link> taken;
            link->takeForeignLink(taken);
            EXPECT_EQ(taken ? taken->toDebugString() : "", foreign) << traceState;
        }
    }
}

// A caller that has the W3C texts' lengths hands them in, and the read does not measure the
// texts again: what it reads is what it reads of the texts measured. A null text is empty
// whatever length comes with it.
TEST(TraceContextRulesTest, TextsGivenWithTheirLengthsReadAsMeasuredOnes)
{
    const std::string traceParent = "00-" + TRACE_ID_RULES + "-" + PARENT_ID_RULES + "-01";
    const std::string own = ZemboV4Link::create(linktagtest::ownTagIds(), 17, 7, {2, 0xabc, 4}, 0,
                                                nullptr, std::nullopt, std::nullopt, {})
                                ->toTagText(0, Link::TAG_TEXT_ENTRY);
    const auto read = [](const IncomingTags& tags) -> std::string {
        try {
            const std::unique_ptr<Link> link =
                Link::fromIncomingTags(linktagtest::TENANT, linktagtest::CLUSTER, tags);
            return link ? link->toDebugString() + " " + std::string(link->getRawTraceState())
                        : "none";
        } catch (const std::exception& e) {
            return std::string("throws ") + e.what();
        }
    };
    const std::string parents[] = {traceParent, traceParent + "-", traceParent.substr(0, 54), ""};
    const std::string states[] = {
        "", "a=1,b=2", own, "a=1," + own + ",5-6@zq=fw2;1", "b =2," + own, "x=1,,y=2"};
    for (const std::string& parent : parents) {
        for (const std::string& state : states) {
            IncomingTags measured;
            measured.traceParent = parent.c_str();
            measured.traceState = state.c_str();
            IncomingTags given = measured;
            given.traceParentLength = parent.size();
            given.traceStateLength = state.size();
            EXPECT_EQ(read(given), read(measured)) << parent << " / " << state;
        }
        IncomingTags noState;
        noState.traceParent = parent.c_str();
        IncomingTags staleLength = noState;
        staleLength.traceStateLength = 12;
        staleLength.traceParentLength = parent.size();
        EXPECT_EQ(read(staleLength), read(noState)) << parent;
    }
}

// The request's texts are copies held by the context itself (in place or, when long, on the
// heap): a context copied or assigned outlives the texts it was made from.
TEST(TraceContextRulesTest, RequestContextKeepsItsOwnCopiesOfTheTexts)
{
    const std::string traceParent = "00-" + TRACE_ID_RULES + "-" + PARENT_ID_RULES + "-01";
    Link::ExternalTraceContextData assigned;
    for (const std::size_t members : {std::size_t{2}, std::size_t{30}}) {
        auto parent = std::make_unique<std::string>(traceParent);
        auto state = std::make_unique<std::string>();
        for (std::size_t i = 0; i < members; ++i) {
            *state += (i == 0 ? "k" : ",k") + std::to_string(i) + "=" + std::string(20, 'z');
        }
        const std::string expected =
            "ExternalTraceContextData(traceparent=" + *parent + ", tracestate=" + *state + ")";
        std::optional<Link::ExternalTraceContextData> made =
            Link::ExternalTraceContextData::fromTexts(parent->c_str(), state->c_str());
        const Link::ExternalTraceContextData copied = *made;
        assigned = *made;
        made.reset();
        std::fill(parent->begin(), parent->end(), '0');
        std::fill(state->begin(), state->end(), '0');
        parent.reset();
        state.reset();
        EXPECT_EQ(copied.toString(), expected);
        EXPECT_EQ(assigned.toString(), expected);
        EXPECT_EQ(copied.encodedTraceParent().text(), traceParent);
    }
}

// The own entry is sent on as a member of the outgoing list: even with every id at its widest
// and every payload element present, its value stays within the 256 characters a W3C value may
// have; a custom blob too large for the entry is left out of it, not cut.
TEST(TraceContextRulesTest, WidestOwnEntryIsAMemberAW3CListMayHold)
{
    const ZemboLinkBase::OutgoingTagIds ids{-1, -1, 0xFFFFFFFFu, -1, -1};
    const Link::TagDepthInfo depth{0x7FFFFFFF, 0xFFFFFFFEu, 0x7FFFFFFF};
    const std::array<std::uint8_t, 10> reasons = {1,    0xff, 0xff, 0xff, 0xff,
                                                  0xff, 0xff, 0xff, 0xff, 9};
    const auto traceId = TraceId(TraceId::Bytes{0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8,
                                                0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0xff, 0xf0});
    const SpanId spanId = {0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8};
    for (const std::size_t blobSize : {std::size_t{31}, std::size_t{32}, std::size_t{200}}) {
        // The custom type byte goes in front of the forwarded blob.
        const std::vector<std::uint8_t> blob(blobSize, 0xab);
        const auto parent = CustomLink::create(1, blob.data(), blob.size());
        ASSERT_TRUE(parent);
        const auto own = ZemboV4Link::create(ids, 0x7FFFFFFF, -1, depth, -1, parent.get(), traceId,
                                             spanId, reasons);
        const std::string entry = own->toTagText(0, Link::TAG_TEXT_ENTRY);
        const std::size_t equals = entry.find('=');
        ASSERT_NE(equals, std::string::npos) << entry;
        EXPECT_LE(entry.size() - equals - 1, 256u) << entry;
        EXPECT_TRUE(util::tracecontext::isValidTraceStateList(entry)) << entry;
        std::string blobHex;
        for (std::size_t i = 0; i < blobSize; ++i) {
            blobHex += "ab";
        }
        EXPECT_EQ(entry.find(blobHex) != std::string::npos, blobSize < 32) << entry;
        auto back = ZemboV4Link::fromTraceStateValue(linktagtest::TENANT, linktagtest::CLUSTER,
                                                     entry.substr(equals + 1));
        ASSERT_TRUE(back) << entry;
        const std::string again = back->toTagText(0, Link::TAG_TEXT_ENTRY);
        EXPECT_EQ(again.substr(again.find('=')), entry.substr(equals));
    }
}

TEST(TraceContextRulesTest, TagTextByKindFollowsTheTraceContextMode)
{
    TraceContextLink::CreationOptions options;
    options.traceId = TraceId(TraceId::random());
    options.spanId = SpanId{0, 0, 0, 0, 0, 0, 0, 9};
    options.traceContextMode = 1;
    auto both =
        TraceContextLink::create(nullptr, ZemboLink::create(linktagtest::ownTagIds(), 17), options);
    options.traceContextMode = 2;
    auto w3cOnly =
        TraceContextLink::create(nullptr, ZemboLink::create(linktagtest::ownTagIds(), 17), options);
    auto ownOnly = ZemboLink::create(linktagtest::ownTagIds(), 17);
    const std::string vendor = ownOnly->toString().text();
    const std::string traceParent = both->getTraceParent(nullptr).text();
    const std::string entry = ownOnly->toTagText(0, Link::TAG_TEXT_ENTRY);
    const std::string value = entry.substr(entry.find('=') + 1);

    struct Case {
        const Link* link;
        int kind;
        bool noTraceParent;
        std::string first;
        std::string second;
    };
    const Case cases[] = {
        {ownOnly.get(), 0, false, vendor, ""},  {ownOnly.get(), 1, false, "", ""},
        {ownOnly.get(), 2, false, "", ""},      {ownOnly.get(), 3, false, "", ""},
        {ownOnly.get(), 4, false, "", ""},      {both.get(), 0, false, vendor, ""},
        {both.get(), 1, false, entry, ""},      {both.get(), 2, false, traceParent, ""},
        {both.get(), 2, true, "", ""},          {both.get(), 3, false, "1a-2b@zq", value},
        {both.get(), 4, false, "1a-2b@zq", ""}, {both.get(), 5, false, "", ""},
        {w3cOnly.get(), 0, false, "", ""},      {w3cOnly.get(), 4, false, "1a-2b@zq", ""},
    };
    for (const Case& c : cases) {
        const auto [first, second] = tagoutput::getTagTextByKind(
            *c.link, static_cast<TagKind>(c.kind), c.noTraceParent, false);
        EXPECT_EQ(first.text(), c.first) << c.link->getTraceContextMode() << " kind " << c.kind;
        EXPECT_EQ(second.text(), c.second) << c.link->getTraceContextMode() << " kind " << c.kind;
    }
    EXPECT_STREQ(tagoutput::tagKindName(static_cast<TagKind>(3)), "TraceStateKvp");
    EXPECT_STREQ(tagoutput::tagKindName(static_cast<TagKind>(9)), "");
}

TEST(TraceContextRulesTest, OwnTraceStateKeyOfTenantAndCluster)
{
    struct Case {
        std::int32_t tenant;
        std::int32_t cluster;
        const char* key;
    };
    for (const Case& c : {Case{0x1a, 0x2b, "1a-2b@zq"}, Case{0, 0, "0-0@zq"},
                          Case{-1, INT32_MIN, "ffffffff-80000000@zq"}}) {
        const basics::string::EncodedString key = tagoutput::traceStateKey(c.tenant, c.cluster);
        EXPECT_EQ(key.text(), c.key);
        EXPECT_EQ(key.ccsid(), util::ccsid::UTF8);
    }
    // The key the own entries carry.
    EXPECT_EQ(tagoutput::traceStateKey(linktagtest::TENANT, linktagtest::CLUSTER).text(),
              ZemboLink::create(linktagtest::ownTagIds(), 17)->toTagText(0, Link::TAG_TEXT_KEY));
}

TEST(TraceContextRulesTest, DebugTextsOfIncomingTagsAndBlobs)
{
    const std::uint8_t traceId[16] = {0xab, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const std::uint8_t spanId[8] = {0, 0, 0, 0, 0, 0, 0, 2};
    IncomingTags tags;
    tags.entryPoint = 1;
    tags.vendorTag = "FW2;1";
    tags.traceState = "a=1";
    tags.customLinkType = 1;
    tags.traceId = traceId;
    tags.spanId = spanId;
    EXPECT_EQ(tagoutput::formatIncomingTags(tags),
              "Incoming tags: entryPoint(1) Vostrelan(FW2;1) TraceState(a=1) "
              "CustomLinkType(IBMMQ) TraceId(ab000000000000000000000000000001) "
              "SpanId(0000000000000002) ");
    EXPECT_EQ(tagoutput::formatIncomingTags(IncomingTags{}), "Incoming tags: entryPoint(0) ");

    const std::uint8_t bytes[] = {0xde, 0xad, 0xbe, 0xef};
    IncomingBlob blob;
    blob.data = bytes;
    blob.size = 4;
    blob.offset = 1;
    blob.customBlob = 1;
    blob.customLinkType = 9;
    blob.traceParent = "tp";
    EXPECT_EQ(tagoutput::formatIncomingBlob(blob),
              "Incoming blob: entryPoint(0) CustomLinkType(NOTYPE) size(4),offset(1),'deadbeef' "
              "TraceParent(tp) ");
    // Nothing after the offset and no texts: the pointer form.
    blob.offset = 4;
    blob.traceParent = nullptr;
    blob.customBlob = 0;
    EXPECT_EQ(tagoutput::formatIncomingBlob(blob).rfind("Incoming blob: entryPoint(0) ptr(", 0),
              0u);
    EXPECT_NE(tagoutput::formatIncomingBlob(blob).find("),size(4),offset(4)"), std::string::npos);
}

TEST(TraceContextRulesTest, IgnoredLinksAreBuiltOnceAndCarryTheIgnoredWord)
{
    const agent::communication::AgentId64 agentId;
    IgnoredLinks links(agentId, linktagtest::TENANT);
    struct Case {
        int version;
        std::uint8_t type;
    };
    for (const Case c : {Case{2, Link::TYPE_FW2}, Case{3, Link::TYPE_FW3}, Case{4, Link::TYPE_RA4},
                         Case{0, Link::TYPE_FW2}, Case{9, Link::TYPE_FW2}}) {
        const std::shared_ptr<Link> link = links.getIgnoredLink(c.version);
        ASSERT_TRUE(link) << c.version;
        EXPECT_EQ(link->getLinkType(), c.type) << c.version;
        EXPECT_EQ(link->getLinkIdWord(), -2);
        EXPECT_TRUE(link->isIgnored());
        EXPECT_FALSE(link->hasFlag(Link::FLAG_NOT_IGNORED));
        EXPECT_EQ(link->getAgentId(), static_cast<std::uint32_t>(agentId.get()));
        EXPECT_EQ(links.getIgnoredLink(c.version), link); // built once, shared
    }
    EXPECT_EQ(links.getIgnoredLink(3)->getPathInfo(), 1);
    // The ra4 link carries the capture reasons of the value 1.
    EXPECT_EQ(links.getIgnoredLink(4)->getCaptureReasons(),
              (Link::CaptureReasons{1, 1, 0, 0, 0, 0, 0, 0, 0, 2}));
}

TEST(TraceContextRulesTest, BlobWithW3CTextsBecomesTraceContext)
{
    const auto blob = ZemboLink::create(linktagtest::ownTagIds(), 17)->toBlob(28);
    const std::string traceParent = "00-" + TRACE_ID_RULES + "-" + PARENT_ID_RULES + "-01";
    IncomingBlob incoming;
    incoming.data = reinterpret_cast<const std::uint8_t*>(blob.bytes.data());
    incoming.size = static_cast<std::uint32_t>(blob.size());
    incoming.traceParent = traceParent.c_str();
    incoming.traceState = "a=1";
    auto link = Link::fromIncomingBlob(linktagtest::TENANT, linktagtest::CLUSTER, incoming);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->getFlagWord() & 0xFF, Link::TYPE_TRACE_CONTEXT);
    EXPECT_EQ(link->getLinkType(), Link::TYPE_FW2);
    EXPECT_EQ(link->getTraceParent(nullptr).text(), traceParent);
    EXPECT_EQ(link->getRawTraceState(), "a=1");
    // Without a W3C text the blob alone is read.
    incoming.traceParent = nullptr;
    incoming.traceState = nullptr;
    EXPECT_EQ(
        Link::fromIncomingBlob(linktagtest::TENANT, linktagtest::CLUSTER, incoming)->getFlagWord() &
            0xFF,
        Link::TYPE_FW2);
}

} // namespace
