#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace util::stacktrace {

/// One resolved frame of a stack trace.
struct StackFrame {
    std::uint64_t address = 0;
    /// Path of the loaded object that holds the address, or "unknown".
    std::string module;
    std::uint64_t moduleBase = 0;
    /// Empty when no name was found.
    std::string function;
    /// 0 when no name was found.
    std::uint64_t functionStart = 0;
};

/// A recorded call stack: return addresses only, resolved into frames when a text is wanted.
/// Immutable after capture, so one trace may be resolved from several threads.
class StackTrace {
public:
    virtual ~StackTrace() = default;
    virtual std::vector<StackFrame> resolve(bool demangle) const = 0;
};

} // namespace util::stacktrace
