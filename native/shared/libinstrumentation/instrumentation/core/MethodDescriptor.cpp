#include <instrumentation/core/MethodDescriptor.h>

#include <zq/md5.h>

#include <fmt/format.h>

#include <climits>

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
    MD5_CTX context;
    MD5Init(&context);
    // MD5Update takes an int length; a longer name is fed in pieces.
    const char* data = className.data();
    std::size_t remaining = className.length();
    while (remaining > 0) {
        const std::size_t piece = remaining < INT_MAX ? remaining : INT_MAX;
        MD5Update(&context, data, static_cast<int>(piece));
        data += piece;
        remaining -= piece;
    }
    unsigned char digest[ZQ_MD5_DIGEST_LENGTH];
    MD5Final(&context, digest);
    std::uint64_t id = 0;
    for (int i = 0; i < 8; ++i) {
        id = (id << 8) | digest[i];
    }
    return id;
}

} // namespace instrumentation::core
