#include <util/Path.h>

#include <basics/path/Path.h>
#include <osapi/file/path/Path.h>
#include <util/AprException.h>
#include <util/AprPool.h>
#include <util/BaseException.h>
#include <util/Preconditions.h>
#include <util/ThrowWithLocation.h>
#include <util/file/Descriptor.h>
#include <util/file/FileMode.h>

#include <apr_file_io.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>

namespace util {

namespace {

constexpr apr_fileperms_t kAllPermissions = 0x777;
constexpr apr_fileperms_t kGroupAndWorldWrite = APR_FPROT_GWRITE | APR_FPROT_WWRITE;
constexpr apr_fileperms_t kAllExecute =
    APR_FPROT_UEXECUTE | APR_FPROT_GEXECUTE | APR_FPROT_WEXECUTE;

// The parent, one level up, of a path in normal form.
std::string parentOf(const std::string& normal)
{
    const std::size_t slash = normal.rfind('/');
    if (slash == std::string::npos) {
        return normal;
    }
    if (slash <= static_cast<std::size_t>(basics::path::rootNameLength(normal.c_str()))) {
        return normal.substr(0, slash + 1);
    }
    return normal.substr(0, slash);
}

// The last component of a path in normal form.
std::string lastComponent(const std::string& normal)
{
    const std::size_t slash = normal.rfind('/');
    return slash == std::string::npos ? normal : normal.substr(slash + 1);
}

// An existing directory, for creating below it; links on the way are followed as named.
int openExistingDirectory(const std::string& path)
{
    return ::open(path.empty() ? "." : path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// Creates the last level of `normal` inside the open parent with exactly the mode (set through
// the new directory's own descriptor), then runs the callback. 0, EEXIST when the entry was
// there (no callback then), else the errno or, with useCallbackResult, the callback's result.
int createLevel(int parentFd, const std::string& normal, apr_fileperms_t permissions,
                const Path::DirectoryCallback& callback, bool useCallbackResult, int* directoryFd)
{
    const int error = file::makeDirectoryAt(parentFd, lastComponent(normal).c_str(),
                                            file::toMode(permissions), directoryFd);
    if (error != 0) {
        return error;
    }
    if (callback) {
        const int result = callback(normal);
        return useCallbackResult ? result : 0;
    }
    return 0;
}

// makeDirectories on a path in normal form. Each level below the first one created is created
// through the descriptor of the level above, never by its full path again, so that a parent
// renamed (and a link put in its place) meanwhile redirects nothing. With `directory`, a
// descriptor of the directory is handed out.
int makeLevels(const std::string& normal, apr_fileperms_t permissions,
               const Path::DirectoryCallback& callback, bool useCallbackResult,
               file::Descriptor* directory)
{
    const std::string parent = Path::getParent(normal, 1);
    const bool singleName = parent == normal;
    file::Descriptor parentFd(openExistingDirectory(singleName ? std::string() : parent));
    if (parentFd.get() < 0) {
        const int error = errno;
        if (error != ENOENT) {
            return error;
        }
        if (Path::isRoot(parent)) {
            return ENOENT;
        }
        const int parentResult =
            makeLevels(parent, permissions, callback, useCallbackResult, &parentFd);
        if (parentResult != 0) {
            return parentResult;
        }
    }
    const int result = createLevel(parentFd.get(), normal, permissions, callback, useCallbackResult,
                                   directory != nullptr ? directory->out() : nullptr);
    if (result == EEXIST) {
        if (directory != nullptr) {
            directory->reset(::openat(parentFd.get(), lastComponent(normal).c_str(),
                                      O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (directory->get() < 0) {
                return errno;
            }
        }
        return 0;
    }
    // A single relative name that cannot be created has no parent to create first.
    return result == ENOENT && singleName ? EINVAL : result;
}

bool removeDirectoryContent(int directoryFd);

// Removes the entry `name` of the open directory; a directory's content goes first. A
// symbolic link never opens as a directory here, so only the link itself is removed.
bool removeEntryAt(int parentFd, const char* name)
{
    const int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return ::unlinkat(parentFd, name, 0) == 0;
    }
    const bool contentRemoved = removeDirectoryContent(fd);
    return ::unlinkat(parentFd, name, AT_REMOVEDIR) == 0 && contentRemoved;
}

// Takes over the descriptor.
bool removeDirectoryContent(int directoryFd)
{
    DIR* directory = ::fdopendir(directoryFd);
    if (directory == nullptr) {
        ::close(directoryFd);
        return false;
    }
    bool allRemoved = true;
    while (const dirent* entry = ::readdir(directory)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        allRemoved = removeEntryAt(::dirfd(directory), entry->d_name) && allRemoved;
    }
    ::closedir(directory);
    return allRemoved;
}

} // namespace

int Path::noCallback(const std::string& /*path*/)
{
    return 0;
}

bool Path::isRoot(const std::string& path)
{
    const std::string normal = basics::path::normalize(path);
    return normal == "/" || (normal.size() == 3 &&
                             basics::path::rootNameLength(normal.c_str()) == 2 && normal[2] == '/');
}

std::string Path::getFileName(const std::string& path)
{
    std::string normal = basics::path::normalize(path);
    const std::size_t slash = normal.rfind('/');
    if (slash != std::string::npos &&
        normal.size() >
            static_cast<std::size_t>(basics::path::rootNameLength(normal.c_str())) + 1) {
        return normal.substr(slash + 1);
    }
    return normal;
}

std::string Path::getParent(const std::string& path, unsigned levels)
{
    std::string current = basics::path::normalize(path);
    for (unsigned level = 0; level < levels; ++level) {
        std::string parent = parentOf(current);
        if (parent == current) {
            break; // a root or a single name: nothing further up
        }
        current = std::move(parent);
    }
    return current;
}

Path::PathParts Path::split(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot < nameStart) {
        dot = path.size();
    }
    return PathParts{path.substr(0, nameStart), path.substr(nameStart, dot - nameStart),
                     path.substr(dot)};
}

std::string Path::join(const PathParts& parts)
{
    return parts.directory + parts.baseName + parts.extension;
}

std::string Path::appendToBaseName(const std::string& path, const std::string& suffix)
{
    PathParts parts = split(path);
    parts.baseName += suffix;
    return join(parts);
}

std::string Path::getCurrentWorkingDirectory()
{
    std::string cwd;
    const Result result = osapi::file::path::currentDirectory(cwd);
    if (result.isError()) {
        UTIL_THROW(BaseException(result.toString()));
    }
    return cwd;
}

std::string Path::toAbsolute(const std::string& path, std::optional<std::string>& cwdCache)
{
    std::string normal = basics::path::normalize(path);
    if (basics::path::isAbsolute(normal)) {
        return normal;
    }
    if (!cwdCache) {
        cwdCache = getCurrentWorkingDirectory();
    }
    return basics::path::normalize(*cwdCache + "/" + normal);
}

bool Path::exists(const std::string& path, apr_pool_t* pool)
{
    AprPool subPool(pool);
    apr_finfo_t info;
    if (apr_stat(&info, path.c_str(), APR_FINFO_TYPE, subPool) != APR_SUCCESS) {
        return false;
    }
    return info.filetype != APR_NOFILE && info.filetype != APR_UNKFILE;
}

bool Path::remove(const std::string& path)
{
    return ::unlink(path.c_str()) == 0;
}

apr_fileperms_t Path::getPermissions(const std::string& path, apr_pool_t* pool)
{
    static_assert(APR_FINFO_PROT == 0x00700000);
    apr_finfo_t info;
    const apr_status_t status = apr_stat(&info, path.c_str(), APR_FINFO_PROT, pool);
    if (status != APR_SUCCESS) {
        UTIL_THROW(AprException(status, AprException::filePathText(path)));
    }
    UTIL_ASSERT(info.valid & 0x00700000);
    return info.protection;
}

apr_status_t Path::setPermissions(const std::string& path, apr_fileperms_t permissions)
{
    AprPool pool;
    if (getPermissions(path, pool) == permissions) {
        return APR_SUCCESS;
    }
    // Never through a link: one planted at the path would pass the mode on to its target.
    const int error = file::setModeNoFollow(path, file::toMode(permissions));
    return error == 0 ? APR_SUCCESS : APR_FROM_OS_ERROR(error);
}

apr_fileperms_t Path::getInheritedPermissions(const std::string& path, apr_pool_t* pool)
{
    std::string current;
    if (osapi::file::path::absolute(path, current).isError() || current.empty()) {
        return kAllPermissions;
    }
    // Up from the path to the nearest ancestor whose permissions can be read.
    for (;;) {
        // A path not made yet is the usual case: passed over without the throw of getPermissions.
        struct stat info {};
        if (::stat(current.c_str(), &info) != 0) {
            if (isRoot(current)) {
                return kAllPermissions;
            }
        } else {
            try {
                return getPermissions(current, pool);
            } catch (const std::exception&) {
                if (isRoot(current)) {
                    return kAllPermissions;
                }
            }
        }
        std::string parent = getParent(current, 1);
        if (parent == current) {
            return kAllPermissions;
        }
        current = std::move(parent);
    }
}

apr_fileperms_t Path::getPermissionsForNew(const std::string& path, bool forDirectory)
{
    AprPool pool;
    apr_fileperms_t permissions = getInheritedPermissions(path, pool) & ~kGroupAndWorldWrite;
    if (forDirectory) {
        if ((permissions & APR_FPROT_UREAD) != 0) {
            permissions |= APR_FPROT_UEXECUTE;
        }
        if ((permissions & APR_FPROT_GREAD) != 0) {
            permissions |= APR_FPROT_GEXECUTE;
        }
        if ((permissions & APR_FPROT_WREAD) != 0) {
            permissions |= APR_FPROT_WEXECUTE;
        }
    } else {
        permissions &= ~kAllExecute;
    }
    return permissions;
}

int Path::makeDirectory(const std::string& path, apr_fileperms_t permissions, apr_pool_t* /*pool*/,
                        const DirectoryCallback& callback, bool useCallbackResult)
{
    const std::string normal = basics::path::normalize(path);
    if (normal.empty()) {
        return ENOENT;
    }
    if (isRoot(normal)) {
        return 0;
    }
    const std::string parent = getParent(normal, 1);
    const file::Descriptor parentFd(
        openExistingDirectory(parent == normal ? std::string() : parent));
    if (parentFd.get() < 0) {
        return errno;
    }
    const int result =
        createLevel(parentFd.get(), normal, permissions, callback, useCallbackResult, nullptr);
    return result == EEXIST ? 0 : result;
}

int Path::makeDirectories(const std::string& path, apr_fileperms_t permissions,
                          apr_pool_t* /*pool*/, const DirectoryCallback& callback,
                          bool useCallbackResult)
{
    if (path.empty()) {
        return EEXIST;
    }
    const std::string normal = basics::path::normalize(path);
    if (isRoot(normal)) {
        return 0;
    }
    return makeLevels(normal, permissions, callback, useCallbackResult, nullptr);
}

apr_status_t Path::createDirectories(const std::string& path, apr_fileperms_t permissions,
                                     const DirectoryCallback& callback)
{
    if (path.empty()) {
        return APR_EBADPATH;
    }
    AprPool pool;
    if (exists(path, pool)) {
        return setPermissions(path, permissions);
    }
    return makeDirectories(path, permissions, pool, callback, false);
}

bool Path::removeDirRecursive(const std::string& path)
{
    UTIL_REQUIRE_ARGUMENT(!path.empty() && !isRoot(path));
    // A trailing "/" or "." would make the open below follow a link in the last component.
    const std::string target = file::normalPathForChecks(path);
    const int fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return ::unlink(target.c_str()) == 0;
    }
    const bool contentRemoved = removeDirectoryContent(fd);
    return ::rmdir(target.c_str()) == 0 && contentRemoved;
}

bool Path::escapesBase(const std::string& relativePath)
{
    namespace fs = std::filesystem;
    const fs::path relative = fs::relative(fs::path("./" + relativePath), fs::path("./"));
    const std::string& text = relative.native();
    return text.size() >= 2 && text[0] == '.' && text[1] == '.';
}

void Path::removeEscapingPaths(std::vector<std::string>& relativePaths)
{
    std::erase_if(relativePaths, [](const std::string& path) { return escapesBase(path); });
}

} // namespace util
