#pragma once

#include <correlation/MethodNodeParameter.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace util {
class Log;
} // namespace util

namespace instrumentation::core {
class IMethodRegistry;
} // namespace instrumentation::core

namespace technology::python {
class PythonAgentFlags;
} // namespace technology::python

namespace technology::python::sampling {

/// One interpreter thread of a capture: its frames are frames[firstFrame, firstFrame +
/// frameCount) of the capture. The field order is that of the archive form between processes.
struct CapturedThreadSample {
    /// The native (kernel) thread id the interpreter keeps in the thread's state.
    std::uint64_t threadId = 0;
    std::uint64_t firstFrame = 0;
    std::uint64_t frameCount = 0;
};

/// The stacks of all interpreter threads of one capture: the frames of all threads, thread
/// after thread, each thread's innermost call first.
struct CapturedInterpreterSample {
    std::vector<CapturedThreadSample> threads;
    std::vector<correlation::MethodId> frames;
};

/// Reads the stacks of the hosting interpreter; one implementation per interpreter version.
class ISampleReader {
public:
    virtual ~ISampleReader() = default;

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
