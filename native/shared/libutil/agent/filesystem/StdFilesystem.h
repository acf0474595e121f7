#pragma once

#include <agent/filesystem/FilesystemInterface.h>

namespace agent::filesystem {

/// The file-system operations on the real disk, through std::filesystem. On top of the
/// standard operations: removals that must find something, no removal of the root directory,
/// directories created with mode 0755, status queries that fail for missing paths.
class StdFilesystem final : public FilesystemInterface {
public:
    std::unique_ptr<DirectoryIteratorInterface> createDirectoryIterator(const Path& path,
                                                                        int options) override;
    std::unique_ptr<DirectoryIteratorInterface>
    createRecursiveDirectoryIterator(const Path& path, int options) override;
    std::unique_ptr<FileInterface> openFile(const Path& path, int mode) override;

    void removeFile(const Path& path) override;
    bool remove(const Path& path, std::error_code& ec) noexcept override;
    void removeAll(const Path& path) override;
    std::uintmax_t removeAll(const Path& path, std::error_code& ec) override;
    void moveFile(const Path& from, const Path& to) override;

    std::filesystem::file_status status(const Path& path) override;
    std::filesystem::file_status status(const Path& path, std::error_code& ec) noexcept override;
    std::filesystem::file_status symlinkStatus(const Path& path) override;
    std::uintmax_t fileSize(const Path& path) override;
    std::uintmax_t fileSize(const Path& path, std::error_code& ec) noexcept override;
    std::filesystem::file_time_type lastWriteTime(const Path& path) override;
    std::filesystem::file_time_type lastWriteTime(const Path& path,
                                                  std::error_code& ec) noexcept override;
    std::int64_t modificationTimeSeconds(const Path& path) override;
    bool exists(const Path& path) override;
    bool exists(const Path& path, std::error_code& ec) noexcept override;

    bool createDirectory(const Path& path) override;
    bool createDirectories(const Path& path) override;

    std::filesystem::space_info space(const Path& path, std::error_code& ec) noexcept override;
    void rename(const Path& from, const Path& to) override;
    Path currentPath() override;
    Path canonical(const Path& path) override;
    void copy(const Path& from, const Path& to, int options) override;
    bool copyFile(const Path& from, const Path& to) override;
    void createHardLink(const Path& target, const Path& link) override;
    void createSymlink(const Path& target, const Path& link) override;
    Path readSymlink(const Path& path) override;
    bool isBlockFile(const Path& path) override;
    bool isEmpty(const Path& path) override;
    bool isEmpty(const Path& path, std::error_code& ec) override;
    bool isDirectory(const Path& path) override;
    bool isDirectory(const Path& path, std::error_code& ec) noexcept override;
    void permissions(const Path& path, int permissions, int options) override;
};

} // namespace agent::filesystem
