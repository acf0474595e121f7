#pragma once

// The sampling keys of web requests (incoming and outgoing): the key of a URL sampling rule
// when one matches, one key for all static resources, the exact path of a script POST, else
// the path with its ids replaced, so that requests to one endpoint share a key. Free functions
// over constant data: safe on any thread.

#include <correlation/sampling/SamplingKey.h>

#include <util/HashableString.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace correlation {
class Correlation;
} // namespace correlation

namespace correlation::sampling {

class SamplingUrlMatcher;

/// "Resource" in CCSID 367 with its hash, the key hash of every static resource.
const util::HashableString& resourceName() noexcept;
/// The ASCII lower case of each byte value; other bytes unchanged.
const std::array<std::uint8_t, 256>& lowerTable() noexcept;

/// The key of a text hash for a kind of service: MurmurHash64A of the text hash and the
/// type widened to 64 bits; no rule.
SamplingKey makeAnalyzerKey(AnalyzerType type, std::uint64_t textHash) noexcept;

/// The key of a web request from its path and query (without "?") and its method (may be
/// empty); the zero key when path and query are both empty. The URL matcher, when given and
/// holding rules, is asked first.
SamplingKey buildKey(AnalyzerType type, const SamplingUrlMatcher* urlMatcher, std::string_view path,
                     std::string_view query, const char* method);
/// buildKey with the Correlation's URL matcher (none while URL-based sampling is off).
SamplingKey buildKeyFor(const Correlation& correlation, AnalyzerType type, std::string_view path,
                        std::string_view query, const char* method);

/// "Resource" for the resource key's hash, nothing for any other.
std::optional<std::string_view> getResourceName(std::uint64_t keyHash) noexcept;

} // namespace correlation::sampling
