#include <agent/filesystem/StdDirectoryIterator.h>

namespace agent::filesystem {

StdDirectoryIterator::StdDirectoryIterator(const std::filesystem::path& path,
                                           std::filesystem::directory_options options)
    : m_iterator(path, options)
{
}

std::optional<std::filesystem::path> StdDirectoryIterator::next()
{
    if (m_iterator == std::filesystem::directory_iterator()) {
        return std::nullopt;
    }
    std::filesystem::path current = m_iterator->path();
    ++m_iterator;
    return current;
}

} // namespace agent::filesystem
