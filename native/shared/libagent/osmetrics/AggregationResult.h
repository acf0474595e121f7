#pragma once

#include <fmt/format.h>

#include <cstdint>

namespace osmetrics {

/// The sums of one aggregation over contributors: the active ones, and every one that ever
/// left the active set.
template <typename Metric>
class AggregationResult {
public:
    /// Active contributors plus every contributor that ever left.
    std::uint64_t total() const noexcept { return m_total; }
    /// Contributors active after the aggregation.
    std::uint64_t active() const noexcept { return m_active; }
    const Metric& metricTotal() const noexcept { return m_metricTotal; }
    const Metric& metricActive() const noexcept { return m_metricActive; }

    /// Counts one more contributor and adds its metric to the total.
    void add(const Metric& metric)
    {
        ++m_total;
        m_metricTotal += metric;
    }
    /// Adds another result's count and total.
    void addTotals(const AggregationResult& other)
    {
        m_total += other.m_total;
        m_metricTotal += other.m_metricTotal;
    }
    void setActive(std::uint64_t active, const Metric& metricActive)
    {
        m_active = active;
        m_metricActive = metricActive;
    }

private:
    std::uint64_t m_total = 0;
    std::uint64_t m_active = 0;
    Metric m_metricTotal{};
    Metric m_metricActive{};
};

} // namespace osmetrics

template <typename Metric>
struct fmt::formatter<osmetrics::AggregationResult<Metric>> {
    constexpr auto parse(fmt::format_parse_context& ctx) -> decltype(ctx.begin())
    {
        return ctx.begin();
    }
    template <typename FormatContext>
    auto format(const osmetrics::AggregationResult<Metric>& r, FormatContext& ctx) const
        -> decltype(ctx.out())
    {
        return fmt::format_to(
            ctx.out(),
            R"~({{"total()": {}, "active()": {}, "metricTotal()": {}, "metricActive()": {}}})~",
            r.total(), r.active(), r.metricTotal(), r.metricActive());
    }
};
