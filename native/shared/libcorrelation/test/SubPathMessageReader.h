#pragma once

// Reading the sub-path messages a sending cycle hands over: a visitor that keeps their bytes,
// and lookups over the fields the test wire reader decodes.

#include "../../libprotostream/test/WireReader.h"

#include <correlation/Handles.h>
#include <correlation/ISubPathMessageVisitor.h>
#include <correlation/attachments/Attachment.h>
#include <correlation/node/Node.h>
#include <correlation/node/NodeProcessor.h>
#include <correlation/node/NodeSerializationContext.h>

#include <protostream/OutputBuffer.h>
#include <protostream/subpath/SubPathProtocol.proto.h>

#include <agent/communication/SendContext.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace correlationtest {

struct Received {
    std::string bytes;
    agent::communication::SendContext sendContext;
    std::int32_t tagId = 0;
    correlation::HTrelline handle = 0;
    std::int32_t sequence = 0;
    /// Whether the message's buffer had an owner.
    bool owned = false;

    std::vector<wire::Field> fields() const { return wire::parse(bytes); }
};

class RecordingVisitor final : public correlation::ISubPathMessageVisitor {
public:
    std::vector<Received> messages;
    std::uint32_t notSent = 0;

    void visit(const agent::communication::SendContext& sendContext,
                      correlation::SubPathMessage& message) override
    {
        Received r;
        r.bytes.assign(static_cast<const char*>(message.data()), message.size());
        r.sendContext = sendContext;
        r.tagId = message.tagId;
        r.handle = message.handle;
        r.sequence = message.sequence;
        r.owned = message.owner != nullptr;
        messages.push_back(std::move(r));
    }
    void onMessagesNotSent(std::uint32_t count) override { notSent += count; }
    void wakeUp() override {}
};

inline std::vector<std::uint32_t> numbers(const std::vector<wire::Field>& fields)
{
    std::vector<std::uint32_t> out;
    for (const wire::Field& f : fields) {
        out.push_back(f.number);
    }
    return out;
}

inline const wire::Field* find(const std::vector<wire::Field>& fields, std::uint32_t number)
{
    for (const wire::Field& f : fields) {
        if (f.number == number) {
            return &f;
        }
    }
    return nullptr;
}

inline std::vector<wire::Field> all(const std::vector<wire::Field>& fields, std::uint32_t number)
{
    std::vector<wire::Field> out;
    for (const wire::Field& f : fields) {
        if (f.number == number) {
            out.push_back(f);
        }
    }
    return out;
}

/// The fields of a node message holding only the attachment's record, written in one pass.
inline std::vector<wire::Field> nodeWithRecord(correlation::Correlation& core,
                                               correlation::Attachment& attachment, bool final,
                                               correlation::NodeLoggingContent* logging = nullptr)
{
    protostream::OutputBuffer buffer(4096);
    {
        protostream::protocols::messages::NodeMessageEncoder encoder(buffer);
        correlation::Node node;
        correlation::NodeProcessingContext processing;
        agent::communication::SendContext send;
        correlation::NodeSerializationContext context(core, processing, node, &encoder, send,
                                                      logging, final);
        attachment.toProtobufOutputStream(context);
    }
    return wire::parse(wire::finished(buffer));
}

} // namespace correlationtest
