/*
 * Cuts the name off fullPath; a path ending in "/" gives an empty name.
 */
#include <util/file/FileListEntry.h>

namespace util::file {

std::string FileListEntry::getFileName() const
{
    const std::string::size_type slash = fullPath.rfind('/');
    return slash == std::string::npos ? fullPath : fullPath.substr(slash + 1);
}

} // namespace util::file
