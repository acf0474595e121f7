#include <util/FileInfo.h>

#include <stdexcept>

namespace util {

apr_time_t FileInfo::modificationTime() const
{
    if ((info.valid & APR_FINFO_MTIME) == 0) {
        throw std::runtime_error("APR_FINFO_MTIME not valid; File/Path='" + path + "'");
    }
    return info.mtime;
}

} // namespace util
