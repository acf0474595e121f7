#include <osapi/file/path/Path.h>

#include <basics/path/Path.h>

#include <fmt/format.h>

#include <climits>
#include <cstdlib>
#include <unistd.h>

namespace osapi::file::path {

util::Result currentDirectory(std::string& out)
{
    out.clear();
    char buffer[4096] = {};
    if (::getcwd(buffer, sizeof buffer) == nullptr) {
        return util::Result::fromErrno("getcwd() failed");
    }
    out = basics::path::normalize(buffer);
    return {};
}

util::Result makeAbsolute(const std::string& path, const std::string& base, std::string& out)
{
    std::string normal = basics::path::normalize(path);
    if (basics::path::isAbsolute(normal)) {
        out = std::move(normal);
    } else {
        out = basics::path::normalize(base + "/" + normal);
    }
    return {};
}

util::Result absolute(const std::string& path, std::string& out)
{
    out.clear();
    std::string cwd;
    util::Result result = currentDirectory(cwd);
    if (result.isError()) {
        return result;
    }
    return makeAbsolute(path, cwd, out);
}

util::Result resolve(const std::string& path, std::string& out)
{
    out.clear();
    std::string full;
    util::Result result = absolute(path, full);
    if (result.isError()) {
        return result;
    }
    static_assert(PATH_MAX <= 4096, "realpath writes at most PATH_MAX bytes");
    char buffer[4096] = {};
    if (::realpath(full.c_str(), buffer) == nullptr) {
        return util::Result::fromErrno(
            fmt::format("osapi::file::path::resolve: realpath('{}', ..)", full));
    }
    out = buffer;
    return {};
}

} // namespace osapi::file::path
