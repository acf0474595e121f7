#include <technology/python/Bootstrap.h>

#include <agent/AgentType.h>
#include <agent/AgentVersion.h>
#include <agent/PathDetection.h>
#include <agent/StartupInformation.h>

#include <zarudazuzidavazir/pg/Standalone.h>
#include <zq/proc.h>

#include <fmt/format.h>

#include <cstring>
#include <mutex>
#include <optional>

#include <unistd.h>

namespace technology::python {
namespace {

// Fixed buffers rather than strings: this state is written before anything
// else of the library runs and must never allocate or be destroyed.
struct BootstrapStore {
    int major = 0;
    int minor = 0;
    int revision = 0;
    int build = 0;
    char label[kBootstrapLabelMax + 1] = "UNKNOWN";
    bool bootstrapped = false;
    char corePath[kAgentCorePathMax + 1] = {};
    bool corePathSet = false;
};

BootstrapStore g_store;
std::mutex g_storeMutex;

void copyBounded(char* dest, std::size_t max, const char* src)
{
    const std::size_t n = strnlen(src, max);
    std::memcpy(dest, src, n);
    dest[n] = '\0';
}

std::optional<std::string> storedAgentCorePath()
{
    std::lock_guard lock(g_storeMutex);
    if (!g_store.corePathSet) {
        return std::nullopt;
    }
    return std::string(g_store.corePath);
}

std::optional<std::string> bootstrapVersionText()
{
    if (!getBootstrapVersion().bootstrapped) {
        return std::nullopt;
    }
    return getBootstrapVersionText();
}

// The record the identification message carries: the three numbers and the label.
std::optional<agent::AgentVersion> bootstrapVersionRecord()
{
    const BootstrapVersion version = getBootstrapVersion();
    if (!version.bootstrapped) {
        return std::nullopt;
    }
    return agent::AgentVersion{static_cast<std::uint32_t>(version.major),
                               static_cast<std::uint32_t>(version.minor),
                               static_cast<std::uint32_t>(version.revision), version.label};
}

} // namespace

void setBootstrapVersion(int major, int minor, int revision, int build, const char* label)
{
    std::lock_guard lock(g_storeMutex);
    g_store.major = major;
    g_store.minor = minor;
    g_store.revision = revision;
    g_store.build = build;
    // A null label would crash the host; keep the previous one instead.
    if (label != nullptr) {
        copyBounded(g_store.label, kBootstrapLabelMax, label);
    }
    g_store.bootstrapped = true;
    // The agent core, below this layer, reads the version through this getter.
    agent::setBootstrapVersionSource(&bootstrapVersionText);
    agent::setBootstrapVersionRecordSource(&bootstrapVersionRecord);
}

std::string getBootstrapVersionText()
{
    const BootstrapVersion version = getBootstrapVersion();
    // The build number when there is one, else the label in its place.
    if (version.build > 0) {
        return fmt::format("{}.{}.{}.{}", version.major, version.minor, version.revision,
                           version.build);
    }
    return fmt::format("{}.{}.{}.{}", version.major, version.minor, version.revision,
                       version.label);
}

bool isBootstrapped()
{
    std::lock_guard lock(g_storeMutex);
    return g_store.bootstrapped;
}

BootstrapVersion getBootstrapVersion()
{
    std::lock_guard lock(g_storeMutex);
    return BootstrapVersion{g_store.major, g_store.minor, g_store.revision,
                            g_store.build, g_store.label, g_store.bootstrapped};
}

void setAgentCorePath(const char* path)
{
    if (path == nullptr) {
        return;
    }
    {
        std::lock_guard lock(g_storeMutex);
        copyBounded(g_store.corePath, kAgentCorePathMax, path);
        g_store.corePathSet = true;
    }
    // Path detection, below this layer, asks for the stored path through this getter.
    agent::configuration::setAgentCorePathSource(&storedAgentCorePath);
}

std::string getAgentCorePath()
{
    std::lock_guard lock(g_storeMutex);
    return g_store.corePath;
}

bool isAgentCorePathSet()
{
    std::lock_guard lock(g_storeMutex);
    return g_store.corePathSet;
}

const char* getLibraryVersion()
{
    return "1.345.79.20260910-140959";
}

const char* getBuildOsName() noexcept
{
    return "Linux";
}

const char* getBuildArchName() noexcept
{
    return "x86";
}

int getBuildBitness() noexcept
{
    return 64;
}

bool isStandaloneConfigRequestSupported(std::int32_t agentType) noexcept
{
    return agent::isStandaloneCapableAgentType(static_cast<agent::AgentType>(agentType));
}

bool isStandaloneMode(std::int32_t agentType)
{
    if (!isStandaloneConfigRequestSupported(agentType)) {
        return false;
    }
    return pg_isStandaloneMode(zq_paths_get_exe(), environ);
}

} // namespace technology::python
