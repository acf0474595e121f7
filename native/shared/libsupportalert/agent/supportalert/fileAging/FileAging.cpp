#include <agent/supportalert/fileAging/FileAging.h>

#include <util/file/Descriptor.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

namespace agent::supportalert::fileAging {

namespace {

struct DirCloser {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

} // namespace

void FileAging::age(const std::string& directory, RemoveInterface& remover)
{
    std::vector<AgingEntry> entries = listEntries(directory, false, true);
    std::sort(entries.begin(), entries.end(),
              [this](const AgingEntry& a, const AgingEntry& b) { return isNewer(a, b); });
    for (const AgingEntry& entry : selectForRemoval(entries)) {
        if (notifyRemoval(entry)) {
            remover.remove(entry.path, entry.isDirectory);
        }
    }
}

std::vector<AgingEntry> FileAging::listEntries(const std::string& directory, bool recurse,
                                               bool directoryMode)
{
    std::vector<AgingEntry> result;
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return result;
    }
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
    if (dir == nullptr) {
        util::file::Descriptor owner(fd);
        return result;
    }
    while (const dirent* item = ::readdir(dir.get())) {
        const std::string name = item->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        // Relative to the open directory and without following a link, so an entry swapped
        // for a link is taken as the link.
        struct stat status = {};
        if (::fstatat(::dirfd(dir.get()), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        const bool isDirectory = S_ISDIR(status.st_mode);
        if (!accept(name, isDirectory)) {
            continue;
        }
        AgingEntry entry;
        entry.name = name;
        entry.path = directory + "/" + name;
        entry.size = static_cast<std::uint64_t>(status.st_size);
        entry.modificationTime = static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000 +
                                 status.st_mtim.tv_nsec / 1000;
        entry.isDirectory = isDirectory;
        if (isCandidate(entry) && (!isDirectory || directoryMode)) {
            result.push_back(entry);
        }
        if (recurse && isDirectory) {
            std::vector<AgingEntry> below = listEntries(entry.path, true, directoryMode);
            result.insert(result.end(), below.begin(), below.end());
        }
    }
    return result;
}

std::uint64_t FileAging::totalSize(const std::string& path)
{
    m_sizing = true;
    std::vector<AgingEntry> entries;
    try {
        entries = listEntries(path, false, true);
    } catch (...) {
        m_sizing = false;
        throw;
    }
    m_sizing = false;
    std::uint64_t total = 0;
    for (const AgingEntry& entry : entries) {
        total += entry.isDirectory ? totalSize(entry.path) : entry.size;
    }
    return total;
}

} // namespace agent::supportalert::fileAging
