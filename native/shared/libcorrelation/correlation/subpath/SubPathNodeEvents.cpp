// The operations of a sub-path on its current and root node: attributes, span events and
// span links.

#include <correlation/subpath/SubPath.h>

#include <correlation/Correlation.h>

#include <util/Log.h>

namespace correlation {

namespace {
const char* const NO_CURRENT_NODE = "No current open node";
const char* const NO_NODES = "Path has no nodes";
} // namespace

util::Result SubPath::addCurrentNodeResourceAttribute(util::HashableString, CaptureValue)
{
    return util::Result(NO_CURRENT_NODE);
}

util::Result SubPath::addCurrentNodeResourceAttributes(const ResourceAttributes&)
{
    return util::Result(NO_CURRENT_NODE);
}

util::Result SubPath::addRootNodeResourceAttributes(const ResourceAttributes&)
{
    return util::Result(NO_NODES);
}

util::Result SubPath::addCurrentNodeSpanAttributes(const SpanAttributes&)
{
    return util::Result(NO_CURRENT_NODE);
}

bool SubPath::addSpanLinkToCurrentNode(Correlation& correlation, const SpanLink&)
{
    if (correlation.shallLogWarning()) {
        util::Log::logFormatted(
            &correlation.log(), util::Log::LEVEL_WARNING,
            "addSpanLinkToCurrentNode: SpanLink can't be added, no open Node existing {}",
            getDebugString());
    }
    return false;
}

bool SubPath::appendCurrentNodeSpanLink(Correlation& correlation, const SpanLink&)
{
    if (correlation.shallLogWarning()) {
        util::Log::logFormatted(
            &correlation.log(), util::Log::LEVEL_WARNING,
            "appendCurrentNodeSpanLink: SpanLink can't be added, no open Node existing {}",
            getDebugString());
    }
    return false;
}

bool SubPath::appendCurrentNodeSpanEvent(Correlation& correlation, SpanEvent&)
{
    if (correlation.shallLogWarning()) {
        util::Log::logFormatted(
            &correlation.log(), util::Log::LEVEL_WARNING,
            "appendCurrentNodeSpanEvent: SpanEvent couldn't be added, no open Node existing {}",
            getDebugString());
    }
    return false;
}

std::string SubPath::currentNodeDebugText()
{
    return {};
}

} // namespace correlation
