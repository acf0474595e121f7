#pragma once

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

void setAgentCorePath(const char* path);
/// Empty when it was never set.
std::string getAgentCorePath();
bool isAgentCorePathSet();

/// The library's own version text.
const char* getLibraryVersion();

} // namespace technology::python
