// The top-level-domain configuration: one version in memory and one file of it in the cache
// directory. The agent reports the newest version it can reach (a file that another agent of the
// host wrote is reported once) and takes that file into memory when the server answers without
// a configuration. Diagnostic lines go through the kind's keyed log (its debug switch, 10 lines
// per call site in 6 hours); only the load, the update and the load after an empty answer are
// always logged.

#include <agent/configuration/ConfigFromServer.h>

#include <agent/configuration/ConfigurationCacheFile.h>
#include <agent/communication/BaseMessageContext.h>
#include <agent/communication/Target.h>
#include <basics/FileChangeDetector.h>
#include <util/BaseException.h>
#include <util/LockedScope.h>
#include <util/Log.h>
#include <util/file/File.h>

#include <protocols/messages/configuration/ConfigurationRequest.pb-c.h>
#include <protocols/messages/configuration/ConfigurationResponse.pb-c.h>
#include <protocols/messages/configuration/StringPair.pb-c.h>
#include <protocols/messages/configuration/ToplevelDomainBinary.pb-c.h>

#include <charconv>
#include <cstdio>
#include <stdexcept>
#include <string_view>

namespace agent::configuration {

namespace {

constexpr std::string_view TLD_FILE_PREFIX = "topleveldomain-";

using ToplevelDomainBinary = Protocols__Messages__Configuration__ToplevelDomainBinary;

/// The version of a top-level-domain file's name: the prefix and a decimal, whatever follows
/// ("topleveldomain-6.old" is version 6).
std::optional<std::int64_t> tldFileVersion(std::string_view name) noexcept
{
    if (name.substr(0, TLD_FILE_PREFIX.size()) != TLD_FILE_PREFIX) {
        return std::nullopt;
    }
    const std::string_view rest = name.substr(TLD_FILE_PREFIX.size());
    std::int64_t version = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), version);
    if (error != std::errc() || end == rest.data()) {
        return std::nullopt;
    }
    return version;
}

/// The store's fields from a message: a later pair of the dictionary replaces an earlier one.
void setStore(ConfigFromServer::TopLevelDomainStore& store, const ToplevelDomainBinary& message)
{
    std::string data(reinterpret_cast<const char*>(message.data.data),
                     message.has_data ? message.data.len : 0);
    std::map<std::string, std::string> punyDict;
    for (std::size_t i = 0; i < message.n_punydict; ++i) {
        const auto* pair = message.punydict[i];
        punyDict.insert_or_assign(pair->key != nullptr ? pair->key : "",
                                  pair->value != nullptr ? pair->value : "");
    }
    store.version = message.version;
    store.data = std::move(data);
    store.punyDict = std::move(punyDict);
}

std::string targetText(const communication::BaseMessageContext& response)
{
    return communication::Target{response.getTargetType(), response.getTargetId()}.toString();
}

} // namespace

std::string ConfigFromServer::topLevelDomainDirectory(bool shared) const
{
    if (shared) {
        return m_paths.sharedTopLevelDomainDirectory;
    }
    // Neither read nor written where another user could have planted the file.
    cachedkinds::requireCacheDirectory(m_paths.processGroupConfigurationDirectory);
    return m_paths.processGroupConfigurationDirectory;
}

bool ConfigFromServer::isTopLevelDomainWriter(bool shared) const noexcept
{
    return m_agentType == AgentType::OS || !shared;
}

ConfigFromServer::OnDiskTLDFile ConfigFromServer::findOnDiskTLDFile(bool shared)
{
    OnDiskTLDFile file;
    if (m_topLevelDomains == nullptr) {
        return file;
    }
    std::string directory;
    try {
        directory = topLevelDomainDirectory(shared);
        // Only regular files of this user or root count; anything else is passed over.
        for (const std::string& name : cachefile::listOwnedFiles(directory)) {
            if (const auto version = tldFileVersion(name)) {
                file.version = *version;
                file.path = directory + "/" + name;
                break;
            }
        }
        if (file.path.empty()) {
            if (util::Log* log = m_topLevelDomainLog.get(__LINE__, util::Log::LEVEL_INFO)) {
                util::Log::logFormatted(log, util::Log::LEVEL_INFO,
                                        "ConfigFromServer: No on-disk cache of agent toplevel "
                                        "domain configuration found in {}{}",
                                        directory, m_topLevelDomainLog.discardNote());
            }
            return file;
        }
        file.fingerprint = basics::FileChangeDetector::computeFingerprint(file.path, nullptr);
        if (m_unparseableFingerprints.contains(file.fingerprint)) {
            if (util::Log* log = m_topLevelDomainLog.get(__LINE__, util::Log::LEVEL_INFO)) {
                util::Log::logFormatted(log, util::Log::LEVEL_INFO,
                                        "ConfigFromServer: skipping known-unparseable TLD file "
                                        "'{}'{}",
                                        file.path, m_topLevelDomainLog.discardNote());
            }
            return file;
        }
        file.found = true;
    } catch (const std::exception& e) {
        file.found = false;
        if (util::Log* log = m_topLevelDomainLog.get(__LINE__, util::Log::LEVEL_INFO)) {
            util::Log::logFormatted(log, util::Log::LEVEL_INFO,
                                    "ConfigFromServer: No on-disk cache of agent toplevel domain "
                                    "configuration could be loaded. {}{}",
                                    util::getExceptionMessage(e),
                                    m_topLevelDomainLog.discardNote());
        }
    }
    return file;
}

void ConfigFromServer::loadTLDFile(TopLevelDomainStore& store, const std::string& path)
{
    const std::string bytes = util::file::readOwnedFile(path.c_str());
    cachefile::UnpackedMessage message(protobuf_c_message_unpack(
        &protocols__messages__configuration__toplevel_domain_binary__descriptor, nullptr,
        bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data())));
    if (!message) {
        throw std::invalid_argument("Failed to parse.");
    }
    setStore(store, *reinterpret_cast<const ToplevelDomainBinary*>(message.get()));
}

std::int64_t ConfigFromServer::loadTLDFileIntoStore(const std::string& path)
{
    // Under the lock, so that readers never see half of a configuration.
    const util::LockedScope<TopLevelDomainStore> store(m_topLevelDomains.get());
    loadTLDFile(*store, path);
    return store->version;
}

bool ConfigFromServer::initTLDFromDisk(bool shared)
{
    if (m_topLevelDomains == nullptr) {
        return false;
    }
    const OnDiskTLDFile file = findOnDiskTLDFile(shared);
    if (!file.found) {
        return false;
    }
    try {
        const std::int64_t version = loadTLDFileIntoStore(file.path);
        if (util::Log::isLoggable(m_log, util::Log::LEVEL_INFO)) {
            util::Log::logFormatted(m_log, util::Log::LEVEL_INFO,
                                    "ConfigFromServer: loaded TLD file '{}' from disk (version {})",
                                    file.path, version);
        }
        return true;
    } catch (const std::exception& e) {
        m_unparseableFingerprints.insert(file.fingerprint);
        if (util::Log* log = m_topLevelDomainLog.get(__LINE__, util::Log::LEVEL_INFO)) {
            util::Log::logFormatted(log, util::Log::LEVEL_INFO,
                                    "ConfigFromServer: no on-disk cache of agent toplevel domain "
                                    "configuration could be loaded. {}{}",
                                    util::getExceptionMessage(e),
                                    m_topLevelDomainLog.discardNote());
        }
        if (isTopLevelDomainWriter(shared)) {
            if (util::Log* log = m_topLevelDomainLog.get(__LINE__, util::Log::LEVEL_INFO)) {
                util::Log::logFormatted(log, util::Log::LEVEL_INFO, "ConfigFromServer: Removing {}",
                                        file.path);
            }
            std::remove(file.path.c_str());
        }
        return false;
    }
}

void ConfigFromServer::addTLDVersionToRequest(Request& request)
{
    request.has_topleveldomainversion = true;
    if (m_topLevelDomains == nullptr || !isKindRequested(TOPLEVEL_DOMAINS)) {
        request.topleveldomainversion = -1;
        return;
    }
    const OnDiskTLDFile file = findOnDiskTLDFile(checkSharedDirectory(SHARED_TOPLEVEL_DOMAINS));
    std::int64_t active = 0;
    {
        const util::LockedScope<TopLevelDomainStore> store(m_topLevelDomains.get());
        active = store->version;
    }
    // A version on disk that the server was not asked about yet is asked about once.
    if (file.found && file.version != m_lastRequestedOnDiskVersion) {
        request.topleveldomainversion = file.version;
        m_lastReportedVersion = file.version;
        m_lastRequestedOnDiskVersion = file.version;
        if (util::Log* log = m_topLevelDomainLog.get(__LINE__, util::Log::LEVEL_INFO)) {
            util::Log::logFormatted(log, util::Log::LEVEL_INFO,
                                    "ConfigFromServer: found TLD {} on disk ({} active). "
                                    "Requesting with on-disk version{}",
                                    file.version, active, m_topLevelDomainLog.discardNote());
        }
        return;
    }
    request.topleveldomainversion = active;
    m_lastReportedVersion = active;
    if (file.found) {
        if (util::Log* log = m_topLevelDomainLog.get(__LINE__, util::Log::LEVEL_INFO)) {
            util::Log::logFormatted(log, util::Log::LEVEL_INFO,
                                    "ConfigFromServer: TLD version {} on disk that has already "
                                    "been requested. Checking active version {} instead.{}",
                                    file.version, active, m_topLevelDomainLog.discardNote());
        }
    } else if (util::Log* log = m_topLevelDomainLog.get(__LINE__, util::Log::LEVEL_INFO)) {
        util::Log::logFormatted(log, util::Log::LEVEL_INFO,
                                "ConfigFromServer: no TLD on disk found, requesting active "
                                "version {}.{}",
                                active, m_topLevelDomainLog.discardNote());
    }
}

bool ConfigFromServer::updateTLD(bool shared, const communication::BaseMessageContext& response)
{
    if (m_topLevelDomains == nullptr) {
        return false;
    }
    const bool writer = isTopLevelDomainWriter(shared);
    const OnDiskTLDFile file = findOnDiskTLDFile(shared);
    std::int64_t active = 0;
    {
        const util::LockedScope<TopLevelDomainStore> store(m_topLevelDomains.get());
        active = store->version;
    }
    if (const ToplevelDomainBinary* received =
            cachedkinds::responseOf(response).topleveldomainbinary) {
        TopLevelDomainStore next;
        setStore(next, *received);
        if (writer) {
            if (file.found && std::remove(file.path.c_str()) != 0) {
                if (util::Log* log = m_topLevelDomainLog.get(__LINE__, util::Log::LEVEL_INFO)) {
                    util::Log::logFormatted(log, util::Log::LEVEL_INFO,
                                            "ConfigFromServer: could not remove toplevel domain "
                                            "file '{}'{}",
                                            file.path, m_topLevelDomainLog.discardNote());
                }
            }
            try {
                cachefile::write(topLevelDomainDirectory(shared) + "/" +
                                     std::string(TLD_FILE_PREFIX) + std::to_string(next.version),
                                 received->base);
            } catch (const std::exception& e) {
                if (util::Log* log = m_topLevelDomainLog.get(__LINE__, util::Log::LEVEL_INFO)) {
                    util::Log::logFormatted(log, util::Log::LEVEL_INFO,
                                            "ConfigFromServer: Unable to store updated toplevel "
                                            "domain configuration: {}{}",
                                            util::getExceptionMessage(e),
                                            m_topLevelDomainLog.discardNote());
                }
            }
        }
        if (util::Log::isLoggable(m_log, util::Log::LEVEL_INFO)) {
            util::Log::logFormatted(m_log, util::Log::LEVEL_INFO,
                                    "ConfigFromServer: Updating toplevel domain configuration "
                                    "from revision {} to {}{} ({})",
                                    active, next.version, m_topLevelDomainLog.discardNote(),
                                    targetText(response));
        }
        const util::LockedScope<TopLevelDomainStore> store(m_topLevelDomains.get());
        store->version = next.version;
        store->data = std::move(next.data);
        store->punyDict = std::move(next.punyDict);
        return true;
    }
    // The last request offered the on-disk version and the server did not object: take it.
    if (active != m_lastReportedVersion && file.found) {
        if (util::Log* log = m_topLevelDomainLog.get(__LINE__, util::Log::LEVEL_INFO)) {
            util::Log::logFormatted(log, util::Log::LEVEL_INFO,
                                    "ConfigFromServer: Received no topleveldomain configuration. "
                                    "See if filesystem's version is different from the "
                                    "current.{}",
                                    m_topLevelDomainLog.discardNote());
        }
        if (file.version != active) {
            try {
                const std::int64_t version = loadTLDFileIntoStore(file.path);
                if (util::Log::isLoggable(m_log, util::Log::LEVEL_INFO)) {
                    util::Log::logFormatted(m_log, util::Log::LEVEL_INFO,
                                            "ConfigFromServer: Loaded new toplevel config from "
                                            "file with version {} ({})",
                                            version, targetText(response));
                }
                return true;
            } catch (const std::exception& e) {
                m_unparseableFingerprints.insert(file.fingerprint);
                if (!writer) {
                    if (util::Log* log =
                            m_topLevelDomainLog.get(__LINE__, util::Log::LEVEL_INFO)) {
                        util::Log::logFormatted(log, util::Log::LEVEL_INFO,
                                                "ConfigFromServer: Could not load topleveldomain "
                                                "file '{}'. {}{}",
                                                file.path, util::getExceptionMessage(e),
                                                m_topLevelDomainLog.discardNote());
                    }
                } else {
                    const bool removed = std::remove(file.path.c_str()) == 0;
                    if (util::Log* log =
                            m_topLevelDomainLog.get(__LINE__, util::Log::LEVEL_INFO)) {
                        util::Log::logFormatted(log, util::Log::LEVEL_INFO,
                                                "ConfigFromServer: Could not load topleveldomain "
                                                "file '{}': {}. Removal was {}.{}",
                                                file.path, util::getExceptionMessage(e),
                                                removed ? "OK" : "not possible",
                                                m_topLevelDomainLog.discardNote());
                    }
                }
            }
        }
    }
    if (util::Log* log = m_topLevelDomainLog.get(__LINE__, util::Log::LEVEL_INFO)) {
        util::Log::logFormatted(log, util::Log::LEVEL_INFO,
                                "ConfigFromServer: Toplevel domain configuration version {} is "
                                "up-to-date{}",
                                active, m_topLevelDomainLog.discardNote());
    }
    return false;
}

} // namespace agent::configuration
