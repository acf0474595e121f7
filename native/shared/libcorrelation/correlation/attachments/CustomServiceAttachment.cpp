#include <correlation/attachments/CustomServiceAttachment.h>

#include <correlation/LoggingFacilities.h>
#include <correlation/node/NodeSerializationContext.h>

#include <protostream/attachment/CustomServiceAttachment.proto.h>
#include <protostream/subpath/SubPathProtocol.proto.h>

#include <basics/hash/MurmurHash.h>

#include <fmt/format.h>

#include <array>

namespace correlation {

std::string CustomServiceAttachment::toString() const
{
    return fmt::format("serviceid={}, servicename={}, servicemethod={}",
                       logging::getCapturedStringText(m_serviceId),
                       logging::getCapturedStringText(m_serviceName),
                       logging::getCapturedStringText(m_serviceMethod));
}

std::uint64_t CustomServiceAttachment::serviceHash() const noexcept
{
    const std::array<std::uint64_t, 3> keys = {m_serviceId.getHash(), m_serviceName.getHash(),
                                               m_serviceMethod.getHash()};
    return basics::hash::murmurHash64A(keys.data(), sizeof keys, basics::hash::MURMUR_SEED);
}

std::uint64_t CustomServiceAttachment::getAggregationHash(const Correlation&) const
{
    return serviceHash();
}

sampling::SamplingKey CustomServiceAttachment::getSamplingKey() const
{
    sampling::SamplingKey key;
    key.hash = serviceHash();
    return key;
}

void CustomServiceAttachment::toProtobufOutputStream(NodeSerializationContext& context)
{
    // Back to front: on the wire the id comes first.
    auto message = context.nodeEncoder->startCustomService();
    message.writeServiceMethod(m_serviceMethod);
    message.writeCustomServiceName(m_serviceName);
    message.writeServiceName(m_serviceId);
    message.close();
    m_serviceId = util::HashableString();
    m_serviceName = util::HashableString();
    m_serviceMethod = util::HashableString();
}

} // namespace correlation
