#pragma once

#include <cstdint>
#include <memory>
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
    /// One frame per recorded address, innermost first; names come from a process-wide cache
    /// of resolved addresses that is dropped whenever an object is loaded or unloaded. A frame
    /// that cannot be resolved keeps what was found, never throws.
    virtual std::vector<StackFrame> resolve(bool demangle) const = 0;

    /// Records the calling thread's stack without resolving anything. With skip 0 the
    /// caller is the first frame; each further unit leaves out one more of its callers. At
    /// most maxFrames frames are kept. Throws std::bad_alloc when the buffer cannot be had.
    static std::unique_ptr<StackTrace> capture(int skip, int maxFrames);
};

} // namespace util::stacktrace
