#pragma once

#include <agent/filesystem/DirectoryIteratorInterface.h>
#include <agent/filesystem/FileInterface.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <system_error>

namespace agent::filesystem {

/// The file-system operations of the directory scanning code, behind an interface so that
/// tests can stand in for the disk. Forms with a std::error_code report failures there and do
/// not throw; the others throw std::filesystem::filesystem_error, or std::runtime_error where
/// an implementation adds a check of its own.
class FilesystemInterface {
public:
    using Path = std::filesystem::path;

    virtual ~FilesystemInterface() = default;

    /// `options`: std::filesystem::directory_options bits.
    virtual std::unique_ptr<DirectoryIteratorInterface> createDirectoryIterator(const Path& path,
                                                                                int options) = 0;
    virtual std::unique_ptr<DirectoryIteratorInterface>
    createRecursiveDirectoryIterator(const Path& path, int options) = 0;
    /// `mode`: std::ios_base::openmode bits.
    virtual std::unique_ptr<FileInterface> openFile(const Path& path, int mode) = 0;

    /// Throws when there was nothing to remove.
    virtual void removeFile(const Path& path) = 0;
    virtual bool remove(const Path& path, std::error_code& ec) noexcept = 0;
    /// Removes a tree; refuses the root directory, throws when there was nothing to remove.
    virtual void removeAll(const Path& path) = 0;
    virtual std::uintmax_t removeAll(const Path& path, std::error_code& ec) = 0;
    virtual void moveFile(const Path& from, const Path& to) = 0;

    /// Throws for a missing path.
    virtual std::filesystem::file_status status(const Path& path) = 0;
    virtual std::filesystem::file_status status(const Path& path, std::error_code& ec) noexcept = 0;
    /// Throws for a missing path.
    virtual std::filesystem::file_status symlinkStatus(const Path& path) = 0;
    virtual std::uintmax_t fileSize(const Path& path) = 0;
    virtual std::uintmax_t fileSize(const Path& path, std::error_code& ec) noexcept = 0;
    virtual std::filesystem::file_time_type lastWriteTime(const Path& path) = 0;
    virtual std::filesystem::file_time_type lastWriteTime(const Path& path,
                                                          std::error_code& ec) noexcept = 0;
    /// Seconds since the epoch.
    virtual std::int64_t modificationTimeSeconds(const Path& path) = 0;
    virtual bool exists(const Path& path) = 0;
    virtual bool exists(const Path& path, std::error_code& ec) noexcept = 0;

    /// New directories get mode 0755, whatever the umask.
    virtual bool createDirectory(const Path& path) = 0;
    virtual bool createDirectories(const Path& path) = 0;

    virtual std::filesystem::space_info space(const Path& path, std::error_code& ec) noexcept = 0;
    virtual void rename(const Path& from, const Path& to) = 0;
    virtual Path currentPath() = 0;
    virtual Path canonical(const Path& path) = 0;
    /// `options`: std::filesystem::copy_options bits.
    virtual void copy(const Path& from, const Path& to, int options) = 0;
    /// Overwrites an existing target.
    virtual bool copyFile(const Path& from, const Path& to) = 0;
    virtual void createHardLink(const Path& target, const Path& link) = 0;
    virtual void createSymlink(const Path& target, const Path& link) = 0;
    virtual Path readSymlink(const Path& path) = 0;
    virtual bool isBlockFile(const Path& path) = 0;
    virtual bool isEmpty(const Path& path) = 0;
    virtual bool isEmpty(const Path& path, std::error_code& ec) = 0;
    virtual bool isDirectory(const Path& path) = 0;
    virtual bool isDirectory(const Path& path, std::error_code& ec) noexcept = 0;
    /// `permissions`: std::filesystem::perms bits; `options`: std::filesystem::perm_options.
    virtual void permissions(const Path& path, int permissions, int options) = 0;

protected:
    FilesystemInterface() = default;
    FilesystemInterface(const FilesystemInterface&) = default;
    FilesystemInterface& operator=(const FilesystemInterface&) = default;
};

} // namespace agent::filesystem
