#include <communication/CAInfoProvider.h>

#include <util/Log.h>
#include <util/file/File.h>

#include <exception>
#include <utility>

namespace communication {

CAInfoProvider::CAInfoProvider(util::Log* log, agent::CAInfoConfig config)
    : m_log(log), m_config(std::move(config))
{
}

CAInfoBundle CAInfoProvider::load() const
{
    CAInfoBundle bundle;
    bundle.serverCAInfo =
        loadBlob("server CA", m_config.defaultServerCAInfo, m_config.fallbackServerCAInfo,
                 m_useFallback.load(), m_config.customServerCAInfo);
    bundle.proxyCAInfo = loadBlob("proxy CA", {}, {}, false, m_config.proxyCAInfo);
    return bundle;
}

bool CAInfoProvider::switchToFallback() noexcept
{
    return !m_useFallback.exchange(true);
}

std::shared_ptr<const CAInfoBlob> CAInfoProvider::loadBlob(const char* name,
                                                           const std::string& defaultFile,
                                                           const std::string& fallbackFile,
                                                           bool useFallback,
                                                           const std::string& customFile) const
{
    const std::string& primary = useFallback ? fallbackFile : defaultFile;
    if (primary.empty() && customFile.empty()) {
        return nullptr;
    }
    auto blob = std::make_shared<CAInfoBlob>();
    const auto read = [&](const std::string& path) {
        const auto failed = [&](const std::string& message) {
            if (util::Log::isLoggable(m_log, util::Log::LEVEL_INFO)) {
                util::Log::logFormatted(m_log, util::Log::LEVEL_INFO,
                                        "Could not open or read certificates from '{}': {}", path,
                                        message);
            }
        };
        try {
            const std::optional<std::string> present =
                util::file::readFileIfPresent(path.c_str(), util::LinkPolicy::FOLLOW);
            if (!present) {
                failed(util::file::missingFileMessage(path.c_str()));
                return;
            }
            const std::string& text = *present;
            // An empty file adds nothing: a lone line feed would pass for CA information.
            if (text.empty()) {
                return;
            }
            blob->pem += text;
            if (blob->pem.back() != '\n') {
                blob->pem += '\n';
            }
            blob->files.push_back(path);
        } catch (const std::exception& e) {
            failed(e.what());
        }
    };
    if (!primary.empty()) {
        read(primary);
    }
    if (!customFile.empty() && customFile != primary) {
        read(customFile);
    }
    if (!blob->pem.empty()) {
        return blob;
    }
    if (util::Log::isLoggable(m_log, util::Log::LEVEL_INFO)) {
        util::Log::logFormatted(m_log, util::Log::LEVEL_INFO,
                                "No CA info could be loaded for {} (default: '{}', fallback: '{}', "
                                "custom: '{}'), treating as if no CA info is available",
                                name, defaultFile, fallbackFile, customFile);
    }
    return nullptr;
}

} // namespace communication
