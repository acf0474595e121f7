// The vulnerable-function rule sets: the revision stored on disk per agent type, reported in every
// request, and the rule sets the server sends, checked and stored as files in a lookup directory
// per agent type. Only the OS agent writes the host's shared directory; every other agent writes
// its process group's directory, and only while no shared one exists. Diagnostic lines go through
// the kind's keyed log (its debug switch, one line per call site in 6 hours); problems the server
// should hear of become support alerts through the limited sender.

#include <agent/configuration/ConfigFromServer.h>

#include <agent/Configuration.h>
#include <agent/configuration/ConfigurationCacheFile.h>
#include <agent/communication/BaseMessageContext.h>
#include <agent/communication/Target.h>
#include <util/AprPool.h>
#include <util/BaseException.h>
#include <util/LockedScope.h>
#include <util/Log.h>
#include <util/file/File.h>

#include <protocols/messages/configuration/ConfigurationResponse.pb-c.h>
#include <protocols/messages/configuration/Sensor.pb-c.h>
#include <protocols/messages/configuration/VulnerableFunctionDefinition.pb-c.h>
#include <protocols/messages/configuration/VulnerableFunctionDefinitionRevision.pb-c.h>

#include <fmt/format.h>

#include <dirent.h>

#include <cstdio>

namespace agent::configuration {

namespace {

constexpr const char* RULESET_TAG = "[dorvcllcnt]";

/// The agent type's short name, or its number for one the name table does not know.
std::string rulesetTypeName(std::int32_t agentType)
{
    const char* name = getAgentTypeName(static_cast<AgentType>(agentType));
    return name != nullptr ? std::string(name) : std::to_string(agentType);
}

/// Whether the directory can be opened for listing.
bool canOpenDirectory(const std::string& directory)
{
    DIR* opened = ::opendir(directory.c_str());
    if (opened == nullptr) {
        return false;
    }
    ::closedir(opened);
    return true;
}

} // namespace

std::set<std::int64_t> ConfigFromServer::getAvailableRevisions(const std::string& directory)
{
    std::set<std::int64_t> revisions;
    util::file::DirectoryTrustCheck check;
    try {
        check = checkCacheDirectory(directory);
    } catch (const std::exception& e) {
        if (util::Log* log = m_vulnerableFunctionLog.get(__LINE__, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(log, util::Log::LEVEL_WARNING,
                                    "ConfigFromServer: Exception when checking existence of "
                                    "vulnerable function lookup directory {}. Exception: {}",
                                    directory, util::getExceptionMessage(e));
        }
        return revisions;
    }
    // Absent: nothing stored yet. Untrusted (warned about once): nothing in it is taken.
    if (!check.trusted()) {
        return revisions;
    }
    try {
        for (const std::string& name : cachefile::listOwnedFiles(directory)) {
            std::int64_t revision = 0;
            if (m_vulnerableFunctionRulesetUtil->tryGetRevisionFromFileName(name, revision)) {
                revisions.insert(revision);
            }
        }
    } catch (const std::exception& e) {
        if (util::Log* log = m_vulnerableFunctionLog.get(__LINE__, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(log, util::Log::LEVEL_WARNING,
                                    "ConfigFromServer: Exception when trying to get available "
                                    "revisions from directory {}. Exception: {}",
                                    directory, util::getExceptionMessage(e));
        }
    }
    return revisions;
}

bool ConfigFromServer::initVulnerableFunctionRulesetsFromDisk(bool shared)
{
    if (m_vulnerableFunctionRevisions == nullptr) {
        return false;
    }
    const bool osAgent = m_agentType == AgentType::OS;
    if ((shared && !osAgent) || (!osAgent && m_agentType != AgentType::JAVA)) {
        return false;
    }
    try {
        // Only the Java agent's rule set is looked for.
        const std::string directory = m_vulnerableFunctionRulesetUtil->getLookupDirectory(
            shared, m_paths.sharedVulnerableFunctionDirectory,
            m_paths.processGroupConfigurationDirectory, AgentType::JAVA);
        const std::set<std::int64_t> revisions = getAvailableRevisions(directory);
        const std::string name = rulesetTypeName(static_cast<std::int32_t>(AgentType::JAVA));
        std::map<std::int32_t, std::int64_t> found;
        if (!revisions.empty()) {
            const std::int64_t newest = *revisions.rbegin();
            if (revisions.size() > 1) {
                sendSupportAlert(m_vulnerableFunctionLog.get(__LINE__),
                                 fmt::format("ConfigFromServer: More than one vulnerable function "
                                             "ruleset found for {}. Number of found revisions: "
                                             "{}. Will only apply newest revision {}",
                                             name, revisions.size(), newest));
            }
            found[static_cast<std::int32_t>(AgentType::JAVA)] = newest;
            if (util::Log::isLoggable(m_log, util::Log::LEVEL_INFO)) {
                util::Log::logFormatted(m_log, util::Log::LEVEL_INFO,
                                        "{} ConfigFromServer: vulnerable function ruleset found "
                                        "for {} with revision {}.",
                                        RULESET_TAG, name, newest);
            }
        } else {
            found[static_cast<std::int32_t>(AgentType::JAVA)] = -1;
            if (util::Log::isLoggable(m_log, util::Log::LEVEL_INFO)) {
                util::Log::logFormatted(m_log, util::Log::LEVEL_INFO,
                                        "{} ConfigFromServer: vulnerable function ruleset not "
                                        "found for {}, will report revision {}.",
                                        RULESET_TAG, name, -1);
            }
        }
        const util::LockedScope<VulnerableFunctionRevisions> store(
            m_vulnerableFunctionRevisions.get());
        store->revisions = std::move(found);
        return true;
    } catch (const std::exception& e) {
        sendSupportAlert(m_vulnerableFunctionLog.get(__LINE__),
                         fmt::format("ConfigFromServer: Caught exception at {}:{} when "
                                     "initializing vulnerable function ruleset from disk: {}",
                                     __FILE__, __LINE__, util::getExceptionMessage(e)));
        return false;
    }
}

bool ConfigFromServer::rulesetWriterRefuses(bool shared)
{
    const bool osAgent = m_agentType == AgentType::OS;
    if (osAgent && !shared) {
        if (util::Log* log = m_vulnerableFunctionLog.get(__LINE__, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(log, util::Log::LEVEL_WARNING,
                                    "{} ConfigFromServer: OS agent can only write into the shared "
                                    "folder, which is not available. {}.",
                                    RULESET_TAG, m_vulnerableFunctionLog.discardCount());
        }
        return true;
    }
    if (!osAgent && shared) {
        if (util::Log* log = m_vulnerableFunctionLog.get(__LINE__, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(log, util::Log::LEVEL_WARNING,
                                    "{} ConfigFromServer: special agent can only write into the "
                                    "pgi folder, but shared folder is available. {}.",
                                    RULESET_TAG, m_vulnerableFunctionLog.discardCount());
        }
        return true;
    }
    return false;
}

bool ConfigFromServer::updateVulnerableFunctionRulesets(
    bool shared, const communication::BaseMessageContext& response)
{
    if (m_vulnerableFunctionRevisions == nullptr || !m_vulnerableFunctionAutoUpdate.get()) {
        return false;
    }
    if (rulesetWriterRefuses(shared)) {
        return false;
    }
    std::map<std::int32_t, std::int64_t> requested;
    {
        const util::LockedScope<VulnerableFunctionRevisions> store(
            m_vulnerableFunctionRevisions.get());
        requested = store->revisions;
    }
    const auto received =
        readVulnerableFunctionDefinitions(cachedkinds::responseOf(response), requested);
    std::map<std::int32_t, std::int64_t> stored;
    for (const auto& [agentType, ruleset] : received) {
        if (storeVulnerableFunctionRuleset(agentType, ruleset.revision, ruleset.definition,
                                           requested, response)) {
            stored[agentType] = ruleset.revision;
        }
    }
    if (stored.empty()) {
        return false;
    }
    const util::LockedScope<VulnerableFunctionRevisions> store(m_vulnerableFunctionRevisions.get());
    store->revisions.insert(stored.begin(), stored.end());
    return true;
}

std::unordered_map<std::int32_t, ConfigFromServer::ReceivedRuleset>
ConfigFromServer::readVulnerableFunctionDefinitions(
    const Response& response, const std::map<std::int32_t, std::int64_t>& requested)
{
    std::unordered_map<std::int32_t, ReceivedRuleset> received;
    if (response.n_vulnerablefunctiondefinitions == 0) {
        if (util::Log::isLoggable(m_log, util::Log::LEVEL_FINER)) {
            util::Log::logFormatted(m_log, util::Log::LEVEL_FINER,
                                    "{} ConfigFromServer: vulnerable function config ruleset are "
                                    "up-to-date",
                                    RULESET_TAG);
        }
        return received;
    }
    for (std::size_t i = 0; i < response.n_vulnerablefunctiondefinitions; ++i) {
        const auto* entry = response.vulnerablefunctiondefinitions[i];
        const auto* revision = entry != nullptr ? entry->revision : nullptr;
        if (revision == nullptr || !revision->has_agenttype) {
            // The server sent something this agent cannot read: stop asking until restarted.
            if (!m_updatesDisabled.exchange(true)) {
                if (util::Log* log =
                        m_vulnerableFunctionLog.get(__LINE__, util::Log::LEVEL_WARNING)) {
                    util::Log::logFormatted(log, util::Log::LEVEL_WARNING,
                                            "{} ConfigFromServer: found corrupted vulnerable "
                                            "function definition message. {}",
                                            RULESET_TAG, m_vulnerableFunctionLog.discardCount());
                }
            }
            continue;
        }
        const auto agentType = static_cast<std::int32_t>(revision->agenttype);
        {
            // Reported again only once its rule set is stored.
            const util::LockedScope<VulnerableFunctionRevisions> store(
                m_vulnerableFunctionRevisions.get());
            store->revisions.erase(agentType);
        }
        const bool hasDefinition = entry->has_definition != 0;
        if (!requested.contains(agentType)) {
            if (util::Log* log = m_vulnerableFunctionLog.get(__LINE__, util::Log::LEVEL_WARNING)) {
                util::Log::logFormatted(log, util::Log::LEVEL_WARNING,
                                        "{} ConfigFromServer: vulnerable function ruleset "
                                        "received not requested entry for agent type {}. {}",
                                        RULESET_TAG, rulesetTypeName(agentType),
                                        m_vulnerableFunctionLog.discardCount());
            }
        } else if (revision->has_revision && hasDefinition && entry->definition.len > 0) {
            const std::string_view definition(
                reinterpret_cast<const char*>(entry->definition.data), entry->definition.len);
            if (!received.try_emplace(agentType, ReceivedRuleset{revision->revision, definition})
                     .second) {
                if (util::Log* log =
                        m_vulnerableFunctionLog.get(__LINE__, util::Log::LEVEL_WARNING)) {
                    util::Log::logFormatted(log, util::Log::LEVEL_WARNING,
                                            "{} ConfigFromServer: vulnerable function ruleset "
                                            "received multiple entries for agent type {}. {}",
                                            RULESET_TAG, rulesetTypeName(agentType),
                                            m_vulnerableFunctionLog.discardCount());
                }
            }
        } else if (util::Log* log =
                       m_vulnerableFunctionLog.get(__LINE__, util::Log::LEVEL_WARNING)) {
            const std::string definitionText =
                hasDefinition
                    ? fmt::format("has_definition: 1; definition.len: {}", entry->definition.len)
                    : std::string("has_definition: 0");
            util::Log::logFormatted(log, util::Log::LEVEL_WARNING,
                                    "{} ConfigFromServer: vulnerable function ruleset received is "
                                    "empty for agent type {}. has_revision: {}; {}; {}",
                                    RULESET_TAG, rulesetTypeName(agentType),
                                    revision->has_revision ? 1 : 0, definitionText,
                                    m_vulnerableFunctionLog.discardCount());
        }
    }
    return received;
}

bool ConfigFromServer::storeVulnerableFunctionRuleset(
    std::int32_t agentType, std::int64_t revision, std::string_view definition,
    const std::map<std::int32_t, std::int64_t>& requested,
    const communication::BaseMessageContext& response)
{
    const std::string name = rulesetTypeName(agentType);
    try {
        const bool shared = checkSharedDirectory(SHARED_VULNERABLE_FUNCTIONS);
        // The shared directory may have come or gone since the response's check; who writes
        // where still holds.
        if (rulesetWriterRefuses(shared)) {
            return false;
        }
        const std::string directory = m_vulnerableFunctionRulesetUtil->getLookupDirectory(
            shared, m_paths.sharedVulnerableFunctionDirectory,
            m_paths.processGroupConfigurationDirectory, static_cast<AgentType>(agentType));
        if (util::Log::isLoggable(m_log, util::Log::LEVEL_INFO)) {
            const auto held = requested.find(agentType);
            util::Log::logFormatted(
                m_log, util::Log::LEVEL_INFO,
                "{} ConfigFromServer: Updating vulnerable function ruleset for {} from revision "
                "{} to {} ({})",
                RULESET_TAG, name, held != requested.end() ? held->second : -1, revision,
                communication::Target{response.getTargetType(), response.getTargetId()}
                    .toString());
        }
        bool opened = canOpenDirectory(directory);
        if (!opened && shared) {
            const util::AprPool pool;
            Configuration::ensureDirectory(directory, pool.get());
            opened = canOpenDirectory(directory);
        }
        if (!opened) {
            sendSupportAlert(m_vulnerableFunctionLog.get(__LINE__),
                             fmt::format("ConfigFromServer: Could not find directory {} to store "
                                         "vulnerable functions for agentType {} with revision {}",
                                         directory, name, revision));
            return false;
        }
        // Never written where another user could replace or plant rule sets.
        cachedkinds::requireCacheDirectory(directory);
        return writeVulnerableFunctionRuleset(agentType, directory, revision, definition);
    } catch (const std::exception& e) {
        if (!m_updatesDisabled.exchange(true) &&
            util::Log::isLoggable(m_log, util::Log::LEVEL_INFO)) {
            util::Log::logFormatted(m_log, util::Log::LEVEL_INFO,
                                    "{} ConfigFromServer: Disabling vulnerable function ruleset "
                                    "updates(stopping to requesting them) until next agent start "
                                    "due to an exception during storing the ruleset.",
                                    RULESET_TAG);
        }
        if (util::Log* log = m_vulnerableFunctionLog.get(__LINE__, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(log, util::Log::LEVEL_WARNING,
                                    "ConfigFromServer: Exception when trying to store vulnerable "
                                    "function ruleset (will have to refetch on next agent start) "
                                    "for agentType {} and revision {}. Exception: {}",
                                    name, revision, util::getExceptionMessage(e));
        }
        return false;
    }
}

bool ConfigFromServer::writeVulnerableFunctionRuleset(std::int32_t agentType,
                                                      const std::string& directory,
                                                      std::int64_t revision,
                                                      std::string_view definition)
{
    const auto refuse = [this](std::uint32_t key, const std::string& reason) {
        if (util::Log* log = m_vulnerableFunctionLog.get(key, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(log, util::Log::LEVEL_WARNING,
                                    "{} ConfigFromServer: Unable to store vulnerable function "
                                    "ruleset ({}). {}",
                                    RULESET_TAG, reason, m_vulnerableFunctionLog.discardCount());
        }
        return false;
    };
    const cachefile::UnpackedMessage unpacked(protobuf_c_message_unpack(
        &protocols__messages__configuration__sensor__descriptor, nullptr, definition.size(),
        reinterpret_cast<const std::uint8_t*>(definition.data())));
    if (!unpacked) {
        return refuse(__LINE__, "Failed to parse");
    }
    const auto& sensor =
        *reinterpret_cast<const Protocols__Messages__Configuration__Sensor*>(unpacked.get());
    if (sensor.tag == nullptr) {
        return refuse(__LINE__, "tag not found");
    }
    const std::optional<std::int64_t> tagged = parseRulesetRevisionFromTag(sensor.tag);
    if (tagged != revision) {
        return refuse(__LINE__, fmt::format("ruleset revision does not match. {} != {}",
                                            sensor.tag, revision));
    }
    if (sensor.key == nullptr) {
        return refuse(__LINE__, "key not found");
    }
    const std::string name = rulesetTypeName(agentType);
    if (!isRulesetKeyAllowed(static_cast<AgentType>(agentType), sensor.key)) {
        return refuse(__LINE__, fmt::format("ruleset key is not allowlisted for agent type {}: {}",
                                            name, sensor.key));
    }
    const std::string path = m_vulnerableFunctionRulesetUtil->getFilePath(directory, revision);
    try {
        const util::AprPool pool;
        util::file::save(path, definition.data(), definition.size(), pool.get(),
                         APR_FPROT_UREAD | APR_FPROT_UWRITE | APR_FPROT_GREAD | APR_FPROT_WREAD);
        if (util::Log::isLoggable(m_log, util::Log::LEVEL_INFO)) {
            util::Log::logFormatted(m_log, util::Log::LEVEL_INFO,
                                    "{} ConfigFromServer: vulnerable function ruleset saved to: {}",
                                    RULESET_TAG, path);
        }
    } catch (const std::exception& e) {
        if (std::remove(path.c_str()) == 0 && util::Log::isLoggable(m_log, util::Log::LEVEL_INFO)) {
            util::Log::logFormatted(m_log, util::Log::LEVEL_INFO,
                                    "{} ConfigFromServer: Failed to store vulnerable function "
                                    "ruleset. Removed file: {}",
                                    RULESET_TAG, path);
        }
        if (util::Log* log = m_vulnerableFunctionLog.get(__LINE__, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(log, util::Log::LEVEL_WARNING,
                                    "ConfigFromServer: Exception when trying to store vulnerable "
                                    "function ruleset for agentType {} and revision {} in "
                                    "directory {}. Exception: {}",
                                    name, revision, directory, util::getExceptionMessage(e));
        }
        return false;
    }
    // One rule set per agent type: the older (or any other) revisions go.
    for (const std::int64_t other : getAvailableRevisions(directory)) {
        if (other == revision) {
            continue;
        }
        const std::string otherPath = m_vulnerableFunctionRulesetUtil->getFilePath(directory, other);
        if (m_debugVulnerableFunctionRulesetUpdate.get() &&
            util::Log::isLoggable(m_log, util::Log::LEVEL_DEBUG)) {
            util::Log::logFormatted(m_log, util::Log::LEVEL_DEBUG,
                                    "{} ConfigFromServer: vulnerable function ruleset remove "
                                    "file: {}.",
                                    RULESET_TAG, otherPath);
        }
        std::remove(otherPath.c_str());
    }
    return true;
}

} // namespace agent::configuration
