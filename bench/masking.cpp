// Masking with every rule on: a 2 KiB URL with a query (8-bit and UTF-16) and a 4 KiB message
// text. Both mix words that are masked with words that are only inspected.

#include <correlation/attachments/DataMasking.h>

#include <util/RuntimeConfig.h>
#include <util/ccsid/Ccsid.h>
#include <util/encoding/convert/Convert.h>

#include <basics/string/EncodedStringView.h>

#include <benchmark/benchmark.h>

#include <string>

namespace {

std::string makeUrl(std::size_t length)
{
    std::string url = "https://john:secret@shop.example.com/orders/1234567890/items/ab12cd34ef";
    url += "/customer/jane.doe@example.com/receipt?session=4f3c2a9b8d7e6f50&card=4111111111111111";
    int i = 0;
    while (url.size() < length) {
        url += "&param" + std::to_string(i) + "=value-" + std::to_string(i * 7919) + "/x";
        ++i;
    }
    url.resize(length);
    return url;
}

std::string makeMessage(std::size_t length)
{
    const std::string sentences[] = {
        "Payment with card 4111 1111 1111 1111 was declined for order 987654321. ",
        "Could not reach user jane.doe@example.com (id 5f2b9c1e-7a3d-4e8f-9b6a-0c1d2e3f4a5b); ",
        "transfer from DE89370400440532013000 failed: insufficient funds, retry later! ",
        "See https://bob:pw@api.example.com/v2/accounts/123456789?token=abcdef for details. ",
    };
    std::string text;
    for (int i = 0; text.size() < length; ++i) {
        text += sentences[i % 4];
    }
    text.resize(length);
    return text;
}

struct AllRules {
    util::RuntimeConfig config;
    correlation::UrlMaskingSettings settings{config};
    AllRules()
    {
        settings.maskQueryParameters = 1;
        settings.maskEmail = 1;
        settings.maskFinancial = 1;
        settings.maskedNumberMinDigits = 6;
    }
};

void maskUrlWithQuery(benchmark::State& state)
{
    AllRules rules;
    const util::HashableString url(makeUrl(2048));
    for (auto _ : state) {
        benchmark::DoNotOptimize(correlation::masking::maskUrl(url, rules.settings));
    }
    state.SetBytesProcessed(state.iterations() * 2048);
}

void maskUrlWithQueryUtf16(benchmark::State& state)
{
    AllRules rules;
    const util::HashableString url(util::encoding::convert::to(
        basics::string::EncodedStringView(makeUrl(2048), util::ccsid::UTF8), util::ccsid::UTF16));
    for (auto _ : state) {
        benchmark::DoNotOptimize(correlation::masking::maskUrl(url, rules.settings));
    }
    state.SetBytesProcessed(state.iterations() * 2048);
}

void maskMessageText(benchmark::State& state)
{
    AllRules rules;
    const util::HashableString message(makeMessage(4096));
    for (auto _ : state) {
        benchmark::DoNotOptimize(correlation::masking::maskMessage(message, rules.settings));
    }
    state.SetBytesProcessed(state.iterations() * 4096);
}

} // namespace

BENCHMARK(maskUrlWithQuery);
BENCHMARK(maskUrlWithQueryUtf16);
BENCHMARK(maskMessageText);
