/*
 * Checks how servers are chosen for trace ids, seeds, unknown ids and random picks, with and
 * without the slot table. Most tests drive a ServerIdLogic over a fake container and a predictable
 * picker, either by publishing a list through setClusterInfo, which also builds the table, or by
 * writing the list straight into the container, which leaves the table unbuilt. Expected slot
 * owners come from a second rendezvous computation in this file, so a change to the hashed bytes
 * or the tie-break in the table shows up as a mismatch. The last test reads from several threads
 * while the table is replaced.
 */
#include <agent/serveridlogic/DefaultRandomPicker.h>
#include <agent/serveridlogic/ServerIdLogic.h>
#include <basics/hash/MurmurHash.h>
#include <id/ServerId.h>
#include <util/IllegalArgumentException.h>
#include <util/RuntimeConfig.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace serveridtest {

using agent::serveridlogic::ServerIdLogic;
using agent::serveridlogic::ServerIdLogicBrev;

// Stands in for the container that ServerIdLogic stores its cluster information in. It keeps what
// it is given and answers setInfo with whatever result a test has put there, so tests can tell a
// passed-on answer from an invented one. The call counter shows whether a rejected request got as
// far as the container.
class FakeContainer final : public agent::IClusterRuntimeInfoContainer {
public:
    SetInfoResult setInfo(const std::vector<std::int32_t>& serverIds, id::ClusterId cluster,
                          std::int32_t exponent) override
    {
        std::lock_guard lock(mutex);
        ++setCalls;
        info = {serverIds, exponent};
        clusterId = cluster;
        return result;
    }
    Info getInfo() const override
    {
        std::lock_guard lock(mutex);
        return info;
    }
    std::vector<std::int32_t> getServerIds() const override
    {
        std::lock_guard lock(mutex);
        return info.serverIds;
    }

    agent::PrioritizedEndpoints getLiveDebuggingEndpoints() const override { return {}; }
    void setLiveDebuggingEndpoints(agent::PrioritizedEndpoints) override {}
    id::ClusterId getClusterId() const override
    {
        std::lock_guard lock(mutex);
        return clusterId;
    }

    // Lookup threads read the information while the test sets it, as with the real container.
    mutable std::mutex mutex;
    Info info;
    id::ClusterId clusterId{-1};
    SetInfoResult result = SetInfoResult::Stored;
    int setCalls = 0;
};

// Makes random picks predictable: the last id comes back only if the whole list was handed over.
// back() needs a non-empty span, so this picker must not be called with an empty list.
class LastPicker final : public agent::serveridlogic::IRandomPicker {
public:
    std::int32_t pick(std::span<const std::int32_t> ids) override { return ids.back(); }
};

// Bundles one ServerIdLogic with what it depends on. Members are destroyed in reverse order, so
// logic must stay declared last: it goes first, while the config and the container it was given
// still exist.
struct Logic {
    util::RuntimeConfig config;
    FakeContainer container;
    std::unique_ptr<ServerIdLogic> logic;

    explicit Logic(bool tableEnabled = true)
    {
        // Both switches are turned off, one for trace ids and one for seeds, and this happens
        // before the logic is constructed.
        if (!tableEnabled) {
            config.setBoolean("correlation.enableServerIdLogicForTraceId", false,
                              util::RuntimeConfig::PRIORITY_HIGHEST, false);
            config.setBoolean("correlation.enableServerIdLogicForServerIdSeed", false,
                              util::RuntimeConfig::PRIORITY_HIGHEST, false);
        }
        logic = std::make_unique<ServerIdLogic>(config, &container, std::make_unique<LastPicker>());
    }
};

void bigEndian(std::uint8_t* out, std::int64_t value)
{
    for (int i = 0; i < 8; ++i) {
        // The cast to unsigned comes before the shift, so the bytes are those of the two's
        // complement value: -5 gives seven 0xFF bytes and then 0xFB.
        out[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (56 - 8 * i));
    }
}

// The owner of a slot by rendezvous over the published MurmurHash3 x64 128, written out here
// independently of the table.
std::int32_t ownerOf(std::uint64_t slot, const std::vector<std::int32_t>& ids)
{
    // Needs a non-empty list. Unlike the table, this keeps the winning id itself, not its
    // position.
    std::int32_t owner = ids.front();
    basics::hash::Hash128 best{};
    for (std::size_t k = 0; k < ids.size(); ++k) {
        std::uint8_t bytes[16];
        bigEndian(bytes, static_cast<std::int64_t>(slot));
        bigEndian(bytes + 8, ids[k]);
        const auto hash = basics::hash::murmurHash3x64_128(bytes, sizeof bytes, 0);
        if (k == 0 || hash.h2 > best.h2 || (hash.h2 == best.h2 && hash.h1 > best.h1)) {
            best = hash;
            owner = ids[k];
        }
    }
    return owner;
}

TEST(ServerIdLogic, RejectsANullContainerAndANegativeExponentBeforeStoring)
{
    util::RuntimeConfig config;
    EXPECT_THROW(ServerIdLogic(config, nullptr, nullptr), util::IllegalArgumentException);
    Logic t;
    EXPECT_THROW(t.logic->setClusterInfo({1, 2}, id::ClusterId(5), -1),
                 util::IllegalArgumentException);
    // Zero calls show that the exponent is checked before anything reaches the container, so a
    // refused request leaves neither stored information nor a table.
    EXPECT_EQ(t.container.setCalls, 0);
    EXPECT_EQ(t.logic->copyTable(), nullptr);
}

TEST(ServerIdLogic, TableSlotsAndTraceIdsFollowTheRendezvousHash)
{
    Logic t;
    const std::vector<std::int32_t> ids = {10, 20, 30};
    EXPECT_EQ(t.logic->setClusterInfo(ids, id::ClusterId(0x2b), 4),
              ServerIdLogic::SetInfoResult::Stored);
    EXPECT_EQ(t.container.getClusterId(), id::ClusterId(0x2b));
    const auto table = t.logic->copyTable();
    ASSERT_NE(table, nullptr);
    // Exponent 4 gives 2^4 = 16 slots, and three servers need only one byte per entry.
    ASSERT_EQ(table->size(), 16u);
    ASSERT_EQ(table->entryWidth(), 1u);
    // Slot numbers below 16 pass the table's mask unchanged, so each lookup reads exactly that
    // slot.
    for (std::uint64_t slot = 0; slot < 16; ++slot) {
        EXPECT_EQ(table->lookup(slot), ownerOf(slot, ids)) << slot;
    }
    ServerIdLogic::TraceIdBytes traceId{};
    for (std::uint8_t i = 0; i < 16; ++i) {
        // Sixteen different bytes, so that a swapped or skipped byte would change the hash; the
        // last one, 258, wraps to 2.
        traceId[i] = static_cast<std::uint8_t>(i * 17 + 3);
    }
    const std::uint64_t h1 = basics::hash::murmurHash3x64_128(traceId.data(), 16, 0).h1;
    // h1 & 15 repeats the table's slot choice for 16 slots by hand.
    EXPECT_EQ(t.logic->getServerIdForTraceId(traceId), ownerOf(h1 & 15, ids));

    const id::ServerId seed{-5}; // below -1: a seed
    std::uint8_t seedBytes[16];
    // The eight 0xFF bytes stand where a slot number stands when the table is built; the seed
    // follows in the place of the server id.
    std::memset(seedBytes, 0xFF, 8);
    bigEndian(seedBytes + 8, seed.get());
    const std::uint64_t seedHash = basics::hash::murmurHash3x64_128(seedBytes, 16, 0).h1;
    EXPECT_EQ(t.logic->mapServerId(seed.get()), ownerOf(seedHash & 15, ids))
        << "a seed uses the table";
}

TEST(ServerIdLogic, WideListsAndLargeExponents)
{
    Logic wide;
    std::vector<std::int32_t> ids;
    // 300 servers are more than the 256 positions one byte can tell apart, so this covers the
    // two-byte entries. The ids are multiples of 3, so a position returned by mistake would not
    // pass as an id.
    for (std::int32_t id = 1; id <= 300; ++id) {
        ids.push_back(id * 3);
    }
    wide.logic->setClusterInfo(ids, id::ClusterId(1), 2);
    const auto table = wide.logic->copyTable();
    ASSERT_EQ(table->entryWidth(), 2u);
    for (std::uint64_t slot = 0; slot < 4; ++slot) {
        EXPECT_EQ(table->lookup(slot), ownerOf(slot, ids));
    }

    Logic large;
    // The table itself throws on an empty list, so the list has to be replaced before it gets
    // there. With one server an entry is one byte, which makes this table 16 MiB.
    large.logic->setClusterInfo({}, id::ClusterId(1), 30);
    const auto big = large.logic->copyTable();
    EXPECT_EQ(big->size(), std::size_t{1} << 24) << "the exponent is limited to 24";
    EXPECT_EQ(big->serverIds(), std::vector<std::int32_t>{0}) << "an empty list becomes {0}";
}

TEST(ServerIdLogic, RebuildingWithAnUnchangedListKeepsTheEntries)
{
    Logic t;
    t.logic->setClusterInfo({4, 8}, id::ClusterId(1), 6);
    const auto before = t.logic->copyTable();
    t.logic->refresh();
    // The container's answer is passed on.
    t.container.result = ServerIdLogic::SetInfoResult::Truncated;
    EXPECT_EQ(t.logic->setClusterInfo({4, 8}, id::ClusterId(1), 6),
              ServerIdLogic::SetInfoResult::Truncated);
    EXPECT_EQ(t.logic->copyTable()->entries(), before->entries());
    // The same ids in another order count as a new list, because entries are positions: position 0
    // now means 8 instead of 4.
    t.logic->setClusterInfo({8, 4}, id::ClusterId(1), 6);
    EXPECT_EQ(t.logic->copyTable()->serverIds(), (std::vector<std::int32_t>{8, 4}));
}

TEST(ServerIdLogic, MapServerIdFixesUpUnknownIds)
{
    struct Case {
        std::int32_t id;
        std::vector<std::int32_t> list;
        std::optional<std::string_view> session;
        std::int32_t expected;
    };
    // With a session given, an id missing from the list goes to the nearest one: 7 in {3, 9, 12}
    // is 4, 2 and 5 away, so 9 wins. A listed id stays, and so does any id when the list is empty.
    // Without a session 7 stays 7 although it is not listed.
    const std::vector<Case> cases = {
        {7, {3, 9, 12}, "", 9},           {7, {3, 5}, "", 5},  {9, {3, 9, 12}, "", 9},
        {7, {3, 9, 12}, std::nullopt, 7}, {-1, {3, 9}, "", 3}, {7, {}, "", 7},
        {-5, {}, std::nullopt, -5},
    };
    for (const Case& each : cases) {
        Logic t;
        // Written past setClusterInfo, so no table exists and the outcome depends on the list
        // alone.
        t.container.info.serverIds = each.list;
        EXPECT_EQ(t.logic->mapServerId(each.id, each.session), each.expected) << each.id;
    }

    Logic session;
    session.container.info.serverIds = {3, 9, 12};
    const std::string text = "session-42";
    const std::uint64_t h1 =
        basics::hash::murmurHash3x64_128(text.data(), text.size(), 0xE17A1465u).h1;
    // The hash of the session text picks the position in the list, so one session keeps getting
    // the same server while the list stays the same.
    EXPECT_EQ(session.logic->mapServerId(7, text), session.container.info.serverIds[h1 % 3]);
    // The switch is changed on a logic that already exists, so it must be honoured after
    // construction too.
    session.config.setBoolean("correlation.enableServerIdLogicRUMSessionHashFixup", false,
                              util::RuntimeConfig::PRIORITY_HIGHEST, false);
    EXPECT_EQ(session.logic->mapServerId(7, text), 9) << "the nearest id without the fix-up";
}

TEST(ServerIdLogic, WithoutTableSeedsPickByPositionAndTraceIdsGiveNothing)
{
    Logic t(false);
    EXPECT_EQ(t.logic->setClusterInfo({10, 20, 30}, id::ClusterId(1), 4),
              ServerIdLogic::SetInfoResult::Stored);
    EXPECT_EQ(t.logic->copyTable(), nullptr);
    // Position 4 mod 3 = 1 is the second id of the list.
    EXPECT_EQ(t.logic->mapServerId(-5), 20) << "L[4 mod 3]";
    EXPECT_EQ(t.logic->getServerIdForTraceId(ServerIdLogic::TraceIdBytes{}), 0);
    EXPECT_EQ(t.logic->getRandomServerId(), 30);
    // The list is emptied behind the logic's back, so the next pick must read the container again
    // and give 0 without asking LastPicker.
    t.container.info.serverIds.clear();
    EXPECT_EQ(t.logic->getRandomServerId(), 0);

    // A default-constructed logic has no container: ids pass through unchanged and a random pick
    // gives 0.
    ServerIdLogic none;
    EXPECT_EQ(none.mapServerId(7), 7);
    EXPECT_EQ(none.getRandomServerId(), 0);
}

TEST(ServerIdLogic, RandomPicksSeeTheWholeListWhateverItsLength)
{
    // Lists up to the stack buffer's size are read without allocating; longer ones in full.
    for (const std::size_t size : {1U, 63U, 64U, 65U, 300U}) {
        SCOPED_TRACE(size);
        Logic t;
        std::vector<std::int32_t> ids(size);
        for (std::size_t i = 0; i < size; ++i) {
            ids[i] = static_cast<std::int32_t>(100 + i);
        }
        t.container.info.serverIds = ids;
        EXPECT_EQ(t.logic->getRandomServerId(), ids.back()) << "the picker gets every id";
    }
}

TEST(DefaultRandomPicker, PicksEveryIdOfTheListEvenlyAndNothingElse)
{
    agent::serveridlogic::DefaultRandomPicker picker;
    EXPECT_EQ(picker.pick({}), 0);
    const std::vector<std::int32_t> ids{7, -3, 42, 1000};
    std::map<std::int32_t, int> seen;
    for (int i = 0; i < 4000; ++i) {
        ++seen[picker.pick(ids)];
    }
    // An id from outside the list would add a fifth key to the map, and a list id never picked
    // would leave fewer than four.
    ASSERT_EQ(seen.size(), ids.size());
    for (const std::int32_t id : ids) {
        // 1000 expected each; 700 is more than nine standard deviations below.
        EXPECT_GT(seen[id], 700) << id;
    }
    // Threads draw apart: two of eight fresh threads picking the same sixteen ids is a one in
    // a hundred million chance.
    std::vector<std::vector<std::int32_t>> sequences(8);
    // The vector of sequences has its full size before the threads start, so the references they
    // capture stay valid, and each thread appends only to its own sequence. The picker is shared
    // without a lock.
    std::vector<std::thread> threads;
    for (auto& sequence : sequences) {
        threads.emplace_back([&picker, &ids, &sequence] {
            for (int i = 0; i < 16; ++i) {
                sequence.push_back(picker.pick(ids));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // A set drops duplicates, so equal sizes mean that no two threads drew the same sequence.
    EXPECT_EQ(std::set<std::vector<std::int32_t>>(sequences.begin(), sequences.end()).size(),
              sequences.size());
}

TEST(ServerIdLogic, TableRefusesEmptyListsAndNonNegativeSeeds)
{
    ServerIdLogicBrev table(8);
    EXPECT_THROW(table.setServerIds({}), util::IllegalArgumentException);
    table.setServerIds({5});
    EXPECT_THROW(table.lookupSeed(0), util::IllegalArgumentException);
    // A single server owns all eight slots, so the answer is 5 whatever the seed hashes to.
    EXPECT_EQ(table.lookupSeed(-2), 5);
}

TEST(ServerIdLogic, LookupsRunWhileTheTableIsRebuilt)
{
    Logic t;
    // The table must exist before the readers start; otherwise an early lookup could find no
    // server and fail the range check.
    t.logic->setClusterInfo({1, 2, 3}, id::ClusterId(1), 8);
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&t] {
            ServerIdLogic::TraceIdBytes traceId{};
            for (int i = 0; i < 2000; ++i) {
                traceId[0] = static_cast<std::uint8_t>(i);
                const std::int32_t id = t.logic->getServerIdForTraceId(traceId);
                // The two lists together cover 1 to 6. A reader may see either list at any moment,
                // so only the range can be checked.
                EXPECT_TRUE(id >= 1 && id <= 6) << id;
                EXPECT_NE(t.logic->mapServerId(-3), 0);
            }
        });
    }
    for (int i = 0; i < 50; ++i) {
        // The list alternates on each call, so no call meets an unchanged list, while the exponent
        // runs through 6, 7 and 8 to change the table size as well.
        t.logic->setClusterInfo(i % 2 == 0 ? std::vector<std::int32_t>{4, 5, 6}
                                           : std::vector<std::int32_t>{1, 2, 3},
                                id::ClusterId(1), 6 + i % 3);
    }
    // The readers hold a reference to t, and destroying a thread that is still joinable ends the
    // process, so they are joined before either goes away.
    for (std::thread& reader : readers) {
        reader.join();
    }
}

} // namespace serveridtest
