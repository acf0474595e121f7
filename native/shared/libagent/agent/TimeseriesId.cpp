#include <agent/TimeseriesId.h>
#include <agent/metrics/detail/EnumText.h>

#include <algorithm>
#include <array>

namespace agent {

namespace timeseriesid {

#define ZQ_TIMESERIES_ID_ENTRY(name, value) TimeseriesId::Entry{value, #name},
constexpr std::array ENTRIES{ZQ_TIMESERIES_ID_TABLE(ZQ_TIMESERIES_ID_ENTRY)};
#undef ZQ_TIMESERIES_ID_ENTRY

static_assert(std::adjacent_find(ENTRIES.begin(), ENTRIES.end(),
                                 [](const auto& a, const auto& b) { return a.value >= b.value; }) ==
                  ENTRIES.end(),
              "the timeseries id table must strictly ascend (lookups search it by halves)");

} // namespace timeseriesid

std::span<const TimeseriesId::Entry> TimeseriesId::entries() noexcept
{
    return timeseriesid::ENTRIES;
}

std::string_view TimeseriesId::name(std::int64_t value) noexcept
{
    const auto& entries = timeseriesid::ENTRIES;
    const auto found =
        std::lower_bound(entries.begin(), entries.end(), value,
                         [](const Entry& entry, std::int64_t v) { return entry.value < v; });
    if (found == entries.end() || found->value != value) {
        return {};
    }
    return found->name;
}

std::string TimeseriesId::toString(std::int64_t value)
{
    const std::string_view known = name(value);
    if (!known.empty()) {
        return std::string(known);
    }
    return metrics::detail::unknownEnumText("agent::TimeseriesId::Enum", value);
}

} // namespace agent
