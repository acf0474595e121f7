#include <mqcomm/MQMessage.h>

#include <cstring>

namespace mqcomm {

std::vector<uint8_t> MQManagementMessage::getData()
{
    std::vector<uint8_t> data(MAGIC.begin(), MAGIC.end());
    data.push_back(static_cast<uint8_t>(_version));
    data.push_back(static_cast<uint8_t>(_type));
    return data;
}

MQRegularMessage::MQRegularMessage(const void* data, std::size_t size)
    : MQMessage(TYPE_REGULAR, KIND_REGULAR),
      _data(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size)
{
}

} // namespace mqcomm
