#pragma once

#include <osapi/IClock.h>
#include <osapi/clocks/Type.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace util {
class Log;
} // namespace util

namespace osapi::clocks {

/// How the clock is chosen. Bits of logFlags: 0 the result line, 1 a line per clock, 2 the raw
/// samples of each clock; a line is written only when its bit is set and the log admits it.
struct ClockChoiceSettings {
    /// Bit n set: try type n.
    std::uint64_t typeMask = 0x1FFF;
    /// A monotonic clock at least this fine is taken without looking at the others.
    std::chrono::nanoseconds maxGranularity{10000};
    /// How many times finer a non-monotonic clock must be to replace a monotonic one.
    double improvementFactor = 20.0;
    /// Tick intervals measured per clock.
    std::uint64_t sampleCount = 20;
    /// The smallest intervals averaged for the result; clamped to sampleCount.
    std::uint64_t bestSampleCount = 5;
    /// Readings allowed while waiting for one tick: a frozen clock cannot stall the start.
    std::int64_t maxChecks = 5000;
    util::Log* log = nullptr;
    std::uint64_t logFlags = 1;
};

/// Tick size and cost of one reading, in seconds; both the largest finite double for a clock
/// that did not tick.
struct ClockEvaluation {
    double granularity;
    double runtime;
};

/// Makes the clock of a type, or null; what chooseBestClock calls for each candidate.
using ClockFactory = std::function<std::unique_ptr<IClock>(Type, util::Log*)>;

/// The clock of a type (0 to 7 here), or null for other types and for a clock whose first
/// reading is 0 (logged at info when a log is given).
std::unique_ptr<IClock> createClock(Type type, util::Log* log);

/// The type name followed by " (steady & monotonic)", " (monotonic)" or " (NOT monotonic)".
std::string describe(const IClock& clock);

/// Measures the clock: sampleCount tick intervals, of which the bestSampleCount smallest give
/// the granularity and, with the readings they took, the runtime.
ClockEvaluation evaluateClock(const IClock& clock, const ClockChoiceSettings& settings);

/// Evaluates the candidates of typeMask and returns the finest monotonic clock; a
/// non-monotonic one only when no monotonic clock is fine enough and it is improvementFactor
/// times finer (or the only one). When none qualifies: a warning and the steady clock. Never
/// null; throws std::runtime_error when even the steady clock cannot be made.
std::unique_ptr<IClock> chooseBestClock(ClockChoiceSettings settings);
/// The same with log and logFlags set (7 when verbose, else 1).
std::unique_ptr<IClock> chooseBestClock(util::Log* log, bool verbose, ClockChoiceSettings settings);
/// The default settings, not verbose.
std::unique_ptr<IClock> chooseBestClock(util::Log* log);
/// The choice over clocks made by a factory of one's own (tests script their clocks).
std::unique_ptr<IClock> chooseBestClock(ClockChoiceSettings settings, const ClockFactory& factory);

} // namespace osapi::clocks
