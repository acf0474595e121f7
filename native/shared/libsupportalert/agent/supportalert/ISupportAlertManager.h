#pragma once

#include <cstddef>
#include <string>

namespace agent::communication {
class MessageAllocator;
}

namespace agent::supportalert {

/// Remembers which support alert artifacts (directory names below a support alert log
/// directory) have been reported, also across restarts of the process.
class ISupportAlertManager {
public:
    virtual ~ISupportAlertManager() = default;

    virtual void addArtifact(const std::string& name) = 0;
    virtual void removeArtifact(const std::string& name) = 0;
    virtual bool containsArtifact(const std::string& name) const = 0;
    virtual std::size_t artifactCount() const = 0;
    /// Writes the store when the set changed since it was last saved.
    virtual void saveState(communication::MessageAllocator& allocator) = 0;
    /// Replaces the set by the stored names whose directories still exist.
    virtual void loadState(communication::MessageAllocator& allocator) = 0;

protected:
    ISupportAlertManager() = default;
    ISupportAlertManager(const ISupportAlertManager&) = default;
    ISupportAlertManager& operator=(const ISupportAlertManager&) = default;
};

} // namespace agent::supportalert
