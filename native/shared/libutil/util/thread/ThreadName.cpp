#include <util/thread/ThreadName.h>

#include <pthread.h>

#include <cstddef>
#include <string_view>

namespace util::thread {

namespace {

constexpr std::string_view kMark = "QV";
constexpr std::string_view kProductWord = "sorbanix";
// 16 bytes with the terminating zero.
constexpr std::size_t kKernelNameLimit = 15;

} // namespace

std::string kernelThreadName(const std::string& logicalName)
{
    std::string_view rest = logicalName;
    if (rest.starts_with(kProductWord)) {
        rest.remove_prefix(kProductWord.size());
    }
    std::string name(kMark);
    name.append(rest.substr(0, kKernelNameLimit - kMark.size()));
    return name;
}

void setCurrentThreadName(const std::string& logicalName)
{
    setKernelThreadName(kernelThreadName(logicalName));
}

void setKernelThreadName(const std::string& name)
{
    const std::string cut = name.substr(0, kKernelNameLimit);
    (void)pthread_setname_np(pthread_self(), cut.c_str());
}

} // namespace util::thread
