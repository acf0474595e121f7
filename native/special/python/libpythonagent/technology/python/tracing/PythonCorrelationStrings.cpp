/*
 * Gives PythonCorrelation its string conversions and string caching by forwarding each call to an
 * AttachmentOperations built for the tracing core. The layer keeps the state; the operations
 * object lasts for a single call.
 */
#include <technology/python/tracing/AttachmentOperations.h>
#include <technology/python/tracing/PythonCorrelation.h>

#include <correlation/Correlation.h>
#include <util/AgentLog.h>

namespace technology::python::tracing {

namespace {

// Dereferences layer.correlation, so the layer must have its core before any of these methods is
// called. The warning state is passed by address, so what one call records there is still in the
// layer for the next.
AttachmentOperations<correlation::Correlation> textOperations(const PythonCorrelation& layer)
{
    return {*layer.correlation, layer.log, layer.flags, &layer.limitWarnings, layer.debugSwitch};
}

} // namespace

util::HashableString PythonCorrelation::convertString(const char* text, std::size_t length,
                                                      std::optional<std::int32_t> limit) const
{
    return textOperations(*this).convertString(text, length, limit);
}

util::HashableString PythonCorrelation::convertWebRequestString(const char* text,
                                                                std::size_t length) const
{
    return textOperations(*this).convertWebRequestString(text, length);
}

util::HashableString PythonCorrelation::convertStringPyLim(const char* text, std::size_t length,
                                                           std::int32_t limit) const
{
    return textOperations(*this).convertStringPyLim(text, length, limit);
}

void PythonCorrelation::cacheString(const util::HashableString& text,
                                    std::size_t minimumLength) const
{
    textOperations(*this).cacheString(text, minimumLength);
}

} // namespace technology::python::tracing
