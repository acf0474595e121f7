#pragma once

#include <cstddef>
#include <cstdint>

namespace urlutils {

namespace matching {
class UrlMatcher;
enum class UrlForm : std::uint8_t;
} // namespace matching

/// The stages of one URL match, for a subclass that times or counts them. Every hook does
/// nothing here; the agent itself uses this no-op profiler. Hooks run on the matching thread.
class Profiler {
public:
    Profiler() = default;
    Profiler(const Profiler&) = default;
    Profiler& operator=(const Profiler&) = default;

    virtual void onMatchStart(const matching::UrlMatcher& /*matcher*/, matching::UrlForm /*form*/,
                              const char* /*method*/)
    {
    }
    virtual void onRuleStart() {}
    virtual void onMethodMatched() {}
    virtual void onUrlReady() {}
    virtual void onPathTested() {}
    virtual void onPathPassed() {}
    virtual void onParamsReady() {}
    virtual void onRuleMatched(std::size_t /*position*/) {}
    virtual void onNoMatch() {}
    virtual ~Profiler();
};

} // namespace urlutils
