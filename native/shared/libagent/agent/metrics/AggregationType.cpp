#include <agent/metrics/AggregationType.h>
#include <agent/metrics/detail/EnumText.h>

namespace agent::metrics {

std::string AggregationType::toString(std::int64_t value)
{
    switch (value) {
    case AVERAGE:
        return "AVERAGE";
    case MAX:
        return "MAX";
    case MIN:
        return "MIN";
    case SUM:
        return "SUM";
    default:
        return detail::unknownEnumText("agent::metrics::AggregationType::Enum", value);
    }
}

} // namespace agent::metrics
