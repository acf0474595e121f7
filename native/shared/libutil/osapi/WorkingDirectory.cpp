#include <osapi/WorkingDirectory.h>

#include <basics/path/Path.h>

#include <unistd.h>

namespace osapi {

util::Result getCurrentWorkingDirectory(std::string& out)
{
    out.clear();
    char buffer[4096] = {};
    if (::getcwd(buffer, sizeof buffer) == nullptr) {
        return util::Result::fromErrno("getcwd() failed");
    }
    out = basics::path::normalize(buffer);
    return {};
}

util::Result makeAbsolutePath(const std::string& path, std::string& out)
{
    out.clear();
    std::string cwd;
    util::Result result = getCurrentWorkingDirectory(cwd);
    if (result.isError()) {
        return result;
    }
    std::string normal = basics::path::normalize(path);
    if (basics::path::isAbsolute(normal)) {
        out = std::move(normal);
    } else {
        out = basics::path::normalize(cwd + "/" + normal);
    }
    return {};
}

} // namespace osapi
