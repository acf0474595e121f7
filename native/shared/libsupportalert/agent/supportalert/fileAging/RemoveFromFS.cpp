#include <agent/supportalert/fileAging/RemoveFromFS.h>

#include <util/Path.h>

#include <unistd.h>

#include <exception>

namespace agent::supportalert::fileAging {

void RemoveFromFS::remove(const std::string& path, bool isDirectory)
{
    if (isDirectory) {
        try {
            util::Path::removeDirRecursive(path);
        } catch (const std::exception&) {
            // An empty or root path: nothing the aging lists.
        }
        return;
    }
    ::unlink(path.c_str());
}

} // namespace agent::supportalert::fileAging
