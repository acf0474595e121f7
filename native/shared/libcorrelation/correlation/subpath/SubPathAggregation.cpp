// The aggregation state of a sub-path.

#include <correlation/subpath/SubPath.h>

#include <correlation/Correlation.h>

#include <algorithm>
#include <limits>

namespace correlation {

Aggregator* SubPath::getAggregationState(Correlation& correlation)
{
    if (!correlation.startupConfig().nodeAggregation) {
        return m_aggregator.get();
    }
    // A pooled path keeps its state; the limit follows the configuration.
    const auto maxDistinct = static_cast<std::uint16_t>(
        std::min<std::uint32_t>(correlation.config().current().maxAggregationsPerNodeSequence.get(),
                                std::numeric_limits<std::uint16_t>::max()));
    if (!m_aggregator) {
        m_aggregator = std::make_unique<Aggregator>(maxDistinct);
    } else {
        m_aggregator->setMaxDistinct(maxDistinct);
    }
    // The switches this path was started with: a pooled path's aggregator served another.
    m_aggregator->setFeatureControl(FeatureControl(m_optionalPathData.parameterBits));
    return m_aggregator.get();
}

void SubPath::resetAggregation() noexcept
{
    if (m_aggregator) {
        m_aggregator->reset(0);
    }
}

} // namespace correlation
