// The JavaScript-agent kind: the agents held by version, their cache files, the versions reported
// in every request and the checks of received and cached archives. The archives end up in web
// pages, so a cached one is trusted no more than a received one: it is checked again on load
// against the signature (and timestamp response) stored beside it.

#include <agent/configuration/ConfigFromServer.h>

#include <agent/configuration/CachedConfigurationKinds.h>
#include <agent/configuration/ZipJSSource.h>

#include <agent/communication/BaseMessageContext.h>
#include <agent/communication/Message.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/communication/Target.h>
#include <agent/supportalert/ISupportAlertBuilderFactory.h>
#include <util/AprPool.h>
#include <util/BaseException.h>
#include <util/LockedScope.h>
#include <util/Log.h>
#include <util/LogWithThrottling.h>
#include <util/MinizipException.h>
#include <util/ZipFile.h>
#include <util/file/File.h>
#include <util/openssl/CmsVerification.h>
#include <util/openssl/Exception.h>
#include <util/openssl/TrustedTimestampRoot.h>

#include <protocols/messages/configuration/AgentBinary.pb-c.h>
#include <protocols/messages/configuration/ConfigurationRequest.pb-c.h>
#include <protocols/messages/configuration/ConfigurationResponse.pb-c.h>

#include <apr_file_info.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace agent::configuration {

namespace jsagentcache {

/// A JavaScript agent is a few megabytes; far more is no archive of ours.
constexpr std::size_t MAX_ARCHIVE_SIZE = 64 * 1024 * 1024;
// Upper bound handed to readOwnedFile for a signature or timestamp file. It covers only proofs
// read back from disk; storeProof writes received ones without comparing their length to it.
constexpr std::size_t MAX_PROOF_SIZE = 1024 * 1024;

// The text must stay the same as the literal in archivePath. Scans recognise an archive by this
// prefix, while saving and loading build its name there, so changing one alone would leave written
// files unseen by the scans.
constexpr std::string_view ARCHIVE_PREFIX = "jsagent-";
// The proofs' names must not begin with the archives' prefix: every such entry counts as an
// archive.
constexpr std::string_view SIGNATURE_PREFIX = "jsagentsignature-";
constexpr std::string_view TIMESTAMP_PREFIX = "jsagenttimestamp-";

// The one exact name an archive of a version is stored under. removeCachedJSAgent also compares
// paths with this result as text, so the directory must be passed in the same spelling everywhere.
std::string archivePath(const std::string& directory, std::int64_t version)
{
    return fmt::format("{}/jsagent-{}.zip", directory, version);
}

// Built from the version alone, so version 12 gives "jsagentsignature-12.pem". A temporary file
// "jsagent-12.zip..." is therefore checked against the same signature as the finished archive.
std::string signaturePath(const std::string& directory, std::int64_t version)
{
    return fmt::format("{}/{}{}.pem", directory, SIGNATURE_PREFIX, version);
}

std::string timestampPath(const std::string& directory, std::int64_t version)
{
    return fmt::format("{}/{}{}.tsr", directory, TIMESTAMP_PREFIX, version);
}

/// The number after the prefix when the name begins with it (what follows the number is
/// ignored, so a temporary "jsagent-12.zip..." counts as 12).
std::optional<std::int64_t> versionAfter(const std::string& name, std::string_view prefix)
{
    // A name shorter than the prefix compares as unequal rather than throwing, because position 0
    // is always valid. "jsagentsignature-12.pem" is turned away here for the archive prefix: its
    // eighth character is "s", not "-".
    if (name.compare(0, prefix.size(), prefix) != 0) {
        return std::nullopt;
    }
    const char* start = name.c_str() + prefix.size();
    char* end = nullptr;
    // strtoll reports overflow only through errno and never resets it, so an ERANGE left by an
    // earlier call would otherwise reject a good name.
    errno = 0;
    const long long version = std::strtoll(start, &end, 10);
    // No digits leave end at start, so "jsagent-.zip" has no version. A number outside the range
    // of long long is refused as well, instead of being taken as the clamped limit. For
    // "jsagent-12.zip", start points at "12.zip" and the result is 12.
    if (end == start || errno == ERANGE) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(version);
}

/// The names in the directory (throws std::filesystem::filesystem_error): listed before anything
/// is removed there.
std::vector<std::string> entryNames(const std::string& directory)
{
    // Collecting the names first matters because the standard leaves open whether a running
    // directory_iterator still shows entries that are removed meanwhile, and both callers remove
    // files as they go through the list.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

std::string_view bytesOf(const ProtobufCBinaryData& data)
{
    // The view borrows the message's bytes, so it is valid only while the response message lives.
    // An absent field with length 0 gives an empty view.
    return {reinterpret_cast<const char*>(data.data), data.len};
}

/// Checks the archive in the mode (signature or signature and timestamp); a failure throws
/// util::openssl::Exception.
void verifyArchive(OSSL_LIB_CTX* context, std::int32_t mode, const std::string& caFile,
                   std::string_view data, std::string_view signature, std::string_view timestamp)
{
    const util::openssl::DataSource content(data.data(), data.size());
    const util::openssl::DataSource signatureSource(signature.data(), signature.size());
    const char* trusted = caFile.empty() ? nullptr : caFile.c_str();
    // Every mode other than JS_AGENT_SIGNATURE falls through to the timestamp check below. Callers
    // must sort out the unsigned and the unknown modes before they call; both do.
    if (mode == ConfigFromServer::JS_AGENT_SIGNATURE) {
        // The chain is judged at the signing time the signer claims and now as well: a
        // backdated signature by an expired key must not pass (the timestamp mode is the one
        // that proves when a signature was made).
        util::openssl::verifySignature(content, signatureSource, trusted, true, true, context);
        return;
    }
    const util::openssl::DataSource response(timestamp.data(), timestamp.size());
    util::openssl::verifySignatureWithTrustedTimestamp(
        content, signatureSource, trusted, response,
        util::openssl::getTrustedTimestampRootSource(), true, context);
}

/// A proof stored beside a cached archive, from a file only this user or root can have written.
std::string readProof(const std::string& path, const char* what)
{
    // Whatever goes wrong is rethrown with the kind of proof in the text, so the log tells a
    // missing signature from a missing timestamp. The callers of loadCachedJSAgent then treat the
    // archive as unusable.
    try {
        return util::file::readOwnedFile(path, MAX_PROOF_SIZE);
    } catch (const std::exception& e) {
        throw std::runtime_error(
            fmt::format("no usable {} stored beside the archive: {}", what, e.what()));
    }
}

/// Replaces the proof file, or removes a stale one when the archive came without it.
void storeProof(const std::string& path, bool present, std::string_view bytes,
                util::AprPool& pool)
{
    // Besides the proofs, updateJSAgent saves the archive itself through here, with present set to
    // true. The file is readable for everyone and writable only for its owner.
    if (present) {
        util::file::save(path, bytes.data(), bytes.size(), pool.get(),
                         APR_FPROT_UREAD | APR_FPROT_UWRITE | APR_FPROT_GREAD | APR_FPROT_WREAD);
    } else {
        // Left in place, an old proof would be paired with the new archive on the next load, since
        // the names differ only by version. A missing file is the normal case here, so the error
        // is dropped.
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
}

} // namespace jsagentcache

// Picks the directory for the archives and says whether this process may change it. An empty
// optional means there is no usable cache: callers then work from memory alone and touch no files.
std::optional<ConfigFromServer::JSAgentCache> ConfigFromServer::jsAgentCache(bool shared)
{
    JSAgentCache cache;
    cache.directory =
        shared ? m_paths.sharedJsAgentDirectory : m_paths.processGroupConfigurationDirectory;
    // Only the OS agent writes or removes files in the host's shared directory.
    cache.writer = m_agentType == AgentType::OS || !shared;
    if (cache.directory.empty()) {
        return std::nullopt;
    }
    // The shared directory passed its check already; the group's is checked here, before any
    // file in it is read or written.
    if (!shared && checkCacheDirectory(cache.directory).untrusted()) {
        return std::nullopt;
    }
    return cache;
}

// Goes by file names only: nothing is opened or verified, so a version in the result may still
// fail in loadCachedJSAgent. Several files of one version, such as an archive and its temporary
// file, count once.
std::set<std::int64_t> ConfigFromServer::getOnDiskJSAgentVersions(bool shared)
{
    std::set<std::int64_t> versions;
    const std::optional<JSAgentCache> cache = jsAgentCache(shared);
    if (!cache) {
        return versions;
    }
    // A directory that can't be listed is not an error for the caller: it gets the versions found
    // up to that point, often none. What jsAgentCache throws is outside this block and does reach
    // the caller.
    try {
        for (const auto& entry : std::filesystem::directory_iterator(cache->directory)) {
            if (const auto version = jsagentcache::versionAfter(
                    entry.path().filename().string(), jsagentcache::ARCHIVE_PREFIX)) {
                versions.insert(*version);
            }
        }
    } catch (const std::exception& e) {
        if (m_failureGates.fire(FailureGates::JS_AGENT) &&
            util::Log::isLoggable(m_log, util::Log::LEVEL_INFO)) {
            util::Log::logFormatted(m_log, util::Log::LEVEL_INFO,
                                    "Could not load {} javascript agents: {}", versions.size(),
                                    e.what());
        }
    }
    return versions;
}

// Reads the archive once, verifies it as the mode demands and opens the zip from those same bytes,
// so the file can't change between check and use. Every failure is an exception: an unreadable or
// oversized file, a missing proof, a failed check or a broken zip. Callers decide whether the file
// is then removed.
std::unique_ptr<JSAgentPieceSource> ConfigFromServer::loadCachedJSAgent(
    const std::string& directory, const std::string& path, std::int64_t version)
{
    const std::string archive = util::file::readOwnedFile(path, jsagentcache::MAX_ARCHIVE_SIZE);
    switch (m_jsAgentVerificationMode) {
    case JS_AGENT_UNSIGNED:
        break;
    case JS_AGENT_SIGNATURE:
        // The strings returned by readProof are temporaries that live until the end of this whole
        // statement, which is long enough for the views verifyArchive takes. Storing such a view
        // in a local variable first would leave it dangling.
        jsagentcache::verifyArchive(
            m_jsAgentCryptoContext, m_jsAgentVerificationMode, m_paths.jsAgentCaCertificatePath, archive,
            jsagentcache::readProof(jsagentcache::signaturePath(directory, version), "signature"),
            {});
        break;
    case JS_AGENT_SIGNATURE_AND_TIMESTAMP:
        jsagentcache::verifyArchive(
            m_jsAgentCryptoContext, m_jsAgentVerificationMode, m_paths.jsAgentCaCertificatePath, archive,
            jsagentcache::readProof(jsagentcache::signaturePath(directory, version), "signature"),
            jsagentcache::readProof(jsagentcache::timestampPath(directory, version),
                                    "trusted timestamp"));
        break;
    default:
        // An unknown mode must fail here, as verifyArchive would treat it as the timestamp mode.
        // updateJSAgent likewise accepts no received archive in such a mode.
        throw std::runtime_error(fmt::format("no JavaScript agent is accepted in verification mode {}",
                                             m_jsAgentVerificationMode));
    }
    util::ZipFile zip = util::openZipInMemory(std::vector<char>(archive.begin(), archive.end()));
    return std::make_unique<ZipJSSource>(version, zip);
}

// Deletes the archive before its proofs, so an interruption in between leaves proofs without an
// archive and not the reverse. The result speaks of the given path only and is also false when the
// file did not exist; failures to delete proofs are ignored.
bool ConfigFromServer::removeCachedJSAgent(const std::string& directory, const std::string& path,
                                           std::int64_t version)
{
    std::error_code error;
    const bool removed = std::filesystem::remove(path, error) && !error;
    // A leftover temporary file of the version leaves the proofs of its archive alone.
    if (path == jsagentcache::archivePath(directory, version)) {
        std::error_code ignored;
        std::filesystem::remove(jsagentcache::signaturePath(directory, version), ignored);
        std::filesystem::remove(jsagentcache::timestampPath(directory, version), ignored);
    }
    return removed;
}

// Loads every cached archive that passes its checks into the store and returns whether there was
// at least one. Reading, verifying and unzipping happen before the store is locked, so other users
// of the store wait only for the final insertions.
bool ConfigFromServer::initJSAgentFromDisk(bool shared)
{
    if (m_jsAgentStore == nullptr) {
        return false;
    }
    const std::optional<JSAgentCache> cache = jsAgentCache(shared);
    if (!cache) {
        return false;
    }
    const bool info = util::Log::isLoggable(m_log, util::Log::LEVEL_INFO);
    std::map<std::int64_t, std::unique_ptr<JSAgentPieceSource>> loaded;
    try {
        for (const std::string& name : jsagentcache::entryNames(cache->directory)) {
            const auto version = jsagentcache::versionAfter(name, jsagentcache::ARCHIVE_PREFIX);
            if (!version) {
                continue;
            }
            const std::string path = cache->directory + "/" + name;
            try {
                if (info) {
                    util::Log::logFormatted(m_log, util::Log::LEVEL_INFO,
                                            "ConfigFromServer: Loading JS agent from {}", path);
                }
                std::unique_ptr<JSAgentPieceSource> source =
                    loadCachedJSAgent(cache->directory, path, *version);
                // In the OS agent the version stays in the map with a null source: the key alone
                // records that the version is held and gets it reported in requests. Code that
                // reads sources from the store must allow for the null there.
                if (m_agentType == AgentType::OS) {
                    source.reset();
                }
                // Two files can yield the same version, for instance an archive and its temporary
                // file. The first one that loads wins, in whatever order the directory lists them.
                loaded.try_emplace(*version, std::move(source));
                if (info) {
                    util::Log::logFormatted(m_log, util::Log::LEVEL_INFO,
                                            "ConfigFromServer: JS agent version {} loaded.",
                                            *version);
                }
            } catch (const std::exception& e) {
                if (info) {
                    util::Log::logFormatted(
                        m_log, util::Log::LEVEL_INFO,
                        "ConfigFromServer: Unusable cached JS agent file, removing: {}: {}", path,
                        util::getExceptionMessage(e));
                }
                // A bad file taken away here is no longer found by getOnDiskJSAgentVersions, so it
                // stops being reported to the server as present. A process that is not the writer
                // leaves the file for the one that is.
                if (cache->writer) {
                    removeCachedJSAgent(cache->directory, path, *version);
                }
            }
        }
    } catch (const std::exception& e) {
        // Reached when the listing itself fails, for example because the directory does not exist
        // yet. Failures of single files are handled inside the loop and don't stop the others from
        // loading.
        if (info) {
            util::Log::logFormatted(m_log, util::Log::LEVEL_INFO,
                                    "ConfigFromServer: No on-disk JS agent found: {}", e.what());
        }
    }
    if (loaded.empty()) {
        return false;
    }
    const util::LockedScope<JSAgentStore> store(m_jsAgentStore.get());
    for (auto& [version, source] : loaded) {
        // try_emplace leaves a version already in the store untouched, so a source in use is not
        // replaced by the copy from disk.
        store->sources.try_emplace(version, std::move(source));
    }
    return true;
}

// Reports the union of the versions in memory and on disk. The set removes duplicates and sorts:
// memory {4, 6} and disk {4, 5} are sent as 4, 5, 6. Versions known only from disk matter because
// updateJSAgent can load their files when the server lists them without data.
void ConfigFromServer::addJSAgentVersionsToRequest(Request& request,
                                                   communication::MessageAllocator& allocator)
{
    if (m_jsAgentStore == nullptr || !isKindRequested(JS_AGENT)) {
        return;
    }
    std::set<std::int64_t> versions;
    {
        // The lock covers only the copying of the keys; the directory scan that follows may be
        // slow and must not hold up other users of the store.
        const util::LockedScope<JSAgentStore> store(m_jsAgentStore.get());
        for (const auto& entry : store->sources) {
            versions.insert(entry.first);
        }
    }
    try {
        // If the check or the scan throws, the versions from memory are still reported, and the
        // request goes on without the ones on disk.
        versions.merge(getOnDiskJSAgentVersions(checkSharedDirectory(SHARED_JS_AGENT)));
    } catch (const std::exception& e) {
        if (util::Log::isLoggable(m_log, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(
                m_log, util::Log::LEVEL_WARNING,
                "ConfigFromServer: Could not get on-disk JS agent versions due to an exception: {}",
                e.what());
        }
    }
    // protobuf-c sends an optional scalar only when its has_ flag is set, so both assignments are
    // needed. The request is made even if no version is known, which leaves the repeated field
    // empty.
    request.has_needjsagentmultibinaries = true;
    request.needjsagentmultibinaries = true;
    const bool finer = util::Log::isLoggable(m_log, util::Log::LEVEL_FINER);
    if (finer) {
        util::Log::logFormatted(m_log, util::Log::LEVEL_FINER,
                                "ConfigFromServer: Creating config request; reporting following "
                                "JS agent versions to the server:");
    }
    for (const std::int64_t version : versions) {
        communication::MessageBase::appendRepeated(
            allocator, request.jsagentmultibinaryversions, request.n_jsagentmultibinaryversions,
            static_cast<int64_t>(version), communication::RepeatedGrowth::BLOCKS_OF_EIGHT);
        if (finer) {
            util::Log::logFormatted(m_log, util::Log::LEVEL_FINER, "  - {}", version);
        }
    }
}

// Brings memory and cache in line with the server's list in a fixed order: check all entries, drop
// what is no longer listed, unpack and store the new archives, then load the remaining listed
// versions from disk. The result is true when a received or cached archive became usable; removals
// alone leave it false.
bool ConfigFromServer::updateJSAgent(bool shared, const communication::BaseMessageContext& response)
{
    using AgentBinary = Protocols__Messages__Configuration__AgentBinary;
    if (m_jsAgentStore == nullptr) {
        return false;
    }
    const Response& message = cachedkinds::responseOf(response);
    const std::optional<JSAgentCache> cache = jsAgentCache(shared);
    const bool writer = cache && cache->writer;
    // A snapshot of the versions held on entry. Only these can be erased from the store below, so
    // a version that another thread adds while the archives are being verified is not dropped by
    // this response.
    std::set<std::int64_t> held;
    {
        const util::LockedScope<JSAgentStore> store(m_jsAgentStore.get());
        for (const auto& entry : store->sources) {
            held.insert(entry.first);
        }
    }
    util::Log* jsLog = m_jsAgentLog.get();
    const auto jsLogs = [jsLog](int level) { return util::Log::isLoggable(jsLog, level); };

    std::set<std::int64_t> keep;
    std::map<std::int64_t, const AgentBinary*> accepted;
    for (std::size_t i = 0; i < message.n_jsagentmultibinaries; ++i) {
        const AgentBinary* entry = message.jsagentmultibinaries[i];
        if (entry == nullptr) {
            continue;
        }
        // An entry without a version counts as version 0 and is then handled like any other, down
        // to its file name "jsagent-0.zip".
        const std::int64_t version = entry->has_version ? entry->version : 0;
        // No data means that the server lists the version but expects the agent to have it
        // already. It must survive the cleanup and is loaded from disk later if the store lacks
        // it.
        if (!entry->has_data) {
            keep.insert(version);
            continue;
        }
        m_jsAgentLog->updateEnabled();
        const bool timestamped = m_jsAgentVerificationMode == JS_AGENT_SIGNATURE_AND_TIMESTAMP;
        if (m_jsAgentVerificationMode == JS_AGENT_SIGNATURE || timestamped) {
            if (!entry->has_signature) {
                if (jsLogs(util::Log::LEVEL_INFO)) {
                    util::Log::logFormatted(jsLog, util::Log::LEVEL_INFO,
                                            "ConfigFromServer JSAgent: JSAgent data present but "
                                            "no signature, ignoring update.");
                }
                continue;
            }
            if (timestamped && !entry->has_timestamp) {
                if (jsLogs(util::Log::LEVEL_INFO)) {
                    util::Log::logFormatted(jsLog, util::Log::LEVEL_INFO,
                                            "ConfigFromServer JSAgent: JSAgent data present but "
                                            "no trusted timestamp, ignoring update.");
                }
                continue;
            }
            const char* check = timestamped ? "TSR signature check" : "signature check";
            try {
                jsagentcache::verifyArchive(
                    m_jsAgentCryptoContext, m_jsAgentVerificationMode, m_paths.jsAgentCaCertificatePath,
                    jsagentcache::bytesOf(entry->data), jsagentcache::bytesOf(entry->signature),
                    timestamped ? jsagentcache::bytesOf(entry->timestamp) : std::string_view());
            } catch (const util::openssl::Exception& e) {
                if (jsLogs(util::Log::LEVEL_WARNING)) {
                    util::Log::logFormatted(jsLog, util::Log::LEVEL_WARNING,
                                            "ConfigFromServer JSAgent: {} failed for version {}: {}",
                                            check, version, e.what());
                }
                // The version now belongs to neither keep nor accepted, unless another entry lists
                // it, so the cleanup below treats it as not listed.
                continue;
            }
            if (jsLogs(util::Log::LEVEL_INFO)) {
                util::Log::logFormatted(jsLog, util::Log::LEVEL_INFO,
                                        "ConfigFromServer JSAgent: {} success!", check);
            }
        } else if (m_jsAgentVerificationMode == JS_AGENT_UNSIGNED) {
            if (jsLogs(util::Log::LEVEL_INFO)) {
                util::Log::logFormatted(
                    jsLog, util::Log::LEVEL_INFO,
                    "ConfigFromServer JSAgent: accepting unsigned JS Agent, checking disabled");
            }
        } else {
            continue;
        }
        if (util::Log::isLoggable(m_log, util::Log::LEVEL_INFO)) {
            util::Log::logFormatted(m_log, util::Log::LEVEL_INFO,
                                    "ConfigFromServer JSAgent: accepting received agent version {}",
                                    version);
        }
        // The map points into the response message, which must therefore outlive this call's use
        // of it. If a version arrives twice with data, the first entry that passed its checks is
        // kept.
        accepted.try_emplace(version, entry);
    }
    // Say the store holds 3 and 4, the disk 3, 4 and 5, and the server sends 4 without data and 6
    // with data. Then keep is {4} and accepted is {6}: 3 leaves the store, the files of 3 and 5
    // go, 6 is unpacked, and 4 needs no loading. A list without entries drops everything held on
    // entry.
    const auto listed = [&](std::int64_t version) {
        return accepted.count(version) != 0 || keep.count(version) != 0;
    };

    {
        const util::LockedScope<JSAgentStore> store(m_jsAgentStore.get());
        for (const std::int64_t version : held) {
            if (!listed(version)) {
                store->sources.erase(version);
            }
        }
    }
    if (writer) {
        // Archives, their temporary files and proofs of versions the server no longer lists.
        try {
            for (const std::string& name : jsagentcache::entryNames(cache->directory)) {
                std::optional<std::int64_t> version =
                    jsagentcache::versionAfter(name, jsagentcache::ARCHIVE_PREFIX);
                // The other prefixes are tried only while no version was found.
                // "jsagentsignature-12.pem" fails the archive prefix, yields 12 for the signature
                // prefix and skips the last one, so proofs are also removed when their archive is
                // already gone.
                for (const std::string_view prefix :
                     {jsagentcache::SIGNATURE_PREFIX, jsagentcache::TIMESTAMP_PREFIX}) {
                    if (!version) {
                        version = jsagentcache::versionAfter(name, prefix);
                    }
                }
                if (version && !listed(*version)) {
                    std::error_code ignored;
                    std::filesystem::remove(cache->directory + "/" + name, ignored);
                }
            }
        } catch (const std::exception& e) {
            // The received versions are still taken; the old files go with a later response.
            if (m_failureGates.fire(FailureGates::JS_AGENT) &&
                util::Log::isLoggable(m_log, util::Log::LEVEL_INFO)) {
                util::Log::logFormatted(m_log, util::Log::LEVEL_INFO,
                                        "ConfigFromServer: Could not clean up the JS agent cache: "
                                        "{} {}",
                                        e.what(),
                                        m_failureGates.suppressionNote(FailureGates::JS_AGENT));
            }
        }
    }

    bool result = false;
    std::map<std::int64_t, std::unique_ptr<JSAgentPieceSource>> received;
    for (const auto& [version, entry] : accepted) {
        // An own copy of the archive, because the zip is opened from a vector and the same bytes
        // are attached to the support alert if unpacking fails.
        const std::vector<char> bytes(entry->data.data, entry->data.data + entry->data.len);
        try {
            util::ZipFile zip = util::openZipInMemory(bytes);
            std::unique_ptr<JSAgentPieceSource> source = std::make_unique<ZipJSSource>(version, zip);
            // The OS agent only proves the archive usable; the other agents read it.
            if (m_agentType == AgentType::OS) {
                source.reset();
            }
            received.try_emplace(version, std::move(source));
        } catch (const util::MinizipException& e) {
            // The gate is asked before the log level, since it also limits the support alert: the
            // alert goes out even when warnings are not logged, but not for every failure in a
            // row.
            if (m_failureGates.fire(FailureGates::JS_AGENT)) {
                if (util::Log::isLoggable(m_log, util::Log::LEVEL_WARNING)) {
                    util::Log::logFormatted(m_log, util::Log::LEVEL_WARNING,
                                            "Unable to unzip JS agent: {} {}",
                                            util::getExceptionMessage(e),
                                            m_failureGates.suppressionNote(FailureGates::JS_AGENT));
                }
                sendJSAgentUnzipAlert(util::getExceptionMessage(e), bytes);
            }
            // A version that can't be unpacked stays in accepted, so its earlier files and a
            // source already held were spared by the cleanup. It is not written to disk either, as
            // storing comes after this check.
            continue;
        } catch (const std::exception& e) {
            if (m_failureGates.fire(FailureGates::JS_AGENT) &&
                util::Log::isLoggable(m_log, util::Log::LEVEL_INFO)) {
                util::Log::logFormatted(m_log, util::Log::LEVEL_INFO,
                                        "ConfigFromServer: Unable to add JS agent binary: {} {}",
                                        util::getExceptionMessage(e),
                                        m_failureGates.suppressionNote(FailureGates::JS_AGENT));
            }
            continue;
        }
        // Failure to write costs only the cached copy: the source is already in received and is
        // still published below, and result still becomes true.
        if (writer) {
            try {
                // The proofs first: an archive is never on disk without what vouches for it.
                util::AprPool pool;
                // Proofs are stored whenever the server sent them, whatever the current mode is,
                // so an archive taken unsigned can still be verified on load if the mode is
                // stricter by then.
                jsagentcache::storeProof(jsagentcache::signaturePath(cache->directory, version),
                                         entry->has_signature,
                                         jsagentcache::bytesOf(entry->signature), pool);
                jsagentcache::storeProof(jsagentcache::timestampPath(cache->directory, version),
                                         entry->has_timestamp,
                                         jsagentcache::bytesOf(entry->timestamp), pool);
                jsagentcache::storeProof(jsagentcache::archivePath(cache->directory, version),
                                         true, jsagentcache::bytesOf(entry->data), pool);
            } catch (const std::exception& e) {
                if (m_failureGates.fire(FailureGates::JS_AGENT) &&
                    util::Log::isLoggable(m_log, util::Log::LEVEL_INFO)) {
                    util::Log::logFormatted(
                        m_log, util::Log::LEVEL_INFO,
                        "ConfigFromServer:  Unable to store JS agent binary (will have to refetch "
                        "on next agent start): {} {}",
                        util::getExceptionMessage(e),
                        m_failureGates.suppressionNote(FailureGates::JS_AGENT));
                }
            }
        }
        result = true;
    }
    {
        const util::LockedScope<JSAgentStore> store(m_jsAgentStore.get());
        for (auto& [version, source] : received) {
            store->sources.try_emplace(version, std::move(source));
        }
        // Runs after the received sources are inserted, under the same lock, so versions just
        // received or held all along drop out of keep. What remains is listed by the server but
        // present only on disk, if at all.
        for (auto it = keep.begin(); it != keep.end();) {
            it = store->sources.count(*it) != 0 ? keep.erase(it) : std::next(it);
        }
    }

    // Listed versions this agent reported without holding them: their files.
    std::map<std::int64_t, std::unique_ptr<JSAgentPieceSource>> fromDisk;
    const bool finer = util::Log::isLoggable(m_log, util::Log::LEVEL_FINER);
    for (const std::int64_t version : keep) {
        if (!cache) {
            break;
        }
        // Only the exact archive name is loaded here, unlike in initJSAgentFromDisk, which also
        // tries temporary files whose names begin with the archive prefix.
        const std::string path = jsagentcache::archivePath(cache->directory, version);
        try {
            if (finer) {
                util::Log::logFormatted(m_log, util::Log::LEVEL_FINER,
                                        "ConfigFromServer: Loading JS agent from {}", path);
            }
            std::unique_ptr<JSAgentPieceSource> source =
                loadCachedJSAgent(cache->directory, path, version);
            if (m_agentType == AgentType::OS) {
                source.reset();
            }
            fromDisk.try_emplace(version, std::move(source));
            if (finer) {
                util::Log::logFormatted(
                    m_log, util::Log::LEVEL_FINER, "ConfigFromServer: JS agent version {} loaded ({})",
                    version,
                    communication::Target{response.getTargetType(), response.getTargetId()}
                        .toString());
            }
            result = true;
        } catch (const std::exception& e) {
            // Every failure of loadCachedJSAgent ends up here, including a missing file and a
            // proof that does not verify, not just a broken zip; the text tells which it was.
            const std::string text = util::getExceptionMessage(e);
            if (!writer) {
                if (m_failureGates.fire(FailureGates::JS_AGENT) &&
                    util::Log::isLoggable(m_log, util::Log::LEVEL_INFO)) {
                    util::Log::logFormatted(
                        m_log, util::Log::LEVEL_INFO,
                        "ConfigFromServer: Error while unzipping '{}': {} {}", path, text,
                        m_failureGates.suppressionNote(FailureGates::JS_AGENT));
                }
                continue;
            }
            // With the archive and its proofs gone, the next request no longer reports the version
            // on the strength of that file. If the removal fails, the log line says so.
            const bool removed = removeCachedJSAgent(cache->directory, path, version);
            if (m_failureGates.fire(FailureGates::JS_AGENT) &&
                util::Log::isLoggable(m_log, util::Log::LEVEL_INFO)) {
                util::Log::logFormatted(
                    m_log, util::Log::LEVEL_INFO,
                    "ConfigFromServer: Error while unzipping '{}': {}. Removal was {}possible {}",
                    path, text, removed ? "" : "not ",
                    m_failureGates.suppressionNote(FailureGates::JS_AGENT));
            }
        }
    }
    // Loading ran without the lock, so the store may have gained one of these versions meanwhile;
    // try_emplace then keeps the one that is there.
    if (!fromDisk.empty()) {
        const util::LockedScope<JSAgentStore> store(m_jsAgentStore.get());
        for (auto& [version, source] : fromDisk) {
            store->sources.try_emplace(version, std::move(source));
        }
    }
    return result;
}

// Called from inside a catch block in updateJSAgent, so it must not let a failure of its own
// escape: that would abandon the remaining versions of the response. Without a factory or a
// builder, no alert is written.
void ConfigFromServer::sendJSAgentUnzipAlert(const std::string& error,
                                             const std::vector<char>& archive)
{
    try {
        if (m_supportAlertBuilderFactory == nullptr) {
            return;
        }
        std::unique_ptr<supportalert::SupportAlertBuilder> builder =
            m_supportAlertBuilderFactory->create("internalProblem:");
        if (builder == nullptr) {
            return;
        }
        builder->addSummaryText(fmt::format("agentType: {}\nerror: Unable to extract JS agent: {}\n",
                                            static_cast<std::int32_t>(m_agentType), error));
        // The complete archive is attached as received, so that the unpacking failure can be
        // reproduced from the alert.
        builder->addArtifact("JSAgent.zip", reinterpret_cast<const std::uint8_t*>(archive.data()),
                             archive.size());
        builder->writeAlert();
    } catch (const std::exception& e) {
        if (util::Log::isLoggable(m_log, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(m_log, util::Log::LEVEL_WARNING,
                                    "ConfigFromServer: Unable to send the JS agent support alert: {}",
                                    e.what());
        }
    }
}

} // namespace agent::configuration
