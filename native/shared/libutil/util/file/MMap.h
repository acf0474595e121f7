#pragma once

#include <apr_pools.h>

#include <cstdint>
#include <memory>
#include <string>

namespace util::file {

/// A whole file mapped read-only, for parsing in place. The file is closed once the mapping
/// exists; the mapping lives as long as the object. With a caller's pool, that pool must
/// outlive the object; without one the object keeps APR initialised and a pool of its own.
/// The length is the file's size when it was mapped: a file that shrinks afterwards must not
/// be read past its new end.
class MMap {
public:
    /// Maps the regular file (anything else is refused at once, EINVAL or EISDIR); throws
    /// util::AprException naming it (nothing stays allocated then).
    explicit MMap(const std::string& path, apr_pool_t* pool = nullptr);
    ~MMap();

    MMap(const MMap&) = delete;
    MMap& operator=(const MMap&) = delete;

    const void* data() const noexcept;
    std::uint64_t size() const noexcept;

    class Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

} // namespace util::file
