#pragma once

#include <agent/supportalert/ArtifactSummaryWriter.h>
#include <agent/supportalert/SupportAlertArtifact.h>

#include <signal.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace util {
class Log;
class RuntimeConfig;
} // namespace util

namespace agent::supportalert {

/// Collects the summary texts and artifacts of one support alert and writes its directory
/// "<baseDirectory>/<20-digit UTC stamp>_<pid>[_<thread id>]" with "summary.txt" (header
/// lines once, then the texts) and the artifact files. Storing again appends the texts to the
/// same "summary.txt" and writes the artifacts added since, as long as the directory exists
/// (at most 1001 stores). Files are never opened through a link and artifact names never lead
/// out of the alert directory: the directory is open to every local user.
class ArtifactDirBuilder {
public:
    /// Ignores SIGXFSZ (a file beyond the size limit fails its write instead of ending the
    /// process) while any guard lives; the last one restores the previous action.
    class ScopedSignalHandler {
    public:
        explicit ScopedSignalHandler(int signalNumber);
        ~ScopedSignalHandler();
        ScopedSignalHandler(const ScopedSignalHandler&) = delete;
        ScopedSignalHandler& operator=(const ScopedSignalHandler&) = delete;

        /// A guard of SIGXFSZ.
        static std::shared_ptr<ScopedSignalHandler> fileSizeGuard();

    private:
        int m_signal;
        struct sigaction m_previous = {};
    };

    static constexpr unsigned MAX_STORES = 1001;

    ArtifactDirBuilder(std::string baseDirectory, std::string alertName, std::string agentType,
                       std::string installerVersion, util::RuntimeConfig& runtimeConfig,
                       util::Log* log);
    virtual ~ArtifactDirBuilder();
    ArtifactDirBuilder(const ArtifactDirBuilder&) = delete;
    ArtifactDirBuilder& operator=(const ArtifactDirBuilder&) = delete;

    /// Appends a block of this text.
    virtual void addSummaryText(const std::string& text);
    /// An artifact in binary mode; the bytes stay the caller's.
    void addArtifact(const std::string& name, const std::uint8_t* data, std::size_t size);
    /// The same for the bytes of a vector; nothing for an empty one.
    void addArtifact(const std::string& name, const std::vector<std::uint8_t>& data);
    void addArtifact(std::shared_ptr<SupportAlertArtifact> artifact);

    /// Writes the directory (see the class); false when nothing was stored.
    bool storeAlert();

    /// The alert directory (fixed when the builder is made, apart from the thread id).
    std::string alertDirectory() const;
    const std::string& timestamp() const noexcept { return m_timestamp; }

protected:
    bool debugEnabled() const;
    void writeArtifacts(const std::string& directory);
    void writeSummary(const std::string& directory);

    std::string m_baseDirectory;
    std::string m_alertName;
    std::string m_agentType;
    std::string m_agentVersion;
    std::string m_installerVersion;
    util::Log* m_log;
    util::RuntimeConfig& m_runtimeConfig;
    std::shared_ptr<ScopedSignalHandler> m_signalGuard;
    std::vector<std::shared_ptr<SupportAlertArtifact>> m_artifacts;
    std::vector<std::shared_ptr<ArtifactSummaryWriter>> m_summaryWriters;
    std::string m_timestamp;
    bool m_useExtendedDirectoryName;
    unsigned m_storedCount = 0;
};

} // namespace agent::supportalert
