// The two pools of the tracing core: a sub-path taken and given back (the free list hands the
// same object out again, reconstructed), and an attachment made and released (a counting
// allocator: construction, the shared pointer's control block and the deleter's spin word).

#include <correlation/SubPathPool.h>
#include <correlation/attachments/Attachment.h>
#include <correlation/attachments/AttachmentKinds.h>
#include <correlation/attachments/AttachmentPool.h>
#include <correlation/core/CorrelationState.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>

namespace {

struct PathPool {
    std::atomic<std::uint32_t> limit{100000};
    std::atomic<std::uint32_t> localLimit{100000};
    std::atomic<std::uint32_t> allowance{0};
    correlation::CorrelationState::PoolData data;
    correlation::SubPathPool pool{{&limit, 256, 2048, &data.values[0], &data.values[1]},
                                  {&localLimit, 0, 2048, &data.values[4], &data.values[5]},
                                  &allowance,
                                  &data.values[2],
                                  &data.values[3]};
};

void BM_SubPathAllocateRelease(benchmark::State& state)
{
    PathPool p;
    p.pool.release(p.pool.allocate(correlation::SubPathPool::ORDINARY)); // the free list is warm
    for (auto _ : state) {
        correlation::SubPath* path = p.pool.allocate(correlation::SubPathPool::ORDINARY);
        benchmark::DoNotOptimize(path);
        p.pool.release(path);
    }
}
BENCHMARK(BM_SubPathAllocateRelease);

void BM_AttachmentAllocateRelease(benchmark::State& state)
{
    static correlation::AttachmentPool pool(1000000);
    for (auto _ : state) {
        std::shared_ptr<correlation::Attachment> attachment =
            pool.getAttachment(static_cast<std::int32_t>(state.range(0)));
        benchmark::DoNotOptimize(attachment.get());
    }
}
BENCHMARK(BM_AttachmentAllocateRelease)
    ->Arg(correlation::attachmenttype::UNIT_TEST)
    ->Arg(correlation::attachmenttype::CONNECTION_POOL)
    ->Arg(correlation::attachmenttype::MESSAGING_CLIENT);
BENCHMARK(BM_AttachmentAllocateRelease)->Arg(correlation::attachmenttype::UNIT_TEST)->Threads(4);

} // namespace
