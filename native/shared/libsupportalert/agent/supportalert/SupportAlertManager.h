#pragma once

#include <agent/communication/Message.h>
#include <agent/supportalert/ISupportAlertManager.h>
#include <util/AtomicReadWriteLock.h>
#include <util/RuntimeProperty.h>

#include <diskserialization/CrushArtifactsList.pb-c.h>

#include <boost/noncopyable.hpp>

#include <set>
#include <string>

namespace util {
class Log;
}

namespace agent::supportalert {

/// The reported artifacts in memory and in the store file "<storedDir>/supportalertstore"
/// (a diskserialization.CrushArtifactsList, at most 10 MiB, mode 0600).
///
/// The store lives in a folder that other local users may write to, so it is only ever
/// reached through a descriptor of that folder: it is read without following a link, and
/// written to a fresh temporary file that is synced and renamed over it. The set counts as
/// saved only when that rename succeeded.
class SupportAlertManager : public ISupportAlertManager, private boost::noncopyable {
public:
    static constexpr const char* STORE_FILE_NAME = "supportalertstore";
    static constexpr std::uint64_t MAX_STORE_SIZE = 10485760;

    SupportAlertManager(util::Log* log, util::RuntimeProperty<bool> debug, std::string storedDir,
                        std::string supportAlertLogDir);

    void addArtifact(const std::string& name) override;
    void removeArtifact(const std::string& name) override;
    bool containsArtifact(const std::string& name) const override;
    std::size_t artifactCount() const override;
    void saveState(communication::MessageAllocator& allocator) override;
    void loadState(communication::MessageAllocator& allocator) override;

    /// "(storedDir=…, supportAlertLogDir=…, changed=0|1, artifacts={"a", "b"})".
    std::string toString() const;

    const std::string& storedDir() const noexcept { return m_storedDir; }
    const std::string& supportAlertLogDir() const noexcept { return m_supportAlertLogDir; }
    /// The set differs from what was last saved.
    bool isChanged() const;

private:
    communication::UnpackedMessagePointer<Diskserialization__CrushArtifactsList>
    buildList(communication::MessageAllocator& allocator) const;
    /// False when the store could not be replaced; the old one, if any, stays.
    bool writeStore(const std::string& bytes) const;

    std::set<std::string> m_artifacts;
    bool m_changed = false;
    mutable util::AtomicReadWriteLock m_lock;
    util::Log* m_log;
    util::RuntimeProperty<bool> m_debug;
    std::string m_storedDir;
    std::string m_supportAlertLogDir;
};

} // namespace agent::supportalert
