/*
 * Drives a trigger that lets one event per interval through and counts those it holds back. Most
 * checks set the time by hand through a manual clock and pass it to triggerAt, so no test has to
 * sleep. After a call that fires, lastCount tells how many events that firing stands for, and the
 * note functions turn it into log text. The last test checks the same counting through
 * LogThrottle.
 */
#include <util/ManualClockProvider.h>
#include <util/LogThrottle.h>
#include <util/ThrottleNotes.h>
#include <util/TimedTrigger.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr std::int64_t SECOND_TIMED_TRIGGER = 1000000000;

// One call and its expected outcome. Times are absolute seconds, not steps from the event before.
struct Event {
    std::int64_t atSeconds;
    bool force;
    bool fires;
    std::uint64_t lastCount; // after the call
};

// Runs the events on a manual clock and checks each call's outcome.
void runEvents(std::int64_t intervalNanos, const std::vector<Event>& events)
{
    util::ManualClockProvider clock;
    util::TimedTrigger trigger(intervalNanos);
    for (const Event& e : events) {
        SCOPED_TRACE(testing::Message() << "at " << e.atSeconds << " s, force " << e.force);
        clock.setNanos(e.atSeconds * SECOND_TIMED_TRIGGER);
        EXPECT_EQ(trigger.triggerAt(clock.nanos(), e.force), e.fires);
        EXPECT_EQ(trigger.lastCount, e.lastCount);
        // Firing moves the count into lastCount, starts again from zero and sets the next due time
        // from the current time, not from the old due time.
        if (e.fires) {
            EXPECT_EQ(trigger.count, 0u);
            EXPECT_EQ(trigger.nextDue, clock.nanos() + intervalNanos);
        }
    }
}

TEST(TimedTrigger, FiresOncePerIntervalAndCountsTheEventsItConsumed)
{
    // Firing at 0 makes 30 the next due time. The calls at 1 and 2 are held back, so the one at 31
    // stands for 3 events and moves the due time to 61.
    runEvents(30 * SECOND_TIMED_TRIGGER, {
                                             {0, false, true, 1},
                                             {1, false, false, 1},
                                             {2, false, false, 1},
                                             {31, false, true, 3},
                                             // Exactly at the next due time it fires.
                                             {61, false, true, 1},
                                         });
}

TEST(TimedTrigger, AForcedCallFiresAndRearms)
{
    // The first firing sets the due time to 130, and the forced one at 102 moves it to 132. That
    // is why 130 is held back and 132 fires with a count of 2.
    runEvents(30 * SECOND_TIMED_TRIGGER,
              {
                  {100, false, true, 1},
                  {101, false, false, 1},
                  {102, true, true, 2},
                  // Re-armed from the forced call, not from the first one.
                  {130, false, false, 2},
                  {132, false, true, 2},
              });
}

TEST(TimedTrigger, ZeroIntervalFiresEveryTime)
{
    // The due time equals the time of the last firing, so even a second call at the same instant
    // fires.
    runEvents(0, {{5, false, true, 1}, {5, false, true, 1}, {6, false, true, 1}});
}

TEST(TimedTrigger, ReadsTheMonotonicClockByDefault)
{
    // An hour is long enough that the calls after the first all fall within the interval.
    util::TimedTrigger trigger(std::chrono::nanoseconds(1h).count());
    EXPECT_TRUE(trigger.trigger());
    EXPECT_FALSE(trigger.trigger());
    EXPECT_FALSE(trigger.trigger(false));
    EXPECT_EQ(trigger.count, 2u);
    EXPECT_TRUE(trigger.trigger(true));
    // The two events held back plus the forced one.
    EXPECT_EQ(trigger.lastCount, 3u);
}

TEST(TimedTrigger, NotesTellTheOccurrencesAndTheQuietTime)
{
    util::ManualClockProvider clock(1000 * SECOND_TIMED_TRIGGER);
    util::TimedTrigger trigger(60 * SECOND_TIMED_TRIGGER);
    ASSERT_TRUE(trigger.triggerAt(clock.nanos()));
    EXPECT_EQ(util::occurrenceNote(trigger), "") << "one event needs no count";
    // Four events at 1010 to 1040 s, before the due time of 1060 s. The one at 1070 s fires and
    // makes it five.
    for (int i = 0; i < 4; ++i) {
        clock.advance(10s);
        ASSERT_FALSE(trigger.triggerAt(clock.nanos()));
    }
    clock.advance(30s);
    ASSERT_TRUE(trigger.triggerAt(clock.nanos()));
    EXPECT_EQ(util::occurrenceNote(trigger), "(occurred 5 times in the last 1m 0s)");
    EXPECT_EQ(util::suppressionNote(trigger), "(suppressing for the next 1m 0s)");

    // At 1131 s, just past the due time of 1130 s, a single event fires and again needs no count.
    clock.advance(61s);
    ASSERT_TRUE(trigger.triggerAt(clock.nanos()));
    EXPECT_EQ(util::occurrenceNote(trigger), "");

    // A trigger that has not fired yet has no occurrences to tell, but its interval is already
    // known. Leading units of zero are left out: 30 s reads "30s", while six hours keep their zero
    // minutes and seconds.
    const util::TimedTrigger fresh(std::chrono::nanoseconds(6h).count());
    EXPECT_EQ(util::occurrenceNote(fresh), "");
    EXPECT_EQ(util::suppressionNote(fresh), "(suppressing for the next 6h 0m 0s)");
    EXPECT_EQ(util::suppressionNote(util::TimedTrigger(30 * SECOND_TIMED_TRIGGER)),
              "(suppressing for the next 30s)");
}

// The log-line form: a forced line folds the occurrences the interval held back.
TEST(LogThrottle, AForcedLineTellsTheOccurrencesItStandsFor)
{
    util::LogThrottle throttle(std::chrono::nanoseconds(1h).count());
    ASSERT_TRUE(throttle.shouldLog());
    EXPECT_EQ(throttle.occurrenceNote(), "");
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(throttle.shouldLog());
    }
    ASSERT_TRUE(throttle.shouldLog(true));
    // Three lines held back and the forced one make four. The time named is the length of the
    // interval, not the time measured between the calls.
    EXPECT_EQ(throttle.occurrenceNote(), "(occurred 4 times in the last 1h 0m 0s)");
}

} // namespace
