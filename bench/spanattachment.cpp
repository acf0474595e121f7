// The span attachment: an attribute given as a key call and a value call, and one record of a
// node's last pass holding 32 attributes and 128 events (what a busy instrumented span sends).

#include "PathCore.h"

#include <CorrelationTestSupport.h>
#include <correlation/AttachmentValue.h>
#include <correlation/Correlation.h>
#include <correlation/attachments/SpanAttachment.h>
#include <correlation/node/Node.h>
#include <correlation/node/NodeProcessor.h>
#include <correlation/node/NodeSerializationContext.h>

#include <protostream/OutputBuffer.h>
#include <protostream/subpath/SubPathProtocol.proto.h>

#include <agent/communication/SendContext.h>
#include <util/NoLog.h>
#include <util/RuntimeConfig.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

using Core = benchsupport::CorrelationCore;

using correlation::SpanAttachment;

void BM_SpanAttributeKeyAndValue(benchmark::State& state)
{
    Core c;
    const correlation::AttachmentValue key =
        correlation::AttachmentValue::string(util::HashableString("http.request.method"));
    const correlation::AttachmentValue value =
        correlation::AttachmentValue::string(util::HashableString("GET"));
    auto span = std::make_unique<SpanAttachment>();
    span->applyCorrelationSettings(*c.core);
    for (auto _ : state) {
        if (span->attributes().size() == SpanAttachment::MAX_ENTRIES) {
            state.PauseTiming();
            span = std::make_unique<SpanAttachment>();
            span->applyCorrelationSettings(*c.core);
            state.ResumeTiming();
        }
        span->setField(*c.core, SpanAttachment::SPAN_ATTRIBUTE_KEY, key);
        span->setField(*c.core, 5, value);
    }
}
BENCHMARK(BM_SpanAttributeKeyAndValue);

void BM_SpanAttachmentFinalRecord(benchmark::State& state)
{
    Core c;
    const correlation::AttachmentValue value = correlation::AttachmentValue::integer(7);
    std::vector<correlation::AttachmentValue> keys;
    for (int i = 0; i < 32; ++i) {
        keys.push_back(correlation::AttachmentValue::string(
            util::HashableString("attribute." + std::to_string(i))));
    }
    protostream::OutputBuffer buffer(1 << 20);
    correlation::Node node;
    correlation::NodeProcessingContext processing;
    agent::communication::SendContext send;
    std::size_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        SpanAttachment span;
        span.applyCorrelationSettings(*c.core);
        for (const correlation::AttachmentValue& key : keys) {
            span.setField(*c.core, SpanAttachment::SPAN_ATTRIBUTE_KEY, key);
            span.setField(*c.core, 3, value);
        }
        for (int i = 0; i < 128; ++i) {
            correlation::SpanEvent event;
            event.name = util::HashableString("retry");
            event.time = i * 1000;
            span.addEvent(std::move(event));
        }
        buffer.clear();
        state.ResumeTiming();
        {
            protostream::protocols::messages::NodeMessageEncoder encoder(buffer);
            correlation::NodeSerializationContext context(*c.core, processing, node, &encoder, send,
                                                          nullptr, true);
            span.toProtobufOutputStream(context);
        }
        bytes = buffer.size();
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SpanAttachmentFinalRecord);

} // namespace
