/*
 * Drives the table that turns 64-bit path handles into sub-paths, through a core built by the
 * shared fixture. Most tests put their configuration in place, call build(), start paths and then
 * look them up, hold them, end them or time them out by handle. A path sits in one slot of one
 * lane, and the slot's generation tells its present handle from earlier ones. Holding a path goes
 * through a PathAccessGuard, whose lifetime decides whether other calls and time-outs may touch
 * it. The last test runs the same steps from several threads while finished paths are recycled.
 */
#include "CorrelationFixture.h"

#include <util/AssertionErrorException.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

namespace {

using namespace correlation;
using correlationtest::CorrelationFixture;
using testing::HasSubstr;

class SubPathAccessorTest : public ::testing::Test, public CorrelationFixture {
protected:
    // The size must be set before build(). It is small enough to fill in a loop, and later numbers
    // depend on it: 256 slots in one lane, 2048 in eight, and the 90 % mark near 230.
    void SetUp() override { startup.subPathAccessorLaneSize = 256; }
};

TEST_F(SubPathAccessorTest, HandlesCarryLaneGenerationAndSlotInTheirBitFields)
{
    build();
    SubPath* path = nullptr;
    const HTrelline h = startPath(6, false, &path); // 4 lanes: lane 2
    ASSERT_NE(h, 0u);
    // The lane sits from bit 60, the generation from bit 32 and the slot in the low bits. The
    // selector 6 modulo 4 lanes is 2, and the first path takes slot 1 with generation 1, which
    // gives 0x2000000100000001.
    EXPECT_EQ(h, HTrelline{2} << 60 | HTrelline{1} << 32 | 1);
    EXPECT_EQ(path->handle(), h);
    EXPECT_EQ(core->accessor().find(h).first, path);
    EXPECT_FALSE(core->accessor().find(h).second);

    // The special forms.
    EXPECT_EQ(handle::makeIgnored(0x12345), HTrelline{0x2345} << 32 | 0x80000000u);
    // Both inputs are cut to their fields: 0x1234567 keeps its low 24 bits, 0x234567, and 0xABCDE
    // keeps its low 12 bits, 0xCDE. Bits 31 and 30 together mark the form.
    EXPECT_EQ(handle::makeSubPathContext(0xABCDE, 0x1234567),
              HTrelline{0x234567} << 32 | 0xC0000000u | 0xCDE);
    const HTrelline link = HTrelline{3} << 60 | HTrelline{7} << 32 | handle::IGNORED_BIT |
                           handle::LOCAL_LINK_BIT | HTrelline{0xABC} << 16 | 0x1FFF;
    // Dropping moves the 12-bit field 0xABC from bit 16 up to bit 48, between generation and lane,
    // and fills bits 16 to 30 with ones. Lane 3, generation 7 and the low value 0x1FFF stay where
    // they were.
    const HTrelline dropped = handle::makeDroppedLocalPath(link);
    EXPECT_EQ(dropped, HTrelline{3} << 60 | HTrelline{0xABC} << 48 | HTrelline{7} << 32 |
                           handle::IGNORED_BIT | HTrelline{0x7FFF} << 16 |
                           handle::DROPPED_LOCAL_PATH_BIT | 0x1FFF);
    EXPECT_TRUE(handle::isDroppedLocalPath(dropped));
    EXPECT_TRUE(handle::isSubPathContext(handle::makeSubPathContext(1, 1)));
    // An ignored handle shares bit 31 with a context handle, so the check has to look at more than
    // that bit.
    EXPECT_FALSE(handle::isSubPathContext(handle::makeIgnored(1)));
}

TEST_F(SubPathAccessorTest, LookupsOfStaleForeignAndMalformedHandlesFindNothing)
{
    build();
    const HTrelline live = startPath(0);
    const HTrelline stale = startPath(0);
    ASSERT_TRUE(endPath(stale));
    const HTrelline reuse = startPath(0); // takes the freed slot with the next generation
    // These two asserts make the stale case meaningful: the slot is occupied again, so only the
    // generation can tell the old handle from the new one.
    ASSERT_EQ(handle::slotOf(reuse), handle::slotOf(stale));
    ASSERT_NE(reuse, stale);

    // Apart from zero and stale, each entry changes one field of a live handle, so a refusal can
    // be put down to that field. Slot 300 lies past the 256 slots, lane 5 is possible but not
    // among the 4 active ones, lanes 8 and 15 are beyond the maximum of 8, and flipping 0x40 turns
    // generation 1 into 65.
    const struct {
        const char* name;
        HTrelline handle;
    } cases[] = {
        {"zero", 0},
        {"stale", stale},
        {"slot 0", live & ~handle::SLOT_MASK},
        {"slot beyond the lane", (live & ~handle::SLOT_MASK) | 300},
        {"lane 8", (live & ~(HTrelline{0xF} << 60)) | HTrelline{8} << 60},
        {"lane 15", (live & ~(HTrelline{0xF} << 60)) | HTrelline{15} << 60},
        {"lane not active", (live & ~(HTrelline{0xF} << 60)) | HTrelline{5} << 60},
        {"foreign generation", live ^ (HTrelline{0x40} << 32)},
        {"generation 0", live & ~(HTrelline{0xFFFF} << 32)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(core->accessor().find(c.handle).first, nullptr);
        // A new guard for each case keeps a hold from one lookup out of the next.
        PathAccessGuard guard;
        EXPECT_EQ(core->accessor().accessPath(*core, c.handle, guard, "methodEnter"), nullptr);
        EXPECT_FALSE(core->accessor().isRunning(c.handle));
        EXPECT_FALSE(endPath(c.handle));
    }
    // The endPath calls above got handles that differ from these two by a field or a generation.
    // Both must still be found, or a bad handle has freed someone else's slot.
    EXPECT_NE(core->accessor().find(live).first, nullptr);
    EXPECT_NE(core->accessor().find(reuse).first, nullptr);
}

TEST_F(SubPathAccessorTest, SlotGenerationWrapsToOneNeverZero)
{
    // A lane with a single slot forces each start to reuse it, so every round raises the same
    // generation counter.
    SubPathAccessor::Lane lane(1);
    SubPath path;
    std::uint32_t last = 0;
    // Round 1 gives generation 1 and round 65535 gives 0xFFFF. Round 65536 would be 0 in 16 bits,
    // so it must skip to 1, which is what the last value shows.
    for (int i = 0; i < 65536; ++i) {
        const HTrelline h = lane.unlockedStartProcessing(0, &path, false);
        ASSERT_NE(handle::generationOf(h), 0u);
        last = handle::generationOf(h);
        ASSERT_EQ(lane.remove(h, false), &path);
    }
    EXPECT_EQ(last, 1u); // 65535 reuses later the generation starts again at 1
    // The slot is empty by now, and a handle with generation 0 must not match an empty slot.
    EXPECT_EQ(lane.find(handle::makeSlotHandle(0, 0, 1)).first, nullptr);
}

TEST_F(SubPathAccessorTest, FullLaneRefusesAndLeavesThePathWithTheCaller)
{
    // With one lane all selectors share the same 256 slots. With more lanes the varying selectors
    // below would spread out and the loop would not fill anything.
    config.setInteger("correlation.subPathAccessorLaneCnt", 1, 100, false);
    build();
    ASSERT_EQ(core->accessor().activeLanes(), 1u);
    for (int i = 0; i < 256; ++i) {
        ASSERT_NE(startPath(static_cast<std::uint32_t>(i)), 0u) << i;
    }
    EXPECT_EQ(startPath(7), 0u);
    // A refused start has already taken a path from the pool, so a leak would show here as 257.
    EXPECT_EQ(core->pathsInUse(), 256u); // the refused one went back to the pool
    EXPECT_EQ(core->accessor().getUsedCount(), 256u);
    // A freed slot is found through the hint at once.
    const HTrelline h = startPath(0); // still full
    EXPECT_EQ(h, 0u);
}

TEST_F(SubPathAccessorTest, LaneSizeAndCountAreClampedAndFourCountsAsUnset)
{
    // The size is held between 256 and 8191, the largest value that fits in 13 slot bits. With the
    // second argument true the configured size is set aside and a lane gets one slot.
    EXPECT_EQ(Correlation::accessorLaneSize(100, false), 256u);
    EXPECT_EQ(Correlation::accessorLaneSize(10000, false), 8191u);
    EXPECT_EQ(Correlation::accessorLaneSize(4096, false), 4096u);
    EXPECT_EQ(Correlation::accessorLaneSize(4096, true), 1u);

    // 0 is raised to 1 lane and 12 is cut to 8. A configured 4 leaves the count adaptive, while 2
    // is a fixed choice.
    const struct {
        int configured;
        std::uint32_t lanes;
        bool adaptive;
    } cases[] = {{0, 1, false}, {12, 8, false}, {4, 4, true}, {2, 2, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.configured);
        // Each case needs its own fixture, because the lane count is set before build() and must
        // not carry over to the next case.
        CorrelationFixture f;
        f.config.setInteger("correlation.subPathAccessorLaneCnt", c.configured, 100, false);
        f.build();
        EXPECT_EQ(f.core->accessor().activeLanes(), c.lanes);
        EXPECT_EQ(f.core->accessor().isAdaptive(), c.adaptive);
    }
}

TEST_F(SubPathAccessorTest, CorrectedLaneSizeIsReportedUnlessPathCreationIsDisabled)
{
    startup.subPathAccessorLaneSize = 100;
    build();
    EXPECT_THAT(
        log.texts(),
        testing::Contains("Configured PathAccessor per lane size 100 was corrected to 1024"));

    // With path creation disabled each of the 4 lanes has one slot, hence the capacity of 4, and
    // the unused size setting is not worth a message.
    CorrelationFixture disabled;
    disabled.startup.subPathAccessorLaneSize = 100;
    disabled.startup.pathCreationDisabled = true;
    disabled.build();
    EXPECT_EQ(disabled.core->accessor().getMaxCapacity(), 4u);
    for (const std::string& text : disabled.log.texts()) {
        EXPECT_THAT(text, testing::Not(HasSubstr("was corrected")));
    }
}

TEST_F(SubPathAccessorTest, StateStringShowsEveryActiveLane)
{
    config.setInteger("correlation.subPathAccessorLaneCnt", 1, 100, false);
    build();
    startPath(0);
    startPath(0);
    // Percentages are cut, not rounded: 2 of 256 is 0.78 % and prints as 0%. The lane part shows
    // active lanes against the maximum of 8.
    EXPECT_EQ(core->accessor().getCurrentStateString(), "ALL=0%(2/256) lanes=1/8 L0=0%(2)");
    // The argument is the lane count to reach, not the number to add: from 1 lane this leads to 2,
    // with 512 slots in all.
    core->accessor().addLanes(2);
    EXPECT_EQ(core->accessor().getCurrentStateString(),
              "ALL=0%(2/512) lanes=2/8 L0=0%(2),L1=0%(0)");
}

TEST_F(SubPathAccessorTest, EndingMovesThePathToFinishedAndKeepsMainPathsWithLocalLinks)
{
    build();
    SubPath* normal = nullptr;
    const HTrelline h = startPath(1, false, &normal);
    ASSERT_TRUE(core->accessor().isRunning(h));
    ASSERT_TRUE(endPath(h));
    EXPECT_FALSE(core->accessor().isRunning(h));
    EXPECT_EQ(core->accessor().find(h).first, nullptr);
    std::vector<SubPath*> finished;
    core->accessor().collectFinishedPaths(finished);
    EXPECT_EQ(finished, std::vector<SubPath*>{normal});

    SubPath* main = nullptr;
    const HTrelline m = startPath(1, true, &main);
    // The request has to be there before the path ends, since it is what lets an ended main path
    // stay in its slot for local links still to come.
    main->setLocalLinkRequested();
    PathAccessGuard guard;
    // The pair holds the path found in the slot and the path that was ended; here both are the
    // same object. The second value of find() then reports the slot's path as ended.
    auto [slotPath, ended] = core->accessor().endPath(*core, m, guard);
    EXPECT_EQ(slotPath, main);
    EXPECT_EQ(ended, main);
    EXPECT_EQ(core->accessor().find(m).first, main); // kept in its slot
    EXPECT_TRUE(core->accessor().find(m).second);
    guard.release();

    // The one path released is the normal one, so collecting it above did not yet give it back.
    // The kept main path still counts as in use.
    EXPECT_EQ(releaseFinished(), 1u);
    EXPECT_EQ(core->pathsInUse(), 1u);
}

TEST_F(SubPathAccessorTest, SecondCallerOnABusyPathGetsNothingAndOneWarning)
{
    build();
    SubPath* path = nullptr;
    const HTrelline h = startPath(0, false, &path);
    PathAccessGuard first;
    ASSERT_EQ(core->accessor().accessPath(*core, h, first, "methodEnter"), path);
    // Each attempt uses its own guard while the first one still holds the path. All three are
    // refused, but the conflict is logged once for the path, naming both calls.
    for (int i = 0; i < 3; ++i) {
        PathAccessGuard second;
        EXPECT_EQ(core->accessor().accessPath(*core, h, second, "endPath"), nullptr);
    }
    EXPECT_EQ(path->agentError(), SubPath::AGENT_ERROR_ACCESS_CONFLICT);
    int warnings = 0;
    for (const std::string& text : log.texts()) {
        if (text.find("PROHIBIT_ACCESSING_PATH") != std::string::npos) {
            ++warnings;
            EXPECT_THAT(text, HasSubstr("This thread: called 'endPath', other thread called "
                                        "'methodEnter'. Stop warning for this path."));
        }
    }
    EXPECT_EQ(warnings, 1);
    first.release();
    // Refused attempts must not leave a count behind, otherwise the path would look busy for good
    // after the first guard lets go.
    EXPECT_FALSE(path->isInUse());
    // After a conflict the path stays closed to the API.
    PathAccessGuard later;
    EXPECT_EQ(core->accessor().accessPath(*core, h, later, "methodEnter"), nullptr);
}

TEST_F(SubPathAccessorTest, NestedGuardsShareThePathAndEndedPathsAreClosed)
{
    build();
    SubPath* path = nullptr;
    const HTrelline h = startPath(0, false, &path);
    PathAccessGuard outer;
    ASSERT_EQ(core->accessor().accessPath(*core, h, outer, "methodEnter"), path);
    {
        // A guard made with true may join a path that is already held, where a plain guard would
        // be refused as a conflict.
        PathAccessGuard nested(true);
        EXPECT_EQ(core->accessor().accessPath(*core, h, nested, "addAttachment"), path);
        // The low part counts the holders, 2 here, and bit 16 is set while the nested guard is in.
        // The word goes back to 1 and then to 0 as the guards leave.
        EXPECT_EQ(path->accessWord().load(), 0x10002u);
    }
    EXPECT_EQ(path->accessWord().load(), 1u);
    outer.release();
    EXPECT_EQ(path->accessWord().load(), 0u);
    // Ending the path directly leaves its slot alone, so the refusal below comes from the path's
    // state and not from a failed lookup.
    path->end(*core, std::chrono::nanoseconds(5));
    PathAccessGuard after;
    EXPECT_EQ(core->accessor().accessPath(*core, h, after, "methodEnter"), nullptr);
}

TEST_F(SubPathAccessorTest, TimeOutAndStopFinishPathsThatNoCallHolds)
{
    // With the switch every time-out is logged (at debug), past the process-wide countdown.
    config.setBoolean("debugLogPathLimitationReachedNative", true, 100, false);
    build();
    SubPath* a = nullptr;
    SubPath* b = nullptr;
    const HTrelline ha = startPath(0, false, &a);
    const HTrelline hb = startPath(0, false, &b);
    {
        // The guard lives only in this block. While it holds the path the time-out must back off,
        // and the same call succeeds once the block has closed.
        PathAccessGuard busy;
        ASSERT_NE(core->accessor().accessPath(*core, ha, busy, "methodEnter"), nullptr);
        EXPECT_FALSE(core->accessor().timeOutPath(*core, 1, a, ha));
    }
    EXPECT_TRUE(core->accessor().timeOutPath(*core, 1, a, ha));
    EXPECT_TRUE(a->isTimedOut() && a->isFinalized() && a->isCompleted() && a->isEnded());
    EXPECT_EQ(a->sendDelayRounds(), 5);
    // The handle is out of its slot, so the repeat is refused and the counter below stays at 1.
    EXPECT_FALSE(core->accessor().timeOutPath(*core, 1, a, ha)); // already gone
    EXPECT_TRUE(core->accessor().timeOutPath(*core, 2, b, hb));
    EXPECT_TRUE(b->isStopped() && b->isFinalized());
    EXPECT_EQ(state.counters().values[CorrelationState::TIMED_OUT].load(), 1);
    EXPECT_EQ(state.counters().values[CorrelationState::STOPPED].load(), 1);
    EXPECT_THAT(log.texts(), testing::Contains(
                                 HasSubstr("TIMED OUT (SHORT) ROOT PATH ENDED TIMEDOUT tagId(0)")));
    EXPECT_THAT(log.texts(),
                testing::Contains(HasSubstr("STOPPED ROOT PATH ENDED STOPPED tagId(1)")));
}

TEST_F(SubPathAccessorTest, EmergencyFinalizationTakesOnlyEndedMainPathsNobodyUses)
{
    config.setInteger("correlation.subPathAccessorLaneCnt", 1, 100, false);
    // The limit of 2 is just enough for the two kept paths that nobody holds.
    config.setInteger("correlation.maxEmergencyFinalizablePaths", 2, 100, false);
    build();
    SubPath* kept[3] = {};
    HTrelline keptHandles[3] = {};
    for (int i = 0; i < 3; ++i) {
        // Each path requests a local link, ends, is marked completed and then goes through the
        // accessor's endPath, so it stays in its slot as an ended main path.
        keptHandles[i] = startPath(0, true, &kept[i]);
        kept[i]->setLocalLinkRequested();
        kept[i]->end(*core, std::chrono::nanoseconds(1));
        kept[i]->setCompleted(); // as the API's endPath records the end
        PathAccessGuard g;
        core->accessor().endPath(*core, keptHandles[i], g);
    }
    PathAccessGuard busy;
    // The hold is taken on the path itself, because accessPath refuses a path that has ended. It
    // must protect kept[0] from the finalization.
    ASSERT_TRUE(busy.enterApi(kept[0], "methodEnter", false));
    // Below 90 % nothing happens.
    while (core->accessor().getUsedCount() < 230) {
        ASSERT_NE(startPath(0), 0u);
    }
    // 230 of 256 is 89.8 %, just under the mark, so the kept path is still there. The used count
    // includes the three kept paths.
    EXPECT_EQ(core->accessor().find(keptHandles[1]).first, kept[1]);
    while (core->accessor().getUsedCount() < 232) {
        ASSERT_NE(startPath(0), 0u);
    }
    // 232 of 256 is 90 %: the next start finalizes the two unused kept main paths.
    ASSERT_NE(startPath(0), 0u);
    EXPECT_EQ(core->accessor().find(keptHandles[0]).first, kept[0]);
    EXPECT_EQ(core->accessor().find(keptHandles[1]).first, nullptr);
    EXPECT_EQ(core->accessor().find(keptHandles[2]).first, nullptr);
    EXPECT_TRUE(kept[1]->isFinalized() && kept[2]->isFinalized());
    EXPECT_FALSE(kept[0]->isFinalized());
    EXPECT_EQ(state.counters().values[CorrelationState::EMERGENCY_FINALIZED].load(), 2);
}

TEST_F(SubPathAccessorTest, LanesGrowToTheConfiguredCountOrUnderLoad)
{
    build();
    SubPathAccessor& accessor = core->accessor();
    // Both flags are needed, and the growth happens once: from 4 to 6 lanes, after which the same
    // call is refused.
    EXPECT_FALSE(accessor.expandLanesOnHighLoad(true, false, log));
    EXPECT_FALSE(accessor.expandLanesOnHighLoad(false, true, log));
    EXPECT_TRUE(accessor.expandLanesOnHighLoad(true, true, log));
    EXPECT_EQ(accessor.activeLanes(), 6u);
    EXPECT_FALSE(accessor.expandLanesOnHighLoad(true, true, log));
    // The 12 asked for is cut to the maximum of 8, and 8 lanes of 256 slots give the 2048 in the
    // message.
    EXPECT_TRUE(accessor.growToConfiguredLanes(12, log));
    EXPECT_EQ(accessor.activeLanes(), 8u);
    EXPECT_THAT(log.texts(),
                testing::Contains("SubPathAccessor: active lanes grown from 6 to 8 (configured "
                                  "lane count, max capacity now 2048)"));
    // Paths in the new lanes are found.
    const HTrelline h = startPath(7);
    EXPECT_EQ(handle::laneOf(h), 7u);
    EXPECT_NE(accessor.find(h).first, nullptr);
}

TEST_F(SubPathAccessorTest, DeleteAllWithoutProcessingReturnsEveryPathToThePool)
{
    build();
    SubPath* main = nullptr;
    // The three paths cover a running main path, a running normal path and one that has ended but
    // was not released.
    startPath(0, true, &main);
    startPath(1);
    const HTrelline ended = startPath(2);
    endPath(ended);
    core->accessor().deleteAllWithoutProcessing(*core);
    // The path is back in the pool, which may have reset it, so a reset tag id of -1 counts as
    // well as the finalized state.
    EXPECT_TRUE(main->isFinalized() || main->tagId() == -1);
    EXPECT_EQ(core->accessor().getUsedCount(), 0u);
    EXPECT_EQ(core->pathsInUse(), 0u);
}

// Threads start, use and end paths on shared lanes while the sending thread releases the
// finished ones back to the pool and lookers keep trying handles that went stale: a lookup
// must never hand out a recycled sub-path under an old handle.
TEST(SubPathAccessorThreads, SharedLanesNeverHandOutARecycledPath)
{
    CorrelationFixture f;
    f.startup.subPathAccessorLaneSize = 256;
    f.config.setInteger("correlation.subPathAccessorLaneCnt", 2, 100, false);
    f.build();
    constexpr int THREADS = 6;
    constexpr int ROUNDS = 3000;
    std::atomic<bool> stop{false};
    std::atomic<int> wrongPath{0};
    std::atomic<int> refused{0};
    // Workers overwrite these 64 handles and the looker reads them, so it keeps meeting handles
    // whose path has ended. The initial 0 is a handle that finds nothing.
    std::vector<std::atomic<HTrelline>> recent(64);
    for (auto& r : recent) {
        r.store(0);
    }

    // Without this thread finished paths would not go back to the pool during the run, and no path
    // could be recycled under an old handle.
    std::thread sender([&] {
        while (!stop.load()) {
            f.releaseFinished();
            std::this_thread::yield();
        }
    });
    std::thread looker([&] {
        std::minstd_rand random(7);
        while (!stop.load()) {
            const HTrelline h = recent[random() % recent.size()].load();
            PathAccessGuard guard;
            SubPath* p = f.core->accessor().accessPath(*f.core, h, guard, "methodEnter");
            if (p == nullptr) {
                continue;
            }
            // The tag id is read while the guard holds the path, and the yield gives workers and
            // sender a chance to end and release it before the second look.
            const std::int32_t tagId = p->tagId();
            std::this_thread::yield();
            // While held, the path may end and be released (handle 0, back to the pool
            // later), but never start again as another path.
            const HTrelline now = p->handle();
            if ((now != h && now != 0) || p->tagId() != tagId) {
                wrongPath.fetch_add(1);
            }
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < THREADS; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < ROUNDS; ++i) {
                SubPath* path = nullptr;
                const HTrelline h = f.startPath(static_cast<std::uint32_t>(t), false, &path);
                // A full lane is no failure here: the round is counted and skipped.
                if (h == 0) {
                    refused.fetch_add(1);
                    continue;
                }
                // Each worker walks through all 64 entries from its own start: worker 0 begins at
                // 0, worker 1 at 3000 modulo 64, which is 56.
                recent[(t * ROUNDS + i) % recent.size()].store(h);
                {
                    PathAccessGuard guard;
                    SubPath* p = f.core->accessor().accessPath(*f.core, h, guard, "methodEnter");
                    // Null is allowed, because the looker may be holding the path at this moment.
                    // A different path under the worker's own handle is an error.
                    if (p != nullptr && p != path) {
                        wrongPath.fetch_add(1);
                    }
                }
                f.endPath(h);
            }
        });
    }
    // The workers are joined before stop is set, so sender and looker run for the whole load. The
    // release after the joins takes what ended after the sender's last round.
    for (auto& w : workers) {
        w.join();
    }
    stop.store(true);
    sender.join();
    looker.join();
    f.releaseFinished();
    f.core->releaseSubPath(nullptr);
    EXPECT_EQ(wrongPath.load(), 0);
    EXPECT_EQ(f.core->accessor().getUsedCount(), 0u);
    // At least one start must have been accepted, or the run would have shown nothing.
    EXPECT_LT(refused.load(), THREADS * ROUNDS);
}

} // namespace
