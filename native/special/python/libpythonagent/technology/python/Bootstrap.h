#pragma once

#include <cstdint>
#include <string>

namespace technology::python {

/// Process-wide bootstrap facts handed over by the Python package before the
/// agent exists. Plain static storage: written by the bootstrap exports, read
/// when the agent describes itself.
struct BootstrapVersion {
    int major = 0;
    int minor = 0;
    int revision = 0;
    int build = 0;
    std::string label; // at most 32 characters
    bool bootstrapped = false;
};

constexpr std::size_t kBootstrapLabelMax = 32;
constexpr std::size_t kAgentCorePathMax = 2047;

void setBootstrapVersion(int major, int minor, int revision, int build, const char* label);
BootstrapVersion getBootstrapVersion();
/// "major.minor.revision.build", with the label in place of a build number of 0 or below.
std::string getBootstrapVersionText();
/// Whether the Python package has handed its bootstrap version over.
bool isBootstrapped();

void setAgentCorePath(const char* path);
/// Empty when it was never set.
std::string getAgentCorePath();
bool isAgentCorePathSet();

/// The library's own version text.
const char* getLibraryVersion();

// What the start-up banner says of the build: "Linux x86 64-bit".
const char* getBuildOsName() noexcept;
const char* getBuildArchName() noexcept;
int getBuildBitness() noexcept;

/// Whether an agent of the type may ask the server for its standalone configuration: every
/// known type (0 to 26) except os, loganalytics, plugin, updater and support.
bool isStandaloneConfigRequestSupported(std::int32_t agentType) noexcept;
/// Whether the process runs without an OS agent that groups it: never for a type that may not
/// ask for the standalone configuration, else the detection for the running executable.
bool isStandaloneMode(std::int32_t agentType);

} // namespace technology::python
