#include <util/Demangle.h>

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace util {

std::string demangle(const char* mangled)
{
    if (mangled == nullptr) {
        return {};
    }
    int status = 0;
    const std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
    if (status != 0 || !demangled) {
        return mangled;
    }
    return demangled.get();
}

} // namespace util
