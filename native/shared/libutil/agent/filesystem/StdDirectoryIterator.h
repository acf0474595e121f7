#pragma once

#include <agent/filesystem/DirectoryIteratorInterface.h>

#include <filesystem>
#include <optional>

namespace agent::filesystem {

/// The entries of one directory, through std::filesystem::directory_iterator.
class StdDirectoryIterator final : public DirectoryIteratorInterface {
public:
    /// Throws std::filesystem::filesystem_error when the directory cannot be opened.
    StdDirectoryIterator(const std::filesystem::path& path,
                         std::filesystem::directory_options options);

    std::optional<std::filesystem::path> next() override;

private:
    std::filesystem::directory_iterator m_iterator;
};

} // namespace agent::filesystem
