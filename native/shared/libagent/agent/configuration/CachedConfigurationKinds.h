#pragma once

// The load and update steps that the cached kinds of ConfigFromServer share: a kind's cache
// file in the process-group configuration directory is read at start-up, and a kind that a
// configuration response carries is saved there and replaces the held value. The revisions are
// never compared: whatever the server sends is applied.
//
// A kind takes part through a traits type that names its holder, its message, where the
// response carries it and its texts (see the three below); the steps hold at most one lock at a
// time and write files and log lines with none held.

#include <agent/configuration/AgentMonitoringConfiguration.h>
#include <agent/configuration/AgentPathSamplingConfiguration.h>
#include <agent/configuration/CodeModuleMetricSubscriptions.h>
#include <agent/configuration/ConfigFromServerStates.h>
#include <agent/configuration/UemConfiguration.h>
#include <agent/multiprocess/SteadyClock.h>
#include <util/TimedTrigger.h>
#include <util/file/File.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

struct Protocols__Messages__Configuration__ConfigurationResponse;

namespace util {
class Log;
} // namespace util

namespace agent::communication {
class BaseMessageContext;
} // namespace agent::communication

namespace agent::configuration {

/// One 6-hour gate per cached kind: a failure line of a kind is written only when its gate
/// fires, so at most once in 6 hours, and carries the note of how long it stays quiet. Times
/// come from the steady clock given (the process's monotonic clock when empty), so tests can
/// move them. No lock: used by the sequences of ConfigFromServer, which run one at a time.
class FailureGates {
public:
    enum Gate : std::size_t {
        RUNTIME_CONFIGURATION,
        UEM_CONFIGURATION,
        MOBILE_RUM_CONFIGURATION,
        JS_AGENT,
        UEM_VOLATILE_SETTINGS,
        CODE_MODULE_METRIC_SUBSCRIPTIONS,
        AGENT_MONITORING_CONFIGURATION,
        AGENT_PATH_SAMPLING_CONFIGURATION,
        GATE_COUNT,
    };
    static constexpr std::int64_t INTERVAL_NANOS = 6LL * 3600 * 1000 * 1000 * 1000;

    explicit FailureGates(multiprocess::SteadyClock clock = {});

    /// Counts a failure of the kind; true when its line is due (the first one always is).
    bool fire(Gate gate) noexcept;
    /// "(suppressing for the next 6h 0m 0s)".
    std::string suppressionNote(Gate gate) const;
    void setClock(multiprocess::SteadyClock clock) { m_clock = std::move(clock); }

private:
    std::array<util::TimedTrigger, GATE_COUNT> m_gates;
    multiprocess::SteadyClock m_clock;
};

/// The file and texts of a cached kind. The load texts take the path, the revision loaded and
/// the failure; the update texts the current revision; old and new revision and the response's
/// target; the failure and the gate's note.
struct CachedKindDescription {
    const char* fileName;
    ConfigFromServerStates::Changed changed;
    FailureGates::Gate gate;
    const char* loading;
    const char* loaded;
    const char* noCache;
    const char* upToDate;
    const char* updating;
    const char* storeFailure;
};

namespace cachedkinds {

using Response = Protocols__Messages__Configuration__ConfigurationResponse;

void logLoading(util::Log* log, const CachedKindDescription& kind, const std::string& path);
void logLoaded(util::Log* log, const CachedKindDescription& kind, std::int64_t revision);
void logNoCache(util::Log* log, const CachedKindDescription& kind, const std::exception& e);
void logNoCache(util::Log* log, const CachedKindDescription& kind, const std::string& message);
void logUpToDate(util::Log* log, const CachedKindDescription& kind, std::int64_t revision);
void logUpdating(util::Log* log, const CachedKindDescription& kind, std::int64_t oldRevision,
                 std::int64_t newRevision, const communication::BaseMessageContext& response);
void logStoreFailure(util::Log* log, FailureGates& gates, const CachedKindDescription& kind,
                     const std::exception& e);
const Response& responseOf(const communication::BaseMessageContext& response);
/// The process group's cache directory, checked before any cache file in it is read or
/// written: std::invalid_argument when it is not known (an empty path would put the file at the
/// root of the file system) or is distrusted (util::file::checkTrustedDirectory: others could
/// have planted or could replace the file).
void requireCacheDirectory(const std::string& directory);
/// The kind's file in the directory, after requireCacheDirectory.
std::string cachePath(const std::string& directory, const CachedKindDescription& kind);

} // namespace cachedkinds

/// The generic load: reads the kind's cache file into the holder. False without a holder
/// (silently) or when the file is missing, unreadable or unparsable (the no-cache line; the
/// holder keeps what it held).
template <class Kind>
bool loadCachedKind(util::Log* log, const std::string& directory, typename Kind::Holder* holder)
{
    if (holder == nullptr) {
        return false;
    }
    const CachedKindDescription& kind = Kind::description;
    try {
        const std::string path = cachedkinds::cachePath(directory, kind);
        cachedkinds::logLoading(log, kind, path);
        // No cache yet is the usual case at a first start: answered without a throw.
        if (!util::file::exists(path)) {
            cachedkinds::logNoCache(log, kind, util::file::missingFileMessage(path.c_str()));
            return false;
        }
        Kind::readCache(*holder, path);
        cachedkinds::logLoaded(log, kind, Kind::revision(*holder));
        return true;
    } catch (const std::exception& e) {
        cachedkinds::logNoCache(log, kind, e);
        return false;
    }
}

/// The generic update from a configuration response (the context's content must be a
/// ConfigurationResponse). False without a holder or when the response does not carry the
/// kind (the up-to-date line). Otherwise the message replaces the held value, even at the same
/// or an older revision, and is then saved to the cache file (a failure is logged through the
/// kind's gate and the update goes on). Exceptions of building or applying the value pass on;
/// a value that fails to apply replaces nothing and is not saved, so the holder, its model and
/// the file keep the last value that applied.
template <class Kind>
bool updateCachedKind(util::Log* log, const std::string& directory, FailureGates& gates,
                      typename Kind::Holder* holder,
                      const communication::BaseMessageContext& response)
{
    if (holder == nullptr) {
        return false;
    }
    const CachedKindDescription& kind = Kind::description;
    const auto* message = Kind::in(cachedkinds::responseOf(response));
    if (message == nullptr) {
        cachedkinds::logUpToDate(log, kind, Kind::revision(*holder));
        return false;
    }
    auto value = Kind::build(*message);
    const std::int64_t oldRevision = Kind::revision(*holder);
    const std::int64_t newRevision = Kind::revisionOf(value);
    Kind::apply(*holder, std::move(value));
    try {
        Kind::save(cachedkinds::cachePath(directory, kind), *message);
    } catch (const std::exception& e) {
        cachedkinds::logStoreFailure(log, gates, kind, e);
    }
    cachedkinds::logUpdating(log, kind, oldRevision, newRevision, response);
    return true;
}

/// The steps of a holder that reads and writes its own cache file and is replaced by a
/// temporary holder built from the message.
template <class H>
struct HolderKind {
    using Holder = H;
    using Message = typename H::Message;

    static void readCache(Holder& holder, const std::string& path) { holder.readFromFile(path); }
    static std::int64_t revision(const Holder& holder) noexcept { return holder.getRevision(); }
    static Holder build(const Message& message)
    {
        Holder value;
        value.update(message);
        return value;
    }
    static std::int64_t revisionOf(const Holder& value) noexcept { return value.getRevision(); }
    static void save(const std::string& path, const Message& message)
    {
        Holder::writeToFile(path, message);
    }
    static void apply(Holder& holder, const Holder& value) noexcept { holder = value; }
};

/// The agent monitoring configuration: "/agentMonitoringConfiguration", change bit 512.
struct AgentMonitoringKind : HolderKind<AgentMonitoringConfiguration> {
    static const CachedKindDescription description;
    static const Message* in(const cachedkinds::Response& response) noexcept;
};

/// The agent path sampling configuration: "/agentPathSamplingConfiguration", change bit 2048.
struct AgentPathSamplingKind : HolderKind<AgentPathSamplingConfiguration> {
    static const CachedKindDescription description;
    static const Message* in(const cachedkinds::Response& response) noexcept;
};

/// The code-module metric subscriptions: "/codeModuleMetricSubscriptions", change bit 256. The
/// new value is the immutable record, which the holder is set to.
struct CodeModuleMetricSubscriptionsKind : HolderKind<CodeModuleMetricSubscriptions> {
    static const CachedKindDescription description;
    static const Message* in(const cachedkinds::Response& response) noexcept;

    static std::shared_ptr<const Holder::Data> build(const Message& message)
    {
        return Holder::build(message);
    }
    static std::int64_t revisionOf(const std::shared_ptr<const Holder::Data>& value) noexcept
    {
        return value->revision;
    }
    static void apply(Holder& holder, std::shared_ptr<const Holder::Data> value)
    {
        holder.set(std::move(value));
    }
};

/// The UEM configuration's raw holder: "/uemConfiguration", change bit 4. Read and replaced
/// under the holder's mutex; the model is ConfigFromServer's to rebuild.
struct UemConfigurationKind {
    using Holder = UemConfigurationHolder;
    using Message = UemConfiguration::Message;

    static const CachedKindDescription description;
    static const Message* in(const cachedkinds::Response& response) noexcept;

    static void readCache(Holder& holder, const std::string& path);
    static std::int64_t revision(const Holder& holder);
    static UemConfiguration build(const Message& message) { return UemConfiguration(message); }
    static std::int64_t revisionOf(const UemConfiguration& value) noexcept
    {
        return value.getRevision();
    }
    static void save(const std::string& path, const Message& message)
    {
        UemConfiguration::writeToFile(path, message);
    }
    static void apply(Holder& holder, UemConfiguration value);
};

} // namespace agent::configuration
