#include <agent/communication/TenantCredentials.h>

#include <util/Base64.h>
#include <zq/md5.h>

namespace agent::communication {

std::string sanitizeTenant(std::string tenant)
{
    for (char& byte : tenant) {
        if (static_cast<unsigned char>(byte) > 0x7F) {
            byte = '?';
        }
    }
    return tenant;
}

std::int32_t computeTenantHash(const std::string& tenant)
{
    if (tenant.empty()) {
        return 0;
    }
    MD5_CTX context;
    MD5Init(&context);
    MD5Update(&context, tenant.data(), static_cast<int>(tenant.size()));
    unsigned char digest[ZQ_MD5_DIGEST_LENGTH];
    MD5Final(&context, digest);
    std::uint32_t hash = 0;
    for (int word = 0; word < 4; ++word) {
        const unsigned char* bytes = digest + 4 * word;
        hash ^= (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
    }
    return static_cast<std::int32_t>(hash);
}

std::string basicAuthorization(const std::string& tenant, const std::string& token)
{
    const std::string credentials = tenant + ":" + token;
    return "Basic " + util::Base64::encode(credentials.begin(), credentials.end());
}

} // namespace agent::communication
