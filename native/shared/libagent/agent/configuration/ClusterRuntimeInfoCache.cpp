#include <agent/configuration/ClusterRuntimeInfoCache.h>

#include <agent/communication/BaseMessageContext.h>
#include <agent/communication/Message.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/configuration/CachedConfigurationKinds.h>
#include <util/AprPool.h>
#include <util/file/File.h>

#include <protocols/dispatching/Enumerations.pb-c.h>
#include <protocols/messages/shared/ClusterRuntimeInfoResponse.pb-c.h>
#include <protocols/messages/shared/EntityInfo.pb-c.h>

#include <apr_file_info.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace agent::configuration {

namespace {

using ClusterRuntimeInfoResponseMessage =
    communication::Message<Protocols__Messages__Shared__ClusterRuntimeInfoResponse,
                           protocols__messages__shared__cluster_runtime_info_response__init>;

// The cache holds a reduced response of a few hundred bytes; anything far larger is not ours.
constexpr std::size_t MAX_CACHE_FILE_SIZE = 1024 * 1024;

bool isEntity(const Protocols__Messages__Shared__EntityInfo* entry,
              Protocols__Dispatching__ENTITYTYPE type) noexcept
{
    return entry != nullptr && entry->has_entity && entry->entity == type;
}

std::vector<std::string> uriTexts(const Protocols__Messages__Shared__EntityInfo& entry)
{
    std::vector<std::string> uris;
    uris.reserve(entry.n_uri);
    for (std::size_t i = 0; i < entry.n_uri; ++i) {
        const Protocols__Dispatching__String* uri = entry.uri[i];
        if (uri != nullptr && uri->value.data != nullptr) {
            uris.emplace_back(reinterpret_cast<const char*>(uri->value.data), uri->value.len);
        } else {
            uris.emplace_back();
        }
    }
    return uris;
}

void addPrioritizedEndpoint(PrioritizedEndpoints& endpoints,
                            const Protocols__Messages__Shared__EntityInfo& entry)
{
    if (entry.n_uri == 0) {
        return;
    }
    endpoints[entry.has_priority ? entry.priority : 0].push_back(uriTexts(entry));
}

struct HeapResponseDeleter {
    void operator()(Protocols__Messages__Shared__ClusterRuntimeInfoResponse* message) const noexcept
    {
        protocols__messages__shared__cluster_runtime_info_response__free_unpacked(message, nullptr);
    }
};

} // namespace

std::string clusterRuntimeInfoFilePath(const std::string& directory)
{
    return directory + "/clusterRuntimeInfo";
}

bool fillClusterRuntimeInfo(ClusterRuntimeInfoConfig& record,
                            const Protocols__Messages__Shared__ClusterRuntimeInfoResponse& response)
{
    record.revision = response.revision;
    bool serverFound = false;
    for (std::size_t i = 0; i < response.n_entityinfo; ++i) {
        const Protocols__Messages__Shared__EntityInfo* entry = response.entityinfo[i];
        if (isEntity(entry, PROTOCOLS__DISPATCHING__ENTITY__TYPE__COLLECTOR)) {
            addPrioritizedEndpoint(record.collectors, *entry);
        } else if (isEntity(entry, PROTOCOLS__DISPATCHING__ENTITY__TYPE__SERVER)) {
            record.serverIds.push_back(entry->id);
            serverFound = true;
        }
    }
    for (std::size_t i = 0; i < response.n_livedebuggingendpoints; ++i) {
        const Protocols__Messages__Shared__EntityInfo* entry = response.livedebuggingendpoints[i];
        if (isEntity(entry, PROTOCOLS__DISPATCHING__ENTITY__TYPE__COLLECTOR)) {
            addPrioritizedEndpoint(record.liveDebuggingEndpoints, *entry);
        }
    }
    for (std::size_t i = 0; i < response.n_dumpsupportingendpoints; ++i) {
        const Protocols__Messages__Shared__EntityInfo* entry = response.dumpsupportingendpoints[i];
        if (entry != nullptr) {
            record.dumpSupportingCollectors[entry->id] = DumpSupportingCollector{
                entry->has_priority ? entry->priority : 0, uriTexts(*entry)};
        }
    }
    if (response.has_clusterid) {
        record.clusterId = id::ClusterId{response.clusterid};
    }
    record.virtualServerArraySizeExponent =
        response.has_virtualserverarraysizeexponent ? response.virtualserverarraysizeexponent : 15;
    return serverFound;
}

bool readClusterRuntimeInfo(ClusterRuntimeInfoConfig& record, const std::string& directory)
{
    cachedkinds::requireCacheDirectory(directory);
    const std::string bytes = util::file::readFile(clusterRuntimeInfoFilePath(directory).c_str(),
                                                   util::LinkPolicy::FOLLOW, MAX_CACHE_FILE_SIZE);
    const std::unique_ptr<Protocols__Messages__Shared__ClusterRuntimeInfoResponse,
                          HeapResponseDeleter>
        message(protocols__messages__shared__cluster_runtime_info_response__unpack(
            nullptr, bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data())));
    if (message == nullptr) {
        throw std::invalid_argument("Failed to parse cluster runtime info from file.");
    }
    return fillClusterRuntimeInfo(record, *message);
}

bool hasClusterRuntimeInfo(const std::string& directory)
{
    cachedkinds::requireCacheDirectory(directory);
    return util::file::exists(clusterRuntimeInfoFilePath(directory));
}

void storeClusterRuntimeInfo(const std::string& directory,
                             const communication::BaseMessageContext& response)
{
    const auto* received =
        reinterpret_cast<const Protocols__Messages__Shared__ClusterRuntimeInfoResponse*>(
            response.getContent().get());
    communication::MessageAllocator& allocator = *response.getAllocator();
    // Everything built below hangs in the message, which gives all of it back in every case.
    const communication::UnpackedMessagePointer<
        Protocols__Messages__Shared__ClusterRuntimeInfoResponse>
        message(ClusterRuntimeInfoResponseMessage::create(allocator));
    message->has_clusterid = 1;
    message->clusterid = received->has_clusterid ? received->clusterid : 0;
    message->revision = 0;
    for (std::size_t i = 0; i < received->n_entityinfo; ++i) {
        const Protocols__Messages__Shared__EntityInfo* entry = received->entityinfo[i];
        if (!isEntity(entry, PROTOCOLS__DISPATCHING__ENTITY__TYPE__SERVER)) {
            continue;
        }
        communication::UnpackedMessagePointer<Protocols__Messages__Shared__EntityInfo> copy(
            communication::MessageBase::copy(*entry, allocator));
        communication::MessageBase::appendRepeated(allocator, message->entityinfo,
                                                   message->n_entityinfo, copy);
    }
    writeClusterRuntimeInfo(directory, *message);
}

void writeClusterRuntimeInfo(const std::string& directory,
                             const Protocols__Messages__Shared__ClusterRuntimeInfoResponse& message)
{
    cachedkinds::requireCacheDirectory(directory);
    std::vector<std::uint8_t> bytes(
        protocols__messages__shared__cluster_runtime_info_response__get_packed_size(&message));
    protocols__messages__shared__cluster_runtime_info_response__pack(&message, bytes.data());
    const util::AprPool pool;
    util::file::save(clusterRuntimeInfoFilePath(directory), bytes.data(), bytes.size(), pool.get(),
                     APR_FPROT_UREAD | APR_FPROT_UWRITE | APR_FPROT_GREAD | APR_FPROT_WREAD);
}

} // namespace agent::configuration
