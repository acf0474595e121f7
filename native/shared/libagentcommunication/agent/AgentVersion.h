#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace agent {

/// A version as the agent reports it: three numbers and an optional label (the build time
/// stamp, or the installer's label). An absent label and an empty one are different things on
/// the wire.
struct AgentVersion {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t revision = 0;
    std::optional<std::string> text;
};

/// This library's own version numbers with its build time stamp as the label.
AgentVersion ownAgentVersion();

/// The version of the layer that loads the library (its three numbers and its label), or
/// nothing until that layer said it. The layer sits above the agent core and installs the
/// getter when it learns its version.
using BootstrapVersionRecordSource = std::optional<AgentVersion> (*)();
void setBootstrapVersionRecordSource(BootstrapVersionRecordSource source) noexcept;
std::optional<AgentVersion> getBootstrapVersionRecord();

} // namespace agent
