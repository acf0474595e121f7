// The span texts of an exception chain: a deep chain whose causes share most of their frames
// (each cause repeats the outer frames and adds a few of its own), so that most frames become
// back references by index. Measured with masking off and with every message masker on.

#include <correlation/attachments/ExceptionAttachment.h>
#include <correlation/attachments/UrlMaskingSettings.h>

#include <util/HashableString.h>
#include <util/RuntimeConfig.h>

#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

namespace {

/// `depth` entries of `shared + own` frames each; the shared frames are the same in every entry.
std::vector<correlation::ExceptionData> deepChain(int depth, int shared, int own)
{
    std::vector<correlation::ExceptionData> chain(static_cast<std::size_t>(depth));
    for (int e = 0; e < depth; ++e) {
        correlation::ExceptionData& entry = chain[static_cast<std::size_t>(e)];
        entry.throwableClass = util::HashableString("app.errors.Error" + std::to_string(e));
        entry.exceptionMessage = util::HashableString("request 4711 for user" + std::to_string(e) +
                                                      "@example.com failed\nafter 3 retries");
        for (int f = 0; f < shared + own; ++f) {
            const bool common = f < shared;
            correlation::StackElement frame;
            frame.className = util::HashableString(
                common ? "app.handlers.Handler" + std::to_string(f)
                       : "app.inner.Step" + std::to_string(e) + "_" + std::to_string(f));
            frame.methodName = util::HashableString("handle");
            frame.fileName = util::HashableString("/srv/app/handlers.py");
            frame.lineNumber = 100 + f;
            entry.stack.push_back(std::move(frame));
        }
    }
    return chain;
}

void BM_ExceptionSpanTexts(benchmark::State& state)
{
    util::RuntimeConfig config;
    correlation::UrlMaskingSettings settings(config);
    if (state.range(1) != 0) {
        settings.maskQueryParameters = 1;
        settings.maskEmail = 1;
        settings.maskFinancial = 1;
        settings.maskedNumberMinDigits = 4;
    }
    const std::vector<correlation::ExceptionData> chain =
        deepChain(static_cast<int>(state.range(0)), 40, 5);
    const util::HashableString noText;
    std::size_t bytes = 0;
    for (auto _ : state) {
        correlation::ExceptionSpanTexts texts =
            correlation::exceptionSpanTexts(chain, noText, settings);
        bytes += texts.types.size() + texts.messages.size() + texts.traces.size();
        benchmark::DoNotOptimize(texts);
    }
    state.counters["frames"] = static_cast<double>(state.range(0) * 45);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
// Chain depth; masking off (0) or on (1).
BENCHMARK(BM_ExceptionSpanTexts)->Args({1, 0})->Args({10, 0})->Args({50, 0})->Args({10, 1});

} // namespace
