/*
 * Tests the logging library through log classes that keep what reaches them in memory, so a test
 * can compare whole lines with their level and category. RecordingLog overrides the filter,
 * format, write and failure steps, can throw from a chosen step, and puts brackets round the text
 * in its format step, so a bracketed line proves that formatting ran. Most tests build such a log,
 * send messages through one of the helpers or handles and then compare its recorded lines or
 * failures. Probe counts how often an argument is really formatted. The last tests cover lines
 * from several threads and the functions that shorten or demangle names.
 */
#include <basics/logging/DebugLogger.h>
#include <basics/logging/LogIndented.h>
#include <util/CategoryLog.h>
#include <util/DebugLog.h>
#include <util/Demangle.h>
#include <util/Log.h>
#include <util/NoLog.h>
#include <util/ParseNothing.h>
#include <util/RuntimeConfig.h>
#include <util/detail/LogStream.h>
#include <util/detail/PrettyFunction.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

namespace {

using util::Log;

// One written line as the tests compare it. The defaulted equality covers the three fields, so a
// right text at a wrong level or category still fails a test.
struct Line {
    std::string text;
    int level;
    int category;
    bool operator==(const Line&) const = default;
};

// GoogleTest picks this operator up when it prints a mismatch; without it a failed comparison
// would show raw bytes.
std::ostream& operator<<(std::ostream& out, const Line& line)
{
    return out << "{'" << line.text << "', level " << line.level << ", category " << line.category
               << "}";
}

// The arguments of one handleLogFailure call: the error text, then the message, level and category
// of the entry that failed.
struct Failure {
    std::string error;
    std::string message;
    int level;
    int category;
    bool operator==(const Failure&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Failure& f)
{
    return out << "{'" << f.error << "', '" << f.message << "', " << f.level << ", " << f.category
               << "}";
}

// A log that records every pipeline step, and can be told to fail in one of them.
class RecordingLog : public Log {
public:
    enum class Throw { NOTHING, BAD_ALLOC, STD_EXCEPTION, INT };
    // The steps in the order in which a message passes through them; maybeThrow compares against
    // these values.
    enum class Step { FILTER, FORMAT, WRITE };

    explicit RecordingLog(int level = LEVEL_INFO) : Log(level) {}

    // Counts the call before it may throw, so a failing filter step still shows in filterCalls. A
    // true result, set through consume, ends the pipeline before format.
    bool filter(const char* message, int level, int category) override
    {
        ++filterCalls;
        maybeThrow(Step::FILTER);
        m_pending = {message, level, category};
        return consume;
    }

    // The brackets tell formatted output from the raw message: "x1" is written as "[x1]", while a
    // recorded failure still holds "x1".
    std::string format(const char* message, int level, int category) override
    {
        ++formatCalls;
        maybeThrow(Step::FORMAT);
        m_pending = {message, level, category};
        return std::string("[") + message + "]";
    }

    // Throws before it stores anything, so a failing write leaves lines empty. The category comes
    // from m_pending because this step does not receive one.
    void write(const std::string& line, int level) override
    {
        maybeThrow(Step::WRITE);
        lines.push_back({line, level, m_pending.category});
    }

    void handleLogFailure(const char* error, const char* message, int level, int category) override
    {
        // Recorded before the optional throw, so a test can check the entry even when the handler
        // itself fails.
        failures.push_back({error, message, level, category});
        if (failureHandlerThrows) {
            throw std::runtime_error("handler failed too");
        }
    }

    std::vector<std::string> texts() const
    {
        std::vector<std::string> result;
        for (const Line& line : lines) {
            result.push_back(line.text);
        }
        return result;
    }

    bool consume = false;
    // With NOTHING no step throws, whatever throwIn says; a test must set this field to get a
    // failure, and throwIn to get it outside FORMAT.
    Throw throwWhat = Throw::NOTHING;
    Step throwIn = Step::FORMAT;
    bool failureHandlerThrows = false;
    int filterCalls = 0;
    int formatCalls = 0;
    std::vector<Line> lines;
    std::vector<Failure> failures;

private:
    // Called by each of the three steps with its own name; only the step chosen in throwIn goes on
    // to the switch. The kinds cover an out-of-memory error, another standard exception and a
    // value that is no std::exception.
    void maybeThrow(Step step) const
    {
        if (step != throwIn) {
            return;
        }
        switch (throwWhat) {
        case Throw::NOTHING:
            return;
        case Throw::BAD_ALLOC:
            throw std::bad_alloc();
        case Throw::STD_EXCEPTION:
            throw std::runtime_error("step failed");
        case Throw::INT:
            throw 42;
        }
    }

    // Carries the category from filter and format to write. It holds one message only, so this log
    // is not meant for several threads at once.
    Line m_pending;
};

// An argument whose formatting is observable: it counts, and can fail.
struct Probe {
    // Points to a counter owned by the test, so copies of a Probe passed by value add to the same
    // count.
    int* formatted;
    bool throwStd = false;
    bool throwOther = false;
};

} // namespace

// A specialisation has to stand in a namespace that encloses fmt's template, which is why the
// unnamed namespace is closed before it and opened again after it. ParseNothing supplies the parse
// step and refuses any format specification.
template <>
struct fmt::formatter<Probe> : util::ParseNothing {
    template <typename FormatContext>
    auto format(const Probe& probe, FormatContext& ctx) const -> decltype(ctx.out())
    {
        // Counts before throwing, so a failed formatting attempt counts as well. If both flags
        // were set, throwStd would win.
        ++*probe.formatted;
        if (probe.throwStd) {
            throw std::runtime_error("probe exploded");
        }
        if (probe.throwOther) {
            throw 7;
        }
        return fmt::format_to(ctx.out(), "probe");
    }
};

namespace {

// ---------------------------------------------------------------------------------------------
// The pipeline

TEST(LogPipeline, RunsFilterFormatWriteWithoutTestingTheThreshold)
{
    // The threshold is SEVERE, yet the FINE message is written: log() runs the pipeline without a
    // level test, which is left to the caller or the helper.
    RecordingLog log(Log::LEVEL_SEVERE);
    log.log("below threshold", Log::LEVEL_FINE, 3);
    EXPECT_THAT(log.lines, testing::ElementsAre(Line{"[below threshold]", Log::LEVEL_FINE, 3}));

    log.consume = true;
    log.log("consumed", Log::LEVEL_SEVERE, 0);
    // Both numbers still stem from the first message, so the consumed one reached neither format
    // nor write.
    EXPECT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.formatCalls, 1) << "a consumed message must not be formatted";
}

TEST(LogPipeline, BaseStepsPassTheMessageThroughAndWriteNothing)
{
    // Overrides write alone, so the text passes through the inherited filter and format. It
    // arrives without brackets, which shows that the base format changes nothing.
    struct FormatOnly : Log {
        std::string formatted;
        void write(const std::string& line, int) override { formatted = line; }
    } log;
    log.log("as is", Log::LEVEL_INFO, 0);
    EXPECT_EQ(log.formatted, "as is");

    // No step is overridden here; the test only needs the call to return.
    Log base;
    base.log("nothing happens", Log::LEVEL_SEVERE, 0);
}

TEST(LogPipeline, AFailingStepIsReportedAndNeverEscapes)
{
    using T = RecordingLog::Throw;
    using S = RecordingLog::Step;
    // Pairs each kind of exception with two steps. The expected error is a fixed text for
    // bad_alloc, what() for other standard exceptions, and another fixed text for the thrown int.
    const struct {
        T what;
        S where;
        const char* error;
    } cases[] = {
        {T::BAD_ALLOC, S::FORMAT, "bad_alloc"},       {T::BAD_ALLOC, S::WRITE, "bad_alloc"},
        {T::STD_EXCEPTION, S::FILTER, "step failed"}, {T::STD_EXCEPTION, S::WRITE, "step failed"},
        {T::INT, S::FORMAT, "unknow error"},          {T::INT, S::FILTER, "unknow error"},
    };
    for (const auto& c : cases) {
        // With true, the handler throws while it deals with the first exception. log() must
        // swallow that one too, and the failure is still recorded exactly once.
        for (bool handlerThrows : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.error << ", step " << static_cast<int>(c.where)
                                            << ", handler throws " << handlerThrows);
            RecordingLog log;
            log.throwWhat = c.what;
            log.throwIn = c.where;
            log.failureHandlerThrows = handlerThrows;
            EXPECT_NO_THROW(log.log("msg", Log::LEVEL_WARNING, 2));
            EXPECT_TRUE(log.lines.empty());
            EXPECT_THAT(log.failures,
                        testing::ElementsAre(Failure{c.error, "msg", Log::LEVEL_WARNING, 2}));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Level tests

TEST(LogLevels, NullLogsAreNeverLoggable)
{
    for (int level = 0; level <= 8; ++level) {
        EXPECT_FALSE(Log::isLoggable(nullptr, level));
        EXPECT_FALSE(util::isLogLevelEnabled(nullptr, level));
        // A category handle may be bound to no log at all; it then refuses each level and drops
        // what is written.
        util::CategoryLog unbound(nullptr, 5);
        EXPECT_FALSE(unbound.isLoggable(level));
        EXPECT_NO_THROW(unbound.write("dropped", level));
    }
}

TEST(LogLevels, NoLogAcceptsNothing)
{
    util::NoLog none;
    for (int level = 0; level <= 8; ++level) {
        EXPECT_FALSE(Log::isLoggable(&none, level));
    }
    int printed = -1;
    // LEVEL_NONE passes the threshold even of an ordinary log set to LEVEL_NONE, so it is the
    // hardest level to refuse. As %n stores a count only when formatting runs, the untouched -1
    // proves that NoLog stopped the call earlier.
    Log::logPrintf(&none, Log::LEVEL_NONE, "abc%n", &printed);
    EXPECT_EQ(printed, -1);
    EXPECT_NO_THROW(none.log("dropped", Log::LEVEL_SEVERE, 0));
}

TEST(LogLevels, ThresholdIsInclusiveAndChangesTakeEffect)
{
    RecordingLog log(Log::LEVEL_WARNING);
    // The handle asks the log behind it for the level and has no threshold of its own: WARNING on
    // the log lets SEVERE through the handle and stops INFO.
    util::CategoryLog comm(&log, 5);
    EXPECT_FALSE(Log::isLoggable(&log, Log::LEVEL_INFO));
    EXPECT_TRUE(Log::isLoggable(&log, Log::LEVEL_WARNING));
    EXPECT_TRUE(util::isLogLevelEnabled(&comm, Log::LEVEL_SEVERE));
    EXPECT_FALSE(util::isLogLevelEnabled(&comm, Log::LEVEL_INFO));

    // The test is inclusive, so LEVEL_NONE itself still passes at this setting while LEVEL_DEBUG
    // does not.
    log.setLevel(Log::LEVEL_NONE);
    EXPECT_FALSE(Log::isLoggable(&log, Log::LEVEL_DEBUG));
    EXPECT_TRUE(Log::isLoggable(&log, Log::LEVEL_NONE));
}

// ---------------------------------------------------------------------------------------------
// A disabled level formats nothing

TEST(LogDisabled, LevelTestingCallsFormatNothingBelowTheThreshold)
{
    RecordingLog log(Log::LEVEL_WARNING);

    // %n makes the printf engine's work visible: it stores the count only when it formats.
    int printed = -1;
    Log::logPrintf(&log, Log::LEVEL_INFO, "abc%n", &printed);
    basics::logging::logIndented(&log, Log::LEVEL_INFO, 30, "label", "abc%n", &printed);
    EXPECT_EQ(printed, -1);

    Log::logMessage(&log, Log::LEVEL_INFO, "quiet");

    int evaluated = 0;
    // Counts its own calls, which shows whether the stream macro evaluates the operands to its
    // right. For a disabled level or a null log it must not, so callers can put costly expressions
    // there without a guard.
    auto expensive = [&evaluated] {
        ++evaluated;
        return "costly";
    };
    ZQ_LOG_STREAM(&log, Log::LEVEL_INFO) << expensive();
    Log* none = nullptr;
    ZQ_LOG_STREAM(none, Log::LEVEL_SEVERE) << expensive();
    EXPECT_EQ(evaluated, 0);

    // Zero filter calls show that the helpers stop before the pipeline, not somewhere inside it.
    EXPECT_EQ(log.filterCalls, 0);
    EXPECT_TRUE(log.lines.empty());

    // The same calls at an enabled level do the work.
    Log::logPrintf(&log, Log::LEVEL_WARNING, "abc%n", &printed);
    // Three characters, "abc", precede %n, so an enabled call stores 3.
    EXPECT_EQ(printed, 3);
    ZQ_LOG_STREAM(&log, Log::LEVEL_WARNING) << expensive() << ' ' << 7;
    EXPECT_EQ(evaluated, 1);
    EXPECT_THAT(log.texts(), testing::ElementsAre("[abc]", "[costly 7]"));
}

TEST(LogDisabled, GuardedFormattedCallFormatsNoArgument)
{
    RecordingLog log(Log::LEVEL_SEVERE);
    int formatted = 0;
    Probe probe{&formatted};
    // logFormatted does not test the level, so this guard is what keeps the probe from being
    // formatted. Without it the count would be 1 and the line would be written in spite of the
    // SEVERE threshold.
    if (Log::isLoggable(&log, Log::LEVEL_WARNING)) {
        Log::logFormatted(&log, Log::LEVEL_WARNING, "{}", probe);
    }
    EXPECT_EQ(formatted, 0);
    if (Log::isLoggable(&log, Log::LEVEL_SEVERE)) {
        Log::logFormatted(&log, Log::LEVEL_SEVERE, "{}", probe);
    }
    EXPECT_EQ(formatted, 1);
    EXPECT_THAT(log.texts(), testing::ElementsAre("[probe]"));
}

// ---------------------------------------------------------------------------------------------
// Formatting calls

TEST(LogFormatted, WritesTheTextAtTheLevelWithCategoryZero)
{
    RecordingLog log;
    Log::logFormatted(&log, Log::LEVEL_INFO, "{} + {} = {}", 1, 2, std::string("3"));
    // No threshold test: the caller decides.
    Log::logFormatted(&log, Log::LEVEL_FINEST, "{}", "unguarded");
    EXPECT_THAT(log.lines, testing::ElementsAre(Line{"[1 + 2 = 3]", Log::LEVEL_INFO, 0},
                                                Line{"[unguarded]", Log::LEVEL_FINEST, 0}));
}

TEST(LogFormatted, AFormattingFailureBecomesOneWarningOnEveryHandle)
{
    // The switch is looked up in this config and used until the end of the test. Being declared
    // first, the config is destroyed last.
    auto runtimeConfig = std::make_shared<util::RuntimeConfig>();
    const auto& debugSwitch = runtimeConfig->registerBoolean("debugLogTestNative", true);

    struct Call {
        const char* name;
        int expectedCategory;
        // A plain function pointer is enough because the lambdas capture nothing. It gives three
        // handles with different call forms one signature, so the same checks run on each.
        void (*call)(RecordingLog&, const util::RuntimeBooleanProperty&, Probe);
    };
    const Call calls[] = {
        {"Log", 0,
         [](RecordingLog& log, const util::RuntimeBooleanProperty&, Probe p) {
             Log::logFormatted(&log, Log::LEVEL_INFO, "value {} here", p);
         }},
        {"CategoryLog", 6,
         [](RecordingLog& log, const util::RuntimeBooleanProperty&, Probe p) {
             util::logFormatted(util::CategoryLog(&log, 6), Log::LEVEL_INFO, "value {} here", p);
         }},
        {"DebugLog", 0,
         [](RecordingLog& log, const util::RuntimeBooleanProperty& sw, Probe p) {
             util::DebugLog debug(&log, sw);
             util::DebugLog::logFormatted(&debug, Log::LEVEL_INFO, "value {} here", p);
         }},
    };

    for (const Call& c : calls) {
        SCOPED_TRACE(c.name);
        RecordingLog log(Log::LEVEL_FINEST);
        int formatted = 0;

        // Three calls per handle: one that succeeds, one that throws a std::exception and one that
        // throws an int. None may let an exception out.
        EXPECT_NO_THROW(c.call(log, debugSwitch, Probe{&formatted}));
        EXPECT_NO_THROW(c.call(log, debugSwitch, Probe{&formatted, true}));
        EXPECT_NO_THROW(c.call(log, debugSwitch, Probe{&formatted, false, true}));

        // The formatter ran in all three calls, but only two lines are expected: the
        // std::exception becomes a WARNING that names the format string and keeps the handle's
        // category, and the int leaves no line.
        EXPECT_EQ(formatted, 3);
        EXPECT_THAT(log.lines,
                    testing::ElementsAre(
                        Line{"[value probe here]", Log::LEVEL_INFO, c.expectedCategory},
                        Line{"[LOG EXCEPTION: 'probe exploded' with format string: 'value {} "
                             "here']",
                             Log::LEVEL_WARNING, c.expectedCategory}));
    }
}

TEST(LogFormatted, RejectedFormatSpecificationIsReportedNotThrown)
{
    RecordingLog log;
    int formatted = 0;
    // fmt::runtime moves the check of the format string to run time; as a literal, "{:x}" could be
    // refused when the test is compiled. ParseNothing then throws, and the helper turns that into
    // a line.
    Log::logFormatted(&log, Log::LEVEL_INFO, fmt::runtime("{:x}"), Probe{&formatted});
    EXPECT_THAT(log.texts(), testing::ElementsAre("[LOG EXCEPTION: 'ParseNothing: invalid format, "
                                                  "not empty' with format string: '{:x}']"));

    // Clears the first result so that the next check sees one line only. The second format asks
    // for two arguments and gets one; the error text in the middle belongs to fmt, so just the
    // start and end are compared.
    log.lines.clear();
    Log::logFormatted(&log, Log::LEVEL_INFO, fmt::runtime("{} {}"), 1);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_THAT(log.lines[0].text, testing::StartsWith("[LOG EXCEPTION: '"));
    EXPECT_THAT(log.lines[0].text, testing::EndsWith("' with format string: '{} {}']"));
}

TEST(LogFormatted, AFailingWriteIsReportedByTheLogItself)
{
    RecordingLog log;
    log.throwWhat = RecordingLog::Throw::STD_EXCEPTION;
    log.throwIn = RecordingLog::Step::WRITE;
    EXPECT_NO_THROW(Log::logFormatted(&log, Log::LEVEL_INFO, "x{}", 1));
    // Formatting succeeded here, so the error takes the failure path of the log and not the "LOG
    // EXCEPTION" line. The recorded message is the text "x1" from before the format step, hence
    // without brackets.
    EXPECT_THAT(log.failures,
                testing::ElementsAre(Failure{"step failed", "x1", Log::LEVEL_INFO, 0}));
}

TEST(LogPrintf, FormatsWithTheEngineAndKeepsTheCategory)
{
    RecordingLog log;
    const char* volatile missing = nullptr; // hidden from the compiler's format checks
    Log::logPrintf(&log, Log::LEVEL_INFO, "%s=%d %s", "a", 5, missing);
    // vlog takes a va_list, which only a variadic function can produce, so this lambda wraps it.
    // va_start and va_end have to stand in the same function.
    auto vlogWith = [&log](int level, int category, const char* format, ...) {
        va_list args;
        va_start(args, format);
        log.vlog(level, category, format, args);
        va_end(args);
    };
    vlogWith(Log::LEVEL_SEVERE, 9, "%05d", 42);
    // FINE lies below the default INFO threshold, so vlog drops it: of the four calls in this
    // test, three leave a line.
    vlogWith(Log::LEVEL_FINE, 9, "%05d", 42);
    // Long enough to show up a short fixed buffer: all 600 characters have to arrive.
    const std::string longText(600, 'x');
    Log::logPrintf(&log, Log::LEVEL_INFO, "%s", longText.c_str());
    EXPECT_THAT(log.lines, testing::ElementsAre(Line{"[a=5 (null)]", Log::LEVEL_INFO, 0},
                                                Line{"[00042]", Log::LEVEL_SEVERE, 9},
                                                Line{"[" + longText + "]", Log::LEVEL_INFO, 0}));
}

TEST(LogPrintf, RunningOutOfMemoryBecomesASevereLine)
{
    // A log whose first entry fails for want of memory, as the formatting step would.
    struct StarvedLog : RecordingLog {
        int calls = 0;
        void log(const char* message, int level, int category) override
        {
            // Only the first call throws. logPrintf answers it with a second call that carries a
            // fixed text at SEVERE, and this one must get through to RecordingLog, or the test
            // would see no line.
            if (calls++ == 0) {
                throw std::bad_alloc();
            }
            RecordingLog::log(message, level, category);
        }
    } log;
    Log::logPrintf(&log, Log::LEVEL_INFO, "%d", 1);
    EXPECT_THAT(log.lines, testing::ElementsAre(Line{"[out of memory while formatting log message]",
                                                     Log::LEVEL_SEVERE, 0}));
}

TEST(LogIndented, LabelDotsAndValueLineUp)
{
    RecordingLog log(Log::LEVEL_FINEST);
    // The label part fills exactly 30 columns: "abc", a space, 25 dots and a space make 3 + 1 + 25
    // + 1 = 30, so the value starts in column 31.
    basics::logging::logIndented(&log, Log::LEVEL_INFO, 30, "abc", "%d", 17);
    basics::logging::logIndented(&log, Log::LEVEL_INFO, 30, std::string(40, 'L').c_str(), "%s",
                                 "v");
    // Width 0 leaves no room for the label, yet the space before the value remains. In the call
    // above, a label of 40 characters is cut to 29 so that it and the space fit into 30.
    basics::logging::logIndented(&log, Log::LEVEL_INFO, 0, "abc", "%s", "v");
    EXPECT_THAT(log.texts(), testing::ElementsAre("[abc " + std::string(25, '.') + " 17]",
                                                  "[" + std::string(29, 'L') + " v]", "[ v]"));
    // find counts from 0 and the text starts with the bracket, so the value sits at 1 + 30 = 31.
    EXPECT_EQ(log.texts()[0].find("17"), 1u + 30u) << "value starts in column 31";
}

TEST(LogStream, CollectsOneLineAndRetestsTheLevelWhenWriting)
{
    RecordingLog log;
    ZQ_LOG_STREAM(&log, Log::LEVEL_SEVERE) << "a=" << 1 << ", b=" << 2.5 << std::flush;
    {
        // The stream is built while INFO passes, and the threshold rises before the scope ends.
        // Its destructor does the writing and tests the level again, so "late" is dropped.
        util::detail::LogStream stream(&log, Log::LEVEL_INFO);
        stream << "late";
        log.setLevel(Log::LEVEL_WARNING);
    }
    {
        // A stream without a log has to be destructible too, as its destructor is where the
        // writing happens.
        util::detail::LogStream unbound(nullptr, Log::LEVEL_SEVERE);
    }
    EXPECT_THAT(log.lines, testing::ElementsAre(Line{"[a=1, b=2.5]", Log::LEVEL_SEVERE, 0}));
}

TEST(LogUnexpectedException, ReportsTheCaughtExceptionAsAWarning)
{
    RecordingLog log;
    try {
        throw std::invalid_argument("bad input");
    } catch (...) {
        // Has to be called inside the handler: the function gets no exception argument and works
        // on the one being handled.
        Log::logUnexpectedException(&log, "timer task");
    }
    try {
        throw 3;
    } catch (...) {
        Log::logUnexpectedException(&log, "worker");
        Log::logUnexpectedException(nullptr, "worker");
    }
    // The report is a WARNING and obeys the threshold, so a log set to SEVERE stays empty.
    RecordingLog quiet(Log::LEVEL_SEVERE);
    try {
        throw std::runtime_error("x");
    } catch (...) {
        Log::logUnexpectedException(&quiet, "worker");
    }
    // Outside any handler there is nothing to report; this must not terminate.
    Log::logUnexpectedException(&log, "nowhere");

    EXPECT_THAT(log.lines,
                testing::ElementsAre(
                    Line{"[Unexpected exception timer task: bad input]", Log::LEVEL_WARNING, 0},
                    Line{"[Unexpected non-standard exception worker]", Log::LEVEL_WARNING, 0}));
    EXPECT_TRUE(quiet.lines.empty());
}

// ---------------------------------------------------------------------------------------------
// Debug handles

TEST(DebugLog, DebugLinesNeedLevelSevenPassingAndTheSwitchOn)
{
    util::RuntimeConfig config;
    const auto& debugSwitch = config.registerBoolean("debugVirtualizationDetectionNative", false);
    RecordingLog log(Log::LEVEL_FINEST);
    util::DebugLog debug(&log, debugSwitch);

    // The threshold FINEST would let this level pass, so the refusal comes from the switch alone.
    // The SEVERE check after it shows that the switch does not affect other levels.
    EXPECT_FALSE(util::DebugLog::isEnabled(&debug, Log::LEVEL_DEBUG));
    EXPECT_TRUE(util::DebugLog::isEnabled(&debug, Log::LEVEL_SEVERE));

    // The switch is read at every test: no new handle is needed.
    config.setBoolean("debugVirtualizationDetectionNative", true,
                      util::RuntimeConfig::PRIORITY_SERVER_RUNTIME_CONFIG, false);
    EXPECT_TRUE(util::DebugLog::isEnabled(&debug, Log::LEVEL_DEBUG));

    // Now the switch is on and the threshold refuses; the next block turns this round. Both
    // conditions have to hold for a debug line.
    log.setLevel(Log::LEVEL_NONE);
    EXPECT_FALSE(util::DebugLog::isEnabled(&debug, Log::LEVEL_DEBUG));

    config.setBoolean("debugVirtualizationDetectionNative", false,
                      util::RuntimeConfig::PRIORITY_SERVER_RUNTIME_CONFIG, false);
    log.setLevel(Log::LEVEL_FINEST);
    EXPECT_FALSE(util::DebugLog::isEnabled(&debug, Log::LEVEL_DEBUG));

    // Two kinds of missing target are covered: a handle without a log, and no handle at all.
    util::DebugLog detached(nullptr, debugSwitch);
    EXPECT_FALSE(util::DebugLog::isEnabled(&detached, Log::LEVEL_SEVERE));
    EXPECT_FALSE(util::DebugLog::isEnabled(nullptr, Log::LEVEL_SEVERE));
    EXPECT_NO_THROW(detached.log(Log::LEVEL_SEVERE, 0, "dropped"));
    EXPECT_NO_THROW(util::DebugLog::logFormatted(&detached, Log::LEVEL_SEVERE, "{}", 1));
}

TEST(DebugLog, LogTestsTheThresholdButNotTheSwitch)
{
    util::RuntimeConfig config;
    RecordingLog log(Log::LEVEL_WARNING);
    util::DebugLog debug(&log, config.registerBoolean("debugX", false));
    // The order here is level, category, message, unlike Log::log, which takes the message first.
    debug.log(Log::LEVEL_SEVERE, 4, "kept");
    debug.log(Log::LEVEL_INFO, 4, "below");
    // Written although the switch is off: the caller is expected to have asked isEnabled. With the
    // threshold at WARNING this DEBUG line is kept and the FINE one dropped, so LEVEL_DEBUG must
    // not be read as a level finer than WARNING.
    util::DebugLog::logFormatted(&debug, Log::LEVEL_DEBUG, "{}", "switch is the caller's test");
    util::DebugLog::logFormatted(&debug, Log::LEVEL_FINE, "{}", "below");
    EXPECT_THAT(log.lines,
                testing::ElementsAre(Line{"[kept]", Log::LEVEL_SEVERE, 4},
                                     Line{"[switch is the caller's test]", Log::LEVEL_DEBUG, 0}));
}

TEST(DebugLogger, GivesTheLogOnlyWhileTheSwitchIsOn)
{
    util::RuntimeConfig config;
    RecordingLog log;
    const basics::logging::DebugLogger<util::RuntimeProperty<bool>> logger(
        &log, config.registerBoolean("debugMphNative", false));
    // While the switch is off the logger hands out null, which the static Log calls accept as a
    // log that is never loggable.
    EXPECT_EQ(logger.getLog(), nullptr);
    EXPECT_FALSE(Log::isLoggable(logger.getLog(), Log::LEVEL_SEVERE));
    config.setBooleanDefaultPriority("debugMphNative", true);
    EXPECT_EQ(logger.getLog(), &log);
    // Copied while the switch is on, yet it returns null once the switch goes off: a copy follows
    // the property and does not keep the state at the time of copying.
    const auto copy = logger;
    config.setBooleanDefaultPriority("debugMphNative", false);
    EXPECT_EQ(copy.getLog(), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Concurrency: concrete logs serialise; the helpers must deliver each line in one piece.

class SerialisingLog : public Log {
public:
    SerialisingLog() : Log(LEVEL_FINEST) {}

    void log(const char* message, int level, int category) override
    {
        // Held for the whole pipeline, so filter, format and write of one message run without
        // another thread in between. write must not lock again, since std::mutex is not recursive.
        std::lock_guard<std::mutex> lock(m_mutex);
        Log::log(message, level, category);
    }

    void write(const std::string& line, int) override
    {
        // Piecemeal on purpose: an unserialised pipeline would interleave here.
        for (char c : line) {
            buffer.push_back(c);
            if (c == '|') {
                // Gives other threads a chance to run in mid-line. A line such as "t3|i7|end"
                // yields twice.
                std::this_thread::yield();
            }
        }
        buffer.push_back('\n');
    }

    // Written under the lock; the test reads it without one, which is sound only after all threads
    // are joined.
    std::string buffer;

private:
    std::mutex m_mutex;
};

TEST(LogConcurrency, LinesFromManyThreadsNeverInterleave)
{
    SerialisingLog log;
    util::CategoryLog categoryLog(&log, 5);
    constexpr int THREADS = 8;
    constexpr int LINES = 300;

    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // t is captured by value because the loop changes it while threads run. The rest is
        // captured by reference and outlives the threads, as they are joined in this function.
        threads.emplace_back([&, t] {
            for (int i = 0; i < LINES; ++i) {
                // Spreads the lines evenly over four ways of logging: 75 of the 300 per thread
                // each. All of them build the same text pattern, so one check fits them all.
                switch (i % 4) {
                case 0:
                    Log::logFormatted(&log, Log::LEVEL_INFO, "t{}|i{}|end", t, i);
                    break;
                case 1:
                    Log::logPrintf(&log, Log::LEVEL_INFO, "t%d|i%d|end", t, i);
                    break;
                case 2:
                    ZQ_LOG_STREAM(&log, Log::LEVEL_INFO) << 't' << t << "|i" << i << "|end";
                    break;
                default:
                    util::logFormatted(categoryLog, Log::LEVEL_INFO, "t{}|i{}|end", t, i);
                    break;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }

    std::map<std::string, int> seen;
    std::istringstream in(log.buffer);
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        ++count;
        ++seen[line];
    }
    // 8 * 300 = 2400 lines in total. Together with the check that each expected text occurs once,
    // this rules out torn, lost, doubled and extra lines.
    EXPECT_EQ(count, THREADS * LINES);
    for (int t = 0; t < THREADS; ++t) {
        for (int i = 0; i < LINES; ++i) {
            const std::string expected = fmt::format("t{}|i{}|end", t, i);
            // operator[] adds a missing text with count 0, so a lost line fails here as 0 against
            // 1.
            ASSERT_EQ(seen[expected], 1) << expected;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Names in log texts

namespace names {

// Supplies a virtual const method and a call operator, whose text has two pairs of parentheses,
// "operator()(int)". The returned views stay valid because __PRETTY_FUNCTION__ has static storage.
struct Provider {
    virtual ~Provider() = default;
    virtual std::string_view name() const { return __PRETTY_FUNCTION__; }
    std::string_view operator()(int) const { return __PRETTY_FUNCTION__; }
};

template <typename T, int N>
std::string_view insideLambdaOfTemplate(T)
{
    // Here the text describes the lambda's own call operator inside a template, so template
    // arguments and a lambda part have to be cut away to reach the enclosing function's name.
    auto lambda = [](int) { return std::string_view(__PRETTY_FUNCTION__); };
    return lambda(N);
}

namespace {
// The second unnamed namespace puts "{anonymous}" into the name twice, and both have to survive
// the shortening.
std::string_view anonymousLambda()
{
    return [] { return std::string_view(__PRETTY_FUNCTION__); }();
}
} // namespace

} // namespace names

std::string_view freeFunction()
{
    return __PRETTY_FUNCTION__;
}

TEST(ShortFunctionName, CutsPrettyFunctionTextsDownToTheQualifiedName)
{
    names::Provider provider;
    // Each row holds a full text, the expected short name and that name without its last part. For
    // a free function the last column is its namespace, and "::" stands for no scope, as with
    // "main". The operator rows contain "<", ">" or "()" as part of the name, which must not be
    // taken for template arguments or a parameter list; the ns::load row has a space inside the
    // return type's template arguments.
    const struct {
        std::string_view text;
        std::string_view name;
        std::string_view className;
    } cases[] = {
        // What this compiler produces.
        {provider.name(), "{anonymous}::names::Provider::name", "{anonymous}::names::Provider"},
        {provider(1), "{anonymous}::names::Provider::operator()", "{anonymous}::names::Provider"},
        {names::insideLambdaOfTemplate<std::vector<int>, 3>({}),
         "{anonymous}::names::insideLambdaOfTemplate", "{anonymous}::names"},
        {names::anonymousLambda(), "{anonymous}::names::{anonymous}::anonymousLambda",
         "{anonymous}::names::{anonymous}"},
        {freeFunction(), "{anonymous}::freeFunction", "{anonymous}"},
        // Texts as they stand in other builds and callers.
        {"virtual std::string_view technology::python::metrics::PythonGcMetricsProvider::name() "
         "const",
         "technology::python::metrics::PythonGcMetricsProvider::name",
         "technology::python::metrics::PythonGcMetricsProvider"},
        {"void ns::Foo::operator()(int)", "ns::Foo::operator()", "ns::Foo"},
        {"bool ns::Foo::operator<(const ns::Foo&) const", "ns::Foo::operator<", "ns::Foo"},
        {"bool ns::Foo::operator>(const ns::Foo&) const", "ns::Foo::operator>", "ns::Foo"},
        {"std::ostream& ns::operator<<(std::ostream&, const ns::Foo&)", "ns::operator<<", "ns"},
        {"auto ns::Foo::operator<=>(const ns::Foo&) const", "ns::Foo::operator<=>", "ns::Foo"},
        {"ns::Foo::operator->()", "ns::Foo::operator->", "ns::Foo"},
        {"std::map<int, std::string> ns::load(std::vector<std::pair<int, int> >)", "ns::load",
         "ns"},
        {"void agent::propagatePythonContent(T&, const std::string&) [with T = agent::Ctx; "
         "std::string = std::__cxx11::basic_string<char>]::<lambda(int)>",
         "agent::propagatePythonContent", "agent"},
        {"void agent::propagatePythonContent<agent::Ctx>(agent::Ctx&)::<lambda()>",
         "agent::propagatePythonContent", "agent"},
        {"osapi::linux::CgroupMounts::refresh()::<lambda(const string&)>",
         "osapi::linux::CgroupMounts::refresh", "osapi::linux::CgroupMounts"},
        // A lambda at namespace scope: the template-argument step cuts at "<lambda", so
        // the scope keeps its trailing "::".
        {"osapi::linux::{anonymous}::<lambda(int)>",
         "osapi::linux::{anonymous}::", "osapi::linux::{anonymous}"},
        {"int main(int, char**)", "main", "::"},
        {"::leading()", "::leading", "::"},
        {"noParens", "noParens", "::"},
        {"", "", "::"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(util::detail::shortFunctionName(c.text), c.name);
        EXPECT_EQ(util::detail::classNameOfPrettyFunction(c.text), c.className);
    }
}

TEST(Demangle, ReadableNamesOrTheInputItself)
{
    EXPECT_EQ(util::demangle(typeid(std::vector<int>).name()),
              "std::vector<int, std::allocator<int> >");
    // typeid names lack the "_Z" prefix that the symbol in the next check has; both forms must be
    // decoded. Text that cannot be decoded comes back unchanged, and null gives an empty string.
    EXPECT_EQ(util::demangle(typeid(util::RuntimeConfig).name()), "util::RuntimeConfig");
    EXPECT_EQ(util::demangle("_ZN4util3LogD2Ev"), "util::Log::~Log()");
    EXPECT_EQ(util::demangle("not a mangled name"), "not a mangled name");
    EXPECT_EQ(util::demangle(""), "");
    EXPECT_EQ(util::demangle(nullptr), "");
}

} // namespace
