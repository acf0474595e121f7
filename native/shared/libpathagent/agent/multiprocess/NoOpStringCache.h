#pragma once

// The string cache of a process that never sends strings by key (a worker hands its sub-paths
// to the companion): nothing is cached and strings always travel inline.

#include <util/HashableString.h>
#include <util/IStringCache.h>

namespace agent::multiprocess {

class NoOpStringCache final : public util::IStringCache {
public:
    void setCachingStateListener(CachingStateListener* /*listener*/) override {}
    Key put(Key /*key*/, std::unique_ptr<const util::HashableString> /*string*/) override
    {
        return 0;
    }
    std::shared_ptr<const util::HashableString> get(Key /*key*/) const override { return {}; }
    bool contains(Key /*key*/) const override { return false; }
    std::uint32_t size() const override { return 0; }
    void addStringListener(std::uint64_t /*id*/, StringListener /*listener*/) override {}
    void removeStringListener(std::uint64_t /*id*/) override {}
    bool isInlineStrings() const override { return true; }
    void disableInlineStrings() override {}
};

} // namespace agent::multiprocess
