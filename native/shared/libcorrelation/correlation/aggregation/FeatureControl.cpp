/*
 * Renders the switches of a sub-path as one line of text; the default set shows TRUE for all but
 * ASYNC_AS.
 */
#include <correlation/aggregation/FeatureControl.h>

#include <fmt/format.h>

namespace correlation {

std::string FeatureControl::toString() const
{
    const auto text = [this](std::uint32_t feature) {
        return isEnabled(feature) ? "TRUE" : "FALSE";
    };
    return fmt::format("FeatureControl(DB={}, EXCPT={}, LOG={}, CQL={}, ASYNC_AS={})", text(DB),
                       text(EXCPT), text(LOG), text(CQL), text(ASYNC_AS));
}

} // namespace correlation
