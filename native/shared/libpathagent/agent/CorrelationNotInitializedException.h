#pragma once

#include <util/BaseException.h>

namespace agent {

/// An operation that needs the tracing core found none: not yet created, or already deleted.
class CorrelationNotInitializedException final : public util::BaseException {
public:
    CorrelationNotInitializedException()
        : BaseException("Correlation not yet created or already deleted")
    {
    }
    const char* getName() const noexcept override { return "CorrelationNotInitializedException"; }
};

} // namespace agent
