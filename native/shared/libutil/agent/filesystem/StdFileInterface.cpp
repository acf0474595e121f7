#include <agent/filesystem/StdFileInterface.h>

namespace agent::filesystem {

StdFileInterface::StdFileInterface(const std::string& path, std::ios_base::openmode mode)
    : m_stream(path, mode)
{
}

StdFileInterface::~StdFileInterface()
{
    m_stream.close();
}

} // namespace agent::filesystem
