#include <util/Directory.h>

#include <util/AprInitializer.h>
#include <util/AprPool.h>
#include <util/Path.h>
#include <util/detail/DirectoryIterator.h>
#include <util/detail/LogStream.h>
#include <util/file/Descriptor.h>
#include <util/file/FileMode.h>

#include <apr_file_info.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <limits>
#include <string>
#include <utility>

namespace util {

namespace {

constexpr const char* kWalkName = "getFilesFromDirectory";

std::function<void(const std::string&)>& walkOpenHook()
{
    static std::function<void(const std::string&)> hook;
    return hook;
}

void beforeOpening(const std::string& path)
{
    if (walkOpenHook()) {
        walkOpenHook()(path);
    }
}

constexpr const char* kAgingPrefix = "ageOldestDirectories: ";

using AgedDirectory = std::pair<apr_time_t, std::string>;

std::string describe(const std::vector<AgedDirectory>& directories)
{
    std::string text = "[";
    const char* separator = "";
    for (const AgedDirectory& directory : directories) {
        text += separator;
        text += '(';
        text += std::to_string(directory.first);
        text += ", \"";
        text += directory.second;
        text += "\")";
        separator = ", ";
    }
    return text + "]";
}

// The walk opens every folder and file from the descriptor of the folder it was listed in,
// never through a link and never waiting on a FIFO, so an entry swapped for a link since the
// listing (by another user who may write in the folder) leads nowhere.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

struct DirCloser {
    void operator()(DIR* listing) const noexcept { ::closedir(listing); }
};

// What does not change while a walk goes down.
struct WalkRequest {
    const DirectoryWalkFilter& fileFilter;
    const DirectoryWalkFilter& directoryFilter;
    apr_time_t lowerBound;
    apr_time_t upperBound;
    bool useTimeWindow;
    std::vector<std::unique_ptr<file::FileListEntry>>& out;
    Log* log;
    // The length of the folder the walk started from, kept in every entry.
    std::size_t trustedLength;
};

apr_time_t aprTime(const struct timespec& time) noexcept
{
    return apr_time_t{time.tv_sec} * APR_USEC_PER_SEC + time.tv_nsec / 1000;
}

// The type of an entry as the warnings name it; APR_NOFILE when it can't be looked at.
int aprFileType(int folder, const char* name) noexcept
{
    struct stat info {};
    if (::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return APR_NOFILE;
    }
    const mode_t type = info.st_mode & S_IFMT;
    switch (type) {
    case S_IFREG:
        return APR_REG;
    case S_IFDIR:
        return APR_DIR;
    case S_IFCHR:
        return APR_CHR;
    case S_IFBLK:
        return APR_BLK;
    case S_IFIFO:
        return APR_PIPE;
    case S_IFLNK:
        return APR_LNK;
    case S_IFSOCK:
        return APR_SOCK;
    default:
        return APR_UNKFILE;
    }
}

void warnNotADirectory(Log* log, const std::string& path, int type)
{
    ZQ_LOG_STREAM(log, Log::LEVEL_WARNING)
        << kWalkName << " called for path that is not a directory: " << type << " path: " << path;
}

// Adds the file when, opened, it is a regular file with a single name.
void addFile(int folder, const std::string& directory, const std::string& name,
             const std::string& relativePath, std::int64_t value, const WalkRequest& request)
{
    const std::string fullPath = directory + "/" + name;
    beforeOpening(fullPath);
    const file::Descriptor fd(::openat(folder, name.c_str(), kFileFlags));
    struct stat info {};
    const bool statted = fd.get() >= 0 && ::fstat(fd.get(), &info) == 0;
    if (!statted || !S_ISREG(info.st_mode) || info.st_nlink != 1) {
        ZQ_LOG_STREAM(request.log, Log::LEVEL_WARNING)
            << kWalkName << " could not stat file or detected hardlink detected. nlink:"
            << (statted ? info.st_nlink : 0) << " Path:" << fullPath;
        return;
    }
    auto file = std::make_unique<file::FileListEntry>();
    file->fullPath = fullPath;
    file->modificationTime = aprTime(info.st_mtim);
    file->relativePath = relativePath + "/" + name;
    file->value = value;
    file->trustedLength = request.trustedLength;
    request.out.push_back(std::move(file));
}

// Lists the folder open at `folder` (taken over) and goes down into its subfolders.
void walk(int folder, const std::string& directory, const std::string& relativePath,
          std::int64_t value, const WalkRequest& request)
{
    const std::unique_ptr<DIR, DirCloser> listing(::fdopendir(folder));
    if (listing == nullptr) {
        ::close(folder);
        return;
    }
    const int listed = ::dirfd(listing.get());
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string name(entry->d_name);
        if (name == "." || name == "..") {
            continue;
        }
        struct stat info {};
        if (::fstatat(listed, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            continue; // vanished since it was listed
        }
        if (S_ISREG(info.st_mode)) {
            if (request.fileFilter && !request.fileFilter(name, directory)) {
                continue;
            }
            const apr_time_t modified = aprTime(info.st_mtim);
            if (request.useTimeWindow &&
                (!(request.lowerBound < modified) || !(modified < request.upperBound))) {
                continue;
            }
            addFile(listed, directory, name, relativePath, value, request);
        } else if (S_ISDIR(info.st_mode)) {
            if (request.directoryFilter && !request.directoryFilter(name, directory)) {
                continue;
            }
            const std::string path = directory + "/" + name;
            beforeOpening(path);
            const int below = ::openat(listed, name.c_str(), kFolderFlags);
            if (below < 0) {
                warnNotADirectory(request.log, path, aprFileType(listed, name.c_str()));
                continue;
            }
            walk(below, path, relativePath + "/" + name, std::numeric_limits<std::int64_t>::max(),
                 request);
        } else if (S_ISLNK(info.st_mode)) {
            ZQ_LOG_STREAM(request.log, Log::LEVEL_WARNING)
                << kWalkName << " detected link in directory, path: " << name;
        }
    }
}

} // namespace

void getFilesFromDirectory(const std::string& directory, const DirectoryWalkFilter& fileFilter,
                           const DirectoryWalkFilter& directoryFilter, apr_time_t lowerBound,
                           apr_time_t upperBound,
                           std::vector<std::unique_ptr<file::FileListEntry>>& out,
                           const std::string& relativePath, apr_pool_t* /*pool*/,
                           bool useTimeWindow, Log* log, std::int64_t value)
{
    // A trailing "/" or "." would lead through a link in the last component.
    const std::string start = file::normalPathForChecks(directory);
    const int folder = ::open(start.c_str(), kFolderFlags);
    if (folder < 0) {
        warnNotADirectory(log, directory, aprFileType(AT_FDCWD, start.c_str()));
        return;
    }
    const WalkRequest request{fileFilter, directoryFilter, lowerBound,
                              upperBound, useTimeWindow,   out,
                              log,        directory.size()};
    walk(folder, directory, relativePath, value, request);
}

void setDirectoryWalkOpenHookForTesting(std::function<void(const std::string& path)> hook)
{
    walkOpenHook() = std::move(hook);
}

std::size_t ageOldestDirectories(const std::string& baseDirectory,
                                 std::uint64_t maxNumDirectoriesToKeep, Log* log)
{
    ZQ_LOG_STREAM(log, Log::LEVEL_DEBUG)
        << kAgingPrefix << "called with baseDirectory='" << baseDirectory
        << ", maxNumDirectoriesToKeep=" << maxNumDirectoriesToKeep
        << ", log=" << static_cast<const void*>(log);
    if (maxNumDirectoriesToKeep == 0) {
        ZQ_LOG_STREAM(log, Log::LEVEL_DEBUG)
            << kAgingPrefix << "aging disabled with maxNumDirectoriesToKeep==0";
        return 0;
    }

    ZQ_LOG_STREAM(log, Log::LEVEL_DEBUG) << kAgingPrefix << baseDirectory << "'";
    std::vector<AgedDirectory> directories;
    try {
        AprInitializer apr;
        AprPool pool;
        AprPool listingPool(pool.get());
        // The entries are described themselves: a link to a directory is no directory here.
        for (detail::directory_iterator<DirectoryEntry> it(baseDirectory, listingPool); !it.atEnd();
             ++it) {
            if (!it->isDirectory()) {
                continue;
            }
            const std::string name = it->name();
            if (name == "." || name == "..") {
                continue;
            }
            directories.emplace_back(it->changeTime(), it->fullPath());
        }
    } catch (const std::exception& e) {
        ZQ_LOG_STREAM(log, Log::LEVEL_DEBUG)
            << kAgingPrefix << "can't iterate '" << baseDirectory << "': " << e.what();
        return 0;
    }

    const std::size_t count = directories.size();
    ZQ_LOG_STREAM(log, Log::LEVEL_DEBUG) << kAgingPrefix << "got " << count << " directories";
    if (count <= maxNumDirectoriesToKeep) {
        ZQ_LOG_STREAM(log, Log::LEVEL_DEBUG)
            << kAgingPrefix << "not enough directories, bailing out.";
        return 0;
    }

    const std::size_t toRemove = count - static_cast<std::size_t>(maxNumDirectoriesToKeep);
    std::nth_element(directories.begin(),
                     directories.begin() + static_cast<std::ptrdiff_t>(toRemove),
                     directories.end());
    ZQ_LOG_STREAM(log, Log::LEVEL_DEBUG) << kAgingPrefix << "directories split around element nr. "
                                         << toRemove << ": " << describe(directories);
    directories.resize(toRemove);
    ZQ_LOG_STREAM(log, Log::LEVEL_DEBUG)
        << kAgingPrefix << "directories to remove: " << describe(directories);

    std::size_t removed = 0;
    for (const AgedDirectory& directory : directories) {
        const std::string& path = directory.second;
        ZQ_LOG_STREAM(log, Log::LEVEL_DEBUG)
            << kAgingPrefix << "removeDirRecursive '" << path << "'";
        bool success = false;
        try {
            success = Path::removeDirRecursive(path);
        } catch (const std::exception&) {
            success = false;
        }
        ZQ_LOG_STREAM(log, Log::LEVEL_DEBUG)
            << kAgingPrefix << "removeDirRecursive '" << path << "' finished with "
            << (success ? "SUCCESS" : "ERROR");
        if (success) {
            ++removed;
        }
    }
    return removed;
}

} // namespace util
