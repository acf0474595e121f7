/*
 * Maps node type numbers to names and attachment types to span-kind priorities, and hands
 * span-kind proposals to the node. An attachment's proposal runs through the header's template,
 * which looks up the priority here and ends in chooseSpanKind; the node itself decides in
 * proposeSpanKind.
 */
#include <correlation/node/NodeClassification.h>

namespace correlation {

const char* getNodeTypeName(std::uint32_t nodeType) noexcept
{
    // The numbering has gaps: 6 to 9 and 14 to 19, for example, end in "Unknown". The results are
    // string literals, so the caller frees nothing.
    switch (nodeType) {
    case 0:
        return "None";
    case 1:
        return "Database";
    case 2:
        return "AsyncCall";
    case 3:
        return "FileSystemAccess";
    case 4:
        return "NetworkCommunication";
    case 5:
        return "AspNetLifecycleEvents";
    case 10:
        return "WebRequest";
    case 11:
        return "ApacheModuleHook";
    case 12:
        return "NginxModuleHandler";
    case 13:
        return "IISModuleTracing";
    case 20:
        return "PhpCompilation";
    case 21:
        return "PhpExecution";
    case 22:
        return "DotNetAspNet";
    case 23:
        return "DotNetAspNetCore";
    case 24:
        return "DotNetOwin";
    case 25:
        return "DotNetAsyncAwait";
    case 26:
        return "DotNetServiceFabricRemoting";
    case 27:
        return "DotNetHttpSelfHost";
    default:
        return "Unknown";
    }
}

std::uint8_t spankind::attachmentPriority(std::uint32_t attachmentTypeId) noexcept
{
    // Type 92 (priority 3) therefore displaces a kind proposed by type 119 (1), but gives way to
    // type 30 (4).
    switch (attachmentTypeId) {
    case 30:
        return PRIORITY_MESSAGING_CLIENT;
    case 92:
        return PRIORITY_REMOTE_CALL_CLIENT;
    case 119:
        return PRIORITY_FAAS_INVOCATION;
    default:
        return PRIORITY_OTHER_ATTACHMENT;
    }
}

bool chooseSpanKind(Node& node, std::int32_t kind, std::uint8_t priority) noexcept
{
    return node.proposeSpanKind(kind, priority);
}

bool chooseSpanKindFromAttachment(Node& node, const Attachment& attachment) noexcept
{
    return chooseSpanKindFromAttachment(node, static_cast<std::uint32_t>(attachment.getType()),
                                        [&] { return attachment.getSpanKind(); });
}

} // namespace correlation
