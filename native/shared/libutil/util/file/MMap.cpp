/*
 * Maps a file in one pass inside the Impl constructor: open, wrap the descriptor for APR, read the
 * size, map, close. The APR objects come from one pool, either the caller's or one that Impl makes
 * together with its own APR initialisation. A constructor that throws never reaches ~Impl, so each
 * failing step releases by hand what the earlier ones acquired. MMap itself just forwards to Impl.
 */
#include <util/file/MMap.h>

#include <util/AprException.h>
#include <util/AprInitializer.h>
#include <util/AprPool.h>

#include <osapi/detail/RegularFile.h>

#include <apr_file_io.h>
#include <apr_mmap.h>
#include <apr_portable.h>

#include <unistd.h>

#include <cerrno>

#include <optional>

namespace util::file {

class MMap::Impl {
public:
    Impl(const std::string& path, apr_pool_t* pool) : m_pool(pool)
    {
        if (m_pool == nullptr) {
            m_initializer.emplace();
            m_ownPool.emplace(nullptr, 0);
            m_pool = m_ownPool->get();
        }
        // A FIFO or device at the path would block the open or map nothing sensible.
        int fd = osapi::detail::openRegularFile(path.c_str());
        if (fd < 0) {
            UTIL_THROW(AprException(APR_FROM_OS_ERROR(errno), AprException::filePathText(path)));
        }
        apr_file_t* file = nullptr;
        apr_status_t status = apr_os_file_put(&file, &fd, APR_FOPEN_READ, m_pool);
        // Until the wrapping succeeds, the raw descriptor belongs to no APR file and is closed
        // directly; later failures go through apr_file_close.
        if (status != APR_SUCCESS) {
            ::close(fd);
            UTIL_THROW(AprException(status, AprException::filePathText(path)));
        }
        apr_finfo_t info{};
        status = apr_file_info_get(&info, APR_FINFO_SIZE, file);
        if (status != APR_SUCCESS) {
            apr_file_close(file);
            UTIL_THROW(AprException(status, AprException::filePathText(path)));
        }
        // The whole file is mapped from offset 0. An empty file ends in the exception below,
        // because a mapping of length zero is refused.
        status = apr_mmap_create(&m_map, file, 0, static_cast<apr_size_t>(info.size), APR_MMAP_READ,
                                 m_pool);
        if (status != APR_SUCCESS) {
            m_map = nullptr;
            apr_file_close(file);
            UTIL_THROW(AprException(status, AprException::filePathText(path)));
        }
        m_length = static_cast<std::uint64_t>(info.size);
        status = apr_file_close(file);
        if (status != APR_SUCCESS) {
            apr_mmap_delete(m_map);
            m_map = nullptr;
            UTIL_THROW(AprException(status, AprException::filePathText(path)));
        }
    }

    ~Impl()
    {
        // This body runs before the members are destroyed, so the mapping is deleted while an
        // owned pool still exists.
        if (m_map != nullptr) {
            apr_mmap_delete(m_map);
        }
    }

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    const void* data() const noexcept { return m_map != nullptr ? m_map->mm : nullptr; }
    std::uint64_t size() const noexcept { return m_length; }
    bool hasOwnPool() const noexcept { return m_ownPool.has_value(); }

private:
    // Declared before the pool so that APR is terminated only after the pool is gone.
    std::optional<AprInitializer> m_initializer;
    std::optional<AprPool> m_ownPool;
    apr_pool_t* m_pool;
    apr_mmap_t* m_map = nullptr;
    std::uint64_t m_length = 0;
};

MMap::MMap(const std::string& path, apr_pool_t* pool) : m_impl(std::make_unique<Impl>(path, pool))
{
}

MMap::~MMap() = default;

const void* MMap::data() const noexcept
{
    return m_impl->data();
}

std::uint64_t MMap::size() const noexcept
{
    return m_impl->size();
}

} // namespace util::file
