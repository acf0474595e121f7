#pragma once

#include <technology/python/sampling/SampleReader.h>

namespace technology::python::sampling::cpy313 {

/// The sample reader for CPython 3.13 (a SampleReaderCreatorFunc). Runs on the interpreter thread
/// that initialises the agent, holding the interpreter's lock. util::NotSupportedException when
/// the interpreter's version text does not begin with "3.13.", or when the code registry
/// cannot be set up.
std::unique_ptr<ISampleReader> createSampleReader(util::Log* log, const PythonAgentFlags& flags,
                                                  instrumentation::core::IMethodRegistry& registry);

} // namespace technology::python::sampling::cpy313
