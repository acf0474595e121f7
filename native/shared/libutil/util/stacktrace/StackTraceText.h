#pragma once

#include <util/stacktrace/StackTrace.h>

#include <string>

namespace util::stacktrace {

/// "<module>(<function>+0x<offset>) [0x<offset in module>]"; the function part only when a
/// function was found. The module is its file name alone unless fullPaths is set.
std::string formatStackFrame(const StackFrame& frame, bool fullPaths);

/// Resolves the trace and writes prefix, frame text and a line break for each frame.
std::string formatStackTrace(const StackTrace& trace, const std::string& prefix, bool demangle,
                             bool fullPaths);

/// Captures the caller's stack (skip and maxFrames as StackTrace::capture) and stores its
/// text in out (a null prefix counts as empty). False, with out empty, when memory ran out.
bool captureStackTraceText(std::string& out, const char* prefix, bool demangle, bool fullPaths,
                           int skip, int maxFrames);

} // namespace util::stacktrace
