#include <agent/supportalert/DirectoryScan.h>

#include <agent/filesystem/StdFilesystem.h>

#include <ios>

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

std::optional<DirInfo> readDirInfo(const fs::path& path, const std::string& name,
                                   SummaryParserInterface& summaryParser,
                                   ParseDirectoryNameInterface& nameParser,
                                   filesystem::FilesystemInterface& filesystem)
{
    const auto parsed = nameParser.parse(name);
    if (!parsed) {
        return std::nullopt;
    }
    // The dump folder is writable by every local user: a summary that is a link could make us
    // read (and send) any file the agent may read.
    const fs::path summaryPath = path / "summary.json";
    try {
        if (filesystem.symlinkStatus(summaryPath).type() != fs::file_type::regular) {
            return std::nullopt;
        }
    } catch (const std::exception&) {
        return std::nullopt; // no summary (yet)
    }
    std::unique_ptr<filesystem::FileInterface> file =
        filesystem.openFile(summaryPath, static_cast<int>(std::ios_base::in));
    if (file == nullptr || file->failed()) {
        return std::nullopt;
    }
    const DumpSummary summary = summaryParser.parse(file->inputStream(), parsed->first);
    file.reset();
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
