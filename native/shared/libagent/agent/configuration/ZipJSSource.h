#pragma once

#include <agent/JSAgentPieceSource.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace util {
class ZipFile;
} // namespace util

namespace agent::configuration {

/// A JavaScript agent read whole from its ZIP archive: "core/module.properties" (required),
/// "core/c_core.js" and "core/c_core_dbg.js", and per module directory <dir> its
/// "<dir>/module.properties" naming the feature hash h and the scripts "<dir>/h_<name>.js" and
/// "<dir>/h_<name>_dbg.js", where <name> is <dir> without a two-character "x_" prefix. The
/// archive is read only while the source is built.
class ZipJSSource final : public JSAgentPieceSource {
public:
    using Properties = std::map<std::string, std::string, std::less<>>;

    /// Reads the archive. A version of -1 takes the number at the start of the core's
    /// "version" property (0 when there is none). Throws util::MinizipException when
    /// "core/module.properties" cannot be read; a module that is incomplete is left out.
    ZipJSSource(std::int64_t version, util::ZipFile& zip);

    std::int64_t getVersion() const override { return m_version; }
    std::string getCore(bool debug) const override { return debug ? m_coreDebug : m_core; }
    std::string getModule(char featureHash, bool debug) const override;
    std::vector<char> getFeatureHashes() const override { return m_featureHashes; }

    /// Lines "key=value" split at the first "=", taken verbatim (no trimming, comments or
    /// escapes); lines end at CR or LF; lines without "=" are skipped; a later key wins.
    static Properties parseModuleProperties(std::string_view text);

private:
    struct Module {
        std::string code;
        std::string debugCode;
    };

    void addModule(util::ZipFile& zip, const std::string& directory);

    std::int64_t m_version;
    std::string m_core;
    std::string m_coreDebug;
    std::map<signed char, Module> m_modules;
    std::vector<char> m_featureHashes;
};

} // namespace agent::configuration
