// Rebuilding the UEM model from a server document with a few hundred applications, each with its
// own injection rules, IP restrictions, browser matchers and tag attributes over the defaults:
// what every UEM update and the start-up load cost, with the allocations per rebuild.

#include "CountingAllocator.h"

#include <agent/configuration/UemConfiguration.h>

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <string>

namespace {

// Only the per-application part goes through fmt; the head and the tail are appended as they
// stand, which is why their braces are single and those in the loop are doubled.
std::string uemDocument(int applications)
{
    std::string json = R"({"revision":7,
      "defaultUemSettings":{"enabled":true,"injectionMode":"Automatic","injectionStrategy":"external",
        "sameSiteCookieAttribute":"Lax","ipMasking":"Public","jsAgentVersion":10285,
        "injectionRules":[{"uriPattern":"/static","matcher":"Starts","behavior":"DoNotInject"}],
        "tagAttributes":{"crossorigin":"anonymous"}},
      "applicationConfigurations":[)";
    for (int i = 0; i < applications; ++i) {
        // Seven placeholders take the separator and six times i. For i = 10 the id ends in
        // 000000000000000A, while rid, domain and paths carry 10. The separator precedes every
        // entry but the first, so the array stays valid JSON for any count, zero included. The
        // crossorigin attribute differs from the default above, so each application overrides one
        // tag attribute and adds one.
        json += fmt::format(R"({}{{"applicationId":"APPLICATION-{:016X}","appAgentOptions":{{"rid":{}}},
          "uemSettings":{{"domain":"app{}.example.com","featureHash":"ICA27NVfghjqrux","agentLocation":"/js/{}",
            "injectionRules":[{{"uriPattern":"/checkout/{}","matcher":"Contains","behavior":"BeforeSpecificHtml","htmlPattern":"</head>"}}],
            "ipRestrictions":[{{"address":"AAAAAAAAAAAAAP//wKgBAQ==","subnetmask":"////////////////AAAAAA=="}}],
            "browserMatcherV3":[{{"rules":[{{"requestHeaderNamePattern":"User-Agent","requestHeaderNameMatcher":"Equals",
              "requestHeaderValueMatcher":{{"pattern":"Firefox/","valueMatcher":"Contains","versionMatcher":"GreaterEquals","version":100}}}}]}}],
            "tagAttributes":{{"data-app":"{}","crossorigin":"use-credentials"}}}}}})",
                            i == 0 ? "" : ",", i, i, i, i, i, i);
    }
    json += R"(],
      "globalUemConfiguration":{"beaconUrls":["/rb_1","/rb_2"],"requestHeaderRules":[{"requestHeaderName":"X-Debug",
        "pattern":"on","match":"Equals","matchCaseSensitive":false,"behavior":["enableDebugLog"]}],
        "beaconOriginConfig":{"whitelistEnabled":true,"whitelistRules":[{"pattern":"example.com","match":"Ends",
        "matchCaseSensitive":false}]}}})";
    return json;
}

void BM_RebuildUemModel(benchmark::State& state)
{
    const std::string json = uemDocument(static_cast<int>(state.range(0)));
    agent::configuration::ApplicationConfig model;
    // Runs before the allocation count is taken, so each measured rebuild replaces a model that is
    // already filled, as an update at run time does.
    agent::configuration::rebuildUemModel(model, json); // throws here if the document is wrong
    const std::size_t before = benchsupport::allocations();
    for (auto _ : state) {
        agent::configuration::rebuildUemModel(model, json);
        benchmark::DoNotOptimize(model.applications.data());
    }
    // An average over all iterations; building the JSON text and the first rebuild are not in it.
    state.counters["allocs/rebuild"] =
        benchmark::Counter(static_cast<double>(benchsupport::allocations() - before) /
                           static_cast<double>(state.iterations()));
    // Throughput in bytes of JSON read, which makes the runs with 10 and 300 applications
    // comparable despite their different document sizes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(json.size()));
}
// Two sizes let the cost per application be told from the fixed cost of the defaults and the
// global part.
BENCHMARK(BM_RebuildUemModel)->Arg(10)->Arg(300)->Unit(benchmark::kMicrosecond);

} // namespace
