#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace util {
class Log;
} // namespace util

namespace instrumentation::core {
class IMethodRegistry;
} // namespace instrumentation::core

namespace correlation {
/// As in correlation/node/Node.h, without the node's headers.
using MethodId = std::uint64_t;
} // namespace correlation

namespace technology::python {
class PythonAgentFlags;
} // namespace technology::python

namespace technology::python::sampling {

/// One interpreter thread of a capture: its frames are
/// `frames[firstFrame, firstFrame + frameCount)` of the capture. The field order is the order of
/// the archive form between processes.
struct CapturedThreadSample {
    /// The native (kernel) thread id the interpreter stored in the thread's state.
    std::uint64_t threadId = 0;
    /// Index of the thread's first entry in CapturedInterpreterSample::frames.
    std::uint64_t firstFrame = 0;
    std::uint64_t frameCount = 0;

    friend bool operator==(const CapturedThreadSample&, const CapturedThreadSample&) = default;
};

/// The stacks of all interpreter threads at one moment. Reused from capture to capture, so that
/// its storage is allocated once.
struct CapturedInterpreterSample {
    /// In the order of the interpreter's thread list.
    std::vector<CapturedThreadSample> threads;
    /// Method ids of all threads, thread after thread; within a thread the innermost call first.
    std::vector<correlation::MethodId> frames;

    friend bool operator==(const CapturedInterpreterSample&,
                           const CapturedInterpreterSample&) = default;
};

/// Reads the stacks of the hosting interpreter; one implementation per interpreter version.
class ISampleReader {
public:
    virtual ~ISampleReader() = default;

    /// Empties `out` and fills it with the stacks of all interpreter threads. Called by the
    /// sampler thread only, one call at a time, without the interpreter's lock. Unreadable
    /// interpreter memory shows only in the log and as cut-short samples, never as an exception.
    virtual void capture(CapturedInterpreterSample& out) = 0;

protected:
    ISampleReader() = default;
    ISampleReader(const ISampleReader&) = default;
    ISampleReader& operator=(const ISampleReader&) = default;
};

/// The reader factory of one interpreter version; null where the interpreter has none.
using SampleReaderCreatorFunc =
    std::unique_ptr<ISampleReader> (*)(util::Log* log, const PythonAgentFlags& flags,
                                       instrumentation::core::IMethodRegistry& registry);

} // namespace technology::python::sampling
