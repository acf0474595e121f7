#include <agent/AgentVersion.h>

#include <util/version/VersionInfo.h>

#include <atomic>

namespace agent {

namespace {

std::atomic<BootstrapVersionRecordSource> g_bootstrapVersionRecordSource{nullptr};

} // namespace

void setBootstrapVersionRecordSource(BootstrapVersionRecordSource source) noexcept
{
    g_bootstrapVersionRecordSource.store(source);
}

std::optional<AgentVersion> getBootstrapVersionRecord()
{
    const BootstrapVersionRecordSource source = g_bootstrapVersionRecordSource.load();
    return source != nullptr ? source() : std::nullopt;
}

AgentVersion ownAgentVersion()
{
    return {static_cast<std::uint32_t>(util::version::getMajor()),
            static_cast<std::uint32_t>(util::version::getMinor()),
            static_cast<std::uint32_t>(util::version::getRevision()),
            std::string(util::version::getBuildTimestamp())};
}

} // namespace agent
