#include <agent/supportalert/DirectoryScan.h>

#include <agent/filesystem/StdFilesystem.h>
#include <util/file/Descriptor.h>
#include <util/file/OpenNoFollow.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <sstream>
#include <string>

namespace agent::supportalert {

namespace fs = std::filesystem;

std::uint64_t directorySize(const fs::path& directory, filesystem::FilesystemInterface& filesystem)
{
    std::uint64_t total = 0;
    auto entries = filesystem.createDirectoryIterator(directory, 0);
    while (std::optional<fs::path> entry = entries->next()) {
        const fs::file_status status = filesystem.symlinkStatus(*entry);
        if (status.type() == fs::file_type::regular) {
            total += filesystem.fileSize(*entry);
        } else if (status.type() == fs::file_type::directory) {
            total += directorySize(*entry, filesystem);
        }
    }
    return total;
}

namespace {

// Far above any summary a dump writes: a bigger one was not written by a dump.
constexpr std::size_t kMaxSummaryBytes = 1 << 20;

// The dump folder is writable by every local user, who may swap the summary, or the dump's own
// folder since it was listed, for a link to any file the agent may read (and would send), or
// for a FIFO. So the summary is opened below the dump directory with no link anywhere on the
// way, and read only as a regular file with a single name.
std::optional<std::string> readSummary(const fs::path& dump)
{
    const util::file::Descriptor fd(util::file::openFileBeneath(
        (dump / "summary.json").string(), dump.parent_path().string().size()));
    struct stat info {};
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 ||
        static_cast<std::uint64_t>(info.st_size) > kMaxSummaryBytes) {
        return std::nullopt;
    }
    std::string text(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    text.resize(done);
    return text;
}

} // namespace

std::optional<DirInfo> readDirInfo(const fs::path& path, const std::string& name,
                                   SummaryParserInterface& summaryParser,
                                   ParseDirectoryNameInterface& nameParser,
                                   filesystem::FilesystemInterface& filesystem)
{
    const auto parsed = nameParser.parse(name);
    if (!parsed) {
        return std::nullopt;
    }
    const std::optional<std::string> text = readSummary(path);
    if (!text) {
        return std::nullopt; // no summary (yet), or none we may read
    }
    std::istringstream in(*text);
    const DumpSummary summary = summaryParser.parse(in, parsed->first);
    const std::uint64_t size = directorySize(path, filesystem);
    if (!summary.accepted || summary.reportOverride == false) {
        return std::nullopt;
    }
    DirInfo info;
    info.name = name;
    info.size = size;
    info.alertType = summary.alertType;
    info.entityType = summary.entityType;
    info.description = summary.content;
    info.version = summary.version;
    info.commandLine = summary.commandLine;
    info.processGroupName = summary.processGroupName;
    info.summaryPid = summary.pid;
    info.collect = summary.collect;
    info.pid = parsed->first;
    info.timestamp = parsed->second;
    return info;
}

std::vector<DirInfo> collectDirInfos(const std::string& directory, SupportAlertSetInterface& set,
                                     filesystem::FilesystemInterface& filesystem,
                                     const ReadDirInfoFunction& readDirInfoFunction)
{
    MemDumpSummaryParser summaryParser;
    ParseDirectoryName nameParser;
    std::vector<DirInfo> result;
    auto entries = filesystem.createDirectoryIterator(directory, 0);
    while (std::optional<fs::path> entry = entries->next()) {
        // Only real directories: a link planted in the shared folder is neither read nor
        // reported.
        if (filesystem.symlinkStatus(*entry).type() != fs::file_type::directory) {
            continue;
        }
        const std::string name = entry->filename().string();
        if (!isPlainEntryName(name) || set.contains(name)) {
            continue;
        }
        std::optional<DirInfo> info =
            readDirInfoFunction(*entry, name, summaryParser, nameParser, filesystem);
        if (!info) {
            continue;
        }
        set.insert(name);
        if (info->collect) {
            result.push_back(std::move(*info));
        }
    }
    return result;
}

std::vector<DirInfo> collectDirInfos(const std::string& directory, SupportAlertSetInterface& set)
{
    filesystem::StdFilesystem filesystem;
    return collectDirInfos(directory, set, filesystem, readDirInfo);
}

} // namespace agent::supportalert
