// Exports that the Python package calls before an agent exists. They take no
// handle; each still catches everything so that nothing reaches the host.
#include <sorbanixpython/Export.h>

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
    return technology::python::getLibraryVersion();
}
