#include <util/Directory.h>

#include <util/AprInitializer.h>
#include <util/AprPool.h>
#include <util/Path.h>
#include <util/detail/DirectoryIterator.h>
#include <util/detail/LogStream.h>
#include <util/file/File.h>

#include <apr_file_info.h>

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <string>
#include <utility>

namespace util {

namespace {

constexpr const char* kWalkName = "getFilesFromDirectory";
constexpr const char* kAgingPrefix = "ageOldestDirectories: ";

class DirectoryCloser {
public:
    explicit DirectoryCloser(apr_dir_t* directory) noexcept : m_directory(directory) {}
    ~DirectoryCloser() { apr_dir_close(m_directory); }
    DirectoryCloser(const DirectoryCloser&) = delete;
    DirectoryCloser& operator=(const DirectoryCloser&) = delete;

private:
    apr_dir_t* m_directory;
};

using AgedDirectory = std::pair<apr_time_t, std::string>;

std::string describe(const std::vector<AgedDirectory>& directories)
{
    std::string text = "[";
    const char* separator = "";
    for (const AgedDirectory& directory : directories) {
        text += separator;
        text += "(" + std::to_string(directory.first) + ", \"" + directory.second + "\")";
        separator = ", ";
    }
    return text + "]";
}

void addFile(const std::string& directory, const std::string& name, const apr_finfo_t& entry,
             std::vector<std::unique_ptr<file::FileListEntry>>& out,
             const std::string& relativePath, Log* log, std::int64_t value,
             std::size_t trustedLength)
{
    const std::string fullPath = directory + "/" + name;
    // The entry itself, not what a link swapped in since the listing would lead to.
    struct stat info {};
    const bool statted = ::lstat(fullPath.c_str(), &info) == 0;
    if (!statted || !S_ISREG(info.st_mode) || info.st_nlink != 1) {
        ZQ_LOG_STREAM(log, Log::LEVEL_WARNING)
            << kWalkName << " could not stat file or detected hardlink detected. nlink:"
            << (statted ? info.st_nlink : 0) << " Path:" << fullPath;
        return;
    }
    auto file = std::make_unique<file::FileListEntry>();
    file->fullPath = fullPath;
    file->modificationTime = (entry.valid & APR_FINFO_MTIME) != 0 ? entry.mtime : 0;
    file->relativePath = relativePath + "/" + name;
    file->value = value;
    file->trustedLength = trustedLength;
    out.push_back(std::move(file));
}

// `trustedLength`: the length of the folder the walk started from, kept in every entry.
void walk(const std::string& directory, const DirectoryWalkFilter& fileFilter,
          const DirectoryWalkFilter& directoryFilter, apr_time_t lowerBound, apr_time_t upperBound,
          std::vector<std::unique_ptr<file::FileListEntry>>& out, const std::string& relativePath,
          apr_pool_t* pool, bool useTimeWindow, Log* log, std::int64_t value,
          std::size_t trustedLength)
{
    apr_finfo_t self{};
    const apr_status_t status =
        apr_stat(&self, directory.c_str(), APR_FINFO_TYPE | APR_FINFO_LINK, pool);
    const bool typeKnown =
        (status == APR_SUCCESS || status == APR_INCOMPLETE) && (self.valid & APR_FINFO_TYPE) != 0;
    if (!typeKnown || self.filetype != APR_DIR) {
        ZQ_LOG_STREAM(log, Log::LEVEL_WARNING)
            << kWalkName << " called for path that is not a directory: "
            << static_cast<int>(typeKnown ? self.filetype : APR_NOFILE) << " path: " << directory;
        return;
    }

    // A pool per level, so that the names APR copies for every entry go with the level.
    AprPool levelPool(pool);
    apr_dir_t* handle = nullptr;
    if (!file::openDirectory(directory, levelPool, &handle)) {
        return;
    }
    DirectoryCloser closer(handle);

    for (;;) {
        apr_finfo_t entry{};
        const apr_status_t read = apr_dir_read(
            &entry, APR_FINFO_NAME | APR_FINFO_TYPE | APR_FINFO_MTIME | APR_FINFO_CTIME, handle);
        if (read != APR_SUCCESS && read != APR_INCOMPLETE) {
            break; // the end, or a directory that cannot be read on
        }
        if ((entry.valid & APR_FINFO_NAME) == 0 || entry.name == nullptr ||
            (entry.valid & APR_FINFO_TYPE) == 0) {
            continue; // vanished since it was listed
        }
        const std::string name(entry.name);
        switch (entry.filetype) {
        case APR_REG: {
            if (fileFilter && !fileFilter(name, directory)) {
                break;
            }
            if (useTimeWindow && ((entry.valid & APR_FINFO_MTIME) == 0 ||
                                  !(lowerBound < entry.mtime) || !(entry.mtime < upperBound))) {
                break;
            }
            addFile(directory, name, entry, out, relativePath, log, value, trustedLength);
            break;
        }
        case APR_DIR: {
            if (name == "." || name == "..") {
                break;
            }
            if (directoryFilter && !directoryFilter(name, directory)) {
                break;
            }
            walk(directory + "/" + name, fileFilter, directoryFilter, lowerBound, upperBound, out,
                 relativePath + "/" + name, levelPool, useTimeWindow, log,
                 std::numeric_limits<std::int64_t>::max(), trustedLength);
            break;
        }
        case APR_LNK:
            ZQ_LOG_STREAM(log, Log::LEVEL_WARNING)
                << kWalkName << " detected link in directory, path: " << name;
            break;
        default:
            break;
        }
    }
}

} // namespace

void getFilesFromDirectory(const std::string& directory, const DirectoryWalkFilter& fileFilter,
                           const DirectoryWalkFilter& directoryFilter, apr_time_t lowerBound,
                           apr_time_t upperBound,
                           std::vector<std::unique_ptr<file::FileListEntry>>& out,
                           const std::string& relativePath, apr_pool_t* pool, bool useTimeWindow,
                           Log* log, std::int64_t value)
{
    walk(directory, fileFilter, directoryFilter, lowerBound, upperBound, out, relativePath, pool,
         useTimeWindow, log, value, directory.size());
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
