// The item reader of the six Python content types on arbitrary bytes: the first byte picks the
// type, the rest is read once as a whole item (header checks) and once as the body behind a
// valid header (the archive). Every read ends with a value or an error; no read may allocate a
// block beyond what the item's bounds allow.

#include <technology/python/PythonContentArchive.h>

#include <basics/serializer/detail/SerializeImpl.h>

#include "AllocatorHooks.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace {

namespace pca = technology::python::contentarchive;

// Strings of 64 KiB and vectors growing by a few thousand elements stay far below this.
constexpr std::size_t LARGEST_ALLOWED = 1024 * 1024;

bool g_watching = false;

void onAllocate(const volatile void*, std::size_t size)
{
    if (g_watching && size > LARGEST_ALLOWED) {
        __builtin_trap();
    }
}

void onFree(const volatile void*) {}

template <typename T>
void readAs(std::string_view input)
{
    T asItem{};
    (void)pca::readItem(input, asItem);

    std::string item(basics::serializer::detail::HEADER_SIZE, '\0');
    const std::uint32_t words[3] = {basics::serializer::detail::MAGIC,
                                    basics::serializer::detail::headerHash(pca::contentTypeName<T>()),
                                    basics::serializer::detail::headerHash(input)};
    std::memcpy(item.data(), words, sizeof words);
    item.append(input);
    T asBody{};
    (void)pca::readItem(item, asBody);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool installed = zqfuzz::installAllocationHooks(&onAllocate, &onFree);
    (void)installed;
    if (size == 0) {
        return 0;
    }
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    g_watching = true;
    switch (data[0] % 6) {
    case 0:
        readAs<technology::python::metrics::PythonGcMeasurement>(input);
        break;
    case 1:
        readAs<technology::python::metrics::PythonHeapMeasurement>(input);
        break;
    case 2:
        readAs<technology::python::metrics::PythonThreadMeasurement>(input);
        break;
    case 3:
        readAs<technology::python::dorv::PythonSoftwareComponent>(input);
        break;
    case 4:
        readAs<technology::python::sampling::IPCStackSamples>(input);
        break;
    default:
        readAs<technology::python::sampling::IPCPauseAmbientSampling>(input);
        break;
    }
    g_watching = false;
    return 0;
}
