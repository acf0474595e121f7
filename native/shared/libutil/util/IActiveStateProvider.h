#pragma once

namespace util {

/// The agent's activity as lower layers ask for it; the agent implements it.
class IActiveStateProvider {
public:
    /// Whether resources are short, and how full the fullest buffer is, in percent.
    struct BufferPressure {
        bool limitReached = false;
        double percent = 0.0;
    };

    virtual ~IActiveStateProvider() = default;

    /// True while the agent is active. The API name says who asks; it is only for tracing.
    virtual bool isActive(const char* apiName) const = 0;
    virtual BufferPressure getBufferPressure() const = 0;
};

} // namespace util
