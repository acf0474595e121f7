#pragma once

namespace util {

class Log;
class RuntimeConfig;

/// The runtime services that utility classes take from whoever hosts them (the agent): its
/// log and its store of runtime properties.
class IRuntime {
public:
    virtual ~IRuntime() = default;

    /// The log; may be null, then nothing is logged.
    virtual Log* getLog() = 0;
    virtual RuntimeConfig& getRuntimeConfig() = 0;

protected:
    IRuntime() = default;
    IRuntime(const IRuntime&) = default;
    IRuntime& operator=(const IRuntime&) = default;
};

} // namespace util
