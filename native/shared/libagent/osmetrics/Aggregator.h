#pragma once

#include <osmetrics/AggregationResult.h>
#include <osmetrics/Logging.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace osmetrics {

/// Whether `later` may be a later report of the process that reported `earlier`. A metric
/// record whose counters only grow within one process says so through a `continuesFrom(later,
/// earlier)` found next to it, so that a fallen counter tells a new process where the tokens
/// cannot; other records leave it to the tokens.
template <typename Metric>
bool mayContinue(const Metric& later, const Metric& earlier)
{
    if constexpr (requires { static_cast<bool>(continuesFrom(later, earlier)); }) {
        return continuesFrom(later, earlier);
    } else {
        return true;
    }
}

/// Sums a metric over contributors that come and go, such as the workers of a forking server.
/// Each contribution carries a keep-alive token that only grows while the same process lives;
/// a token that falls means a new process took over the id. Gauges cover the active
/// contributors; whatever leaves the active set (taken over, or silent for longer than the
/// aging period) stays in a running total, so that counters summed over contributors never
/// fall. A contributor that went silent is only paused: its last contribution stays in the
/// totals until the id reports again, and then the report of the same process replaces it
/// (its cumulative counters must not count twice) while a new process on the id adds to it.
///
/// contribute may run on any thread; aggregate runs on one thread at a time and holds the
/// lock only to take the current period's contributions.
template <typename Metric, typename Duration>
class Aggregator {
public:
    struct Contribution {
        Duration keepAliveToken{0};
        Metric metric{};
    };

    struct ContributorState {
        /// The aggregation time at which the contributor was last folded in.
        Duration lastSeen{0};
        Contribution contribution;
    };

    using Result = AggregationResult<Metric>;

    /// An aging period of 0 or less never ages a contributor out.
    Aggregator(DebugLogger logger, Duration agingPeriod)
        : m_debugLogger(std::move(logger)), m_agingPeriod(agingPeriod)
    {
        debugLine(m_debugLogger, "{}: Created Aggregator with aging period of {}", CTOR,
                  m_agingPeriod);
    }

    void contribute(unsigned int id, Duration keepAliveToken, const Metric& metric)
    {
        debugLine(
            m_debugLogger,
            "{}: Start contribution with {{\"id\": {}, \"keepAliveToken\": {}, \"metric\": {}}}",
            CONTRIBUTE, id, keepAliveToken, metric);
        std::lock_guard lock(m_mutex);
        auto found = m_contributions.find(id);
        if (found == m_contributions.end()) {
            found = m_contributions.emplace(id, Contribution{keepAliveToken, metric}).first;
            m_firstTokens[id] = keepAliveToken;
        } else if (found->second.keepAliveToken > keepAliveToken) {
            debugLine(
                m_debugLogger,
                "{}:     Contributor ID {} in current contribution reused! KeepAliveToken has "
                "decreased by {}! Send old contribution to timed-out contribution: {}",
                CONTRIBUTE, id, found->second.keepAliveToken - keepAliveToken,
                printContribution(found->second));
            m_pendingTimedOut.add(found->second.metric);
            // The process the period began with: the one that may continue the active state.
            m_displacedFirstTokens.try_emplace(id, m_firstTokens[id]);
            found->second = Contribution{keepAliveToken, metric};
            m_firstTokens[id] = keepAliveToken;
        } else {
            found->second = Contribution{keepAliveToken, metric};
        }
        debugLine(m_debugLogger, "{}: Finished contribution: {{\"id\": {}, \"contribution\": {}}}",
                  CONTRIBUTE, id, printContribution(found->second));
    }

    /// `now` is a steady-clock reading in the unit of the aging period. No result while no
    /// contributor is active and none ever left.
    std::optional<Result> aggregate(Duration now)
    {
        debugLine(m_debugLogger, "{}: Start aggregation at {}", AGGREGATE, now);
        std::unordered_map<unsigned int, Contribution> contributions;
        std::unordered_map<unsigned int, Duration> firstTokens;
        std::unordered_map<unsigned int, Duration> displacedFirstTokens;
        Result pending;
        {
            std::lock_guard lock(m_mutex);
            contributions.swap(m_contributions);
            firstTokens.swap(m_firstTokens);
            displacedFirstTokens.swap(m_displacedFirstTokens);
            std::swap(pending, m_pendingTimedOut);
        }
        m_timedOut.addTotals(pending);

        if (isDebugOn(m_debugLogger)) {
            if (!contributions.empty()) {
                debugLine(m_debugLogger, "{}:     {} new contributions: {{{}}}", AGGREGATE,
                          contributions.size(), printMap(contributions));
            }
            if (!m_contributors.empty()) {
                debugLine(m_debugLogger, "{}:     {} active contributors: {{{}}}", AGGREGATE,
                          m_contributors.size(), printMap(m_contributors));
            }
        }

        for (auto& [id, contribution] : contributions) {
            const auto first = firstTokens.find(id);
            const Duration token =
                first != firstTokens.end() ? first->second : contribution.keepAliveToken;
            const auto displaced = displacedFirstTokens.find(id);
            if (const auto paused = m_timedOutContributors.find(id);
                paused != m_timedOutContributors.end()) {
                resume(id, paused->second, token, contribution,
                       displaced != displacedFirstTokens.end() ? &displaced->second : nullptr);
                m_timedOutContributors.erase(paused);
            }
            ContributorState& state = m_contributors[id];
            if (state.contribution.keepAliveToken > token) {
                if (displaced != displacedFirstTokens.end() &&
                    state.contribution.keepAliveToken <= displaced->second) {
                    // The contribution displaced in this period came from the active process
                    // itself and is newer than its active state, which it replaces in the
                    // totals: counting both would count that process twice.
                    debugLine(m_debugLogger,
                              "{}:     Contributor ID {} reused! Active state superseded by its "
                              "newer contribution already sent to timed-out contributions",
                              AGGREGATE, id);
                } else {
                    debugLine(m_debugLogger,
                              "{}:     Contributor ID {} reused! Keep-alive token has decreased "
                              "by {} ({} -> {}). Last seen {} ago ({} -> {})",
                              AGGREGATE, id, state.contribution.keepAliveToken - token,
                              state.contribution.keepAliveToken, token, now - state.lastSeen,
                              state.lastSeen, now);
                    m_timedOut.add(state.contribution.metric);
                }
            }
            state = ContributorState{now, std::move(contribution)};
        }

        if (m_timedOut.total() == 0 && m_contributors.empty() && m_timedOutContributors.empty()) {
            return std::nullopt;
        }

        Result result;
        Metric metricActive{};
        for (auto it = m_contributors.begin(); it != m_contributors.end();) {
            const ContributorState& state = it->second;
            if (m_agingPeriod > Duration::zero() && now > state.lastSeen + m_agingPeriod) {
                debugLine(m_debugLogger, "{}:     Contributor {} timed out: {}", AGGREGATE,
                          it->first, printState(state));
                pause(it->first, state);
                it = m_contributors.erase(it);
                continue;
            }
            result.add(state.contribution.metric);
            metricActive += state.contribution.metric;
            ++it;
        }
        Result paused;
        for (const auto& [id, state] : m_timedOutContributors) {
            paused.add(state.contribution.metric);
        }
        result.addTotals(m_timedOut);
        result.addTotals(paused);
        result.setActive(m_contributors.size(), metricActive);

        if (isDebugOn(m_debugLogger)) {
            Metric left = m_timedOut.metricTotal();
            left += paused.metricTotal();
            debugLine(m_debugLogger,
                      "{}: Finished aggregation {} (metric portion contributed from time-out: {})",
                      AGGREGATE, result, left);
        }
        return result;
    }

    /// The most timed-out contributors kept apart, so that their return can be recognised;
    /// beyond it the longest silent one is taken for ended.
    static constexpr std::size_t MAX_TIMED_OUT_CONTRIBUTORS = 4096;

    /// The contributors considered alive; only for the aggregating thread.
    const std::unordered_map<unsigned int, ContributorState>& activeContributors() const noexcept
    {
        return m_contributors;
    }

    Duration agingPeriod() const noexcept { return m_agingPeriod; }

    /// Fork: the lock is taken before the fork and released after it (in the child by its
    /// only thread), so that a child never inherits it held by a contributing thread.
    void prepareFork() noexcept { m_mutex.lock(); }
    void afterFork() noexcept { m_mutex.unlock(); }

private:
    static constexpr const char* CTOR = "osmetrics::Aggregator::Aggregator";
    static constexpr const char* CONTRIBUTE = "osmetrics::Aggregator::contribute";
    static constexpr const char* AGGREGATE = "osmetrics::Aggregator::aggregate";

    /// A contributor silent for longer than the aging period leaves the active set but is kept
    /// by id, still counted in the totals, until the id reports again.
    void pause(unsigned int id, const ContributorState& state)
    {
        if (m_timedOutContributors.size() >= MAX_TIMED_OUT_CONTRIBUTORS) {
            const auto oldest = std::min_element(
                m_timedOutContributors.begin(), m_timedOutContributors.end(),
                [](const auto& a, const auto& b) { return a.second.lastSeen < b.second.lastSeen; });
            m_timedOut.add(oldest->second.contribution.metric);
            m_timedOutContributors.erase(oldest);
        }
        m_timedOutContributors.insert_or_assign(id, state);
    }

    /// A timed-out id reports again. If the period's first report on the id (before any
    /// takeover within the period, whose displaced report is already in the pending totals)
    /// continues the timed-out process, that newer report replaces the old one in the totals;
    /// otherwise the id went to a new process and the old one ended for good.
    void resume(unsigned int id, const ContributorState& paused, Duration firstToken,
                const Contribution& latest, const Duration* displacedFirstToken)
    {
        const Contribution& last = paused.contribution;
        const bool sameProcess =
            displacedFirstToken != nullptr
                ? last.keepAliveToken <= *displacedFirstToken
                : last.keepAliveToken <= firstToken && mayContinue(latest.metric, last.metric);
        if (sameProcess) {
            debugLine(m_debugLogger, "{}:     Contributor ID {} is back after timing out: {}",
                      AGGREGATE, id, printState(paused));
            return;
        }
        debugLine(m_debugLogger,
                  "{}:     Contributor ID {} reused after timing out! Old contribution ended: {}",
                  AGGREGATE, id, printState(paused));
        m_timedOut.add(last.metric);
    }

    static std::string printContribution(const Contribution& c)
    {
        return fmt::format(R"~({{"keepAliveToken": {}, "metric": {}}})~", c.keepAliveToken,
                           c.metric);
    }
    static std::string printState(const ContributorState& s)
    {
        return fmt::format(R"~({{"lastSeen": "{}", "contribution": {}}})~", s.lastSeen,
                           printContribution(s.contribution));
    }
    static std::string printValue(const Contribution& c) { return printContribution(c); }
    static std::string printValue(const ContributorState& s) { return printState(s); }

    template <typename Map>
    static std::string printMap(const Map& map)
    {
        std::string text;
        const char* separator = "";
        for (const auto& [id, value] : map) {
            text += fmt::format("{}\"{}\": {}", separator, id, printValue(value));
            separator = ", ";
        }
        return text;
    }

    DebugLogger m_debugLogger;
    const Duration m_agingPeriod;

    std::mutex m_mutex;
    // Guarded by m_mutex: the current period.
    std::unordered_map<unsigned int, Contribution> m_contributions;
    std::unordered_map<unsigned int, Duration> m_firstTokens;
    /// Per id taken over within the period: the first token of the process the period began
    /// with.
    std::unordered_map<unsigned int, Duration> m_displacedFirstTokens;
    Result m_pendingTimedOut;

    // The aggregating thread's own.
    /// Contributors known to have ended.
    Result m_timedOut;
    /// Contributors that timed out and may still come back; counted in the totals too.
    std::unordered_map<unsigned int, ContributorState> m_timedOutContributors;
    std::unordered_map<unsigned int, ContributorState> m_contributors;
};

} // namespace osmetrics
