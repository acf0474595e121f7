#include <technology/python/tracing/PythonCorrelation.h>

#include <correlation/Correlation.h>
#include <util/ccsid/Ccsid.h>

namespace technology::python::tracing {

util::HashableString PythonCorrelation::convertString(const char* text, std::size_t length,
                                                      std::optional<std::int32_t> limit) const
{
    if (text == nullptr) {
        length = 0;
    }
    // Limit 0 asks the core for its standard limit.
    return correlation->createHashableString(util::ccsid::UTF8, text, length, limit.value_or(0));
}

} // namespace technology::python::tracing
