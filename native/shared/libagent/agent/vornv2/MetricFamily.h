#pragma once

#include <vornv2/Dimensions.h>
#include <vornv2/Kvp.h>
#include <vornv2/Metadata.h>
#include <vornv2/Metric.h>
#include <vornv2/MetricBuilder.h>

#include <boost/container_hash/hash.hpp>

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace util {
class Log;
} // namespace util

namespace agent::vornv2 {

namespace detail {

template <typename T>
::vornv2::Kvp familyDimensionValue(const T& value)
{
    return ::vornv2::Kvp(value);
}

/// An absent value leaves the dimension out of the series' lines.
inline ::vornv2::Kvp familyDimensionValue(const std::optional<std::string>& value)
{
    return value ? ::vornv2::Kvp(*value) : ::vornv2::Kvp(::vornv2::Unset{});
}

} // namespace detail

/// One metric key with fixed dimension keys: one vornv2::Metric per distinct tuple of dimension
/// values, made on first use. Series are never dropped: a series whose tuple no longer occurs
/// (a process that ended) keeps no payload after the next clear and writes no line. The family
/// has no lock; its provider drives it from the module's task.
template <typename... Values>
class MetricFamily {
public:
    static constexpr std::size_t DIMENSIONS = sizeof...(Values);
    using Key = std::tuple<Values...>;
    using Names = std::array<std::string_view, DIMENSIONS>;

    /// Throws vornv2::Exception when the key is not a valid non-billable metric key.
    MetricFamily(util::Log* log, std::shared_ptr<::vornv2::VornV2Options> options,
                 ::vornv2::Type type, std::string_view key, Names dimensionNames)
        : m_names(dimensionNames),
          m_builder(log, std::move(options), type, key, ::vornv2::type::NonBillable{})
    {
    }

    /// Adds the value at the time point to the series of the tuple (no OS-clock time point).
    /// Throws what the line model throws (a value that is not finite).
    void add(const Key& values, ::vornv2::Metric::TimePoint timePoint, double value)
    {
        auto found = m_series.find(values);
        if (found == m_series.end()) {
            setDimensions(values, std::index_sequence_for<Values...>{});
            found = m_series.emplace(values, m_builder.build()).first;
        }
        found->second.addPayload(value, timePoint);
    }

    /// The lines of every series (none for a series without payloads), in map order.
    void composeMetrics(std::back_insert_iterator<std::string> out) const
    {
        for (const auto& [values, metric] : m_series) {
            out = fmt::format_to(out, "{}", metric);
        }
    }

    void clearPayloads() noexcept
    {
        for (auto& [values, metric] : m_series) {
            metric.clearPayloads();
        }
    }

    void reset() noexcept
    {
        for (auto& [values, metric] : m_series) {
            metric.reset();
        }
    }

    /// Key and type only, without dimensions.
    ::vornv2::Metadata metadata() const { return ::vornv2::Metadata(m_builder); }

    const ::vornv2::MetricBuilder& builder() const noexcept { return m_builder; }
    const Names& dimensionNames() const noexcept { return m_names; }
    std::size_t seriesCount() const noexcept { return m_series.size(); }
    /// Null when the tuple never occurred.
    const ::vornv2::Metric* find(const Key& values) const
    {
        const auto found = m_series.find(values);
        return found == m_series.end() ? nullptr : &found->second;
    }

private:
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept { return boost::hash_value(key); }
    };

    template <std::size_t... I>
    void setDimensions(const Key& values, std::index_sequence<I...> /*unused*/)
    {
        (m_builder.addDimension(::vornv2::DimensionTarget::own, m_names[I],
                                detail::familyDimensionValue(std::get<I>(values)), m_builder.keyHandler(),
                                m_builder.dataHandler()),
         ...);
    }

    Names m_names;
    ::vornv2::MetricBuilder m_builder;
    std::unordered_map<Key, ::vornv2::Metric, KeyHash> m_series;
};

} // namespace agent::vornv2
