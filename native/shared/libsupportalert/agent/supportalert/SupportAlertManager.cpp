#include <agent/supportalert/SupportAlertManager.h>

#include <agent/communication/Message.h>
#include <agent/communication/MessageAllocator.h>
#include <util/Log.h>
#include <util/ReadLockGuard.h>
#include <util/file/Descriptor.h>
#include <util/file/WriteAll.h>

#include <diskserialization/CrushArtifactsList.pb-c.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <vector>

namespace agent::supportalert {

namespace {

using CrushArtifactsListMessage =
    communication::Message<Diskserialization__CrushArtifactsList,
                           diskserialization__crush_artifacts_list__init>;
using CrushArtifactMessage = communication::Message<Diskserialization__CrushArtifact,
                                                    diskserialization__crush_artifact__init>;

std::atomic<std::uint32_t> storeTemporaryCounter{0};

int openDirectory(const std::string& path)
{
    return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

} // namespace

SupportAlertManager::SupportAlertManager(util::Log* log, util::RuntimeProperty<bool> debug,
                                         std::string storedDir, std::string supportAlertLogDir)
    : m_log(log), m_debug(std::move(debug)), m_storedDir(std::move(storedDir)),
      m_supportAlertLogDir(std::move(supportAlertLogDir))
{
}

void SupportAlertManager::addArtifact(const std::string& name)
{
    std::lock_guard lock(m_lock);
    if (m_artifacts.insert(name).second) {
        m_changed = true;
    }
}

void SupportAlertManager::removeArtifact(const std::string& name)
{
    std::lock_guard lock(m_lock);
    if (m_artifacts.erase(name) > 0) {
        m_changed = true;
    }
}

bool SupportAlertManager::containsArtifact(const std::string& name) const
{
    util::ReadLockGuard lock(m_lock);
    return m_artifacts.contains(name);
}

std::size_t SupportAlertManager::artifactCount() const
{
    util::ReadLockGuard lock(m_lock);
    return m_artifacts.size();
}

bool SupportAlertManager::isChanged() const
{
    util::ReadLockGuard lock(m_lock);
    return m_changed;
}

communication::UnpackedMessagePointer<Diskserialization__CrushArtifactsList>
SupportAlertManager::buildList(communication::MessageAllocator& allocator) const
{
    communication::UnpackedMessagePointer<Diskserialization__CrushArtifactsList> list(
        CrushArtifactsListMessage::create(allocator));
    util::ReadLockGuard lock(m_lock);
    for (const std::string& name : m_artifacts) {
        communication::UnpackedMessagePointer<Diskserialization__CrushArtifact> artifact(
            CrushArtifactMessage::create(allocator));
        artifact->filename =
            communication::MessageBase::createString(allocator, name.data(), name.size(), 1209);
        communication::MessageBase::appendRepeated(allocator, list->artifacts, list->n_artifacts,
                                                   artifact,
                                                   communication::RepeatedGrowth::BLOCKS_OF_EIGHT);
    }
    return list;
}

void SupportAlertManager::saveState(communication::MessageAllocator& allocator)
{
    if (!isChanged() || m_storedDir.empty() || m_supportAlertLogDir.empty()) {
        return;
    }
    communication::UnpackedMessagePointer<Diskserialization__CrushArtifactsList> list =
        buildList(allocator);
    std::string bytes(diskserialization__crush_artifacts_list__get_packed_size(list.get()), '\0');
    diskserialization__crush_artifacts_list__pack(list.get(),
                                                  reinterpret_cast<std::uint8_t*>(bytes.data()));
    list.reset();
    // A failed write keeps the set marked as changed: the next cycle writes it again, instead of
    // the store silently keeping an older set that makes every dump since then reported again.
    if (writeStore(bytes)) {
        std::lock_guard lock(m_lock);
        m_changed = false;
    }
}

bool SupportAlertManager::writeStore(const std::string& bytes) const
{
    util::file::Descriptor directory(openDirectory(m_storedDir));
    if (directory.get() < 0) {
        return false;
    }
    // A fresh name, created exclusively and never through a link; the rename then replaces
    // whatever stands at the store's name (a planted link included) without following it.
    std::string temporary;
    util::file::Descriptor file;
    for (int attempt = 0; attempt < 8 && file.get() < 0; ++attempt) {
        temporary = fmt::format(".{}.{}.{}", STORE_FILE_NAME, ::getpid(),
                                storeTemporaryCounter.fetch_add(1));
        file.reset(::openat(directory.get(), temporary.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (file.get() < 0 && errno != EEXIST) {
            return false;
        }
    }
    if (file.get() < 0) {
        return false;
    }
    const bool written = ::fchmod(file.get(), 0600) == 0 &&
                         util::file::writeAll(file.get(), bytes.data(), bytes.size()) &&
                         ::fsync(file.get()) == 0 && file.close();
    if (!written ||
        ::renameat(directory.get(), temporary.c_str(), directory.get(), STORE_FILE_NAME) != 0) {
        ::unlinkat(directory.get(), temporary.c_str(), 0);
        return false;
    }
    ::fsync(directory.get());
    return true;
}

void SupportAlertManager::loadState(communication::MessageAllocator& allocator)
{
    if (m_storedDir.empty() || m_supportAlertLogDir.empty()) {
        return;
    }
    const std::string path = m_storedDir + "/" + STORE_FILE_NAME;
    util::file::Descriptor directory(openDirectory(m_storedDir));
    struct stat status = {};
    if (directory.get() < 0 ||
        ::fstatat(directory.get(), STORE_FILE_NAME, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (m_debug.get()) {
            util::Log::logFormatted(m_log, util::Log::LEVEL_DEBUG,
                                    "SupportAlertManager::loadState: File {} doesn't exist.", path);
        }
        return;
    }
    if (static_cast<std::uint64_t>(status.st_size) > MAX_STORE_SIZE) {
        util::Log::logFormatted(m_log, util::Log::LEVEL_WARNING,
                                "Crash history file {} size {} is bigger than {}MB", path,
                                static_cast<std::uint64_t>(status.st_size) / 1048576, 10);
        return;
    }
    // Never through a link, never a FIFO or device planted in its place, and only a store of
    // ours: the folder is shared with every local user, whose planted store could hide dumps.
    util::file::Descriptor file(
        ::openat(directory.get(), STORE_FILE_NAME, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened = {};
    if (file.get() < 0 || ::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
        opened.st_nlink != 1 || (opened.st_uid != ::geteuid() && opened.st_uid != 0) ||
        static_cast<std::uint64_t>(opened.st_size) > MAX_STORE_SIZE) {
        util::Log::logFormatted(m_log, util::Log::LEVEL_WARNING,
                                "Unable to open crash alert history file {}", path);
        return;
    }
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(opened.st_size), 0);
    std::size_t done = 0;
    while (done < buffer.size()) {
        const ssize_t n = ::read(file.get(), buffer.data() + done, buffer.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    file.reset(-1);

    Diskserialization__CrushArtifactsList* list = diskserialization__crush_artifacts_list__unpack(
        allocator.getProtobufCAllocator(), buffer.size(), buffer.data());
    if (list == nullptr) {
        util::Log::logFormatted(m_log, util::Log::LEVEL_INFO,
                                "Unable to load crash alert data from file: {}", path);
        return;
    }
    std::set<std::string> stored;
    for (std::size_t i = 0; i < list->n_artifacts; ++i) {
        const Diskserialization__CrushArtifact* artifact = list->artifacts[i];
        // An entry without a name (never written by us) is skipped.
        if (artifact == nullptr || artifact->filename == nullptr ||
            !artifact->filename->has_value) {
            continue;
        }
        stored.emplace(reinterpret_cast<const char*>(artifact->filename->value.data),
                       artifact->filename->value.len);
    }
    diskserialization__crush_artifacts_list__free_unpacked(list, allocator.getProtobufCAllocator());

    // Names whose directories are gone are forgotten; the names found before a failure of the
    // directory reading stay.
    std::set<std::string> present;
    try {
        for (const auto& entry : std::filesystem::directory_iterator(m_supportAlertLogDir)) {
            std::string name = entry.path().filename().string();
            if (stored.contains(name)) {
                present.insert(std::move(name));
            }
        }
    } catch (const std::exception& e) {
        util::Log::logFormatted(m_log, util::Log::LEVEL_WARNING,
                                "virtual void agent::supportalert::SupportAlertManager::loadState("
                                "agent::communication::MessageAllocator&) {}",
                                e.what());
    }
    std::lock_guard lock(m_lock);
    m_artifacts = std::move(present);
}

std::string SupportAlertManager::toString() const
{
    util::ReadLockGuard lock(m_lock);
    std::string text = fmt::format("(storedDir={}, supportAlertLogDir={}, changed={}, artifacts={{",
                                   m_storedDir, m_supportAlertLogDir, m_changed ? 1 : 0);
    bool first = true;
    for (const std::string& name : m_artifacts) {
        text += first ? "\"" : ", \"";
        text += name;
        text += '"';
        first = false;
    }
    text += "})";
    return text;
}

} // namespace agent::supportalert
