#pragma once

// What the tag tests (and the tag fuzz target) share: this agent's tenant and cluster, its
// outgoing ids, reading incoming texts, and writing a link everywhere the sending writes it.

#include <correlation/linking/IncomingTags.h>
#include <correlation/linking/Link.h>
#include <correlation/linking/ZemboLinkBase.h>

#include <agent/communication/SendContext.h>
#include <basics/string/Hex.h>
#include <protostream/OutputBuffer.h>
#include <protostream/subpath/SubPathProtocol.proto.h>
#include <util/checksum/Checksum.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace linktagtest {

constexpr std::int32_t TENANT = 0x1a;
constexpr std::int32_t CLUSTER = 0x2b;

/// Tag id 5, server id 9, agent id 0xabc of this agent's tenant and cluster.
inline correlation::ZemboLinkBase::OutgoingTagIds ownTagIds()
{
    return {5, 9, 0xabc, CLUSTER, TENANT};
}

/// The link of incoming texts (null texts are absent), as a path start reads them.
inline std::unique_ptr<correlation::Link> readTextTags(const char* vendor,
                                                       const char* traceParent = nullptr,
                                                       const char* traceState = nullptr)
{
    correlation::IncomingTags tags;
    tags.vendorTag = vendor;
    tags.traceParent = traceParent;
    tags.traceState = traceState;
    return correlation::Link::fromIncomingTags(TENANT, CLUSTER, tags);
}

/// The link of an incoming binary tag.
inline std::unique_ptr<correlation::Link> readBinaryTag(const std::string& bytes)
{
    return correlation::Link::fromBlob(
        TENANT, CLUSTER, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

/// An ra4 text payload of the given fields (id and type letter, value text) with its checksum,
/// which matches unless `sumDelta` spoils it.
inline std::string fields(const std::vector<std::pair<std::string, std::string>>& list,
                          int sumDelta = 0)
{
    std::string body;
    for (const auto& [idAndType, value] : list) {
        body += ';' + idAndType + value;
    }
    const auto sum =
        static_cast<std::uint16_t>(util::checksum::compute(body.data(), body.size()) + sumDelta);
    const char bytes[2] = {static_cast<char>(sum >> 8), static_cast<char>(sum & 0xff)};
    return ';' + basics::string::toHex(std::string_view(bytes, 2)) + body;
}

/// Writes the link into the sub-path metadata, into a link node of each version, and its
/// dispatching attributes for the keys 1 and 2 (refusals by exception are expected).
inline void writeLinkMessages(const correlation::Link& link)
{
    protostream::OutputBuffer buffer(64);
    {
        protostream::protocols::messages::SubPathMetaDataMessageEncoder meta(buffer);
        link.fillProtostream(meta);
    }
    for (const auto version :
         {correlation::LinkNodeVersion::V0, correlation::LinkNodeVersion::V1}) {
        protostream::protocols::messages::NodeMessageEncoder node(buffer);
        link.fillProtostream(version, node);
    }
    agent::communication::SendContext context;
    for (const correlation::DispatchingAttributeKey key : {1, 2}) {
        try {
            link.addTo(key, context);
        } catch (const std::exception&) {
            // A forwarded blob of its type byte alone, or an outgoing IMS tag.
        }
    }
}

} // namespace linktagtest
