#pragma once

#include <cstdint>
#include <string>

namespace agent::communication {

/// The tenant as it goes on the wire: every byte with the top bit set becomes "?".
std::string sanitizeTenant(std::string tenant);
/// 0 for an empty tenant; else the MD5 digest of its bytes read as four big-endian 32-bit words,
/// XORed together.
std::int32_t computeTenantHash(const std::string& tenant);
/// "Basic " and the Base64 of "<tenant>:<token>"; a secret, never to be logged.
std::string basicAuthorization(const std::string& tenant, const std::string& token);

} // namespace agent::communication
