#include <agent/communication/DispatchingTypes.h>

#include <util/protobuf/ProtobufUtil.h>

namespace agent::communication {

const char* contentTypeName(int contentType) noexcept
{
    return util::protobuf::getEnumValueName(&protocols__dispatching__content__type__descriptor,
                                            contentType);
}

} // namespace agent::communication
