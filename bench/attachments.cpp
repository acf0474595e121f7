// Setting an attachment field: through fast access (a token lookup, the attachment's spin word
// and the kind's setter; no path lookup, no table lock), by handle (path lookup, table lock),
// and the bare registry check of a token as a yardstick.

#include "PathCore.h"

#include <correlation/AttachmentValue.h>
#include <correlation/Correlation.h>
#include <correlation/PathAccessGuard.h>
#include <correlation/attachments/AttachmentKinds.h>
#include <correlation/subpath/SubPath.h>
#include <correlation/subpath/SubPathAccessor.h>

#include <util/NoLog.h>
#include <util/RuntimeConfig.h>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

struct Core : benchsupport::PathCore {
    Core() : PathCore(correlation::attachmenttype::UNIT_TEST) {}
};

void BM_SetFieldFastAccess(benchmark::State& state)
{
    Core c;
    const correlation::HAttachment token = c.core->getAttachmentPtr(c.path, c.attachment);
    const correlation::AttachmentValue value = correlation::AttachmentValue::integer(42);
    for (auto _ : state) {
        benchmark::DoNotOptimize(c.core->setAttachmentPtrField(token, 0, value));
    }
    c.core->releaseAttachmentPtr(token);
}
BENCHMARK(BM_SetFieldFastAccess);

void BM_SetFieldByHandle(benchmark::State& state)
{
    Core c;
    const correlation::AttachmentValue value = correlation::AttachmentValue::integer(42);
    for (auto _ : state) {
        benchmark::DoNotOptimize(c.core->setAttachmentField(c.path, c.attachment, 0, value));
    }
}
BENCHMARK(BM_SetFieldByHandle);

void BM_FastAccessTokenCheck(benchmark::State& state)
{
    Core c;
    const correlation::HAttachment token = c.core->getAttachmentPtr(c.path, c.attachment);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            c.core->fastAccessRegistry().with(token, [](const auto& access) {
                benchmark::DoNotOptimize(access.attachment);
            }));
    }
    c.core->releaseAttachmentPtr(token);
}
BENCHMARK(BM_FastAccessTokenCheck);

void BM_FastAccessOpenAndRelease(benchmark::State& state)
{
    Core c;
    for (auto _ : state) {
        const correlation::HAttachment token = c.core->getAttachmentPtr(c.path, c.attachment);
        benchmark::DoNotOptimize(c.core->releaseAttachmentPtr(token));
    }
}
BENCHMARK(BM_FastAccessOpenAndRelease);

} // namespace
