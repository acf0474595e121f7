#include <agent/communication/FileUploadMessages.h>

#include <util/protobuf/ProtobufUtil.h>

namespace agent::communication::fileupload {

const char* errorCodeName(std::int32_t code) noexcept
{
    return util::protobuf::getEnumValueName(&protocols__messages__filehandling__error__code__descriptor,
                                            code);
}

const char* fileTypeName(std::int32_t fileTypeId) noexcept
{
    return util::protobuf::getEnumValueName(&protocols__messages__filetypeid__descriptor,
                                            fileTypeId);
}

} // namespace agent::communication::fileupload
