#include <osapi/clocks/ClockChoice.h>

#include <basics/time/Duration.h>
#include <osapi/clocks/ClockGettimeClock.h>
#include <osapi/clocks/GettimeofdayClock.h>
#include <osapi/clocks/StdChronoSteadyClock.h>
#include <osapi/clocks/StdChronoSystemClock.h>
#include <util/Log.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

namespace osapi::clocks {

namespace {

constexpr double UNUSABLE = std::numeric_limits<double>::max();
constexpr std::uint64_t LOG_RESULT = 1;
constexpr std::uint64_t LOG_CLOCKS = 2;
constexpr std::uint64_t LOG_SAMPLES = 4;

bool shouldLog(const ClockChoiceSettings& settings, std::uint64_t bit, int level)
{
    return (settings.logFlags & bit) != 0 && util::Log::isLoggable(settings.log, level);
}

std::string valuesText(const ClockEvaluation& evaluation)
{
    return fmt::format("{:>10.1} granularity{:>10.1} runtime", evaluation.granularity * 1e9,
                       evaluation.runtime * 1e9);
}

struct Best {
    std::unique_ptr<IClock> clock;
    ClockEvaluation evaluation{UNUSABLE, UNUSABLE};
};

Best bestOf(std::vector<std::unique_ptr<IClock>>& clocks, const char* name,
            const ClockChoiceSettings& settings)
{
    Best best;
    if (clocks.empty()) {
        if (shouldLog(settings, LOG_CLOCKS, util::Log::LEVEL_INFO)) {
            util::Log::logFormatted(settings.log, util::Log::LEVEL_INFO,
                                    "{} clocks: none available", name);
        }
        return best;
    }
    for (std::unique_ptr<IClock>& clock : clocks) {
        const ClockEvaluation evaluation = evaluateClock(*clock, settings);
        const bool finer = evaluation.granularity < best.evaluation.granularity;
        const bool cheaper = evaluation.granularity == best.evaluation.granularity &&
                             evaluation.runtime < best.evaluation.runtime;
        if (finer || cheaper) {
            best.clock = std::move(clock);
            best.evaluation = evaluation;
        }
    }
    if (!best.clock && shouldLog(settings, LOG_CLOCKS, util::Log::LEVEL_INFO)) {
        util::Log::logFormatted(settings.log, util::Log::LEVEL_INFO,
                                "Best {} clock: none available", name);
    }
    return best;
}

std::string joinSamples(const std::vector<std::pair<std::int64_t, std::int64_t>>& samples,
                        std::size_t from, std::size_t to)
{
    std::string text;
    for (std::size_t i = from; i < to; ++i) {
        if (i != from) {
            text += ", ";
        }
        fmt::format_to(std::back_inserter(text), "{}/{}", samples[i].first, samples[i].second);
    }
    return text;
}

} // namespace

std::unique_ptr<IClock> createClock(Type type, util::Log* log)
{
    std::unique_ptr<IClock> clock;
    switch (type) {
    case Type::STD_CHRONO_STEADY:
        clock = std::make_unique<StdChronoSteadyClock>();
        break;
    case Type::STD_CHRONO_SYSTEM:
        clock = std::make_unique<StdChronoSystemClock>();
        break;
    case Type::GETTIMEOFDAY:
        clock = std::make_unique<GettimeofdayClock>();
        break;
    case Type::CLOCK_GETTIME_REALTIME:
        clock = std::make_unique<ClockGettimeClock>(CLOCK_REALTIME);
        break;
    case Type::CLOCK_GETTIME_MONOTONIC:
        clock = std::make_unique<ClockGettimeClock>(CLOCK_MONOTONIC);
        break;
    case Type::CLOCK_GETTIME_MONOTONIC_COARSE:
        clock = std::make_unique<ClockGettimeClock>(CLOCK_MONOTONIC_COARSE);
        break;
    case Type::CLOCK_GETTIME_MONOTONIC_RAW:
        clock = std::make_unique<ClockGettimeClock>(CLOCK_MONOTONIC_RAW);
        break;
    case Type::CLOCK_GETTIME_BOOTTIME:
        clock = std::make_unique<ClockGettimeClock>(CLOCK_BOOTTIME);
        break;
    default:
        return nullptr;
    }
    if (clock->now().time_since_epoch().count() == 0) {
        if (util::Log::isLoggable(log, util::Log::LEVEL_INFO)) {
            util::Log::logFormatted(log, util::Log::LEVEL_INFO,
                                    "  {:<60} not available, it returns 0", typeName(type));
        }
        return nullptr;
    }
    return clock;
}

std::string describe(const IClock& clock)
{
    const char* kind = " (NOT monotonic)";
    if (clock.isMonotonic()) {
        kind = clock.isSteady() ? " (steady & monotonic)" : " (monotonic)";
    }
    return std::string(typeName(clock.type())) + kind;
}

ClockEvaluation evaluateClock(const IClock& clock, const ClockChoiceSettings& settings)
{
    const std::int64_t maxChecks = std::max<std::int64_t>(settings.maxChecks, 1);
    const std::uint64_t sampleCount = settings.sampleCount;
    const std::uint64_t bestCount = std::min(settings.bestSampleCount, sampleCount);
    if (bestCount == 0) {
        return {UNUSABLE, UNUSABLE};
    }

    // Start at a tick edge, so that the first interval is a whole one.
    const IClock::time_point first = clock.now();
    IClock::time_point b = clock.now();
    for (std::int64_t i = 1; b == first && i < maxChecks; ++i) {
        b = clock.now();
    }

    // (interval in nanoseconds, readings it took)
    std::vector<std::pair<std::int64_t, std::int64_t>> samples;
    samples.reserve(sampleCount);
    for (std::uint64_t s = 0; s < sampleCount; ++s) {
        IClock::time_point d = clock.now();
        std::int64_t j = 1;
        while (d == b) {
            if (j >= maxChecks) {
                if (shouldLog(settings, LOG_CLOCKS, util::Log::LEVEL_INFO)) {
                    util::Log::logFormatted(
                        settings.log, util::Log::LEVEL_INFO,
                        "  {:<60} not usable, evaluation stopped after {} checks", describe(clock),
                        settings.maxChecks);
                }
                return {UNUSABLE, UNUSABLE};
            }
            d = clock.now();
            ++j;
        }
        samples.emplace_back((d - b).count(), j);
        b = d;
    }

    std::sort(samples.begin(), samples.end(), [](const auto& x, const auto& y) {
        return x.first != y.first ? x.first < y.first : x.second > y.second;
    });
    if (shouldLog(settings, LOG_SAMPLES, util::Log::LEVEL_INFO)) {
        util::Log::logFormatted(settings.log, util::Log::LEVEL_INFO, "[{} | {}] {}",
                                joinSamples(samples, 0, bestCount),
                                joinSamples(samples, bestCount, samples.size()), describe(clock));
    }

    double seconds = 0;
    std::int64_t readings = 0;
    for (std::uint64_t i = 0; i < bestCount; ++i) {
        seconds += static_cast<double>(samples[i].first) / 1e9;
        readings += samples[i].second;
    }
    const ClockEvaluation evaluation{seconds / static_cast<double>(bestCount),
                                     seconds / static_cast<double>(readings)};
    if (shouldLog(settings, LOG_CLOCKS, util::Log::LEVEL_INFO)) {
        util::Log::logFormatted(settings.log, util::Log::LEVEL_INFO, "  {:<60}{}", describe(clock),
                                valuesText(evaluation));
    }
    return evaluation;
}

std::unique_ptr<IClock> chooseBestClock(ClockChoiceSettings settings, const ClockFactory& factory)
{
    if (shouldLog(settings, LOG_CLOCKS, util::Log::LEVEL_INFO)) {
        util::Log::logFormatted(settings.log, util::Log::LEVEL_INFO,
                                "choosing clock with granularity <= {}",
                                basics::time::durationToString(settings.maxGranularity.count()));
    }

    util::Log* candidateLog = (settings.logFlags & LOG_CLOCKS) != 0 ? settings.log : nullptr;
    std::vector<std::unique_ptr<IClock>> monotonic;
    std::vector<std::unique_ptr<IClock>> nonMonotonic;
    std::vector<std::string> monotonicNames;
    std::vector<std::string> nonMonotonicNames;
    for (int type = 0; type < TYPE_COUNT; ++type) {
        if ((settings.typeMask & (std::uint64_t{1} << type)) == 0) {
            continue;
        }
        std::unique_ptr<IClock> clock = factory(static_cast<Type>(type), candidateLog);
        if (!clock) {
            continue;
        }
        if (clock->isMonotonic()) {
            monotonicNames.emplace_back(typeName(clock->type()));
            monotonic.push_back(std::move(clock));
        } else {
            nonMonotonicNames.emplace_back(typeName(clock->type()));
            nonMonotonic.push_back(std::move(clock));
        }
    }

    Best chosen = bestOf(monotonic, "monotonic", settings);
    if (chosen.evaluation.granularity * 1e9 >
        static_cast<double>(settings.maxGranularity.count())) {
        Best other = bestOf(nonMonotonic, "nonmonotonic", settings);
        if (other.clock && !chosen.clock) {
            if (shouldLog(settings, LOG_CLOCKS, util::Log::LEVEL_INFO)) {
                util::Log::logFormatted(settings.log, util::Log::LEVEL_INFO,
                                        "no valid monotonic clock found, we have to use "
                                        "non-monotonic");
            }
            chosen = std::move(other);
        } else if (other.clock) {
            const bool better = other.evaluation.granularity * settings.improvementFactor <
                                chosen.evaluation.granularity;
            if (shouldLog(settings, LOG_CLOCKS, util::Log::LEVEL_INFO)) {
                util::Log::logFormatted(
                    settings.log, util::Log::LEVEL_INFO,
                    "Choosing non-monotonic clock if it is a {} times improvement: {}",
                    settings.improvementFactor, better ? "yes" : "no");
            }
            if (better) {
                chosen = std::move(other);
            }
        }
    }

    if (!chosen.clock) {
        if (util::Log::isLoggable(settings.log, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(
                settings.log, util::Log::LEVEL_WARNING,
                "Evaluated montonic [{}], non-monotonic [{}], but all failed. Fallback to {}.",
                fmt::join(monotonicNames, ", "), fmt::join(nonMonotonicNames, ", "),
                "StdChronoSteadyClock");
        }
        chosen.clock = factory(Type::STD_CHRONO_STEADY, settings.log);
        if (!chosen.clock) {
            throw std::runtime_error("chooseBestClock: could not create any valid clock, even "
                                     "std_chrono_steady_clock failed!");
        }
    }

    if (shouldLog(settings, LOG_RESULT, util::Log::LEVEL_INFO)) {
        util::Log::logFormatted(settings.log, util::Log::LEVEL_INFO, "--> chosen clock {} with {}",
                                describe(*chosen.clock), valuesText(chosen.evaluation));
    }
    return std::move(chosen.clock);
}

std::unique_ptr<IClock> chooseBestClock(ClockChoiceSettings settings)
{
    return chooseBestClock(std::move(settings), ClockFactory(&createClock));
}

std::unique_ptr<IClock> chooseBestClock(util::Log* log, bool verbose, ClockChoiceSettings settings)
{
    settings.log = log;
    settings.logFlags = verbose ? 7 : 1;
    return chooseBestClock(std::move(settings));
}

std::unique_ptr<IClock> chooseBestClock(util::Log* log)
{
    return chooseBestClock(log, false, ClockChoiceSettings{});
}

} // namespace osapi::clocks
