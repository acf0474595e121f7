#include <util/DirectoryEntry.h>

#include <stdexcept>

namespace util {

std::string DirectoryEntry::fullPath() const
{
    return m_path + "/" + name();
}

std::string DirectoryEntry::name() const
{
    if ((m_info.valid & APR_FINFO_NAME) == 0 || m_info.name == nullptr) {
        throw std::runtime_error("APR_FINFO_NAME not valid");
    }
    return std::string(m_info.name);
}

apr_filetype_e DirectoryEntry::type() const
{
    if ((m_info.valid & APR_FINFO_TYPE) == 0) {
        throw std::runtime_error("APR_FINFO_TYPE not valid");
    }
    return m_info.filetype;
}

apr_time_t DirectoryEntry::changeTime() const
{
    if ((m_info.valid & APR_FINFO_CTIME) == 0) {
        throw std::runtime_error("APR_FINFO_CTIME not valid");
    }
    return m_info.ctime;
}

} // namespace util
