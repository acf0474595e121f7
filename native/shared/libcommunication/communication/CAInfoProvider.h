#pragma once

#include <agent/CAInfoConfig.h>
#include <communication/CAInfoBundle.h>

#include <atomic>
#include <string>

namespace util {
class Log;
} // namespace util

namespace communication {

/// Loads the CA files of the configuration into blobs. The server's come from the default
/// file, or, after the one switch to the fallback, from the fallback file, each with the
/// custom file besides; the proxy's from the proxy file. Every load reads the files again.
class CAInfoProvider {
public:
    CAInfoProvider(util::Log* log, agent::CAInfoConfig config);

    /// Files that cannot be read are logged at info and skipped; a peer without any readable
    /// content gets a null blob.
    CAInfoBundle load() const;
    /// Switches to the fallback server file; true only for the call that switched.
    bool switchToFallback() noexcept;

private:
    std::shared_ptr<const CAInfoBlob> loadBlob(const char* name, const std::string& defaultFile,
                                               const std::string& fallbackFile, bool useFallback,
                                               const std::string& customFile) const;

    util::Log* m_log;
    const agent::CAInfoConfig m_config;
    std::atomic<bool> m_useFallback{false};
};

} // namespace communication
