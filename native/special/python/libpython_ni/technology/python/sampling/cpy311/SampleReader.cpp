// The CPython 3.11 build of the sample reader.
#include <technology/python/sampling/cpy311/SampleReader.h>

#include <technology/python/sampling/detail/SampleReaderImpl.h>

namespace technology::python::sampling::cpy311 {

// Instantiates the shared factory with the 3.11 layout, which has no code registry, so it throws
// unless the flag that allows insecure string reading is set.
std::unique_ptr<ISampleReader> createSampleReader(util::Log* log, const PythonAgentFlags& flags,
                                                  instrumentation::core::IMethodRegistry& registry)
{
    return detail::createSampleReader<layout::Py311>(log, flags, registry);
}

} // namespace technology::python::sampling::cpy311
