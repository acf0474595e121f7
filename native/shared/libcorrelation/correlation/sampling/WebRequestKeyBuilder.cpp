#include <correlation/sampling/WebRequestKeyBuilder.h>

#include <correlation/Correlation.h>
#include <correlation/sampling/SamplingUrlMatcher.h>
#include <correlation/subpath/HashCombine.h>

#include <basics/string/EncodedString.h>
#include <util/normalizer/UrlNormalizer.h>

#include <string>

namespace correlation::sampling {

namespace {

constexpr std::uint16_t KEY_CCSID_ASCII = 367;
constexpr std::uint16_t KEY_CCSID_UTF8 = 1209;
constexpr std::string_view RESOURCE = "Resource";
// The extension is read from at most the last nine bytes, so it has at most eight: one
// 64-bit word, first byte lowest.
constexpr std::size_t EXTENSION_WINDOW = 9;

constexpr std::uint64_t extensionWord(std::string_view extension) noexcept
{
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < extension.size(); ++i) {
        word |= std::uint64_t{static_cast<unsigned char>(extension[i])} << (8 * i);
    }
    return word;
}

constexpr std::uint64_t SCRIPT_EXTENSION = extensionWord("js");
constexpr std::uint64_t RESOURCE_EXTENSIONS[] = {
    extensionWord("apng"), extensionWord("bmp"),   extensionWord("css"),   extensionWord("cur"),
    extensionWord("exe"),  extensionWord("gif"),   extensionWord("ico"),   extensionWord("jfif"),
    extensionWord("jpe"),  extensionWord("jpeg"),  extensionWord("jpg"),   extensionWord("otf"),
    extensionWord("pjp"),  extensionWord("pjpeg"), extensionWord("png"),   extensionWord("svg"),
    extensionWord("svgz"), extensionWord("tif"),   extensionWord("tiff"),  extensionWord("ttf"),
    extensionWord("webp"), extensionWord("woff"),  extensionWord("woff2"), extensionWord("zip")};

SamplingKey resourceKey() noexcept
{
    SamplingKey key;
    key.hash = resourceName().getHash();
    return key;
}

// The lower-cased extension after the last "." of the path's last bytes as one word; none
// when no "." is there.
std::optional<std::uint64_t> lowerExtension(std::string_view path) noexcept
{
    const std::array<std::uint8_t, 256>& lower = lowerTable();
    const std::size_t window = path.size() < 10 ? path.size() : EXTENSION_WINDOW;
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < window; ++i) {
        const auto byte = static_cast<unsigned char>(path[path.size() - 1 - i]);
        if (byte == '.') {
            return word;
        }
        if (i < 8) {
            word = (word << 8) | lower[byte];
        }
    }
    return std::nullopt;
}

bool isResourceExtension(std::uint64_t word) noexcept
{
    for (const std::uint64_t known : RESOURCE_EXTENSIONS) {
        if (known == word) {
            return true;
        }
    }
    return false;
}

} // namespace

const util::HashableString& resourceName() noexcept
{
    // Never destroyed (no exit handler registered from an agent thread).
    static const auto* const name = new util::HashableString(
        basics::string::EncodedString(RESOURCE.data(), RESOURCE.size(), KEY_CCSID_ASCII),
        util::HashableString::hashBytes(RESOURCE.data(), RESOURCE.size(), KEY_CCSID_ASCII));
    return *name;
}

const std::array<std::uint8_t, 256>& lowerTable() noexcept
{
    static constexpr std::array<std::uint8_t, 256> TABLE = [] {
        std::array<std::uint8_t, 256> table{};
        for (std::size_t i = 0; i < table.size(); ++i) {
            table[i] = static_cast<std::uint8_t>(i >= 'A' && i <= 'Z' ? i - 'A' + 'a' : i);
        }
        return table;
    }();
    return TABLE;
}

SamplingKey makeAnalyzerKey(AnalyzerType type, std::uint64_t textHash) noexcept
{
    SamplingKey key;
    key.hash = hash::combine(textHash, static_cast<std::uint64_t>(static_cast<std::int64_t>(type)));
    return key;
}

SamplingKey buildKey(AnalyzerType type, const SamplingUrlMatcher* urlMatcher, std::string_view path,
                     std::string_view query, const char* method)
{
    if (path.empty() && query.empty()) {
        return {};
    }
    if (urlMatcher != nullptr && urlMatcher->hasRules()) {
        std::string url(path);
        if (!query.empty()) {
            url += '?';
            url += query;
        }
        const SamplingKey ruleKey = urlMatcher->match(type, url, method != nullptr ? method : "");
        if (ruleKey.hash != SamplingKey::INVALID_HASH) {
            return ruleKey;
        }
    }
    if (path.size() > 2) {
        if (const std::optional<std::uint64_t> extension = lowerExtension(path)) {
            if (*extension == SCRIPT_EXTENSION) {
                // A POST to a script is an endpoint of its own, not a static file.
                if (method != nullptr && std::string_view(method) == "POST") {
                    return makeAnalyzerKey(type, util::HashableString::hashBytes(
                                                     path.data(), path.size(), KEY_CCSID_UTF8));
                }
                return resourceKey();
            }
            if (isResourceExtension(*extension)) {
                return resourceKey();
            }
        }
    }
    std::string normalized;
    util::normalizer::replaceIds(path, normalized, true);
    return makeAnalyzerKey(type, util::HashableString::hashBytes(
                                     normalized.data(), normalized.size(), KEY_CCSID_ASCII));
}

SamplingKey buildKeyFor(const Correlation& correlation, AnalyzerType type, std::string_view path,
                        std::string_view query, const char* method)
{
    return buildKey(type, correlation.getUrlMatcher(), path, query, method);
}

std::optional<std::string_view> getResourceName(std::uint64_t keyHash) noexcept
{
    if (keyHash != resourceName().getHash()) {
        return std::nullopt;
    }
    return RESOURCE;
}

} // namespace correlation::sampling
