#pragma once

#include <memory>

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
