#pragma once

// Tracing cores on the test collaborators for the benchmarks: a bare one, whose options a
// benchmark may set first, and one with a started path and an attachment of the given kind for
// its next node.

#include <CorrelationTestSupport.h>
#include <correlation/Correlation.h>
#include <correlation/subpath/SubPath.h>
#include <correlation/subpath/SubPathAccessor.h>
#include <correlation/node/Node.h>
#include <correlation/node/NodeProcessor.h>
#include <correlation/node/NodeSerializationContext.h>

#include <agent/communication/SendContext.h>
#include <protostream/OutputBuffer.h>
#include <protostream/subpath/SubPathProtocol.proto.h>

#include <util/NoLog.h>
#include <util/RuntimeConfig.h>

#include <cstdint>
#include <functional>
#include <memory>

namespace benchsupport {

struct CorrelationCore : correlationtest::CorrelationCollaborators {
    explicit CorrelationCore(const std::function<void(util::RuntimeConfig&)>& configure = {})
    {
        if (configure) {
            configure(config);
        }
        core = build(config, correlation::CorrelationStartupConfig{}, log);
    }
    util::RuntimeConfig config;
    util::NoLog log;
    std::unique_ptr<correlation::Correlation> core;
};

struct PathCore : CorrelationCore {
    explicit PathCore(std::int32_t attachmentType)
    {
        correlation::SubPathUniquePtr owned = core->allocateSubPath();
        owned->setTagId(core->nextTagId());
        owned->start(*core, correlation::SubPath::Type::PATH, {});
        path = core->accessor().startPathProcessing(*core, 0, owned, false);
        attachment = core->getAttachment(path, 0, attachmentType,
                                         correlation::Correlation::ATTACHMENT_OF_NEXT_NODE, 0);
    }
    correlation::HTrelline path = 0;
    correlation::HAttachment attachment = 0;
};

/// One pass (final or not) of a node that holds only the attachment, written into the buffer.
inline void writeNodeRecord(correlation::Correlation& core, correlation::Attachment& attachment,
                            protostream::OutputBuffer& buffer, bool final)
{
    buffer.reset(4096);
    protostream::protocols::messages::NodeMessageEncoder encoder(buffer);
    correlation::Node node;
    correlation::NodeProcessingContext processing;
    agent::communication::SendContext send;
    correlation::NodeSerializationContext context(core, processing, node, &encoder, send, nullptr,
                                                  final);
    attachment.toProtobufOutputStream(context);
}

/// The exported enter: the next serial number, the caller's method, times measured here.
inline correlation::MethodNodeParameter enterParameter(correlation::Correlation& core)
{
    correlation::MethodNodeParameter p;
    p.serialNo = core.nextNodeSerialNo();
    p.methodValue = 1;
    p.methodId = 42;
    p.cpuTime = -1000;
    return p;
}

} // namespace benchsupport
