/*
 * Tests how a clock is chosen by granularity and cost of reading, mostly with scripted clocks that
 * advance by the number of readings instead of by real time. That makes every measurement exact
 * and independent of the machine. A factory hands these clocks to chooseBestClock by type and
 * counts their readings, so a test can check the chosen type, the log text and whether a clock was
 * read at all. The clocks keep a pointer into the object that made the factory, which must
 * therefore outlive them. The tests at the end use real clocks.
 */
#include <osapi/clocks/ClockChoice.h>
#include <osapi/clocks/ClockGettimeClock.h>
#include <osapi/clocks/StdChronoSteadyClock.h>
#include <util/IClockProvider.h>
#include <util/Log.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

// Time points of the chosen clock pass through the clock-provider interface of the layer below.
static_assert(std::is_same_v<util::IClockProvider::os_time_point, osapi::IClock::time_point>);

namespace {

using osapi::IClock;
using osapi::clocks::ClockChoiceSettings;
using osapi::clocks::Type;
using ::testing::HasSubstr;

// Keeps every line with its level. It has no lock, so it suits only tests that log from one
// thread.
class ClockRecordingLog : public util::Log {
public:
    ClockRecordingLog() : Log(LEVEL_FINEST) {}
    void log(const char* message, int level, int) override { lines.emplace_back(level, message); }
    // Looks for a part of any recorded message, whatever its level.
    bool contains(const std::string& text) const
    {
        for (const auto& line : lines) {
            if (line.second.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    std::vector<std::pair<int, std::string>> lines;
};

// A clock that ticks every `tickNanos` after `readsPerTick` readings, so its granularity is
// the tick and its runtime the tick divided by the readings; after `freezeAfter` readings it
// stands still.
struct Script {
    std::int64_t tickNanos;
    std::int64_t readsPerTick;
    // Answers both isSteady and isMonotonic, so a scripted clock is either both or neither.
    bool monotonic;
    // Negative means the clock never freezes; 0 means it stands still from the first reading on.
    std::int64_t freezeAfter = -1;
};

class ScriptedClock final : public IClock {
public:
    ScriptedClock(Script script, Type type, std::int64_t* reads)
        : m_script(script), m_type(type), m_reads(reads)
    {
    }
    // Time follows from the index of the reading. With a tick of 1000 and 4 readings per tick,
    // readings 0 to 3 return 1000 and readings 4 to 7 return 2000. The added 1 makes the clock
    // start at one tick instead of zero.
    time_point now() const override
    {
        // The counter lives outside the clock, so a const method can advance it and the test can
        // read it after the clock is gone.
        std::int64_t k = (*m_reads)++;
        // A frozen clock still counts its readings; only the index used for the time is capped.
        if (m_script.freezeAfter >= 0 && k > m_script.freezeAfter) {
            k = m_script.freezeAfter;
        }
        return time_point(duration((k / m_script.readsPerTick + 1) * m_script.tickNanos));
    }
    bool isSteady() const override { return m_script.monotonic; }
    bool isMonotonic() const override { return m_script.monotonic; }
    Type type() const override { return m_type; }

private:
    Script m_script;
    Type m_type;
    // Not owned; points to the entry for this type in ScriptedClocks.
    std::int64_t* m_reads;
};

// Makes the scripted clocks by type and counts the readings of each.
class ScriptedClocks {
public:
    explicit ScriptedClocks(std::map<Type, Script> scripts) : m_scripts(std::move(scripts)) {}

    // The returned function captures this, so the ScriptedClocks object has to outlive it.
    osapi::clocks::ClockFactory factory()
    {
        return [this](Type type, util::Log*) -> std::unique_ptr<IClock> {
            const auto it = m_scripts.find(type);
            // A type without a script is reported as unavailable by a null clock.
            if (it == m_scripts.end()) {
                return nullptr;
            }
            // Indexing creates the counter at zero on first use. References into a std::map stay
            // valid when other entries are added, so the pointer holds. Two clocks of one type
            // would share the counter.
            return std::make_unique<ScriptedClock>(it->second, type, &m_reads[type]);
        };
    }
    // Returns 0 for a type that was never made, because indexing adds the entry.
    std::int64_t reads(Type type) { return m_reads[type]; }

private:
    std::map<Type, Script> m_scripts;
    std::map<Type, std::int64_t> m_reads;
};

// Settings with logging on, for the tests that check log text; the rest keeps its defaults. The
// log is only pointed to and must outlive the settings.
ClockChoiceSettings settingsWith(util::Log* log)
{
    ClockChoiceSettings settings;
    settings.log = log;
    settings.logFlags = 7;
    return settings;
}

constexpr Type MONOTONIC = Type::CLOCK_GETTIME_MONOTONIC;
constexpr Type COARSE = Type::CLOCK_GETTIME_MONOTONIC_COARSE;
constexpr Type REALTIME = Type::CLOCK_GETTIME_REALTIME;

// A tick of 1000 ns every 4 readings gives a granularity of 1000 ns and 1000 / 4 = 250 ns for each
// reading. The log shows the same pair, tick and readings, for each measured tick.
TEST(ClockChoiceTest, EvaluationMeasuresTickAndReadingCost)
{
    std::int64_t reads = 0;
    const ScriptedClock clock({1000, 4, true}, MONOTONIC, &reads);
    ClockRecordingLog log;
    const auto result = osapi::clocks::evaluateClock(clock, settingsWith(&log));
    EXPECT_DOUBLE_EQ(result.granularity, 1000e-9);
    EXPECT_DOUBLE_EQ(result.runtime, 250e-9);
    EXPECT_TRUE(log.contains("[1000/4, 1000/4, 1000/4, 1000/4, 1000/4 | 1000/4"));
}

// The monotonic clock ticks every 1000000 ns, so a twentieth is 50000 ns. At 40000 the other clock
// is 25 times finer and wins; at 60000 it is less than 17 times finer and loses.
TEST(ClockChoiceTest, ANonMonotonicClockMustBeTwentyTimesFiner)
{
    struct Case {
        std::int64_t nonMonotonicTick;
        Type expected;
    };
    for (const Case& c : {Case{40000, REALTIME}, Case{60000, MONOTONIC}}) {
        ScriptedClocks clocks(
            {{MONOTONIC, {1000000, 3, true}}, {REALTIME, {c.nonMonotonicTick, 3, false}}});
        ClockRecordingLog log;
        const auto chosen = osapi::clocks::chooseBestClock(settingsWith(&log), clocks.factory());
        EXPECT_EQ(chosen->type(), c.expected) << c.nonMonotonicTick;
        EXPECT_TRUE(log.contains(
            std::string("Choosing non-monotonic clock if it is a 20 times improvement: ") +
            (c.expected == REALTIME ? "yes" : "no")));
    }
}

// The non-monotonic clock is 1000 times finer, far beyond the factor of 20, and still loses: the
// monotonic clock is fine enough, so the other is never read.
TEST(ClockChoiceTest, AFineMonotonicClockEndsTheChoice)
{
    ScriptedClocks clocks({{MONOTONIC, {1000, 3, true}}, {REALTIME, {1, 3, false}}});
    ClockRecordingLog log;
    const auto chosen = osapi::clocks::chooseBestClock(settingsWith(&log), clocks.factory());
    EXPECT_EQ(chosen->type(), MONOTONIC);
    EXPECT_EQ(clocks.reads(REALTIME), 0) << "the non-monotonic clock was evaluated";
    EXPECT_TRUE(log.contains("--> chosen clock ClockGettimeClock(CLOCK_MONOTONIC) (steady & "
                             "monotonic) with"));
}

// Both clocks tick every 50000 ns, so the reading cost decides: 12500 ns for MONOTONIC against
// 6250, 12500 and 25000 ns for COARSE. COARSE wins only when it is cheaper; at equal cost the
// lower type number wins.
TEST(ClockChoiceTest, TiesGoToTheCheaperThenTheLowerType)
{
    struct Case {
        std::int64_t coarseReads;
        Type expected;
    };
    for (const Case& c : {Case{8, COARSE}, Case{4, MONOTONIC}, Case{2, MONOTONIC}}) {
        ScriptedClocks clocks(
            {{MONOTONIC, {50000, 4, true}}, {COARSE, {50000, c.coarseReads, true}}});
        ClockChoiceSettings settings;
        // Each bit admits the type with that number, here the two clocks being compared.
        settings.typeMask = (1u << 4) | (1u << 5);
        EXPECT_EQ(osapi::clocks::chooseBestClock(settings, clocks.factory())->type(), c.expected)
            << c.coarseReads;
    }
}

// The finer clock stops after reading 10 and would never show another tick, so the limit on checks
// has to end its evaluation. The other clock wins although its tick is 4000 times longer.
TEST(ClockChoiceTest, AClockThatStopsTickingIsNotUsable)
{
    ScriptedClocks clocks({{MONOTONIC, {1000, 2, true, 10}}, {COARSE, {4000000, 2, true}}});
    ClockRecordingLog log;
    ClockChoiceSettings settings = settingsWith(&log);
    settings.maxChecks = 50;
    const auto chosen = osapi::clocks::chooseBestClock(settings, clocks.factory());
    EXPECT_EQ(chosen->type(), COARSE);
    EXPECT_TRUE(log.contains("ClockGettimeClock(CLOCK_MONOTONIC) (steady & monotonic)"));
    EXPECT_TRUE(log.contains("not usable, evaluation stopped after 50 checks"));
    // At most 1051 readings, which bounds the time a stuck clock can cost.
    EXPECT_LE(clocks.reads(MONOTONIC), 1 + 50 + 20 * 50);
}

TEST(ClockChoiceTest, OnlyNonMonotonicClocksOrNoneAtAll)
{
    {
        // With no monotonic clock to compare against, the factor of 20 does not apply and the 5 ms
        // clock is taken.
        ScriptedClocks clocks({{REALTIME, {5000000, 2, false}}});
        ClockRecordingLog log;
        const auto chosen = osapi::clocks::chooseBestClock(settingsWith(&log), clocks.factory());
        EXPECT_EQ(chosen->type(), REALTIME);
        EXPECT_TRUE(log.contains("monotonic clocks: none available"));
        EXPECT_TRUE(log.contains("no valid monotonic clock found, we have to use non-monotonic"));
    }
    {
        // Only frozen clocks: the steady clock, made by the same factory, with a warning.
        ScriptedClocks clocks({{MONOTONIC, {1000, 1, true, 0}},
                               {REALTIME, {1000, 1, false, 0}},
                               {Type::STD_CHRONO_STEADY, {1000, 1, true, 0}}});
        ClockRecordingLog log;
        ClockChoiceSettings settings = settingsWith(&log);
        // The mask leaves out the steady clock, and its script is frozen too. It is returned all
        // the same, so the fallback ignores the mask and does not depend on a measurement.
        settings.typeMask = (1u << 3) | (1u << 4);
        settings.maxChecks = 5;
        const auto chosen = osapi::clocks::chooseBestClock(settings, clocks.factory());
        EXPECT_EQ(chosen->type(), Type::STD_CHRONO_STEADY);
        EXPECT_TRUE(
            log.contains("Evaluated montonic [ClockGettimeClock(CLOCK_MONOTONIC)], non-monotonic "
                         "[ClockGettimeClock(CLOCK_REALTIME)], but all failed. Fallback to "
                         "StdChronoSteadyClock."));
    }
    {
        // When the factory cannot even make the fallback, the choice throws instead of returning
        // null.
        ScriptedClocks clocks({});
        EXPECT_THROW(osapi::clocks::chooseBestClock(ClockChoiceSettings{}, clocks.factory()),
                     std::runtime_error);
    }
}

// No clock can be made for this bit, so both lists in the warning are empty. Without a factory
// argument the fallback is a real steady clock.
TEST(ClockChoiceTest, ATypeThatDoesNotExistHereFallsBackToTheSteadyClock)
{
    ClockRecordingLog log;
    ClockChoiceSettings settings;
    settings.typeMask = 1u << 8;
    settings.log = &log;
    const auto chosen = osapi::clocks::chooseBestClock(settings);
    EXPECT_EQ(chosen->type(), Type::STD_CHRONO_STEADY);
    ASSERT_FALSE(log.lines.empty());
    EXPECT_EQ(log.lines.front().first, util::Log::LEVEL_WARNING);
    EXPECT_EQ(log.lines.front().second, "Evaluated montonic [], non-monotonic [], but all failed. "
                                        "Fallback to StdChronoSteadyClock.");
}

// Uses the machine's own clocks, so it checks properties and parts of the log, not a particular
// type or granularity.
TEST(ClockChoiceTest, TheRealClocksOfThisMachine)
{
    ClockRecordingLog log;
    const auto chosen = osapi::clocks::chooseBestClock(&log, true, ClockChoiceSettings{});
    ASSERT_NE(chosen, nullptr);
    EXPECT_TRUE(chosen->isMonotonic());
    const auto first = chosen->now();
    // Two readings in a row may be equal if the clock has not ticked in between, but must not go
    // back.
    EXPECT_GE(chosen->now(), first);
    EXPECT_TRUE(log.contains("--> chosen clock "));
    EXPECT_TRUE(log.contains("choosing clock with granularity <= 10us") ||
                log.contains("choosing clock with granularity <= "));

    // Each of these numbers has a real clock, and the clock reports the type it was made from.
    for (int type = 0; type <= 7; ++type) {
        const auto clock = osapi::clocks::createClock(static_cast<Type>(type), nullptr);
        ASSERT_NE(clock, nullptr) << type;
        EXPECT_EQ(static_cast<int>(clock->type()), type);
    }
    EXPECT_EQ(osapi::clocks::createClock(Type::MOCK, nullptr), nullptr);
}

TEST(ClockChoiceTest, NamesAndDescriptions)
{
    EXPECT_STREQ(osapi::clocks::typeName(Type::CLOCK_GETTIME_BOOTTIME),
                 "ClockGettimeClock(CLOCK_BOOTTIME)");
    EXPECT_STREQ(osapi::clocks::typeName(Type::MOCK), "Mock Clock");
    EXPECT_THROW(osapi::clocks::typeName(static_cast<Type>(13)), std::runtime_error);
    // The raw clock counts as monotonic but not as steady, so the description has only the one
    // word.
    EXPECT_EQ(osapi::clocks::describe(osapi::clocks::ClockGettimeClock(CLOCK_MONOTONIC_RAW)),
              "ClockGettimeClock(CLOCK_MONOTONIC_RAW) (monotonic)");
    EXPECT_EQ(osapi::clocks::describe(osapi::clocks::ClockGettimeClock(CLOCK_REALTIME)),
              "ClockGettimeClock(CLOCK_REALTIME) (NOT monotonic)");
    EXPECT_EQ(osapi::clocks::describe(osapi::clocks::StdChronoSteadyClock()),
              "StdChronoSteadyClock (steady & monotonic)");
    // This clock id can be constructed but maps to no type, so the error appears at the queries
    // and not in the constructor.
    const osapi::clocks::ClockGettimeClock unknown(CLOCK_PROCESS_CPUTIME_ID);
    EXPECT_THROW((void)unknown.isSteady(), std::runtime_error);
    EXPECT_THROW((void)unknown.isMonotonic(), std::runtime_error);
    EXPECT_THROW((void)unknown.type(), std::runtime_error);
}

} // namespace
