// Exports that the Python package calls before an agent exists. They take no handle and have
// no log to write to; each still catches everything so that nothing reaches the host.
#include <sorbanixpython/Export.h>
#include <sorbanixpython/ExportFrame.h>

#include <technology/python/Bootstrap.h>

ZQ_EXPORT void setBootstrapped2(int major, int minor, int revision, int build, const char* label)
{
    try {
        technology::python::setBootstrapVersion(major, minor, revision, build, label);
    } catch (...) {
    }
}

ZQ_EXPORT void setAgentCorePath(const char* path)
{
    try {
        technology::python::setAgentCorePath(path);
    } catch (...) {
    }
}

ZQ_EXPORT const char* kemu_get_version()
{
    return sorbanixpython::runUnguardedExport(
        "kemu_get_version", nullptr, static_cast<const char*>(nullptr),
        [] { return technology::python::getLibraryVersion(); });
}
