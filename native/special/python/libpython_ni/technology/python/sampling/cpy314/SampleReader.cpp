// The CPython 3.14 build of the sample reader.
#include <technology/python/sampling/cpy314/SampleReader.h>

#include <technology/python/sampling/detail/SampleReaderImpl.h>

namespace technology::python::sampling::cpy314 {

// Instantiates the shared factory with the 3.14 layout; the version text is checked first, so a
// mismatch throws before any code watcher is registered.
std::unique_ptr<ISampleReader> createSampleReader(util::Log* log, const PythonAgentFlags& flags,
                                                  instrumentation::core::IMethodRegistry& registry)
{
    return detail::createSampleReader<layout::Py314>(log, flags, registry);
}

} // namespace technology::python::sampling::cpy314
