// What the span export reads from a sub-path: the capture-reasons span attribute.

#include <correlation/subpath/SubPath.h>

#include <correlation/Correlation.h>
#include <correlation/node/Attributes.h>
#include <correlation/subpath/TraceCaptureReason.h>

namespace correlation {

const std::shared_ptr<const Attribute>& SubPath::getTraceCaptureReasonsAttribute()
{
    if (!m_traceCaptureReasonsAttributeBuilt) {
        m_traceCaptureReasonsAttribute = TraceCaptureReason::sharedAttribute(m_traceCaptureReason);
        m_traceCaptureReasonsAttributeBuilt = true;
    }
    return m_traceCaptureReasonsAttribute;
}

void SubPath::applyFixedCaptureReason(const Correlation& correlation)
{
    // -1 means no fixed exponent: then the reason stays ATM.
    const std::int32_t fixedExponent = correlation.config().current().fixedAgentExponent.get();
    if (fixedExponent >= 0 && fixedExponent <= 7 && isRoot() &&
        m_traceCaptureReason.toUint64() == TraceCaptureReason::ATM && !hasCreatedOutgoingLink()) {
        m_traceCaptureReason = TraceCaptureReason::fromFlags(TraceCaptureReason::FIXED);
        m_traceCaptureReasonsAttributeBuilt = false;
        m_traceCaptureReasonsAttribute.reset();
    }
}

} // namespace correlation
