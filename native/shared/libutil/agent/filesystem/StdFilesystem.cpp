#include <agent/filesystem/StdFilesystem.h>

#include <agent/filesystem/StdDirectoryIterator.h>
#include <agent/filesystem/StdFileInterface.h>
#include <agent/filesystem/StdRecursiveDirectoryIterator.h>

#include <basics/path/Path.h>
#include <util/Path.h>
#include <util/Result.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace agent::filesystem {

namespace fs = std::filesystem;

namespace {

constexpr apr_fileperms_t kDirectoryPermissions = 0x755;

// Creates the directory (with its missing ancestors when asked) through util::Path, which sets
// the mode of each new level through the level's own descriptor and creates each level below
// through the descriptor of the one above: a link swapped in, or a parent renamed meanwhile,
// passes nothing on. True when the directory itself was created; throws as std::filesystem
// does when the path is there but no directory, or cannot be created.
bool createWithMode(const fs::path& path, bool withAncestors)
{
    const std::string text = path.string();
    std::string created;
    const util::Path::DirectoryCallback record = [&created](const std::string& level) {
        created = level;
        return 0;
    };
    const int error =
        withAncestors
            ? util::Path::makeDirectories(text, kDirectoryPermissions, nullptr, record, false)
            : util::Path::makeDirectory(text, kDirectoryPermissions, nullptr, record, false);
    if (error != 0) {
        throw fs::filesystem_error("cannot create directory", path,
                                   std::error_code(error, std::generic_category()));
    }
    const bool madeHere = !created.empty() && created == basics::path::normalize(text);
    if (!madeHere && !fs::is_directory(path)) {
        throw fs::filesystem_error("cannot create directory", path,
                                   std::make_error_code(std::errc::file_exists));
    }
    return madeHere;
}

[[noreturn]] void throwDoesNotExist(const fs::path& path)
{
    throw std::runtime_error(path.string() + " does not exist");
}

fs::file_status requireExisting(const fs::path& path, fs::file_status status)
{
    if (status.type() == fs::file_type::not_found) {
        throwDoesNotExist(path);
    }
    return status;
}

} // namespace

std::unique_ptr<DirectoryIteratorInterface> StdFilesystem::createDirectoryIterator(const Path& path,
                                                                                   int options)
{
    return std::make_unique<StdDirectoryIterator>(path,
                                                  static_cast<fs::directory_options>(options));
}

std::unique_ptr<DirectoryIteratorInterface>
StdFilesystem::createRecursiveDirectoryIterator(const Path& path, int options)
{
    return std::make_unique<StdRecursiveDirectoryIterator>(
        path, static_cast<fs::directory_options>(options));
}

std::unique_ptr<FileInterface> StdFilesystem::openFile(const Path& path, int mode)
{
    return std::make_unique<StdFileInterface>(path.string(),
                                              static_cast<std::ios_base::openmode>(mode));
}

void StdFilesystem::removeFile(const Path& path)
{
    if (!fs::remove(path)) {
        throwDoesNotExist(path);
    }
}

bool StdFilesystem::remove(const Path& path, std::error_code& ec) noexcept
{
    return fs::remove(path, ec);
}

void StdFilesystem::removeAll(const Path& path)
{
    // The canonical form shows "/", "/." and "/.." alike for what they are. The tree is removed
    // under the name given: a symbolic link goes, not what it points to.
    const fs::path resolved = fs::canonical(path);
    if (resolved == resolved.root_path()) {
        throw std::runtime_error(path.string() + " tried to remove root or empty path");
    }
    if (fs::remove_all(path) == 0) {
        throwDoesNotExist(path);
    }
}

std::uintmax_t StdFilesystem::removeAll(const Path& path, std::error_code& ec)
{
    return fs::remove_all(path, ec);
}

void StdFilesystem::moveFile(const Path& from, const Path& to)
{
    fs::rename(fs::path(from.c_str()), fs::path(to.c_str()));
}

fs::file_status StdFilesystem::status(const Path& path)
{
    return requireExisting(path, fs::status(path));
}

fs::file_status StdFilesystem::status(const Path& path, std::error_code& ec) noexcept
{
    return fs::status(path, ec);
}

fs::file_status StdFilesystem::symlinkStatus(const Path& path)
{
    return requireExisting(path, fs::symlink_status(path));
}

std::uintmax_t StdFilesystem::fileSize(const Path& path)
{
    return fs::file_size(path);
}

std::uintmax_t StdFilesystem::fileSize(const Path& path, std::error_code& ec) noexcept
{
    return fs::file_size(path, ec);
}

fs::file_time_type StdFilesystem::lastWriteTime(const Path& path)
{
    return fs::last_write_time(path);
}

fs::file_time_type StdFilesystem::lastWriteTime(const Path& path, std::error_code& ec) noexcept
{
    return fs::last_write_time(path, ec);
}

std::int64_t StdFilesystem::modificationTimeSeconds(const Path& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        const int error = errno;
        throw std::runtime_error("Failed to stat " + path.string() + ": " +
                                 util::errorNumberText(error));
    }
    return static_cast<std::int64_t>(info.st_mtim.tv_sec);
}

bool StdFilesystem::exists(const Path& path)
{
    return fs::exists(path);
}

bool StdFilesystem::exists(const Path& path, std::error_code& ec) noexcept
{
    return fs::exists(path, ec);
}

bool StdFilesystem::createDirectory(const Path& path)
{
    // Only a directory made here gets the mode; one that was there keeps its own.
    return createWithMode(path, false);
}

bool StdFilesystem::createDirectories(const Path& path)
{
    // The missing levels alone get the mode, whatever the umask gave them.
    return createWithMode(path, true);
}

fs::space_info StdFilesystem::space(const Path& path, std::error_code& ec) noexcept
{
    return fs::space(path, ec);
}

void StdFilesystem::rename(const Path& from, const Path& to)
{
    fs::rename(from, to);
}

fs::path StdFilesystem::currentPath()
{
    return fs::current_path();
}

fs::path StdFilesystem::canonical(const Path& path)
{
    return fs::canonical(path);
}

void StdFilesystem::copy(const Path& from, const Path& to, int options)
{
    fs::copy(from, to, static_cast<fs::copy_options>(options));
}

bool StdFilesystem::copyFile(const Path& from, const Path& to)
{
    return fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

void StdFilesystem::createHardLink(const Path& target, const Path& link)
{
    fs::create_hard_link(target, link);
}

void StdFilesystem::createSymlink(const Path& target, const Path& link)
{
    fs::create_symlink(target, link);
}

fs::path StdFilesystem::readSymlink(const Path& path)
{
    return fs::read_symlink(path);
}

bool StdFilesystem::isBlockFile(const Path& path)
{
    return fs::status(path).type() == fs::file_type::block;
}

bool StdFilesystem::isEmpty(const Path& path)
{
    return fs::is_empty(path);
}

bool StdFilesystem::isEmpty(const Path& path, std::error_code& ec)
{
    return fs::is_empty(path, ec);
}

bool StdFilesystem::isDirectory(const Path& path)
{
    return fs::status(path).type() == fs::file_type::directory;
}

bool StdFilesystem::isDirectory(const Path& path, std::error_code& ec) noexcept
{
    return fs::status(path, ec).type() == fs::file_type::directory;
}

void StdFilesystem::permissions(const Path& path, int permissions, int options)
{
    fs::permissions(path, static_cast<fs::perms>(permissions),
                    static_cast<fs::perm_options>(options));
}

} // namespace agent::filesystem
