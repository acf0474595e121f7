#include <instrumentation/core/Digest.h>

#include <zq/md5.h>

#include <climits>

namespace instrumentation::core {

namespace {

void md5Feed(MD5_CTX& context, const void* data, std::size_t length)
{
    // MD5Update takes an int length; longer input is fed in pieces.
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (length > 0) {
        const std::size_t piece = length < INT_MAX ? length : INT_MAX;
        MD5Update(&context, bytes, static_cast<int>(piece));
        bytes += piece;
        length -= piece;
    }
}

std::uint64_t leadingId64(const Md5Digest& digest)
{
    std::uint64_t id = 0;
    for (int i = 0; i < 8; ++i) {
        id = (id << 8) | digest[i];
    }
    return id;
}

} // namespace

Md5Digest md5Of(const void* data, std::size_t length)
{
    MD5_CTX context;
    MD5Init(&context);
    md5Feed(context, data, length);
    Md5Digest digest{};
    MD5Final(&context, digest.data());
    return digest;
}

std::uint64_t md5Id64(std::string_view text)
{
    return leadingId64(md5Of(text.data(), text.size()));
}

std::uint64_t md5Id64OfPieces(std::span<const std::string_view> pieces)
{
    MD5_CTX context;
    MD5Init(&context);
    for (const std::string_view piece : pieces) {
        md5Feed(context, piece.data(), piece.size());
    }
    Md5Digest digest{};
    MD5Final(&context, digest.data());
    return leadingId64(digest);
}

} // namespace instrumentation::core
