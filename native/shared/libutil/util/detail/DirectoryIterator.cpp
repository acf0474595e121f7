#include <util/detail/DirectoryIterator.h>

#include <util/AprException.h>

#include <cerrno>
#include <stdexcept>

namespace util::detail {

namespace {

constexpr apr_int32_t kEntryFields =
    APR_FINFO_NAME | APR_FINFO_TYPE | APR_FINFO_CTIME | APR_FINFO_MTIME;

} // namespace

template <class T>
directory_iterator<T>::directory_iterator(const std::string& path, AprPool& pool)
    : m_directory(open_directory(path, pool),
                  [](apr_dir_t* directory) { apr_dir_close(directory); })
{
    m_entry.setPath(path);
    ++*this;
}

template <class T>
apr_dir_t* directory_iterator<T>::open_directory(const std::string& path, AprPool& pool)
{
    apr_dir_t* directory = nullptr;
    const apr_status_t status = apr_dir_open(&directory, path.c_str(), pool.get());
    if (status != APR_SUCCESS) {
        UTIL_THROW(AprException(status, AprException::filePathText(path)));
    }
    return directory;
}

template <class T>
directory_iterator<T>& directory_iterator<T>::operator++()
{
    if (m_end) {
        throw std::out_of_range("out of range");
    }
    if (m_invalid) {
        throw std::logic_error("iterator invalid");
    }
    apr_finfo_t& info = m_entry.mutableInfo();
    info = apr_finfo_t{};
    // APR lstat()s each entry beyond what the directory itself reports, so a link stays a link.
    const apr_status_t status = apr_dir_read(&info, kEntryFields, m_directory.get());
    if (status == APR_SUCCESS || status == APR_INCOMPLETE) {
        return *this;
    }
    if (APR_STATUS_IS_ENOENT(status)) {
        m_end = true;
        return *this;
    }
    m_invalid = true;
    UTIL_THROW(AprException(status, AprException::filePathText(m_entry.path())));
}

template class directory_iterator<DirectoryEntry>;
template class directory_iterator<const DirectoryEntry>;

} // namespace util::detail
