#pragma once

namespace correlation {

class Correlation;

/// Who holds the tracing core of the process; layers that only need the core reach it through
/// this interface instead of the agent that owns it.
class ICorrelationProvider {
public:
    virtual ~ICorrelationProvider() = default;

    /// The tracing core; null while there is none.
    virtual Correlation* getCorrelation() = 0;

protected:
    ICorrelationProvider() = default;
    ICorrelationProvider(const ICorrelationProvider&) = default;
    ICorrelationProvider& operator=(const ICorrelationProvider&) = default;
};

} // namespace correlation
