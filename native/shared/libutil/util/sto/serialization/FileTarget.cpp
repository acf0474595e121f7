#include <util/sto/serialization/FileTarget.h>

#include <utility>

namespace util::sto::serialization {

FileTarget::FileTarget(std::string path) : m_path(std::move(path)) {}

void FileTarget::open(int)
{
    m_stream.open(m_path, std::ios::out | std::ios::binary | std::ios::trunc);
}

void FileTarget::close()
{
    m_stream.close();
}

bool FileTarget::isOpen() const
{
    return m_stream.is_open();
}

std::ostream& FileTarget::stream()
{
    return m_stream;
}

} // namespace util::sto::serialization
