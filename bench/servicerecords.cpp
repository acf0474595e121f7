// Writing the records of the service and application kinds into a node message: a log event
// with message masking off and on (the masked copy is made per write), and a Lambda service
// record whose names come from its ARN.

#include "PathCore.h"

#include <CorrelationTestSupport.h>
#include <agent/communication/SendContext.h>
#include <correlation/AttachmentValue.h>
#include <correlation/Correlation.h>
#include <correlation/attachments/ApplicationAttachments.h>
#include <correlation/attachments/ServiceAttachments.h>
#include <correlation/node/Node.h>
#include <correlation/node/NodeProcessor.h>
#include <correlation/node/NodeSerializationContext.h>

#include <protostream/OutputBuffer.h>
#include <protostream/subpath/SubPathProtocol.proto.h>

#include <util/NoLog.h>
#include <util/RuntimeConfig.h>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

struct Core : benchsupport::CorrelationCore {
    explicit Core(bool masking)
        : CorrelationCore([masking](util::RuntimeConfig& options) {
              options.setBoolean("correlation.masking.url.email", masking, 100, false);
              options.setInteger("correlation.masking.url.maskedNumberMinDigits", masking ? 4 : 0,
                                100, false);
          })
    {
    }
};

/// One final pass of a node that holds only the attachment.
void writeRecord(correlation::Correlation& core, correlation::Attachment& attachment,
                 protostream::OutputBuffer& buffer)
{
    benchsupport::writeNodeRecord(core, attachment, buffer, true);
}

void BM_LoggingRecord(benchmark::State& state)
{
    Core c(state.range(0) != 0);
    correlation::LoggingAttachment logging;
    logging.setField(*c.core, 0,
                     correlation::AttachmentValue::string(util::HashableString(
                         "refund of 129.90 to bob@example.com for order 20231207 failed")));
    logging.setField(*c.core, 1,
                     correlation::AttachmentValue::string(util::HashableString("billing")));
    logging.setField(*c.core, 3,
                     correlation::AttachmentValue::string(util::HashableString("WARNING")));
    protostream::OutputBuffer buffer(4096);
    for (auto _ : state) {
        writeRecord(*c.core, logging, buffer);
        benchmark::ClobberMemory();
    }
    state.SetLabel(state.range(0) != 0 ? "masking on" : "masking off");
}
BENCHMARK(BM_LoggingRecord)->Arg(0)->Arg(1);

void BM_LambdaServiceRecordFromArn(benchmark::State& state)
{
    Core c(false);
    const correlation::AttachmentValue arn = correlation::AttachmentValue::string(
        util::HashableString("arn:aws:lambda:eu-west-1:123456789012:function:resize:live"));
    protostream::OutputBuffer buffer(4096);
    for (auto _ : state) {
        // The final pass keeps the completed names, so each round starts from the ARN alone.
        correlation::AwsLambdaServiceAttachment lambda;
        lambda.setField(*c.core, 1, arn);
        writeRecord(*c.core, lambda, buffer);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_LambdaServiceRecordFromArn);

} // namespace
