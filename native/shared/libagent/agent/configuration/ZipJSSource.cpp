#include <agent/configuration/ZipJSSource.h>

#include <util/MinizipException.h>
#include <util/ZipFile.h>

#include <cstdlib>
#include <set>
#include <stdexcept>

namespace agent::configuration {

namespace {

constexpr const char* CORE_PROPERTIES = "core/module.properties";

std::string propertyOf(const ZipJSSource::Properties& properties, std::string_view key)
{
    const auto found = properties.find(key);
    return found == properties.end() ? std::string() : found->second;
}

} // namespace

ZipJSSource::ZipJSSource(std::int64_t version, util::ZipFile& zip) : m_version(version)
{
    try {
        m_core = util::readZipEntry(zip, "core/c_core.js");
        try {
            m_coreDebug = util::readZipEntry(zip, "core/c_core_dbg.js");
        } catch (const util::MinizipException&) {
            // An agent without a debug core serves the empty text for it.
        }
    } catch (const util::MinizipException&) {
        // Neither core: both stay empty.
    }
    const Properties core = parseModuleProperties(util::readZipEntry(zip, CORE_PROPERTIES));
    if (m_version == -1) {
        const std::string text = propertyOf(core, "version");
        m_version = std::strtoll(text.c_str(), nullptr, 10);
    }
    std::set<std::string> directories;
    for (const std::string& name : util::listZipEntries(zip)) {
        const std::size_t slash = name.find('/');
        if (slash != std::string::npos && name.compare(0, slash, "core") != 0) {
            directories.insert(name.substr(0, slash));
        }
    }
    for (const std::string& directory : directories) {
        try {
            addModule(zip, directory);
        } catch (const std::exception&) {
            // An incomplete module is left out; the others still count.
        }
    }
}

void ZipJSSource::addModule(util::ZipFile& zip, const std::string& directory)
{
    const Properties properties =
        parseModuleProperties(util::readZipEntry(zip, directory + "/module.properties"));
    const std::string featureHash = propertyOf(properties, "featurehash");
    if (featureHash.empty()) {
        return;
    }
    const char hash = featureHash.front();
    const std::string name =
        directory.size() > 2 && directory[1] == '_' ? directory.substr(2) : directory;
    const std::string stem = directory + "/" + hash + "_" + name;
    Module module;
    module.code = util::readZipEntry(zip, stem + ".js");
    try {
        module.debugCode = util::readZipEntry(zip, stem + "_dbg.js");
    } catch (const util::MinizipException&) {
        // No debug variant: the empty text.
    }
    m_modules[static_cast<signed char>(hash)] = std::move(module);
    m_featureHashes.push_back(hash);
}

std::string ZipJSSource::getModule(char featureHash, bool debug) const
{
    const auto found = m_modules.find(static_cast<signed char>(featureHash));
    if (found == m_modules.end()) {
        return {};
    }
    return debug ? found->second.debugCode : found->second.code;
}

ZipJSSource::Properties ZipJSSource::parseModuleProperties(std::string_view text)
{
    Properties properties;
    std::size_t position = 0;
    while (position < text.size()) {
        const std::size_t equals = text.find('=', position);
        if (equals == std::string_view::npos) {
            break;
        }
        const std::size_t end = text.find_first_of("\r\n", position);
        const std::size_t lineEnd = end == std::string_view::npos ? text.size() : end;
        if (equals < lineEnd) {
            properties.insert_or_assign(std::string(text.substr(position, equals - position)),
                                        std::string(text.substr(equals + 1, lineEnd - equals - 1)));
        }
        position = lineEnd + 1;
    }
    return properties;
}

} // namespace agent::configuration
