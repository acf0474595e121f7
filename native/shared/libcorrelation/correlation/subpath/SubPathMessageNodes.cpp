// The nodes of a sub-path message: which nodes go into it, their indexes, and their writing.

#include <correlation/subpath/SubPath.h>

#include <correlation/Correlation.h>
#include <correlation/subpath/LocalPathControlContext.h>

#include <protostream/subpath/SubPathProtocol.proto.h>

namespace correlation {

void SubPath::prepareNodes(Correlation& correlation, LocalPathControlContext& context)
{
    static_cast<void>(correlation);
    context.final = isCompleted();
    context.nodeCount = 0;
}

bool SubPath::writeNodeList(Correlation& correlation, LocalPathControlContext& context,
                            protostream::protocols::messages::SubPathMessageEncoder& encoder)
{
    static_cast<void>(correlation);
    static_cast<void>(encoder);
    return context.nodes != nullptr && context.nodes->size() >= context.nodeCount;
}

bool SubPath::isDroppableLocalPath(std::int64_t now) const
{
    static_cast<void>(now);
    return false;
}

void SubPath::commitSentNodes(LocalPathControlContext& context) noexcept
{
    context.sentFinal.clear();
}

} // namespace correlation
