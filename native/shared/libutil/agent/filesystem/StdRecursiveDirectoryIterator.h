#pragma once

#include <agent/filesystem/DirectoryIteratorInterface.h>

#include <filesystem>
#include <optional>

namespace agent::filesystem {

/// The entries of a directory tree, through std::filesystem::recursive_directory_iterator.
class StdRecursiveDirectoryIterator final : public DirectoryIteratorInterface {
public:
    /// Throws std::filesystem::filesystem_error when the directory cannot be opened.
    StdRecursiveDirectoryIterator(const std::filesystem::path& path,
                                  std::filesystem::directory_options options);

    std::optional<std::filesystem::path> next() override;

private:
    std::filesystem::recursive_directory_iterator m_iterator;
};

} // namespace agent::filesystem
