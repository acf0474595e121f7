#include <osapi/LibraryPath.h>

#include <dlfcn.h>

namespace osapi {

util::Result getLibraryPath(const void* addressInLibrary, std::string& out)
{
    out.clear();
    if (addressInLibrary == nullptr) {
        return util::Result("getLibraryPath: addressInLibrary is NULL");
    }
    Dl_info info{};
    if (::dladdr(addressInLibrary, &info) == 0 || info.dli_fname == nullptr) {
        return util::Result("getLibraryPath: dladdr failed");
    }
    out = info.dli_fname;
    return {};
}

} // namespace osapi
