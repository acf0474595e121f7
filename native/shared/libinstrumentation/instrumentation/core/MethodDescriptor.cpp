#include <instrumentation/core/MethodDescriptor.h>

#include <instrumentation/core/Digest.h>

#include <fmt/format.h>

namespace instrumentation::core {

std::string formatMethodDescriptor(const MethodDescriptorPtr& descriptor)
{
    if (!descriptor) {
        return "<null>";
    }
    return fmt::format("MethodId({:#018x}), C='{}' M='{}' F='{}'", descriptor->getMethodId(),
                       descriptor->getClassName().bytes(), descriptor->getMethodName().bytes(),
                       descriptor->getFileName().bytes());
}

std::uint64_t computeClassId(const MethodDescriptor& descriptor)
{
    const basics::string::EncodedString& className = descriptor.getClassName();
    return md5Id64(std::string_view(className.data(), className.length()));
}

} // namespace instrumentation::core
