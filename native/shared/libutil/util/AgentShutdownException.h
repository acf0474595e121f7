#pragma once

#include <util/ThrowWithLocation.h>

namespace util {

/// Ends a timer thread's task when the agent shuts down; caught by type, so it
/// keeps the base's name.
class AgentShutdownException : public BaseException {
public:
    using BaseException::BaseException;
};

} // namespace util
