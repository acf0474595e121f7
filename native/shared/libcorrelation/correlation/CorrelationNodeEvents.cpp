// The attachments of a path's nodes as the API reaches them.

#include <correlation/Correlation.h>

#include <correlation/AttachmentValue.h>
#include <correlation/subpath/SubPath.h>

namespace correlation {

Attachment* Correlation::getNodeAttachmentForApi(SubPath*, const AttachmentCreationContext&,
                                                 std::int32_t)
{
    return nullptr;
}

bool Correlation::setCurrentNodeAutosensorField(SubPath*, const AttachmentValue&, std::uint32_t)
{
    return false;
}

} // namespace correlation
