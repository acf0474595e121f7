// The outgoing tracestate: the new text, then the stored entries whose keys it lacks. The merge
// skips the key removal when the stored list is the new text's own tail; every result must be
// the one the removal gives.

#include <correlation/linking/TraceContextLink.h>

#include <util/tracecontext/TraceContext.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

namespace {

using correlation::TraceContextLink;

// The merge spelled out step by step on copies: remove the new text's keys from the stored
// list, append what is left unless it is separators alone, cut to the W3C limit.
std::string mergedByRemoval(std::string newText, std::string_view stored)
{
    if (!stored.empty()) {
        std::string rest(stored);
        util::tracecontext::removeTraceStateKeys(newText, rest);
        if (rest.find_first_not_of(" \t,") != std::string::npos) {
            newText += ',' + rest;
        }
    }
    util::tracecontext::limitTraceStateEntries(newText,
                                               util::tracecontext::MAX_TRACE_STATE_ENTRIES);
    return newText;
}

std::string mergeNumbered(int count)
{
    std::string list;
    for (int i = 0; i < count; ++i) {
        list += (i == 0 ? "v" : ",v") + std::to_string(i) + "=x";
    }
    return list;
}

} // namespace

TEST(TraceStateMergeTest, StoredTailsAndTheirTraps)
{
    // The usual case first, then stored lists that follow the new entry but are not plain:
    // each must come out as the removal would leave it.
    const struct {
        std::string first;
        std::string stored;
        std::string expected;
    } cases[] = {
        {"k=9", "a=1,b=2", "k=9,a=1,b=2"},
        {"k=9", " a=1 ,\tb=2", "k=9, a=1 ,\tb=2"},
        {"k=9", ",,a=1,", "k=9,,,a=1,"},
        {"k=9", "a=b=c,d=e==", "k=9,a=b=c,d=e=="},
        {"k=9", "a=1 2,b=2", "k=9,a=1 2,b=2"},
        {"k=9", "a b=1,c=2", "k=9,a b=1,c=2"},
        // The new entry's key in the stored list: its entry goes first, out of order.
        {"k=9", "a=1,k=2", "k=9,a=1,k=2"},
        // Duplicate keys in the stored list.
        {"k=9", "a=1,a=2", "k=9,a=1,a=2"},
        // A member without "=" joins the next member's key.
        {"k=9", "x,b=2", "k=9,x,b=2"},
        {"k=9", "b=2,x", "k=9,b=2,x,x"},
        // A member that starts with "=".
        {"k=9", "=v,b=2", "k=9,=v,b=2"},
        // A new text whose first entry has no key of its own: its "key" runs into the stored
        // part and matches nothing, so the stored list is appended again.
        {"=9", "a=1", "=9,a=1,a=1"},
        {" k=9", "a=1", " k=9,a=1"},
    };
    for (const auto& c : cases) {
        const std::string newText = c.first + "," + c.stored;
        EXPECT_EQ(TraceContextLink::mergeTraceState(newText, c.stored),
                  mergedByRemoval(newText, c.stored))
            << '"' << c.stored << '"';
        EXPECT_EQ(TraceContextLink::mergeTraceState(newText, c.stored), c.expected)
            << '"' << c.stored << '"';
    }
    // More entries than the limit: cut, whichever way the stored part is handled.
    const std::string full = mergeNumbered(40);
    EXPECT_EQ(TraceContextLink::mergeTraceState("k=9," + full, full), "k=9," + mergeNumbered(31));
    // A stored list longer than the stack copy of the merge.
    const std::string large = mergeNumbered(300);
    EXPECT_EQ(TraceContextLink::mergeTraceState("k=9,a=1", large),
              mergedByRemoval("k=9,a=1", large));
}

TEST(TraceStateMergeTest, RandomListsMergeAsTheRemovalLeavesThem)
{
    // Lists of few keys and many separators, so that keys repeat and members are malformed;
    // half of the new texts carry the stored list as their tail.
    std::mt19937 random(20261216);
    const std::string_view pieces[] = {"a", "b", "k", "=", "=", ",", ",", " ", "\t", "1", "x"};
    std::uniform_int_distribution<std::size_t> piece(0, std::size(pieces) - 1);
    std::uniform_int_distribution<int> length(0, 14);
    const auto randomList = [&] {
        std::string list;
        for (int n = length(random); n > 0; --n) {
            list += pieces[piece(random)];
        }
        return list;
    };
    int tails = 0;
    for (int round = 0; round < 20000; ++round) {
        const std::string stored = randomList();
        std::string newText = randomList();
        if (round % 2 == 0) {
            newText = (round % 4 == 0 ? "k=9" : randomList()) + "," + stored;
            ++tails;
        }
        ASSERT_EQ(TraceContextLink::mergeTraceState(newText, stored),
                  mergedByRemoval(newText, stored))
            << "new \"" << newText << "\" stored \"" << stored << '"';
    }
    EXPECT_EQ(tails, 10000);
}
