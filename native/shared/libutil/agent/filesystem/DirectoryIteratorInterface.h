#pragma once

#include <filesystem>
#include <optional>

namespace agent::filesystem {

/// One pass over the entries of a directory (or a tree), one path per call.
class DirectoryIteratorInterface {
public:
    /// The current entry's path, after which the iterator moves on; empty at the end.
    virtual std::optional<std::filesystem::path> next() = 0;

    virtual ~DirectoryIteratorInterface() = default;

protected:
    DirectoryIteratorInterface() = default;
    DirectoryIteratorInterface(const DirectoryIteratorInterface&) = default;
    DirectoryIteratorInterface& operator=(const DirectoryIteratorInterface&) = default;
};

} // namespace agent::filesystem
