// The CPython 3.12 build of the sample reader.
#include <technology/python/sampling/cpy312/SampleReader.h>

#include <technology/python/sampling/detail/SampleReaderImpl.h>

namespace technology::python::sampling::cpy312 {

// Instantiates the shared factory with the 3.12 layout; its reader sets up the process-wide code
// registry, and captures report only code objects enlisted there.
std::unique_ptr<ISampleReader> createSampleReader(util::Log* log, const PythonAgentFlags& flags,
                                                  instrumentation::core::IMethodRegistry& registry)
{
    return detail::createSampleReader<layout::Py312>(log, flags, registry);
}

} // namespace technology::python::sampling::cpy312
