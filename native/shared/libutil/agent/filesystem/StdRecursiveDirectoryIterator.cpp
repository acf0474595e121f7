#include <agent/filesystem/StdRecursiveDirectoryIterator.h>

namespace agent::filesystem {

StdRecursiveDirectoryIterator::StdRecursiveDirectoryIterator(
    const std::filesystem::path& path, std::filesystem::directory_options options)
    : m_iterator(path, options)
{
}

std::optional<std::filesystem::path> StdRecursiveDirectoryIterator::next()
{
    if (m_iterator == std::filesystem::recursive_directory_iterator()) {
        return std::nullopt;
    }
    std::filesystem::path current = m_iterator->path();
    ++m_iterator;
    return current;
}

} // namespace agent::filesystem
