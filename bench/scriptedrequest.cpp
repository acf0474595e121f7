// One scripted web request through the tracing core, end to end: the path start, a handler with
// nine nested and sibling calls (ten method nodes), an SQL attachment with its statement on one
// of them, the path end and the sending cycle that writes the sub-path message. Reported per
// request.

#include <CorrelationTestSupport.h>

#include <correlation/AttachmentValue.h>
#include <correlation/ISubPathMessageVisitor.h>
#include <correlation/MethodNodeParameter.h>
#include <correlation/SendState.h>
#include <correlation/attachments/AttachmentKinds.h>
#include <correlation/subpath/ExternalPathData.h>
#include <correlation/subpath/OptionalPathData.h>

#include <agent/communication/MessageAllocator.h>
#include <agent/communication/SendContext.h>
#include <util/NoLog.h>
#include <util/RuntimeConfig.h>

#include <benchmark/benchmark.h>

#include <string_view>

namespace {

using correlation::Correlation;
using correlation::HTrelline;

class CountingVisitor final : public correlation::ISubPathMessageVisitor {
public:
    std::uint64_t messages = 0;
    std::uint64_t bytes = 0;
    void visit(const agent::communication::SendContext&,
                      correlation::SubPathMessage& message) override
    {
        ++messages;
        bytes += message.bytes.size();
    }
    void onMessagesNotSent(std::uint32_t) override {}
    void wakeUp() override {}
};

struct Core {
    util::RuntimeConfig config;
    correlation::CorrelationStartupConfig startup;
    util::NoLog log;
    correlationtest::CorrelationCollaborators collaborators;
    std::unique_ptr<Correlation> core;

    explicit Core(bool normalize)
    {
        config.setBoolean("debugEnableSqlNormalizationNative", normalize, 100, false);
        core = collaborators.build(config, startup, log);
        Correlation::InitializeArgs args;
        args.clusterId = 43;
        core->initialize(args);
    }

    std::uint32_t enter(HTrelline h, correlation::MethodId method)
    {
        correlation::MethodNodeParameter p;
        p.serialNo = core->nextNodeSerialNo();
        p.methodId = method;
        p.cpuTime = -1000;
        return core->methodEnter(h, p, false) ? p.serialNo : 0;
    }
    void exit(HTrelline h, std::uint32_t serial)
    {
        correlation::MethodNodeParameter p;
        p.serialNo = serial;
        p.cpuTime = -1000;
        core->methodExitInternal(h, p, false);
    }

    /// The request: handler 1 calls 2, which calls 3 and 4; then 5 to 10 in turn, 7 running
    /// the query.
    void request()
    {
        static constexpr std::string_view STATEMENT =
            "SELECT id, name, price FROM items WHERE category = 17 AND price < 250";
        correlation::ExternalPathData external;
        external.sensorSampled = true;
        const HTrelline h = core->startPath(1, -1, correlation::INVALID_LINK, external, {});
        const std::uint32_t handler = enter(h, 1);
        const std::uint32_t service = enter(h, 2);
        exit(h, enter(h, 3));
        exit(h, enter(h, 4));
        exit(h, service);
        for (correlation::MethodId method = 5; method <= 10; ++method) {
            const std::uint32_t call = enter(h, method);
            if (method == 7) {
                const correlation::HAttachment sql = core->getAttachment(
                    h, call, correlation::attachmenttype::SQL,
                    Correlation::ATTACHMENT_OF_CURRENT_NODE, 0);
                core->setSqlAttachmentField(h, sql, correlation::SQLAttachment::STATEMENT_FIELD,
                                            1209, STATEMENT.data(), STATEMENT.size(), 0,
                                            correlation::SQLAttachment::METHOD_TYPE_FIELD, 4096,
                                            true);
                core->setAttachmentField(h, sql, 2, correlation::AttachmentValue::integer(3));
            }
            exit(h, call);
        }
        exit(h, handler);
        core->endPath(h, -1);
    }
};

void scriptedRequest(benchmark::State& state, bool normalize)
{
    Core c(normalize);
    agent::communication::MessageAllocator allocator(64u << 20);
    CountingVisitor visitor;
    for (auto _ : state) {
        c.request();
        c.core->sendPaths(allocator, visitor,
                          correlation::SendState{correlation::SendState::FINISHED});
    }
    if (visitor.messages != static_cast<std::uint64_t>(state.iterations())) {
        state.SkipWithError("a request wrote no message");
        return;
    }
    state.counters["bytes/request"] =
        static_cast<double>(visitor.bytes) / static_cast<double>(visitor.messages);
    state.SetItemsProcessed(state.iterations());
}

// The statement is sent as given (the default) or normalised on the sending side.
void BM_ScriptedWebRequest(benchmark::State& state) { scriptedRequest(state, false); }
BENCHMARK(BM_ScriptedWebRequest)->Unit(benchmark::kMicrosecond);

void BM_ScriptedWebRequestNormalizedSql(benchmark::State& state) { scriptedRequest(state, true); }
BENCHMARK(BM_ScriptedWebRequestNormalizedSql)->Unit(benchmark::kMicrosecond);

} // namespace
