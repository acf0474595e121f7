#pragma once

#include <util/IActiveStateProvider.h>

namespace util {

/// The agent state as the tracing core asks for it; the agent implements it.
class IAgentStateProvider : public IActiveStateProvider {
public:
    virtual bool isClusterTimeAvailable() const = 0;
};

} // namespace util
