#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace agent::supportalert {

/// A file of a support alert. The bytes belong to the caller, who keeps them alive until the
/// builder has written them.
class SupportAlertArtifact {
public:
    SupportAlertArtifact(std::string name, const std::uint8_t* data, std::size_t size,
                         bool textMode = false)
        : name(std::move(name)), data(data), size(size), textMode(textMode)
    {
    }
    virtual ~SupportAlertArtifact() = default;

    /// Relative to the alert directory; may hold "/" (subdirectories), never "..".
    std::string name;
    const std::uint8_t* data;
    std::size_t size;
    bool textMode;
};

} // namespace agent::supportalert
