// The sampling steps of a path start, in their least form: no traffic management (exponent 0,
// every root path passes the gate) and no sampling controllers. The sampling area replaces
// these with the root-path gate, the controllers and the decision inherited from a link.

#include <correlation/Correlation.h>

#include <correlation/PathCreationContext.h>
#include <correlation/subpath/SubPath.h>

#include <util/Preconditions.h>

namespace correlation {

void Correlation::setupPathSampling(const PathCreationContext& context,
                                    const SubPathUniquePtr& path)
{
    UTIL_ASSERT_TEXT(path != nullptr, "path!=nullptr");
    path->setSubPathSampling(m_config.current().subPathSampling.get(), context.sensorId);
    if (path->isRoot()) {
        m_state->counters().increment(CorrelationState::ROOT_PATHS);
    }
    if (path->isIgnored()) {
        m_state->counters().increment(CorrelationState::PATHS_IGNORED);
        if (path->isRoot()) {
            m_state->counters().increment(CorrelationState::ROOT_PATHS_IGNORED);
        }
    }
}

std::int32_t Correlation::trafficManagementExponent() const noexcept
{
    return 0;
}

bool Correlation::allowRootPath() noexcept
{
    return true;
}

} // namespace correlation
