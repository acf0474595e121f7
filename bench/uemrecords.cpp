// Writing the real-user-monitoring web-request record into a node message: the seven values
// set and written once per round, with the cookie values redacted (the default) and with
// "cookie" on the credential-header allow-list (values sent as they are).

#include "PathCore.h"

#include <CorrelationTestSupport.h>
#include <correlation/AttachmentValue.h>
#include <correlation/Correlation.h>
#include <correlation/attachments/UemAttachments.h>

#include <protostream/OutputBuffer.h>

#include <util/RuntimeConfig.h>

#include <benchmark/benchmark.h>

namespace {

// A core whose credential-header allow-list is chosen at construction, through the configuration
// callback that the base class takes.
struct Core : benchsupport::CorrelationCore {
    explicit Core(bool allowCookies)
        : CorrelationCore([allowCookies](util::RuntimeConfig& options) {
              options.setString("correlation.masking.credentialHeaderAllowList",
                                allowCookies ? "cookie" : "", 100, false);
          })
    {
    }
};

void BM_UemWebRequestRecord(benchmark::State& state)
{
    // Built per run and not static, since the two arguments need cores with different allow-lists.
    Core c(state.range(0) != 0);
    using W = correlation::UemWebRequestAttachment;
    // All values are made once, ahead of the loop, so the timing holds setting and writing the
    // record but not the creation of its strings.
    const auto text = [](const char* value) {
        return correlation::AttachmentValue::string(util::HashableString(value));
    };
    const correlation::AttachmentValue session = text("v_4_srv_8_sn_6B1F0A3C9D2E4F5A_perc_100000");
    const correlation::AttachmentValue page = text("1702000000000_12$3");
    const correlation::AttachmentValue referrer = text("https://shop.example/cart?item=42");
    const correlation::AttachmentValue visit = text("AFLHBPIHKGNMCDKQ-0");
    const correlation::AttachmentValue visitor = text("17020000000001ABCDEFGHIJKLMNOP");
    // One integer value serves as both the request id and the response id.
    const correlation::AttachmentValue id = correlation::AttachmentValue::integer(3);
    // Record and buffer outlive the rounds, so their construction is not timed; every round sets
    // all seven fields again before it writes.
    correlation::UemWebRequestAttachment record;
    protostream::OutputBuffer buffer(4096);
    for (auto _ : state) {
        record.setField(*c.core, W::SESSION_COOKIE, session);
        record.setField(*c.core, W::PAGE_CONTEXT_COOKIE, page);
        record.setField(*c.core, W::REFERRER, referrer);
        record.setField(*c.core, W::REQUEST_ID, id);
        record.setField(*c.core, W::RESPONSE_ID, id);
        record.setField(*c.core, W::VISIT_ID, visit);
        record.setField(*c.core, W::VISITOR, visitor);
        benchsupport::writeNodeRecord(*c.core, record, buffer, false);
        // Nothing here reads the written bytes, so this makes the compiler treat them as observed
        // and keep the writes.
        benchmark::ClobberMemory();
    }
    state.SetLabel(state.range(0) != 0 ? "cookies allow-listed" : "cookies redacted");
}
// Argument 0 runs with redacted cookies, 1 with "cookie" on the list; the difference between the
// two is the cost of redaction against sending the values as they are.
BENCHMARK(BM_UemWebRequestRecord)->Arg(0)->Arg(1);

} // namespace
